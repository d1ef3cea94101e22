// A firmware memory pool as the host environments serve it (the boot
// services' pool, SMRAM): which blocks are handed out, their sizes, and the
// two answers AllocatePool and FreePool give.
#pragma once

#include <cstddef>
#include <functional>
#include <map>

#include "uefi/base.h"

namespace sim {

class Pool {
 public:
  // Where blocks come from: the host heap, or an emulator's arena. Null when out of memory.
  using Source = std::function<void*(size_t size)>;

  // AllocatePool: a block of `size` bytes (a zero-size request gets one byte),
  // or EFI_OUT_OF_RESOURCES when the pool is made to fail or the source is out.
  EFI_STATUS Allocate(UINTN size, void** block, const Source& source) {
    if (fail) return EFI_OUT_OF_RESOURCES;
    void* b = source(size == 0 ? 1 : size);
    if (b == nullptr) return EFI_OUT_OF_RESOURCES;
    blocks_[b] = size;
    ++allocations_;
    *block = b;
    return EFI_SUCCESS;
  }

  // FreePool: EFI_INVALID_PARAMETER for a block this pool did not hand out
  // (or already took back); else the block is forgotten and `release` gets it.
  EFI_STATUS Free(void* block, const std::function<void(void*)>& release = {}) {
    auto it = blocks_.find(block);
    if (it == blocks_.end()) return EFI_INVALID_PARAMETER;
    blocks_.erase(it);
    if (release) release(block);
    return EFI_SUCCESS;
  }

  size_t Outstanding() const { return blocks_.size(); }
  size_t Allocations() const { return allocations_; }
  size_t Bytes() const {
    size_t total = 0;
    for (const auto& [b, size] : blocks_) total += size;
    return total;
  }
  // Hands every outstanding block to `release` and forgets it.
  void ReleaseAll(const std::function<void(void*)>& release) {
    for (const auto& [b, size] : blocks_) release(b);
    blocks_.clear();
  }

  bool fail = false;  // every allocation answers EFI_OUT_OF_RESOURCES

 private:
  std::map<void*, size_t> blocks_;
  size_t allocations_ = 0;
};

}  // namespace sim
