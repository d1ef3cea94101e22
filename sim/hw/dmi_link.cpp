// Link training and VC negotiation of the DMI window.
#include "sim/hw/dmi_link.h"

namespace sim {

namespace {
// Bits in the dwords the behaviours see: 0x88 holds Link Control and Link
// Status, 0x18 + 12n VC Resource Status n in its upper half.
constexpr uint32_t kRetrainLink = kLinkControlRetrain.InDword(kDmiLinkControl);
constexpr uint32_t kLinkTraining = kLinkStatusTraining.InDword(kDmiLinkStatus);
constexpr uint32_t kLinkStatusMask = BitsInDword(kDmiLinkStatus);
constexpr uint32_t kNegotiationPending = kVcNegotiationPending.InDword(VcResourceStatus(0));
constexpr unsigned kDmiLinkWidth = 4;
}  // namespace

uint32_t DmiLinkTraining::OnRead(RegisterFile& file, uint32_t offset, uint32_t stored) {
  if (training_) ++training_seen_;
  if (!training_ || reads_ == kNeverClears) return stored;
  if (left_ > 0) {
    --left_;
    return stored;
  }
  // Trained: current speed in bits 3:0, negotiated width x4 in bits 9:4.
  training_ = false;
  uint32_t speed = kLinkCapabilitiesSpeed.Of(machine_.dmi().Peek(kDmiLinkCapabilities));
  if (machine_.hub_base() != 0) {
    uint32_t hub = kHubDmiSpeedField.Of(machine_.hub().Peek(kHubDmiSpeed));
    if (hub != 0 && hub < speed) speed = hub;
  }
  if (speed == 0) speed = kSpeed2_5;
  uint16_t status = (uint16_t)(stored >> kDmiLinkStatus.shift());
  status = kLinkStatusSpeed.With(kLinkStatusWidth.With(status, kDmiLinkWidth), speed);
  file.Poke(offset, ((stored & ~kLinkStatusMask) | (uint32_t)status << kDmiLinkStatus.shift()) & ~kLinkTraining);
  return file.Peek(offset);
}

void DmiLinkTraining::OnWrite(RegisterFile& file, uint32_t offset, uint32_t stored, uint32_t merged,
                              uint32_t byteMask) {
  // Link Status is read-only; Retrain Link is self-clearing.
  uint32_t value = (merged & ~kLinkStatusMask & ~kRetrainLink) | (stored & kLinkStatusMask);
  if ((byteMask & kRetrainLink) && (merged & kRetrainLink)) {
    ++retrains_;
    training_ = true;
    left_ = reads_;
    value |= kLinkTraining;
  }
  file.Poke(offset, value);
}

uint32_t DmiVcNegotiation::OnRead(RegisterFile& file, uint32_t offset, uint32_t stored) {
  if (offset != control() && pending_) ++pending_seen_;
  if (offset == control() || !pending_ || reads_ == kNeverClears) return stored;
  if (left_ > 0) {
    --left_;
    return stored;
  }
  pending_ = false;
  file.Poke(offset, stored & ~kNegotiationPending);
  return file.Peek(offset);
}

void DmiVcNegotiation::OnWrite(RegisterFile& file, uint32_t offset, uint32_t, uint32_t merged, uint32_t) {
  // VC Resource Status is read-only to software here.
  if (offset != control()) return;
  file.Poke(offset, merged);
  if (kVcEnable.Of(merged)) {
    pending_ = true;
    left_ = reads_;
    file.Poke(status(), file.Peek(status()) | kNegotiationPending);
  }
}

DmiLinkModel AttachDmiLink(Machine& machine, int64_t training_reads, const std::array<int64_t, 4>& vc_reads) {
  DmiLinkModel model;
  model.training = std::make_shared<DmiLinkTraining>(machine, training_reads);
  machine.dmi().SetBehaviour(kDmiLinkControl, model.training);
  for (unsigned n = 0; n < 4; ++n) {
    model.vc[n] = std::make_shared<DmiVcNegotiation>(n, vc_reads[n]);
    machine.dmi().SetBehaviour(VcResourceControl(n), model.vc[n]);
    machine.dmi().SetBehaviour(VcResourceStatus(n), model.vc[n]);
  }
  return model;
}

}  // namespace sim
