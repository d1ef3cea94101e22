// Host time of simulated boots as linkforge-sim runs them (trace recorded)
// and without the trace: the default board's first boot (Gen3 preset search)
// and second boot (with the SaPegData the first saved, presets re-applied),
// and every shipped board with the share of SelectGraphicsAndMmio in the
// boot's host time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "sim/boot/boot.h"
#include "sim/boot/testing.h"

namespace {

// Host nanoseconds of the named phase, from its marks.
uint64_t PhaseHostNs(sim::Boot& boot, const std::string& name) {
  uint64_t begin = 0;
  for (const auto& m : boot.machine().marks()) {
    if (m.name != name) continue;
    if (m.begin) begin = m.host_ns;
    else return m.host_ns - begin;
  }
  return 0;
}

void Report(benchmark::State& state, sim::Boot& boot, uint64_t sizing_ns, uint64_t total_ns) {
  state.counters["virtual_us"] = boot.machine().now_ns() / 1000.0;
  state.counters["trace_events"] = (double)boot.machine().trace.size();
  state.counters["events_per_s"] =
      benchmark::Counter((double)boot.machine().trace.size(), benchmark::Counter::kIsIterationInvariantRate);
  size_t accesses = 0;
  for (const auto& p : boot.phases) {
    if (p.name != "SelectGraphicsAndMmio") continue;
    const auto& ev = boot.machine().trace.events();
    for (size_t i = p.first_event; i < p.last_event; ++i) accesses += ev[i].IsHardware();
  }
  state.counters["sizing_accesses"] = (double)accesses;
  state.counters["sizing_host_share_pct"] = total_ns ? 100.0 * (double)sizing_ns / (double)total_ns : 0;
}

uint64_t HostNs(std::chrono::steady_clock::time_point start) {
  return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

// range(0): 1 = first boot (empty store), 2 = second boot (SaPegData of the
// first); range(1): trace on (1) or off (0).
void BM_DefaultBoot(benchmark::State& state) {
  sim::Board board = sim::testing::DefaultBoard();
  bool trace = state.range(1) != 0;
  uint64_t sizing = 0, total = 0;
  // The second boot starts from the store the first left (one first boot,
  // its store copied for each iteration).
  sim::VariableStore saved;
  if (state.range(0) == 2) sim::RunBoot(board, &saved);
  for (auto _ : state) {
    state.PauseTiming();
    sim::VariableStore store = saved;
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    sim::Boot boot = sim::RunBoot(board, &store, trace);
    total += HostNs(start);
    sizing += PhaseHostNs(boot, "SelectGraphicsAndMmio");
    benchmark::DoNotOptimize(boot.status);
    Report(state, boot, sizing, total);
  }
}
BENCHMARK(BM_DefaultBoot)
    ->ArgsProduct({{1, 2}, {1, 0}})
    ->ArgNames({"boot", "trace"})
    ->Unit(benchmark::kMicrosecond);

void BM_ShippedBoard(benchmark::State& state, const std::string& path) {
  sim::Board board = sim::Board::Load(path);
  uint64_t sizing = 0, total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    sim::Boot boot = sim::RunBoot(board, nullptr);
    total += HostNs(start);
    sizing += PhaseHostNs(boot, "SelectGraphicsAndMmio");
    Report(state, boot, sizing, total);
  }
}

int RegisterShippedBoards() {
  for (const auto& p : sim::ShippedBoardPaths(sim::ShippedSet::kBoards)) {
    benchmark::RegisterBenchmark(("BM_ShippedBoard/" + std::filesystem::path(p).filename().string()).c_str(),
                                 BM_ShippedBoard, p)
        ->Unit(benchmark::kMicrosecond);
  }
  return 0;
}
const int kRegistered = RegisterShippedBoards();

}  // namespace

BENCHMARK_MAIN();
