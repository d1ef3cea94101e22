// One page of host memory below 4 GiB, filled with int3, where a test
// assembles the few instructions it runs on the emulated processor.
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
  uint32_t at() const { return (uint32_t)(uintptr_t)p; }
};

}  // namespace emutest
