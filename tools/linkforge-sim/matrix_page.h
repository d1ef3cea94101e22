// The matrix page: one self-contained HTML file (inline SVG and CSS) with the
// outcomes per axis value, the virtual time per phase as box plots and the
// failures clustered by cause with their reproducing commands. It is fed the
// records one at a time, as a run finishes them or a merge reads them, and
// keeps only aggregates: its memory grows with the axis values, distinct
// phase times and causes, not with the scenarios.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

class MatrixPage {
 public:
  // `show`: reproducing commands kept per cause.
  explicit MatrixPage(size_t show = 10) : show_(show) {}

  // One scenario's record as `matrix --json` writes it.
  void Add(const nlohmann::json& record);

  size_t scenarios() const { return all_.total; }

  // The whole page. `title` names the run; `summary` is the text summary,
  // shown as it is at the end of the page.
  std::string Render(const std::string& title, const std::string& summary) const;

  // Exact quantile of a histogram of values (value -> count), interpolated
  // between neighbours as a median of an even count is; 0 when empty.
  static double Quantile(const std::map<double, size_t>& histogram, double q);

 private:
  struct Counts {
    size_t total = 0;
    std::map<std::string, size_t> by_outcome;
  };
  struct Axis {
    std::map<std::string, Counts> values;
  };
  struct Cause {
    std::string outcome;
    size_t count = 0;
    size_t first = 0;  // order of first appearance, for ties
    std::vector<std::string> commands;
    std::map<std::string, std::map<std::string, size_t>> axis_values;  // axis -> value -> scenarios
  };

  std::string OutcomeSection() const;
  std::string AxisSection() const;
  std::string PhaseSection() const;
  std::string FailureSection() const;

  size_t show_;
  Counts all_;
  std::vector<std::string> axis_order_;
  std::map<std::string, Axis> axes_;
  std::vector<std::string> phase_order_;
  std::map<std::string, std::map<double, size_t>> phase_us_;
  std::map<double, size_t> boot_us_;  // the whole recorded boot
  std::map<std::string, Cause> causes_;
};

// The axis values of a record: ("board", path), each `sets` entry split at
// its first '=', and ("boots", N).
std::vector<std::pair<std::string, std::string>> RecordAxisValues(const nlohmann::json& record);

}  // namespace sim
