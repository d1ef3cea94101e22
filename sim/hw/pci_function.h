// A PCI function's standard header as the device models build it: IDs,
// class code, header type, base address registers that answer the all-ones
// probe with their size mask, and a bridge's bus numbers and bridge control.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/hw/pci_bus.h"

namespace sim {

//  BAR, memory:  31 ........ n | n-1 ...... 4 |  3   | 2:1  | 0
//                 address      |  reads 0     | pref | type | 0     type 00 = 32-bit, 10 = 64-bit
//  BAR, I/O:     31 ........ n | n-1 ...... 2 |  1   | 0
//                 address      |  reads 0     |  0   | 1
// A 64-bit BAR takes two registers; the upper one holds address bits 63:32.
struct BarSpec {
  enum class Kind { None, Mem32, Mem32Prefetchable, Mem64, Mem64Prefetchable, Io } kind = Kind::None;
  uint64_t size = 0;  // bytes, a power of two

  unsigned registers() const { return kind == Kind::Mem64 || kind == Kind::Mem64Prefetchable ? 2 : 1; }
  bool memory() const { return kind != Kind::None && kind != Kind::Io; }
  // Type bits in 3:0 of the low register.
  uint32_t type_bits() const;
  // Writable address bits of the low and upper register.
  uint32_t low_mask() const;
  uint32_t high_mask() const;
};

std::string BarKindName(BarSpec::Kind kind);

// One BAR register: only its address bits take writes; the type bits are
// fixed, so the all-ones probe reads back the size mask.
class BarRegister : public Behaviour {
 public:
  BarRegister(uint32_t writable, uint32_t fixed) : writable_(writable), fixed_(fixed) {}
  void OnWrite(RegisterFile& file, uint32_t offset, uint32_t stored, uint32_t merged, uint32_t byteMask) override;

 private:
  uint32_t writable_, fixed_;
};

// Vendor/device ID, class code (24 bits), header type with the multi-function
// bit, and the BARs from 0x10 on (unlisted ones read 0 and ignore writes).
void SetUpEndpoint(RegisterFile& f, uint32_t id, uint32_t class_code, bool multi_function,
                   const std::vector<BarSpec>& bars);

// A PCI-to-PCI bridge header (type 1): two BAR registers at most, bus numbers
// at 0x18 and bridge control at 0x3E (VGA Enable bit 3, VGA 16-bit bit 4).
void SetUpBridge(RegisterFile& f, uint32_t id, uint32_t class_code, bool multi_function,
                 const std::vector<BarSpec>& bars);

// BAR registers from 0x10 on: `bars` in order, the rest of `registers`
// unimplemented (they read 0 and ignore writes).
void SetUpBars(RegisterFile& f, const std::vector<BarSpec>& bars, unsigned registers);

inline constexpr unsigned kEndpointBars = 6;
inline constexpr unsigned kBridgeBars = 2;

// The BAR registers of every function and their values, for the check that a
// boot leaves them as it found them.
struct BarValue {
  std::string path;
  uint32_t offset;
  uint32_t value;
};
std::vector<BarValue> SnapshotBars(PciTopology& pci);

// Every bridge, reachable or not, whose secondary or subordinate bus is not 0.
struct BusNumberHolder {
  std::string path;
  uint32_t bus_numbers;  // register 0x18
};
std::vector<BusNumberHolder> BridgesHoldingBusNumbers(PciTopology& pci, size_t* bridges_checked = nullptr);

}  // namespace sim
