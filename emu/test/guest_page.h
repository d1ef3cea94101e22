// One page of host memory below 4 GiB, filled with INT3, that a test maps
// into the emulated processor as guest code or data at the same address.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <cstring>

namespace emutest {

struct Page {
  uint8_t* p;
  Page() {
    p = static_cast<uint8_t*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
    std::memset(p, 0xCC, 4096);
  }
  ~Page() { munmap(p, 4096); }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;
  uint32_t at() const { return (uint32_t)(uintptr_t)p; }
};

}  // namespace emutest
