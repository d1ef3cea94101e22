// Host time of simulated boots of the default board, as linkforge-sim runs
// them (trace recorded) and without the trace: the first boot (Gen3 preset
// search) and the second (saved presets re-applied).
#include <benchmark/benchmark.h>

#include "sim/board/boot.h"
#include "sim/board/testing.h"

namespace {

// state.range(0): 1 = first boot, 2 = second boot; range(1): trace on/off.
void BM_DefaultBoot(benchmark::State& state) {
  sim::Board board = sim::testing::DefaultBoard();
  bool second = state.range(0) == 2, trace = state.range(1) != 0;
  sim::VariableStore saved;
  if (second) sim::RunBoot(board, &saved);
  uint64_t virtual_ns = 0;
  size_t accesses = 0;
  for (auto _ : state) {
    sim::VariableStore store = saved;
    sim::Boot boot = sim::RunBoot(board, &store, trace);
    virtual_ns = boot.machine().now_ns();
    accesses = boot.machine().trace.size();
    benchmark::DoNotOptimize(boot.status);
  }
  state.counters["virtual_us"] = virtual_ns / 1000.0;
  if (trace) {
    state.counters["trace_events"] = (double)accesses;
    state.counters["events_per_s"] = benchmark::Counter((double)accesses, benchmark::Counter::kIsIterationInvariantRate);
  }
}
BENCHMARK(BM_DefaultBoot)
    ->ArgsProduct({{1, 2}, {1, 0}})
    ->ArgNames({"boot", "trace"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
