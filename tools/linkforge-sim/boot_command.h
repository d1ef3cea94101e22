// linkforge-sim boot: a board booted one or more times in a row, each
// boot's reports written as it ends, the variable store last.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct BootCommandOptions {
  std::string board_path;             // a board file, or a shipped board's name
  std::vector<std::string> sets;      // "KEY=VALUE", in order
  std::vector<std::string> faults;    // "NAME[=ARG]"
  std::string vars_path, trace_path, json_path, timeline_path, html_path;
  int boots = 1;
  std::string image_path;             // the emulated image, else the host build
  uint64_t max_instructions = 0;
  double host_time_limit = 0;         // host CPU seconds a boot may take
  uint64_t record_budget_mib = 0;
  std::string coverage_path;          // with --image: the lines it ran, an lcov tracefile
  std::string gdb_text;               // [HOST:]PORT
};

// Adds `boot` and its options (their defaults in *options) to `app`.
CLI::App* AddBootCommand(CLI::App& app, BootCommandOptions* options);

// Exit status: 0 every boot ran to its end, 1 one halted, hung, faulted or
// the host failed it, 2 bad arguments, board or store. Outputs are checked
// before anything runs, and a run that fails leaves them and the store as
// they were.
int RunBootCommand(const BootCommandOptions& options);

}  // namespace sim
