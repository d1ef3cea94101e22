// Command decoding of the lane-parameter access register.
#include "sim/hw/lane_param_access.h"

namespace sim {

namespace {
constexpr uint32_t kStepping = 1u << 30;
constexpr uint32_t kCommand = 1u << 29;
constexpr uint32_t kWrite = 1u << 28;
constexpr uint32_t kRead = 1u << 27;
constexpr uint32_t kSelectOddLane = 1u << 20;   // lane 2b+1 (read: when stepping is set)
constexpr uint32_t kSelectEvenLane = 1u << 19;  // lane 2b
constexpr uint32_t kValue = 0x7FFE;
}  // namespace

void LaneParamAccess::set_sequence(unsigned lane, unsigned index, Sequence s) {
  for (auto& v : s.cycle) v &= 0x3FFF;
  s.then &= 0x3FFF;
  // An empty cycle would give ReadValue a modulus of zero, so `then` goes into the plain value
  // store instead.
  if (s.cycle.empty()) {
    set_value(lane, index, s.then);
    return;
  }
  sequences_[(lane & 1) * 64 + (index & 63)] = Playing{std::move(s), 0};
}

uint16_t LaneParamAccess::ReadValue(unsigned lane, unsigned index) {
  uint16_t v = values_[lane][index];
  auto it = sequences_.find(lane * 64 + index);
  if (it != sequences_.end()) {
    Playing& p = it->second;
    // A negative `reads` cycles forever. With cycle {5, 7}, reads 3 and then 9, successive reads
    // return 5, 7, 5, 9, 9 and so on.
    bool cycling = p.s.reads < 0 || p.position < (uint64_t)p.s.reads;
    v = cycling ? p.s.cycle[p.position % p.s.cycle.size()] : p.s.then;
    ++p.position;
  }
  Record& r = records_[lane][index];
  ++r.reads;
  // The cap bounds both the memory and the linear search below. Past it new values go unrecorded,
  // while r.reads keeps counting.
  if (r.seen.size() < kSeenMax) {
    bool known = false;
    for (uint16_t s : r.seen) known |= s == v;
    if (!known) r.seen.push_back(v);
  }
  return v;
}

void LaneParamAccess::OnWrite(RegisterFile& file, uint32_t offset, uint32_t, uint32_t merged, uint32_t byteMask) {
  // Only whole-dword writes are commands; anything else just lands.
  bool command = byteMask == 0xFFFFFFFFu && (merged & kCommand) && !(merged & (1u << 31));
  // Exactly one of the write and read bits must be set. With both or neither, the dword is stored
  // as it is and touches no parameter.
  bool write = command && (merged & kWrite) && !(merged & kRead);
  bool read = command && (merged & kRead) && !(merged & kWrite);
  if (!write && !read) {
    file.Poke(offset, merged);
    return;
  }
  unsigned index = (merged >> 21) & 0x3F;
  bool b20 = merged & kSelectOddLane, b19 = merged & kSelectEvenLane;
  if (write) {
    // Writes always decode bit 20 as the odd lane.
    if (b20 == b19) ++malformed_;
    uint16_t v = (uint16_t)((merged & kValue) >> 1);
    for (unsigned lane = 0; lane < 2; ++lane) {
      if (!(lane ? b20 : b19)) continue;
      values_[lane][index] = v;
      // Without this a playing sequence would go on hiding the value just written, since ReadValue
      // prefers the sequence.
      sequences_.erase(lane * 64 + index);
      Record& r = records_[lane][index];
      ++r.writes;
      r.last_written = v;
    }
    file.Poke(offset, merged);
    // The callbacks wait for a second loop so that each of them finds both lanes and the register
    // already updated.
    for (unsigned lane = 0; lane < 2; ++lane) {
      if ((lane ? b20 : b19) && on_write) on_write(lane, index);
    }
    return;
  }
  // A read can return only one lane's value, so an ambiguous select fetches nothing: the value
  // field reads 0 and no sequence advances.
  if (b20 == b19) {
    ++malformed_;
    file.Poke(offset, merged & ~kValue);
    return;
  }
  bool swapped = (merged & kStepping) == 0;
  // With bit 20 alone set, stepping set gives lane 1 and stepping clear gives lane 0; bit 19 alone
  // gives the opposite lanes.
  unsigned lane = (b20 != swapped) ? 1 : 0;
  file.Poke(offset, (merged & ~kValue) | (uint32_t)ReadValue(lane, index) << 1);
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
// Lane 5 belongs to bundle 2, so its register is at 0x91C + 0x40 = 0x95C, and Select picks the odd
// lane.
uint32_t LaneRegister(unsigned lane) { return kLaneParamAccessOffset + kLaneParamAccessStride * (lane / 2); }
uint32_t Select(unsigned lane) { return (lane & 1) ? kSelectOddLane : kSelectEvenLane; }
}  // namespace

// This issues a real read command, so it advances a playing sequence and counts in the parameter's
// record like a read by the module.
uint16_t PeekLaneParam(RegisterFile& file, unsigned lane, unsigned index) {
  uint32_t offset = LaneRegister(lane);
  uint32_t saved = file.Peek(offset);
  // The stepping bit is set so that the select is decoded the straight way; without it the value
  // of the other lane would come back.
  file.Write(offset, 4, kStepping | kCommand | kRead | 0x8000 | (index & 0x3F) << 21 | Select(lane));
  uint16_t v = (uint16_t)((file.Peek(offset) >> 1) & 0x3FFF);
  file.Poke(offset, saved);
  return v;
}

// As a real write command this ends any sequence on the parameter, counts in its record and calls
// on_write. Values are cut to 14 bits.
void PokeLaneParam(RegisterFile& file, unsigned lane, unsigned index, uint16_t value) {
  uint32_t offset = LaneRegister(lane);
  uint32_t saved = file.Peek(offset);
  file.Write(offset, 4, kStepping | kCommand | kWrite | (index & 0x3F) << 21 | Select(lane) | (value & 0x3FFFu) << 1);
  file.Poke(offset, saved);
}

}  // namespace sim
