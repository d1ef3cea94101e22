// What each side defines under a GUID's name: the modules' constants, as
// bytes, and a check that the platform model answers to a given GUID. The
// two module families' headers do not mix, so each side is its own file.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "uefi/base.h"

namespace guids {

using Bytes = std::array<uint8_t, 16>;

// A GUID as its 16 bytes in memory, and back.
inline Bytes Of(const EFI_GUID& g) {
  Bytes b;
  std::memcpy(b.data(), &g, 16);
  return b;
}
inline EFI_GUID To(const Bytes& b) {
  EFI_GUID g;
  std::memcpy(&g, b.data(), 16);
  return g;
}

struct Definition {
  std::string name;
  std::vector<Bytes> constants;                 // the module's (and the dispatcher's) constants
  std::function<bool(const Bytes&)> model;      // null: the model has none of its own
};

std::vector<Definition> LinkForgeSide();
std::vector<Definition> ImageWardenSide();

}  // namespace guids
