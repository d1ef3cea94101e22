// linkforge-sim: boots LinkForge on a simulated board and reports what it
// did. Here the subcommands are wired; each has its file (boot_command,
// matrix_command, report_diff).
#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>

#include "sim/board/board.h"
#include "sim/board/faults.h"
#include "sim/files/text.h"
#include "tools/linkforge-sim/boot_command.h"
#include "tools/linkforge-sim/matrix_command.h"
#include "tools/linkforge-sim/report_diff.h"
#include "tools/common/cli.h"

namespace {

// One line whatever the paths and values in it hold.
int Fail(const std::string& message) {
  std::cerr << "linkforge-sim: " << sim::EscapeControls(message) << "\n";
  return 2;
}

// A listing on standard output, which must arrive (a full disk, a closed pipe).
int Print(const std::string& text) {
  std::cout << text << std::flush;
  return std::cout ? 0 : Fail("standard output: cannot write");
}

// `linkforge-sim boards`: each shipped board by the name `boot` takes, with
// the first sentence of its opening comment.
int ListBoards() {
  const std::filesystem::path dir = std::filesystem::path(sim::DefaultBoardPath()).parent_path();
  const std::vector<std::string> paths = sim::ShippedBoardPaths(sim::ShippedSet::kBoardsAndFaults);
  if (paths.empty()) return Fail(dir.string() + ": no shipped boards there");
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const auto& path : paths) {
    std::string name = std::filesystem::path(path).lexically_relative(dir).replace_extension().string();
    width = std::max(width, name.size());
    rows.push_back({name, sim::BoardPurpose(path)});
  }
  std::string text = "Shipped boards, in " + dir.string() + " (boot NAME boots one):\n";
  for (const auto& [name, purpose] : rows) {
    text += "  " + name + std::string(width + 2 - name.size(), ' ') + sim::EscapeControls(purpose) + "\n";
  }
  return Print(text);
}

int Main(int argc, char** argv) {
  CLI::App app{"Boots the LinkForge PEI module on a simulated board."};
  app.require_subcommand(1);
  app.set_version_flag("--version", "linkforge-sim " LF_VERSION);
  sim::BootCommandOptions boot_options;
  sim::AddBootCommand(app, &boot_options);
  sim::MatrixOptions matrix_options;
  matrix_options.program = argv[0];
  sim::MatrixMergeOptions merge_options;
  auto [matrix, merge] = sim::AddMatrixCommands(app, &matrix_options, &merge_options);
  CLI::App* diff = app.add_subcommand("diff", "What differs between two boot reports (--json); exit 0 equal, 1 not");
  std::string diff_a, diff_b;
  simtool::DiffOptions diff_options;
  diff->add_option("a", diff_a, "First report (boot --json)")->required();
  diff->add_option("b", diff_b, "Second report")->required();
  diff->add_option("--ignore", diff_options.ignore, "Leave out a report path and what is below it (phases, peg.link_wait)");
  diff->add_flag("-q,--brief", diff_options.brief, "Only say whether the reports differ");
  diff->add_flag("--source", diff_options.source,
                 "Compare the reports' source too (board, sets, faults, build, tool): left out by default");
  CLI::App* boards = app.add_subcommand("boards", "List the shipped boards, each with its purpose");
  CLI::App* faults_cmd = app.add_subcommand("faults", "List the faults --fault injects, each with its argument");
  if (auto rc = toolcli::Parse(app, "linkforge-sim", argc, argv)) return *rc;
  // The commands check what they are given; what still throws is said in
  // one line, never an abort.
  auto guarded = [](const char* tool, const std::function<int()>& run) { return toolcli::GuardedCommand(tool, run); };
  if (boards->parsed()) return guarded("linkforge-sim", ListBoards);
  const bool fault_help = std::find(boot_options.faults.begin(), boot_options.faults.end(), "help") !=
                              boot_options.faults.end() ||
                          std::find(matrix_options.faults.begin(), matrix_options.faults.end(), "help") !=
                              matrix_options.faults.end();
  if (faults_cmd->parsed() || fault_help) return guarded("linkforge-sim", [] { return Print(sim::FaultList()); });
  // Shipped boards by name: `matrix x8-x8 no-card` (`boot` finds its own).
  for (auto& b : matrix_options.boards) b = sim::FindBoardFile(b);
  if (merge->parsed()) return guarded("linkforge-sim matrix merge", [&] { return sim::RunMatrixMerge(merge_options); });
  if (matrix->parsed()) return guarded("linkforge-sim matrix", [&] { return sim::RunMatrix(matrix_options); });
  if (diff->parsed()) {
    return guarded("linkforge-sim", [&] { return simtool::RunDiff(diff_a, diff_b, diff_options, std::cout, std::cerr); });
  }
  return guarded("linkforge-sim", [&] { return sim::RunBootCommand(boot_options); });
}

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }
