// PEG root port: link state machine, Retrain Link and Link Training, Link
// Disable, the lane status word, presence, and the card behind the port.
#include "sim/hw/peg_port.h"

#include <algorithm>

#include "sim/hw/dmi_link.h"
#include "sim/hw/host_bridge.h"
#include "sim/hw/peg_endpoint.h"

namespace sim {

namespace {
// Bits in the dwords the behaviour sees: Link Control with Link Status,
// Slot Control with Slot Status, 0x118 with 0x11a.
constexpr uint32_t kLinkDisable = kLinkControlDisable.InDword(kLinkControl);
constexpr uint32_t kRetrainLink = kLinkControlRetrain.InDword(kLinkControl);
constexpr uint32_t kLinkTraining = kLinkStatusTraining.InDword(kLinkStatus);
constexpr uint32_t kLinkStatusBits = BitsInDword(kLinkStatus);
constexpr uint32_t kPresenceDetect = kSlotStatusPresence.InDword(kSlotStatus);
constexpr uint32_t kLinkNotUp = kPegLinkStateNotUp.InDword(kPegLinkState);

// Lanes of device 1 each function gets, by PegLaneConfig (1 splits as 0).
unsigned Device1Lanes(uint8_t function, unsigned laneConfig) {
  switch (laneConfig) {
    case 3: return function == 0 ? 16 : 0;
    case 2: return function == 2 ? 0 : 8;
    default: return function == 0 ? 8 : 4;
  }
}

unsigned MinNonZero(std::initializer_list<unsigned> values) {
  unsigned m = 0;
  for (unsigned v : values) {
    if (v != 0 && (m == 0 || v < m)) m = v;
  }
  return m;
}
}  // namespace

uint16_t PegPort::DeviceEnableBit(uint8_t device, uint8_t function) {
  for (const auto& g : kDeviceEnableBits) {
    if (g.device == device && g.function == function) return g.bit;
  }
  return 0;
}

PegPort::PegPort(Machine& machine, uint8_t device, uint8_t function, PegPortSetup setup)
    : machine_(machine),
      config_(*machine.Function(0, device, function)),
      device_(device),
      function_(function),
      setup_(std::move(setup)) {}

std::shared_ptr<PegPort> PegPort::Attach(Machine& machine, uint8_t device, uint8_t function, PegPortSetup setup) {
  RegisterFile& f = machine.AddFunction(0, device, function);
  auto port = std::make_shared<PegPort>(machine, device, function, std::move(setup));

  // A PCI-to-PCI bridge with the PCI Express capability at 0xa0 (root port
  // with a slot). Device 1's function 0 is multi-function.
  if (f.Peek(kPciVendorId) == 0) f.Poke(kPciVendorId, Machine::kModelVendorId);
  f.Poke(kPciDeviceId, (uint16_t)(kPegPortDeviceId + (device == 6 ? 6 : function)));
  f.Poke(kPciCommandStatus, kPciStatusCapabilitiesList);
  f.Poke(kPciClassCode, kPciClassCodeField.With(0, 0x060400));  // PCI-to-PCI bridge
  f.Poke(kPciHeaderType, (uint8_t)((device == 1 && function == 0 ? kPciMultiFunction : 0) | 1));
  f.Poke(kPciCapabilitiesPointer, (uint8_t)kPegPcieCapability);
  f.Poke(kPcieCapabilityHeader,
         CapabilityHeader(kCapPciExpress, 0, kPcieCapVersion2 | kPcieCapRootPort | kPcieCapSlotImplemented));
  unsigned width = device == 6 ? 4 : function == 0 ? 16 : function == 1 ? 8 : 4;
  f.Poke(kLinkCapabilities, kLinkCapabilitiesPort.With(0, function + (device == 6 ? 3 : 0)) |
                                kLinkCapabilitiesWidth.With(0, width) |
                                kLinkCapabilitiesSpeed.With(0, port->setup_.max_link_speed));
  f.Poke(kSlotCapabilities, kSlotCapabilitiesPhysicalSlot);
  // Slot Control 0 and Slot Status, and 0x118 with 0x11a, as whole dwords.
  f.Poke(DwordOf(kSlotStatus), port->setup_.present ? kPresenceDetect : 0);
  f.Poke(kLinkControl2, kLinkControl2TargetSpeed.With(0, port->setup_.max_link_speed));
  f.Poke(DwordOf(kPegLinkState), kLinkNotUp);

  for (uint32_t reg : {DwordOf(kLinkControl), DwordOf(kSlotControl), DwordOf(kPegLinkState), DwordOf(kPegWidthApply)}) {
    f.SetBehaviour(reg, port);
  }
  if (function == 0) f.SetBehaviour(kPegLaneStatus, port);

  // Header type 1 makes the port a bridge of the hierarchy; it forwards only
  // while its link is up. Its device enable bit (host bridge 0x54) is the
  // host bridge's (host_bridge.h).
  port->node_ = machine.pci().Root(device, function);
  port->node_->forwards = [p = port.get()] { return p->link_up(); };
  if (port->setup_.endpoint_id) {
    PciNode& card = machine.pci().AddBelow(*port->node_, 0, 0);
    // The card's function 0 answers only on the bus it has captured.
    card.needs_capture = true;
    BuildPegEndpoint(card.regs, *port->setup_.endpoint_id, port->setup_.endpoint_speed, port->setup_.endpoint_width);
  }
  port->StartDetect();
  return port;
}

unsigned PegPort::Lanes() {
  if (device_ == 6) return 4;
  RegisterFile* f0 = machine_.Function(0, 1, 0);
  unsigned laneConfig = f0 ? kPegLaneConfigField.Of(f0->Peek(kPegLaneConfig)) : 3;
  return Device1Lanes(function_, laneConfig);
}

void PegPort::Vanish() {
  gone_ = true;
  TakeDown();
  config_.Poke(kSlotStatus, config_.Peek(kSlotStatus) & ~kSlotStatusPresence.mask());
  if (PciNode* card = node_ ? node_->Find(0, 0) : nullptr) card->visible = [] { return false; };
}

bool PegPort::CanTrain() {
  return !gone_ && setup_.endpoint_id.has_value() && kLinkControlDisable.Of(config_.Peek(kLinkControl)) == 0 && Lanes() != 0;
}

void PegPort::StartDetect() {
  if (!CanTrain()) {
    state_ = State::Down;
    return;
  }
  state_ = State::Detect;
  detect_left_ = setup_.link_up_reads;
}

void PegPort::TakeDown() {
  state_ = State::Down;
  training_ = false;
  config_.Poke(kLinkStatus, 0);
  config_.Poke(kPegLinkState, config_.Peek(kPegLinkState) | kPegLinkStateNotUp.mask());
  // The card is reset with its link: it forgets its bus number.
  if (node_) node_->ResetBelow();
}

void PegPort::Train() {
  uint32_t cap = config_.Peek(kLinkCapabilities);
  unsigned target = kLinkControl2TargetSpeed.Of(config_.Peek(kLinkControl2));
  unsigned card = 0, cardWidth = 0;
  if (PciNode* e = node_ ? node_->Find(0, 0) : nullptr) {
    uint32_t cardCap = e->regs.Peek(kPegEndpointLinkCapabilities);
    card = kLinkCapabilitiesSpeed.Of(cardCap);
    cardWidth = kLinkCapabilitiesWidth.Of(cardCap);
  }
  // Speed code 0 is not a speed: such a link trains at 2.5 GT/s.
  unsigned speed = std::min({target, kLinkCapabilitiesSpeed.Of(cap), card});
  if (speed == 0) speed = kSpeed2_5;
  unsigned codeLanes = width_code_ ? (width_code_ + 1u) / 2 : 0;
  unsigned width = MinNonZero({kLinkCapabilitiesWidth.Of(cap), cardWidth, Lanes(), codeLanes});
  if (setup_.status_width) width = *setup_.status_width;  // Link Status keeps its low six bits
  config_.Poke(kLinkStatus, kLinkStatusActive.mask() | kLinkStatusWidth.With(0, width) | kLinkStatusSpeed.With(0, speed));
  config_.Poke(kPegLinkState, config_.Peek(kPegLinkState) & ~kPegLinkStateNotUp.mask());
  state_ = State::Up;
  if (on_trained) on_trained(speed);
}

void PegPort::FallBack(unsigned speed) {
  if (state_ != State::Up) return;
  config_.Poke(kLinkStatus, kLinkStatusSpeed.With(config_.Peek(kLinkStatus), speed));
}

uint32_t PegPort::OnReadBytes(RegisterFile& file, uint32_t offset, uint32_t stored, uint32_t byteMask) {
  if (offset == DwordOf(kPegLinkState) && (byteMask & kLinkNotUp) && state_ == State::Detect) {
    if (detect_left_ == 0) {
      Train();
      if (setup_.card_vanishes) {
        // Surprise removal: this read saw the link up; from now on the slot
        // is empty, the link down and the card answers nothing.
        uint32_t seen = file.Peek(offset);
        Vanish();
        return seen;
      }
    } else if (detect_left_ > 0) {
      --detect_left_;
    }
    return file.Peek(offset);
  }
  bool status_read = offset == DwordOf(kLinkStatus) && (byteMask & kLinkStatusBits);
  if (status_read && training_) ++training_seen_;
  if (status_read && training_ && setup_.training_reads != kNeverClears) {
    if (training_left_ > 0) {
      --training_left_;
    } else {
      training_ = false;
      Train();
    }
    return file.Peek(offset);
  }
  if (offset == kPegLaneStatus.offset && (byteMask & kPegLaneStatusWord.mask())) {
    // Until triggered the word reads idle (all ones).
    if (!lane_status_armed_) return stored | kPegLaneStatusWord.mask();
    const auto& words = setup_.lane_status;
    if (words.empty()) return kPegLaneStatusWord.With(stored, 0);
    uint16_t word = words[std::min(lane_status_next_, words.size() - 1)];
    if (lane_status_next_ < words.size()) ++lane_status_next_;
    return kPegLaneStatusWord.With(stored, word);
  }
  return stored;
}

void PegPort::OnWrite(RegisterFile& file, uint32_t offset, uint32_t stored, uint32_t merged, uint32_t byteMask) {
  switch (offset) {
    case DwordOf(kLinkControl): {
      // Link Status is read-only; Retrain Link reads as 0.
      bool wasDisabled = (stored & kLinkDisable) != 0;
      file.Poke(offset, (merged & ~kLinkStatusBits & ~kRetrainLink) | (stored & kLinkStatusBits));
      bool disabled = (merged & kLinkDisable) != 0;
      if (disabled && !wasDisabled) {
        TakeDown();
      } else if (!disabled && wasDisabled) {
        StartDetect();
      } else if ((byteMask & kRetrainLink) && (merged & kRetrainLink) && state_ == State::Up) {
        ++retrains_;
        training_ = true;
        training_left_ = setup_.training_reads;
        file.Poke(offset, file.Peek(offset) | kLinkTraining);
      }
      return;
    }
    case DwordOf(kSlotControl):  // Slot Status is the slot's own
      file.Poke(offset, (merged & ~BitsInDword(kSlotStatus)) | (stored & BitsInDword(kSlotStatus)));
      return;
    case DwordOf(kPegLinkState):  // 0x11a follows the link
      file.Poke(offset, (merged & ~BitsInDword(kPegLinkState)) | (stored & BitsInDword(kPegLinkState)));
      return;
    case kPegLaneStatus.offset:
      if ((byteMask & kPegLaneStatusTrigger) && (merged & kPegLaneStatusTrigger)) {
        lane_status_armed_ = true;
        lane_status_next_ = 0;
      }
      file.Poke(offset, merged & ~kPegLaneStatusTrigger);
      return;
    case DwordOf(kPegWidthApply):
      file.Poke(offset, merged);
      if ((byteMask & BitsInDword(kPegWidthApply)) && (merged & BitsInDword(kPegWidthApply)) == kPegWidthApplyValue) {
        width_code_ = (uint8_t)kPegWidthCodeField.Of(config_.Peek(kPegWidthCode));
      }
      return;
    default:
      file.Poke(offset, merged);
  }
}

}  // namespace sim
