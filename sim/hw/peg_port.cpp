// PEG root port: link state machine, Retrain Link and Link Training, Link
// Disable, the lane status word, presence, and the card behind the port.
#include "sim/hw/peg_port.h"

#include <algorithm>

#include "sim/hw/dmi_link.h"
#include "sim/hw/peg_endpoint.h"

namespace sim {

namespace {
constexpr uint32_t kLinkDisable = 1u << 4;       // Link Control
constexpr uint32_t kRetrainLink = 1u << 5;
constexpr uint32_t kLinkTraining = 1u << (16 + 11);  // Link Status
constexpr uint32_t kLinkActive = 1u << (16 + 13);    // Data Link Layer Link Active
constexpr uint32_t kUpperHalf = 0xFFFF0000u;
constexpr uint32_t kPresenceDetect = 1u << (16 + 6);  // Slot Status
constexpr uint32_t kLinkNotUp = 1u << (16 + 1);       // register 0x11a bit 1
constexpr uint32_t kLaneStatusTrigger = 1u << 16;
constexpr uint16_t kWidthApply = 0x0800;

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
  if (device == 6) return 1u << 13;
  return (uint16_t)(1u << (3 - function));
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
  if (f.Peek(0, 2) == 0) f.Poke(0, Machine::kModelVendorId, 2);
  f.Poke(0x02, kPegPortDeviceId + (device == 6 ? 6 : function), 2);
  f.Poke(0x04, 0x00100000);
  f.Poke(0x08, 0x06040000);
  f.Poke(0x0E, device == 1 && function == 0 ? 0x81 : 0x01, 1);
  f.Poke(0x34, 0xA0, 1);
  f.Poke(0xA0, 0x01420010);  // PCI Express capability v2, root port, slot implemented
  unsigned width = device == 6 ? 4 : function == 0 ? 16 : function == 1 ? 8 : 4;
  f.Poke(kPegLinkCapabilities,
         (uint32_t)(function + (device == 6 ? 3 : 0)) << 24 | width << 4 | (port->setup_.max_link_speed & 0xF));
  f.Poke(0xB4, 0x00040000);  // Slot Capabilities: physical slot
  f.Poke(kPegSlotControl, port->setup_.present ? kPresenceDetect : 0);
  f.Poke(kPegLinkControl2, port->setup_.max_link_speed & 0xF, 2);
  f.Poke(kPegLinkState, kLinkNotUp);

  for (uint32_t reg : {kPegLinkControl, kPegSlotControl, kPegLinkState, kPegWidthApply}) f.SetBehaviour(reg, port);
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
  unsigned laneConfig = f0 ? (f0->Peek(kPegLaneConfig) >> 16) & 3 : 3;
  return Device1Lanes(function_, laneConfig);
}

void PegPort::Vanish() {
  gone_ = true;
  TakeDown();
  config_.Poke(kPegSlotControl, config_.Peek(kPegSlotControl) & ~kPresenceDetect);
  if (PciNode* card = node_ ? node_->Find(0, 0) : nullptr) card->visible = [] { return false; };
}

bool PegPort::CanTrain() {
  return !gone_ && setup_.endpoint_id.has_value() && (config_.Peek(kPegLinkControl) & kLinkDisable) == 0 && Lanes() != 0;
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
  config_.Poke(kPegLinkControl, config_.Peek(kPegLinkControl) & ~kUpperHalf);
  config_.Poke(kPegLinkState, config_.Peek(kPegLinkState) | kLinkNotUp);
  // The card is reset with its link: it forgets its bus number.
  if (node_) node_->ResetBelow();
}

void PegPort::Train() {
  uint32_t cap = config_.Peek(kPegLinkCapabilities);
  unsigned target = config_.Peek(kPegLinkControl2, 2) & 0xF;
  unsigned card = 0, cardWidth = 0;
  if (PciNode* e = node_ ? node_->Find(0, 0) : nullptr) {
    uint32_t cardCap = e->regs.Peek(kPegEndpointLinkCapabilities);
    card = cardCap & 0xF;
    cardWidth = (cardCap >> 4) & 0x3F;
  }
  // Speed code 0 is not a speed: such a link trains at 2.5 GT/s.
  unsigned speed = std::min({target, cap & 0xF, card});
  if (speed == 0) speed = 1;
  unsigned codeLanes = width_code_ ? (width_code_ + 1u) / 2 : 0;
  unsigned width = MinNonZero({(cap >> 4) & 0x3F, cardWidth, Lanes(), codeLanes});
  if (setup_.status_width) width = *setup_.status_width & 0x3F;
  uint32_t status = kLinkActive | width << 20 | speed << 16;
  config_.Poke(kPegLinkControl, (config_.Peek(kPegLinkControl) & ~kUpperHalf) | status);
  config_.Poke(kPegLinkState, config_.Peek(kPegLinkState) & ~kLinkNotUp);
  state_ = State::Up;
  if (on_trained) on_trained(speed);
}

void PegPort::FallBack(unsigned speed) {
  if (state_ != State::Up) return;
  config_.Poke(kPegLinkControl, (config_.Peek(kPegLinkControl) & ~(0xFu << 16)) | (speed & 0xF) << 16);
}

uint32_t PegPort::OnReadBytes(RegisterFile& file, uint32_t offset, uint32_t stored, uint32_t byteMask) {
  if (offset == kPegLinkState && (byteMask & 0x00FF0000) && state_ == State::Detect) {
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
  if (offset == kPegLinkControl && (byteMask & kUpperHalf) && training_) ++training_seen_;
  if (offset == kPegLinkControl && (byteMask & kUpperHalf) && training_ && setup_.training_reads != kNeverClears) {
    if (training_left_ > 0) {
      --training_left_;
    } else {
      training_ = false;
      Train();
    }
    return file.Peek(offset);
  }
  if (offset == kPegLaneStatus && (byteMask & 0xFFFF)) {
    if (!lane_status_armed_) return stored | 0xFFFF;
    const auto& words = setup_.lane_status;
    if (words.empty()) return stored & kUpperHalf;
    uint16_t word = words[std::min(lane_status_next_, words.size() - 1)];
    if (lane_status_next_ < words.size()) ++lane_status_next_;
    return (stored & kUpperHalf) | word;
  }
  return stored;
}

void PegPort::OnWrite(RegisterFile& file, uint32_t offset, uint32_t stored, uint32_t merged, uint32_t byteMask) {
  switch (offset) {
    case kPegLinkControl: {
      // Link Status is read-only; Retrain Link reads as 0.
      bool wasDisabled = (stored & kLinkDisable) != 0;
      file.Poke(offset, (merged & ~kUpperHalf & ~kRetrainLink) | (stored & kUpperHalf));
      bool disabled = (merged & kLinkDisable) != 0;
      if (disabled && !wasDisabled) {
        TakeDown();
      } else if (!disabled && wasDisabled) {
        StartDetect();
      } else if ((byteMask & 0xFF) && (merged & kRetrainLink) && state_ == State::Up) {
        ++retrains_;
        training_ = true;
        training_left_ = setup_.training_reads;
        file.Poke(offset, file.Peek(offset) | kLinkTraining);
      }
      return;
    }
    case kPegSlotControl:  // Slot Status is the slot's own
    case kPegLinkState:    // 0x11a follows the link
      file.Poke(offset, (merged & ~kUpperHalf) | (stored & kUpperHalf));
      return;
    case kPegLaneStatus:
      if ((byteMask & 0x00FF0000) && (merged & kLaneStatusTrigger)) {
        lane_status_armed_ = true;
        lane_status_next_ = 0;
      }
      file.Poke(offset, merged & ~kLaneStatusTrigger);
      return;
    case kPegWidthApply:
      file.Poke(offset, merged);
      if ((byteMask & 0xFFFF) && (merged & 0xFFFF) == kWidthApply) width_code_ = config_.Peek(kPegWidthCode) & 0x1F;
      return;
    default:
      file.Poke(offset, merged);
  }
}

}  // namespace sim
