// Command decoding of the lane-parameter access register.
#include "sim/hw/lane_param_access.h"

namespace sim {

namespace {
constexpr uint32_t kStepping = 1u << 30;
constexpr uint32_t kCommand = 1u << 29;
constexpr uint32_t kWrite = 1u << 28;
constexpr uint32_t kRead = 1u << 27;
constexpr uint32_t kBit20 = 1u << 20;
constexpr uint32_t kBit19 = 1u << 19;
constexpr uint32_t kValue = 0x7FFE;
}  // namespace

void LaneParamAccess::OnWrite(RegisterFile& file, uint32_t offset, uint32_t, uint32_t merged, uint32_t byteMask) {
  // Only whole-dword writes are commands; anything else just lands.
  bool command = byteMask == 0xFFFFFFFFu && (merged & kCommand) && !(merged & (1u << 31));
  bool write = command && (merged & kWrite) && !(merged & kRead);
  bool read = command && (merged & kRead) && !(merged & kWrite);
  if (!write && !read) {
    file.Poke(offset, merged);
    return;
  }
  unsigned index = (merged >> 21) & 0x3F;
  bool b20 = merged & kBit20, b19 = merged & kBit19;
  if (write) {
    // Writes always decode bit 20 as the odd lane.
    if (b20 == b19) ++malformed_;
    if (b20) values_[1][index] = (merged & kValue) >> 1;
    if (b19) values_[0][index] = (merged & kValue) >> 1;
    file.Poke(offset, merged);
    return;
  }
  if (b20 == b19) {
    ++malformed_;
    file.Poke(offset, merged & ~kValue);
    return;
  }
  bool swapped = (merged & kStepping) == 0;
  unsigned lane = (b20 != swapped) ? 1 : 0;
  file.Poke(offset, (merged & ~kValue) | (uint32_t)values_[lane][index] << 1);
}

std::vector<std::shared_ptr<LaneParamAccess>> AttachLaneParamAccess(RegisterFile& file, unsigned bundles) {
  std::vector<std::shared_ptr<LaneParamAccess>> out;
  for (unsigned b = 0; b < bundles; ++b) {
    auto behaviour = std::make_shared<LaneParamAccess>();
    file.SetBehaviour(kLaneParamAccessOffset + kLaneParamAccessStride * b, behaviour);
    out.push_back(std::move(behaviour));
  }
  return out;
}

namespace {
uint32_t LaneRegister(unsigned lane) { return kLaneParamAccessOffset + kLaneParamAccessStride * (lane / 2); }
uint32_t Select(unsigned lane) { return (lane & 1) ? kBit20 : kBit19; }
}  // namespace

uint16_t PeekLaneParam(RegisterFile& file, unsigned lane, unsigned index) {
  uint32_t offset = LaneRegister(lane);
  uint32_t saved = file.Peek(offset);
  file.Write(offset, 4, kStepping | kCommand | kRead | 0x8000 | (index & 0x3F) << 21 | Select(lane));
  uint16_t v = (uint16_t)((file.Peek(offset) >> 1) & 0x3FFF);
  file.Poke(offset, saved);
  return v;
}

void PokeLaneParam(RegisterFile& file, unsigned lane, unsigned index, uint16_t value) {
  uint32_t offset = LaneRegister(lane);
  uint32_t saved = file.Peek(offset);
  file.Write(offset, 4, kStepping | kCommand | kWrite | (index & 0x3F) << 21 | Select(lane) | (value & 0x3FFFu) << 1);
  file.Poke(offset, saved);
}

}  // namespace sim
