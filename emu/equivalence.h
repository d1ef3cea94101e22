// Host build against emulated image: one scenario (a board, key overrides,
// a number of boots with one variable store) run both ways, traces and
// reports compared boot by boot. Scenarios are data, so a list can come from
// a file as well as from the built-in set.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "emu/linkforge_emulator.h"

namespace emu {

struct Scenario {
  std::string name;
  std::string board;              // board file
  std::vector<std::string> sets;    // KEY=VALUE overrides
  std::vector<std::string> faults;  // NAME[=ARG] faults injected
  int boots = 2;
};

// Every shipped board (those of boards/faults/ too), first and second boot,
// and the variants that change generation, stepping, policy revision and boot mode.
std::vector<Scenario> BuiltInScenarios();
// A JSON list of {"name", "board", "set": [...], "faults": [...], "boots"}
// ("sets" for "set" too, so `linkforge-sim matrix --json` records load as
// they are); nullopt with *error.
std::optional<std::vector<Scenario>> LoadScenarios(const std::string& path, std::string* error);
// Scenarios that differ only in their number of boots, as one run of the
// most boots: a run's first N boots are the N-boot scenario's boots (each
// starts from the store the boots before it left), so the longest run checks
// them all. Order of first appearance; the name is the longest run's.
std::vector<Scenario> CombineBootCounts(const std::vector<Scenario>& list);

struct Difference {
  int boot = 0;           // 1-based
  std::string what;       // "trace line 12", "report key policy.MmioSize", ...
  std::string host, image;
};
struct Comparison {
  std::vector<Difference> differences;  // empty: equivalent
  std::vector<RunStats> stats;          // per emulated boot
  double host_seconds = 0, image_seconds = 0;
};
// `processor` (of `image`, may be null) is kept from scenario to scenario,
// so the image's code is translated once for a whole list.
Comparison CompareScenario(const Scenario& scenario, const LinkForgeImage& image,
                           LinkForgeProcessor* processor = nullptr);

}  // namespace emu
