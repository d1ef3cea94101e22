// Memory below 4 GiB for everything the 32-bit module points at: the policy
// and its sub-structures, PPIs, the HOB list, pool and the IDT block.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

class LowMemory {
 public:
  explicit LowMemory(size_t size = 8u << 20);
  ~LowMemory();
  LowMemory(const LowMemory&) = delete;
  LowMemory& operator=(const LowMemory&) = delete;

  // Zeroed, aligned; throws std::bad_alloc when the arena is exhausted.
  void* Allocate(size_t size, size_t align = 8);
  // The same, or null when the arena is exhausted (what a module asks for).
  void* TryAllocate(size_t size, size_t align = 8);
  template <typename T>
  T* New() {
    return static_cast<T*>(Allocate(sizeof(T), alignof(T) < 8 ? 8 : alignof(T)));
  }
  static uint32_t Address(const void* p) { return (uint32_t)(uintptr_t)p; }
  // The whole arena (page aligned), for mapping it into an emulated processor.
  void* base() const { return base_; }
  size_t size() const { return size_; }

 private:
  uint8_t* base_ = nullptr;
  size_t size_ = 0;
  size_t used_ = 0;
};

}  // namespace sim
