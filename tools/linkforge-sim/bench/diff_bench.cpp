// Host time of linkforge-sim diff on two reports with long keyed lists, read
// from files as the command reads them: N phases each, B's in reverse order
// with every tenth changed. Linear in N (the complexity line says so).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tools/linkforge-sim/report_diff.h"

namespace {

std::string WriteReport(const std::string& name, int phases, bool reversed) {
  nlohmann::json r = {{"status", "EFI_SUCCESS"}, {"phases", nlohmann::json::array()}};
  for (int k = 0; k < phases; ++k) {
    int i = reversed ? phases - 1 - k : k;
    r["phases"].push_back({{"name", "phase" + std::to_string(i)}, {"start_us", i},
                           {"end_us", i + 1 + (reversed && i % 10 == 0)}});
  }
  std::string path = "/tmp/linkforge-diff-bench-" + std::to_string(getpid()) + "-" + name;
  std::ofstream(path) << r.dump();
  return path;
}

void BM_DiffLongPhaseLists(benchmark::State& state) {
  const int n = (int)state.range(0);
  const std::string a = WriteReport("a.json", n, false), b = WriteReport("b.json", n, true);
  for (auto _ : state) {
    std::ostringstream out, err;
    benchmark::DoNotOptimize(simtool::RunDiff(a, b, {}, out, err));
  }
  std::remove(a.c_str());
  std::remove(b.c_str());
  state.SetComplexityN(n);
}
BENCHMARK(BM_DiffLongPhaseLists)->Arg(10000)->Arg(20000)->Arg(40000)->Arg(80000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
