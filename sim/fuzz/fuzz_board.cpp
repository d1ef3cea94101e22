// libFuzzer target: board files and --set values through the loader. Input:
// the board text, then NUL-separated --set assignments. A board the loader
// accepts must build and boot.
#include <string>

#include "sim/fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string text = input.substr(0, nul);
  try {
    sim::Board board = sim::Board::Parse(text, "fuzz.toml");
    while (nul != std::string::npos) {
      size_t end = input.find('\0', nul + 1);
      board.Set(input.substr(nul + 1, end == std::string::npos ? std::string::npos : end - nul - 1));
      nul = end;
    }
    sim::VariableStore store;
    sim::SeedVariables(board, store);
    sim::RunBoot(board, &store, false);
  } catch (const sim::BoardError&) {
    // Refused with a message: what the loader is for.
  }
  return 0;
}
