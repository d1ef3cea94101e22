// What each side defines under a GUID's name: the modules' constants, as
// bytes, and a check that the platform model answers to a given GUID. The
// two module families' headers do not mix, so each side is its own file.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace guids {

using Bytes = std::array<uint8_t, 16>;

struct Definition {
  std::string name;
  std::vector<Bytes> constants;                 // the module's (and the dispatcher's) constants
  std::function<bool(const Bytes&)> model;      // null: the model has none of its own
};

std::vector<Definition> LinkForgeSide();
std::vector<Definition> ImageWardenSide();

}  // namespace guids
