// Link training and VC negotiation of the DMI window.
#include "sim/hw/dmi_link.h"

namespace sim {

namespace {
constexpr uint32_t kRetrainLink = 1u << 5;        // dword 0x88, Link Control
constexpr uint32_t kLinkTraining = 1u << (16 + 11);  // Link Status bit 11
constexpr uint32_t kLinkStatusMask = 0xFFFFu << 16;
constexpr uint32_t kVcEnable = 1u << 31;
constexpr uint32_t kNegotiationPending = 1u << (16 + 1);  // status bit 1 in dword 0x18 + 12n
}  // namespace

uint32_t DmiLinkTraining::OnRead(RegisterFile& file, uint32_t offset, uint32_t stored) {
  if (training_) ++training_seen_;
  if (!training_ || reads_ == kNeverClears) return stored;
  // With reads_ at 2, the first two reads after a retrain return the stored dword, still busy, and
  // take left_ from 2 to 0; the third falls through and brings the link up. With reads_ at 0 the
  // first read already does.
  if (left_ > 0) {
    --left_;
    return stored;
  }
  // Trained: current speed in bits 3:0, negotiated width x4 in bits 9:4.
  training_ = false;
  uint32_t speed = machine_.dmi().Peek(kDmiLinkCapabilities) & 0xF;
  if (machine_.hub_base() != 0) {
    uint32_t hub = machine_.hub().Peek(kHubDmiSpeed, 1) & 0xF;
    // A zero nibble from the hub puts no limit on the speed. Capabilities 3 with hub 2 gives 2;
    // with hub 0 it stays 3.
    if (hub != 0 && hub < speed) speed = hub;
  }
  if (speed == 0) speed = 1;
  // The shift binds tighter than the mask, so this keeps status bits 15:10 and replaces bits 9:0.
  // Speed 3 at width x4 gives 0x43 there. The kept bits still include Link Training, which the
  // next line drops.
  uint32_t status = (stored >> 16 & ~0x3FFu) | 4u << 4 | speed;
  file.Poke(offset, ((stored & ~kLinkStatusMask) | status << 16) & ~kLinkTraining);
  return file.Peek(offset);
}

void DmiLinkTraining::OnWrite(RegisterFile& file, uint32_t offset, uint32_t stored, uint32_t merged,
                              uint32_t byteMask) {
  // Link Status is read-only; Retrain Link is self-clearing.
  uint32_t value = (merged & ~kLinkStatusMask & ~kRetrainLink) | (stored & kLinkStatusMask);
  // Retrain Link lies in the low byte, so a write that covers only other bytes of the dword cannot
  // start training.
  if ((byteMask & 0xFF) && (merged & kRetrainLink)) {
    ++retrains_;
    training_ = true;
    // A retrain during training reloads the full count, so the busy period starts over.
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
  // The test looks at the merged value, not at a change of the bit: rewriting the control register
  // with VC Enable already set starts a new negotiation.
  if (merged & kVcEnable) {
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
    // One object serves both dwords, because a write to the control must arm the status that later
    // reads see; its handlers tell the two apart by offset. Entry 1 sits at 0x20 and 0x24.
    machine.dmi().SetBehaviour(0x14 + 12 * n, model.vc[n]);
    machine.dmi().SetBehaviour(0x18 + 12 * n, model.vc[n]);
  }
  return model;
}

}  // namespace sim
