// The per-bundle lane-parameter access register (offset 0x91C + 0x20 x b of
// the DMI window, B0:D1:F0 and B0:D6:F0): a command register in front of a
// store of 14-bit parameters, 64 per lane.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/hw/register_file.h"

namespace sim {

inline constexpr uint32_t kLaneParamAccessOffset = 0x91C;
inline constexpr uint32_t kLaneParamAccessStride = 0x20;
inline constexpr unsigned kLaneParamCount = 64;

// One bundle's register. A write command (bits 29, 28) stores bits 14:1 in
// the lane bits 20 (odd) / 19 (even) select; a read command (bits 29, 27)
// puts the selected lane's value into bits 14:1. Parts whose command has
// bit 30 clear (the first stepping) decode a read's select the other way:
// bit 19 the odd lane, bit 20 the even one. The register reads back the last
// command, with the value a read command fetched.
class LaneParamAccess : public Behaviour {
 public:
  void OnWrite(RegisterFile& file, uint32_t offset, uint32_t stored, uint32_t merged, uint32_t byteMask) override;

  // Lane 0 or 1 of the bundle.
  uint16_t value(unsigned lane, unsigned index) const { return values_[lane & 1][index & 63]; }
  void set_value(unsigned lane, unsigned index, uint16_t v) { values_[lane & 1][index & 63] = v & 0x3FFF; }
  // Commands selecting no lane or both lanes.
  unsigned malformed() const { return malformed_; }

 private:
  std::array<std::array<uint16_t, kLaneParamCount>, 2> values_{};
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
