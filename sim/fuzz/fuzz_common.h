// Shared pieces of LinkForge's fuzz targets: the shipped boards, loaded once,
// and a whole boot without a trace.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/boot/boot.h"

namespace lffuzz {

// The shipped boards, in name order (the default board first).
inline const std::vector<sim::Board>& ShippedBoards() {
  static const std::vector<sim::Board> boards = [] {
    std::vector<sim::Board> out;
    out.push_back(sim::Board::Load(sim::DefaultBoardPath()));
    std::vector<std::string> paths;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(sim::DefaultBoardPath()).parent_path())) {
      if (e.path().extension() == ".toml" && e.path().filename() != "default.toml") paths.push_back(e.path().string());
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) out.push_back(sim::Board::Load(p));
    return out;
  }();
  return boards;
}

// The board an input's first byte selects.
inline const sim::Board& BoardFor(uint8_t selector) {
  const auto& boards = ShippedBoards();
  return boards[selector % boards.size()];
}

}  // namespace lffuzz
