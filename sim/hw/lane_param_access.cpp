// Command decoding of the lane-parameter access register.
#include "sim/hw/lane_param_access.h"

namespace sim {

namespace {
constexpr uint32_t kStepping = kLaneParamStepping.mask();
constexpr uint32_t kCommand = kLaneParamCommand.mask();
constexpr uint32_t kWrite = kLaneParamWrite.mask();
constexpr uint32_t kRead = kLaneParamRead.mask();
constexpr uint32_t kSelectOddLane = kLaneParamOddLane.mask();    // lane 2b+1 (read: when stepping is set)
constexpr uint32_t kSelectEvenLane = kLaneParamEvenLane.mask();  // lane 2b
constexpr uint32_t kValue = kLaneParamValue.mask();
// Works as a modulo only because the count, 64, is a power of two.
constexpr unsigned kIndexMask = kLaneParamCount - 1;
// Key of a parameter's sequence.
unsigned Key(unsigned lane, unsigned index) { return lane * kLaneParamCount + index; }
}  // namespace

void LaneParamAccess::set_sequence(unsigned lane, unsigned index, Sequence s) {
  for (auto& v : s.cycle) v &= kLaneParamBits;
  s.then &= kLaneParamBits;
  // An empty cycle becomes a plain value, since ReadValue takes the position modulo the cycle's
  // size.
  if (s.cycle.empty()) {
    set_value(lane, index, s.then);
    return;
  }
  sequences_[Key(lane & 1, index & kIndexMask)] = Playing{std::move(s), 0};
}

// A sequence takes precedence over the stored value, and each call moves it on one step: cycle {5,
// 9} with reads 3 and then 7 gives 5, 9, 5, 7, 7. The caller passes lane and index already in
// range.
uint16_t LaneParamAccess::ReadValue(unsigned lane, unsigned index) {
  uint16_t v = values_[lane][index];
  auto it = sequences_.find(Key(lane, index));
  if (it != sequences_.end()) {
    Playing& p = it->second;
    bool cycling = p.s.reads < 0 || p.position < (uint64_t)p.s.reads;
    v = cycling ? p.s.cycle[p.position % p.s.cycle.size()] : p.s.then;
    ++p.position;
  }
  Record& r = records_[lane][index];
  ++r.reads;
  if (r.seen.size() < kSeenMax) {
    bool known = false;
    for (uint16_t s : r.seen) known |= s == v;
    if (!known) r.seen.push_back(v);
  }
  return v;
}

void LaneParamAccess::OnWrite(RegisterFile& file, uint32_t offset, uint32_t, uint32_t merged, uint32_t byteMask) {
  // Only whole-dword writes are commands; anything else just lands.
  bool command = byteMask == 0xFFFFFFFFu && (merged & kCommand) && !(merged & 0x80000000u);  // bit 31 is 0
  // With both direction bits set, or neither, the dword is stored like plain data and no parameter
  // changes.
  bool write = command && (merged & kWrite) && !(merged & kRead);
  bool read = command && (merged & kRead) && !(merged & kWrite);
  if (!write && !read) {
    file.Poke(offset, merged);
    return;
  }
  unsigned index = kLaneParamIndex.Of(merged);
  bool b20 = merged & kSelectOddLane, b19 = merged & kSelectEvenLane;
  if (write) {
    // Writes always decode bit 20 as the odd lane.
    if (b20 == b19) ++malformed_;
    uint16_t v = (uint16_t)kLaneParamValue.Of(merged);
    // Both select bits write both lanes and no select bit writes none, though either case counts
    // as malformed.
    for (unsigned lane = 0; lane < 2; ++lane) {
      if (!(lane ? b20 : b19)) continue;
      values_[lane][index] = v;
      // Without this the sequence would go on hiding the value just written.
      sequences_.erase(Key(lane, index));
      Record& r = records_[lane][index];
      ++r.writes;
      r.last_written = v;
    }
    file.Poke(offset, merged);
    // A second loop, so that a callback finds both lanes and the register already updated.
    for (unsigned lane = 0; lane < 2; ++lane) {
      if ((lane ? b20 : b19) && on_write) on_write(lane, index);
    }
    return;
  }
  // A read must name exactly one lane; otherwise the value field reads 0 and neither the records
  // nor the sequences move.
  if (b20 == b19) {
    ++malformed_;
    file.Poke(offset, merged & ~kValue);
    return;
  }
  bool swapped = (merged & kStepping) == 0;
  // With bit 30 clear, bit 20 alone gives lane 0 and bit 19 alone gives lane 1; with it set, the
  // reverse.
  unsigned lane = (b20 != swapped) ? 1 : 0;
  file.Poke(offset, kLaneParamValue.With(merged, ReadValue(lane, index)));
}

std::vector<std::shared_ptr<LaneParamAccess>> AttachLaneParamAccess(RegisterFile& file, unsigned bundles) {
  std::vector<std::shared_ptr<LaneParamAccess>> out;
  for (unsigned b = 0; b < bundles; ++b) {
    // Each bundle gets its own instance, so values, sequences and counts are never shared between
    // bundles.
    auto behaviour = std::make_shared<LaneParamAccess>();
    file.SetBehaviour(kLaneParamAccess.offset + kLaneParamAccessStride * b, behaviour);
    out.push_back(std::move(behaviour));
  }
  return out;
}

namespace {
// Lanes count across bundles here: lane 5 is the odd lane of bundle 2, at 0x91C + 0x40 = 0x95C.
uint32_t LaneRegister(unsigned lane) { return kLaneParamAccess.offset + kLaneParamAccessStride * (lane / 2); }
uint32_t Select(unsigned lane) { return (lane & 1) ? kSelectOddLane : kSelectEvenLane; }
}  // namespace

uint16_t PeekLaneParam(RegisterFile& file, unsigned lane, unsigned index) {
  uint32_t offset = LaneRegister(lane);
  uint32_t saved = file.Peek(offset);
  // Bit 30 is set so that Select's bits mean the same lane for reads as for writes. Being a real
  // read command, it counts in the record and advances a sequence.
  file.Write(offset, 4, kStepping | kCommand | kRead | kLaneParamReadMark.mask() | kLaneParamIndex.With(0, index) | Select(lane));
  uint16_t v = (uint16_t)kLaneParamValue.Of(file.Peek(offset));
  file.Poke(offset, saved);
  return v;
}

void PokeLaneParam(RegisterFile& file, unsigned lane, unsigned index, uint16_t value) {
  uint32_t offset = LaneRegister(lane);
  uint32_t saved = file.Peek(offset);
  // Takes the path of any write command, so it ends a sequence, counts in the record and calls
  // on_write.
  file.Write(offset, 4, kStepping | kCommand | kWrite | kLaneParamIndex.With(0, index) | Select(lane) | kLaneParamValue.With(0, value));
  file.Poke(offset, saved);
}

}  // namespace sim
