// The scenarios' board changes, apart from matrix.h so that what only reads
// records (the page, the record files) does not compile the board files'
// TOML library.
#pragma once

#include <map>
#include <string>

#include "sim/board/board.h"

namespace sim {

// The scenarios' "KEY=VALUE" sets as board changes, each text parsed once
// however many scenarios share it (an axis has few values). A change got
// lasts until the next Get.
class ChangeCache {
 public:
  const BoardChange& Get(const std::string& set);

 private:
  static constexpr size_t kMaxChanges = 1024;  // then it starts again
  std::map<std::string, BoardChange> changes_;
};

}  // namespace sim
