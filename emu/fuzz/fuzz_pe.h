// The loader under both fuzz targets: parse, then lay out and relocate at a
// base far from the preferred one, as both emulators load their images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "emu/pe_image.h"

namespace emufuzz {

inline void LoadAt(const uint8_t* data, size_t size, bool pe32_plus, uint64_t base) {
  std::string error;
  auto pe = emu::PeImage::Parse(std::vector<uint8_t>(data, data + size), &error);
  if (!pe || pe->pe32_plus != pe32_plus) return;
  (void)pe->ExecutesInPlace();
  std::vector<uint8_t> laid_out;
  if (!pe->Load(base, &laid_out) && laid_out.size() != pe->size_of_image) __builtin_trap();
}

}  // namespace emufuzz
