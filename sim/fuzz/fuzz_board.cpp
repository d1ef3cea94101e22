// libFuzzer target: board files and --set values through the loader. Input:
// the board text, then NUL-separated --set assignments. A board the loader
// accepts must build and boot: one refused while its platform is built
// aborts the run.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string text = input.substr(0, nul);
  std::optional<sim::Board> board;
  try {
    board.emplace(sim::Board::Parse(text, "fuzz.toml"));
    std::vector<sim::BoardChange> sets;
    while (nul != std::string::npos) {
      size_t end = input.find('\0', nul + 1);
      sets.push_back(sim::BoardChange::Set(input.substr(nul + 1, end == std::string::npos ? std::string::npos : end - nul - 1)));
      nul = end;
    }
    board->Apply(sets);
  } catch (const sim::BoardError&) {
    return 0;  // refused with a message: what the loader is for
  }
  try {
    sim::VariableStore store;
    sim::SeedVariables(*board, store);
    sim::RunBoot(*board, &store, false);
  } catch (const sim::BoardError& e) {
    std::fprintf(stderr, "a board that validated was refused while its platform was built: %s\n", e.what());
    std::abort();
  }
  return 0;
}
