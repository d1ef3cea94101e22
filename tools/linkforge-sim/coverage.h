// Coverage from the matrix. In a build with the coverage preset the module's
// gcov counters of each worker process are written before it ends (workers
// end with _exit, which skips the gcov runtime's own write), merged into
// what is there under gcov's file lock, into the run's --coverage folder
// when one is given; the report over them is scripts/coverage's.
#pragma once

#include <optional>
#include <string>

namespace sim {

// Whether this program carries the module's gcov counters.
bool CoverageBuild();

// A --coverage folder: made when missing (its parent must exist); an
// existing one must be empty or an earlier run's (the tool's marker file
// in it), which is emptied. Returns the problem, or nothing.
[[nodiscard]] std::optional<std::string> PrepareCoverageFolder(const std::string& dir);
// Where a run's workers write their gcov counters in its folder.
std::string CoverageDataFolder(const std::string& dir);

// In a worker process just forked: its counts start from zero (what the
// parent counted is the parent's to write) and go under `data` (empty:
// beside the objects, as every other program of the build writes them).
void StartWorkerCoverage(const std::string& data);
// Writes the worker's counts; the last thing before it ends.
void WriteWorkerCoverage();

// The report of the folder's counters, written into the folder
// (scripts/coverage report: index.html, cobertura.xml, coverage.json,
// coverage.info, summary.txt); its messages go to standard error.
// Returns the problem, or nothing.
[[nodiscard]] std::optional<std::string> WriteCoverageReport(const std::string& dir);

}  // namespace sim
