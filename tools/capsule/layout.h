// Layout files: one [[area]] table per layout entry, in table order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace capsuletool {

struct Area {
  uint32_t offset = 0;
  uint32_t size = 0;
  bool is_signed = false;
  std::optional<uint32_t> fid;  // offset of the $FID record inside the area
};
struct Layout {
  std::vector<Area> areas;
};
// Reads and checks a layout file: a message naming the file and the area,
// or nothing.
[[nodiscard]] std::optional<std::string> ParseLayout(const std::string& path, Layout* layout);
}  // namespace capsuletool
