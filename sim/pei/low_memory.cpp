// MAP_32BIT arena: addresses fit the module's 32-bit pointer fields.
#include "sim/pei/low_memory.h"

#include <sys/mman.h>

#include <cstring>
#include <new>
#include <stdexcept>

namespace sim {

// Hands out zeroed blocks from one mapping by moving used_ forward; a single block is never given
// back, and the destructor unmaps them all, so no pointer may outlive the arena.
LowMemory::LowMemory(size_t size) : size_(size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (p == MAP_FAILED) throw std::runtime_error("cannot map memory below 4 GiB");
  base_ = static_cast<uint8_t*>(p);
}

LowMemory::~LowMemory() { munmap(base_, size_); }

void* LowMemory::Allocate(size_t size, size_t align) {
  void* p = TryAllocate(size, align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* LowMemory::TryAllocate(size_t size, size_t align) {
  // Rounds up to align, which must be a power of two: used_ 13 with align 8 gives 16.
  size_t at = (used_ + align - 1) & ~(align - 1);
  // Comparing with size_ - at avoids the overflow that at + size could have.
  if (at > size_ || size > size_ - at) return nullptr;
  used_ = at + size;
  std::memset(base_ + at, 0, size);
  return base_ + at;
}

}  // namespace sim
