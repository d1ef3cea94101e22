// libFuzzer target: SaPegData of any contents and length through a whole
// boot of a shipped board (the first byte picks the board), and then a
// second boot from what the first saved.
#include "linkforge/peg/peg_data_record.h"
#include "sim/fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const sim::Board& board = lffuzz::BoardFor(data[0]);
  sim::VariableStore store;
  store.Set(linkforge::kSaPegDataVariableName, linkforge::kSaPegDataVariableGuid,
            std::vector<uint8_t>(data + 1, data + size));
  sim::RunBoot(board, &store, false);
  sim::RunBoot(board, &store, false);
  return 0;
}
