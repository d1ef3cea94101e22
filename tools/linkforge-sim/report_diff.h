// linkforge-sim diff: what differs between two boot reports (--json), as
// lines a person reads, keyed by what the report names (ports, bundles,
// phases) rather than by list position.
#pragma once

#include <nlohmann/json.hpp>

#include <iosfwd>
#include <string>
#include <vector>

namespace simtool {

struct DiffOptions {
  // Report paths to leave out, by prefix ("phases", "peg.ports[00:01.1]").
  std::vector<std::string> ignore;
  // Only say whether the reports differ.
  bool brief = false;
  // Compare the reports' `source` (what produced them) too: left out by
  // default, so that a host and an emulated boot of one board compare alike.
  // `schema` is always compared: reports of two forms differ in it first.
  bool source = false;
};

// One line per difference ("PATH: OLD -> NEW"), in report order; empty when
// the reports are equal. A report is one boot's object or a list of them.
std::vector<std::string> DiffReports(const nlohmann::json& a, const nlohmann::json& b, const DiffOptions& options);

// Reads both files and prints their differences to out. Exit status as
// diff(1): 0 equal, 1 different, 2 trouble (message on err).
int RunDiff(const std::string& a_path, const std::string& b_path, const DiffOptions& options, std::ostream& out,
            std::ostream& err);

}  // namespace simtool
