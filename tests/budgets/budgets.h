// The budgets of budgets.toml: the limits the built images' sizes, the
// emulated boot's stack use and the suite's time must stay under, read with
// toml++ and compared with what was measured. budgets_test holds the sizes
// and the stack; budget-check (run by scripts/suite-time after the suite)
// holds the suite's time, which no test inside the suite can measure.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace budgets {

// A budgets file or suite-time record that cannot be read or is malformed:
// "FILE: line N: PROBLEM" (the line when there is one).
class BudgetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One limit and the name it has in the file (`image_bytes."LinkForge.efi"`),
// which every message about it names.
struct Limit {
  std::string entry;
  std::string key;  // the last part of the name: the image's file name, ...
  double value = 0;
};

// The time of one run of the suite, pinned to `cores` processors, with
// exactly these ctest arguments.
struct SuiteBudget {
  std::string entry;            // suite.whole
  std::string ctest_arguments;  // "" for the whole suite, "-LE slow" ...
  Limit wall_seconds, cpu_seconds;
};

struct Budgets {
  std::vector<Limit> image_bytes;  // a file of the build's bin/ folder each
  Limit stack_bytes;               // LinkForge's cache-as-RAM stack high-water, any shipped board
  unsigned suite_cores = 0;        // the suite budgets hold runs on this many cores
  std::string suite_preset;        // of this preset
  std::vector<SuiteBudget> suites;
};

// Reads a budgets file; every key is known, every limit a positive number
// (sizes whole bytes), or BudgetError.
Budgets Load(const std::string& path);
// The same from text (`name` for messages).
Budgets Parse(const std::string& text, const std::string& name);

// Empty when `measured` is within `limit`; else the message that names the
// entry: "stack_bytes.linkforge: 3100 bytes is over its budget of 3072 bytes".
std::optional<std::string> Over(const Limit& limit, double measured, const std::string& unit);

// What scripts/suite-time records in BUILD/suite-time.txt.
struct SuiteTimes {
  std::string preset;
  std::string ctest_arguments;
  unsigned cores = 0;
  std::string load_average;
  unsigned tests = 0, failed = 0;
  double wall_seconds = 0, cpu_seconds = 0;
};
SuiteTimes ReadSuiteTimes(const std::string& path);
SuiteTimes ParseSuiteTimes(const std::string& text, const std::string& name);

// The budget of the suite's run `times` records (its preset, cores and ctest
// arguments), or null when the file gives it none.
const SuiteBudget* SuiteBudgetOf(const Budgets& budgets, const SuiteTimes& times);

}  // namespace budgets
