// Host time of one simulated boot of the default board, as linkforge-sim
// runs it (trace recorded), and without the trace.
#include <benchmark/benchmark.h>

#include "sim/board/boot.h"
#include "sim/board/testing.h"

namespace {

void BM_DefaultBoot(benchmark::State& state) {
  sim::Board board = sim::testing::DefaultBoard();
  uint64_t virtual_ns = 0;
  size_t events = 0;
  for (auto _ : state) {
    sim::VariableStore store;
    sim::Boot boot = sim::RunBoot(board, &store);
    virtual_ns = boot.machine().now_ns();
    events = boot.machine().trace.size();
    benchmark::DoNotOptimize(boot.status);
  }
  state.counters["virtual_us"] = virtual_ns / 1000.0;
  state.counters["trace_events"] = (double)events;
}
BENCHMARK(BM_DefaultBoot)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
