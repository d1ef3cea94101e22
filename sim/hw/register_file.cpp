// Register file storage and the byte merging of narrow accesses.
#include "sim/hw/register_file.h"

#include <cstring>


namespace sim {

namespace {
// A width of 4 is handled apart because shifting a 32-bit value by 32 bits is undefined.
uint32_t WidthMask(unsigned width) { return width >= 4 ? 0xFFFFFFFFu : ((1u << (width * 8)) - 1); }
}  // namespace

void Behaviour::OnWrite(RegisterFile& file, uint32_t offset, uint32_t, uint32_t merged, uint32_t) {
  file.Poke(offset, merged);
}

uint32_t RegisterFile::PeekSlow(uint32_t offset, unsigned width) const {
  if ((uint64_t)offset + width <= bytes_.size()) {
    const uint8_t* p = bytes_.data() + offset;
    switch (width) {
      case 1: return *p;
      case 2: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
      }
      case 4: {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
      }
    }
  }
  // Byte by byte for other widths and for accesses that run past the end, where missing bytes read
  // as 0xFF: two bytes at the last offset, holding 0x12, give 0xFF12.
  uint32_t v = 0;
  for (unsigned i = 0; i < width; ++i) {
    uint32_t at = offset + i;
    v |= (uint32_t)(at < bytes_.size() ? bytes_[at] : 0xFF) << (8 * i);
  }
  return v;
}

void RegisterFile::Poke(uint32_t offset, uint32_t value, unsigned width) {
  // Counts every call, even one that leaves the bytes as they were.
  ++version_;
  if (width <= 4 && (uint64_t)offset + width <= bytes_.size()) {
    std::memcpy(bytes_.data() + offset, &value, width);
    return;
  }
  for (unsigned i = 0; i < width; ++i) {
    uint32_t at = offset + i;
    // Bytes past the end are dropped, while those in range are still stored.
    if (at < bytes_.size()) bytes_[at] = (uint8_t)(value >> (8 * i));
  }
}

uint32_t RegisterFile::Read(uint32_t offset, unsigned width) {
  uint32_t dword = offset & ~3u;
  unsigned shift = (offset & 3) * 8;
  // An access that crosses a dword boundary bypasses behaviour and uses the raw bytes.
  Behaviour* b = (offset & 3) + width > 4 ? nullptr : BehaviourAt(dword);
  if (b == nullptr) return Peek(offset, width);
  // A 2-byte read at 0x11a becomes dword 0x118 with shift 16 and byte mask 0xFFFF0000.
  uint32_t seen = b->OnReadBytes(*this, dword, Peek(dword), WidthMask(width) << shift);
  return (seen >> shift) & WidthMask(width);
}

void RegisterFile::Write(uint32_t offset, unsigned width, uint32_t value) {
  uint32_t dword = offset & ~3u;
  unsigned shift = (offset & 3) * 8;
  Behaviour* b = (offset & 3) + width > 4 ? nullptr : BehaviourAt(dword);
  if (b == nullptr) {
    Poke(offset, value, width);
    return;
  }
  uint32_t stored = Peek(dword);
  uint32_t mask = WidthMask(width) << shift;
  uint32_t merged = (stored & ~mask) | ((value << shift) & mask);
  // Nothing is stored here: the behaviour must Poke whatever should remain.
  b->OnWrite(*this, dword, stored, merged, mask);
}

void RegisterFile::SetBehaviour(uint32_t offset, std::shared_ptr<Behaviour> behaviour) {
  uint32_t dword = offset & ~3u;
  // Dwords beyond the contents go into the map, so they can have behaviour without storage.
  if (dword / 4 >= (bytes_.size() + 3) / 4) {
    outside_[dword] = std::move(behaviour);
    return;
  }
  if (slots_.empty()) slots_.resize((bytes_.size() + 3) / 4);
  slots_[dword / 4] = std::move(behaviour);
}

void RegisterFile::SetReadOnly(uint32_t offset, uint32_t mask) {
  // Takes the dword's single behaviour slot, so an earlier behaviour or mask there is replaced,
  // not combined.
  SetBehaviour(offset, std::make_shared<ReadOnlyBits>(mask));
}

void ReadOnlyBits::OnWrite(RegisterFile& file, uint32_t offset, uint32_t stored, uint32_t merged,
                           uint32_t) {
  // Poke skips behaviour, so this does not call itself again.
  file.Poke(offset, (stored & mask_) | (merged & ~mask_));
}

}  // namespace sim
