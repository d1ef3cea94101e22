// linkforge-sim matrix: many boots in parallel processes, one summary;
// matrix merge: the records of a matrix's shards as one summary.
#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct MatrixOptions {
  std::string program;              // how this tool was invoked, for the reproduction commands
  std::vector<std::string> boards;  // empty: the shipped boards
  std::vector<std::string> axes;    // "KEY=V1,V2,..."
  std::vector<std::string> sets;    // applied to every scenario before the axes
  std::vector<std::string> faults;  // "NAME[=ARG]", likewise
  long jobs = 0;                    // 0: every core
  long timeout = 60;                // seconds per scenario
  std::string json_path;
  std::string html_path;            // the matrix page
  std::string fail_on;              // "hang,halt,...": outcomes that fail the matrix too
  size_t show = 10;                 // reproducing commands per failure cause
  std::optional<std::string> shard;  // "K/N": only the boot groups whose number is K modulo N
  std::string coverage;             // folder for the module's coverage of the run
  std::string image;                // boot on the emulated image (LinkForge.efi or firmware.fv), not the host build
  size_t max_scenarios = 0;         // 0: kDefaultMaxScenarios; at most kMaxScenarios
  bool check = false;               // the checks a run makes before booting, and nothing booted
};

// Before anything boots, the header (the scenario count) is printed and the
// run is refused (exit 2, one line) for a board that cannot be loaded, more
// scenarios than the limit, a key no board file has, or axis values the
// board rules refuse (grouped by the problem). With `check` that is all.
// Exit status: 0 every scenario ran to an outcome, 1 any crashed, timed out,
// was refused or had an outcome of --fail-on, 2 bad arguments (those above
// among them), 130 stopped by SIGINT or SIGTERM (the records and the
// summary of the scenarios done are written).
int RunMatrix(const MatrixOptions& options);

struct MatrixMergeOptions {
  std::vector<std::string> inputs;  // the --json files of `matrix --shard K/N` runs, one per shard
  std::string json_path;
  std::string html_path;            // the matrix page
  std::string fail_on;
  size_t show = 10;
};

// Adds `matrix` and its `matrix merge` (their options checked as they are
// parsed: counts, the shard) to `app`; returns them in that order.
std::pair<CLI::App*, CLI::App*> AddMatrixCommands(CLI::App& app, MatrixOptions* matrix, MatrixMergeOptions* merge);

// The summary (and --json records) the unsharded run of the same matrix
// gives, from its shards' records; its exit status is that run's. 2 for
// shards that do not make one whole matrix (of different matrices, one
// given twice, one missing or stopped early) or a file that is not a
// shard's records.
int RunMatrixMerge(const MatrixMergeOptions& options);

}  // namespace sim
