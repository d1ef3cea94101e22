// linkforge-sim matrix: many boots in parallel processes, one summary.
#pragma once

#include <string>
#include <vector>

namespace sim {

struct MatrixOptions {
  std::string program;              // how this tool was invoked, for the reproduction commands
  std::vector<std::string> boards;  // empty: the shipped boards
  std::vector<std::string> axes;    // "KEY=V1,V2,..."
  std::vector<std::string> sets;    // applied to every scenario before the axes
  std::vector<std::string> faults;  // "NAME[=ARG]", likewise
  std::string jobs;                 // empty: every core
  std::string timeout = "60";       // seconds per scenario
  std::string json_path;
};

// Exit status: 0 every scenario ran to an outcome, 1 any crashed, timed out
// or was refused, 2 bad arguments.
int RunMatrix(const MatrixOptions& options);

}  // namespace sim
