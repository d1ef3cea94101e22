// Shared pieces of LinkForge's fuzz targets: the shipped boards, loaded once,
// and a whole boot without a trace.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/boot/boot.h"

namespace lffuzz {

// The shipped boards, in name order (the default board first).
inline const std::vector<sim::Board>& ShippedBoards() {
  static const std::vector<sim::Board> boards = [] {
    std::vector<sim::Board> out;
    out.push_back(sim::Board::Load(sim::DefaultBoardPath()));
    for (const auto& p : sim::ShippedBoardPaths(sim::ShippedSet::kBoards)) {
      if (p != sim::DefaultBoardPath()) out.push_back(sim::Board::Load(p));
    }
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
