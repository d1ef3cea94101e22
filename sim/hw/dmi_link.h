// The DMI window's link and virtual-channel registers: Retrain Link starts
// training that ends after some reads of Link Status, and enabling a VC
// starts a negotiation that ends after some reads of its status.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "sim/hw/machine.h"
#include "sim/hw/pci_registers.h"

namespace sim {

// Reads of the busy register that still see it busy; kNeverClears sticks.
inline constexpr int64_t kNeverClears = -1;

// Link Control (0x88) and Link Status (0x8A) share the dword at 0x88.
// Retrain Link (Link Control bit 5) reads as 0; it sets Link Training
// (Link Status bit 11) for `reads` reads of the dword, then the link comes
// up at the lower of the agent's Link Capabilities speed (0x84 bits 3:0)
// and the hub's speed nibble (hub window byte 0x21a4), width x4.
class DmiLinkTraining : public Behaviour {
 public:
  DmiLinkTraining(Machine& machine, int64_t reads) : machine_(machine), reads_(reads) {}
  uint32_t OnRead(RegisterFile& file, uint32_t offset, uint32_t stored) override;
  void OnWrite(RegisterFile& file, uint32_t offset, uint32_t stored, uint32_t merged, uint32_t byteMask) override;
  unsigned retrains() const { return retrains_; }
  // Reads that saw Link Training set.
  uint64_t training_seen() const { return training_seen_; }

 private:
  Machine& machine_;
  int64_t reads_;
  int64_t left_ = 0;
  bool training_ = false;
  unsigned retrains_ = 0;
  uint64_t training_seen_ = 0;
};

// One VC entry n: VC Resource Control at 0x14 + 12n, VC Resource Status
// (16-bit) at 0x1A + 12n, i.e. the upper half of the dword at 0x18 + 12n.
// A write that sets VC Enable (bit 31) starts negotiation: VC Negotiation
// Pending (status bit 1) reads as set `reads` times, then clears.
class DmiVcNegotiation : public Behaviour {
 public:
  DmiVcNegotiation(unsigned entry, int64_t reads) : entry_(entry), reads_(reads) {}
  uint32_t OnRead(RegisterFile& file, uint32_t offset, uint32_t stored) override;
  void OnWrite(RegisterFile& file, uint32_t offset, uint32_t stored, uint32_t merged, uint32_t byteMask) override;
  // Reads of the status that saw VC Negotiation Pending set.
  uint64_t pending_seen() const { return pending_seen_; }

 private:
  uint32_t control() const { return VcResourceControl(entry_).offset; }
  uint32_t status() const { return DwordOf(VcResourceStatus(entry_)); }
  unsigned entry_;
  int64_t reads_;
  int64_t left_ = 0;
  bool pending_ = false;
  uint64_t pending_seen_ = 0;
};

struct DmiLinkModel {
  std::shared_ptr<DmiLinkTraining> training;
  std::array<std::shared_ptr<DmiVcNegotiation>, 4> vc;
};

// Attaches the behaviours to the machine's DMI window.
DmiLinkModel AttachDmiLink(Machine& machine, int64_t training_reads, const std::array<int64_t, 4>& vc_reads);

}  // namespace sim
