// The per-bundle lane-parameter access register (offset 0x91C + 0x20 x b of
// the DMI window, B0:D1:F0 and B0:D6:F0): a command register in front of a
// store of 14-bit parameters, 64 per lane.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "sim/hw/pci_registers.h"
#include "sim/hw/register_file.h"

namespace sim {

// One bundle's register. A write command (bits 29, 28) stores bits 14:1 in
// the lane bits 20 (odd) / 19 (even) select; a read command (bits 29, 27)
// puts the selected lane's value into bits 14:1. Parts whose command has
// bit 30 clear (the first stepping) decode a read's select the other way:
// bit 19 the odd lane, bit 20 the even one. The register reads back the last
// command, with the value a read command fetched.
//
// The register and the parameters' names are in pci_registers.h.
//
// A parameter can be given a sequence instead of one value: successive read
// commands return the elements of `cycle` in turn, for `reads` reads
// (forever when negative), then `then`. A write command to the parameter
// fixes it: from then on it reads what was written.
class LaneParamAccess : public Behaviour {
 public:
  struct Sequence {
    std::vector<uint16_t> cycle;
    int64_t reads = -1;
    uint16_t then = 0;
  };
  // What read and write commands did to one parameter of one lane.
  struct Record {
    uint64_t reads = 0, writes = 0;
    std::vector<uint16_t> seen;  // distinct values read, in order of first appearance
    uint16_t last_written = 0;
  };
  static constexpr size_t kSeenMax = 64;

  void OnWrite(RegisterFile& file, uint32_t offset, uint32_t stored, uint32_t merged, uint32_t byteMask) override;

  // Lane 0 or 1 of the bundle.
  uint16_t value(unsigned lane, unsigned index) const { return values_[lane & 1][index % kLaneParamCount]; }
  void set_value(unsigned lane, unsigned index, uint16_t v) {
    values_[lane & 1][index % kLaneParamCount] = v & kLaneParamBits;
  }
  void set_sequence(unsigned lane, unsigned index, Sequence s);
  // Commands selecting no lane or both lanes.
  unsigned malformed() const { return malformed_; }
  const Record& record(unsigned lane, unsigned index) const { return records_[lane & 1][index % kLaneParamCount]; }
  // Called after every write command, with the bundle's lane (0 or 1) and index.
  std::function<void(unsigned lane, unsigned index)> on_write;

 private:
  uint16_t ReadValue(unsigned lane, unsigned index);
  struct Playing {
    Sequence s;
    uint64_t position = 0;
  };
  std::array<std::array<uint16_t, kLaneParamCount>, 2> values_{};
  std::map<unsigned, Playing> sequences_;  // key lane * kLaneParamCount + index
  std::array<std::array<Record, kLaneParamCount>, 2> records_{};
  unsigned malformed_ = 0;
};

// Attaches one LaneParamAccess to each of `bundles` registers of the file
// and returns them, bundle by bundle.
std::vector<std::shared_ptr<LaneParamAccess>> AttachLaneParamAccess(RegisterFile& file, unsigned bundles);

// Set-up and checks through the register itself, untraced: a command is
// issued on the file and the register's previous contents put back.
uint16_t PeekLaneParam(RegisterFile& file, unsigned lane, unsigned index);
void PokeLaneParam(RegisterFile& file, unsigned lane, unsigned index, uint16_t value);

}  // namespace sim
