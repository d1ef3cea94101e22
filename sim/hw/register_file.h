// A byte-addressed register file whose dwords can carry behaviour
// (read-only bits, self-clearing bits, command registers).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "sim/hw/pci_registers.h"

namespace sim {

class RegisterFile;

// Behaviour of one dword. Reads and writes of 8, 16 or 32 bits all reach it
// as whole dwords; the file extracts or merges the bytes.
class Behaviour {
 public:
  virtual ~Behaviour() = default;
  // `stored` is the dword held; the result is what the read sees.
  virtual uint32_t OnRead(RegisterFile& file, uint32_t offset, uint32_t stored) {
    (void)file;
    (void)offset;
    return stored;
  }
  // The same, told which bytes of the dword the read covers (byteMask has
  // 0xFF in each): for registers whose reads have effects on one half only.
  virtual uint32_t OnReadBytes(RegisterFile& file, uint32_t offset, uint32_t stored, uint32_t byteMask) {
    (void)byteMask;
    return OnRead(file, offset, stored);
  }
  // `merged` is `stored` with the written bytes (set in byteMask) replaced.
  virtual void OnWrite(RegisterFile& file, uint32_t offset, uint32_t stored, uint32_t merged,
                       uint32_t byteMask);
};

class RegisterFile {
 public:
  explicit RegisterFile(uint32_t size, uint8_t fill = 0) : bytes_(size, fill) {}

  uint32_t size() const { return (uint32_t)bytes_.size(); }

  // Accesses as the module makes them: behaviour applies.
  uint32_t Read(uint32_t offset, unsigned width);
  void Write(uint32_t offset, unsigned width, uint32_t value);

  // Raw contents, no behaviour: for set-up, behaviours and checks.
  uint32_t Peek(uint32_t offset, unsigned width = 4) const {
    // In range: one load (the host is little-endian, as the target).
    if (width == 4 && (uint64_t)offset + 4 <= bytes_.size()) {
      uint32_t v;
      std::memcpy(&v, bytes_.data() + offset, 4);
      return v;
    }
    return PeekSlow(offset, width);
  }
  void Poke(uint32_t offset, uint32_t value, unsigned width = 4);
  // A named register at its own width.
  template <typename T>
  T Peek(Reg<T> r) const {
    return (T)Peek(r.offset, sizeof(T));
  }
  template <typename T>
  void Poke(Reg<T> r, std::type_identity_t<T> value) {
    Poke(r.offset, value, sizeof(T));
  }
  template <typename T>
  T Read(Reg<T> r) {
    return (T)Read(r.offset, sizeof(T));
  }
  template <typename T>
  void Write(Reg<T> r, std::type_identity_t<T> value) {
    Write(r.offset, sizeof(T), value);
  }
  // Changes with every change of the contents: lets a decoder keep what it
  // worked out from them until they change.
  uint64_t version() const { return version_; }

  // Attaches behaviour to the dword holding `offset`, or register `r`.
  void SetBehaviour(uint32_t offset, std::shared_ptr<Behaviour> behaviour);
  template <typename T>
  void SetBehaviour(Reg<T> r, std::shared_ptr<Behaviour> behaviour) {
    SetBehaviour(DwordOf(r), std::move(behaviour));
  }
  // Bits of `mask` in the dword at `offset` ignore writes.
  void SetReadOnly(uint32_t offset, uint32_t mask);

 private:
  uint32_t PeekSlow(uint32_t offset, unsigned width) const;
  // The behaviour of a dword, or null: a slot per dword of the file (made
  // with the first behaviour), a lookup past its end.
  Behaviour* BehaviourAt(uint32_t dword) const {
    uint32_t i = dword / 4;
    if (i < slots_.size()) return slots_[i].get();
    if (outside_.empty()) return nullptr;
    auto it = outside_.find(dword);
    return it == outside_.end() ? nullptr : it->second.get();
  }

  std::vector<uint8_t> bytes_;
  uint64_t version_ = 0;
  std::vector<std::shared_ptr<Behaviour>> slots_;
  std::unordered_map<uint32_t, std::shared_ptr<Behaviour>> outside_;
};

// Bits set in `mask` keep their value whatever is written.
class ReadOnlyBits : public Behaviour {
 public:
  explicit ReadOnlyBits(uint32_t mask) : mask_(mask) {}
  void OnWrite(RegisterFile& file, uint32_t offset, uint32_t stored, uint32_t merged,
               uint32_t byteMask) override;

 private:
  uint32_t mask_;
};

}  // namespace sim
