// One scenario's record in the matrix: what its last boot did, made from the
// boot's outcome (its one JSON form is sim/report/matrix_record_json.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/boot/boot.h"
#include "sim/outcome/outcome.h"

namespace sim {

// How a scenario ended, as its record says it.
enum class MatrixOutcome { kRan, kHalt, kHang, kStopped, kFault, kRefused, kCrashed, kTimedOut };
// "ran", "halt", "hang", "stopped", "fault", "refused", "crashed", "timed out".
const char* OutcomeName(MatrixOutcome outcome);
std::optional<MatrixOutcome> OutcomeNamed(const std::string& name);

struct MatrixRecord {
  // The scenario, filled in by the matrix that ran it ("" and 0 when not).
  std::string board;
  std::vector<std::string> sets;  // its axes' "KEY=VALUE", in axis order
  int boots = 0;                  // the boots run; the last is the one recorded
  std::string command;            // the `linkforge-sim boot` that reproduces it
  std::optional<BootSource> source;

  // What the scenario's last boot did.
  std::optional<int> exit;  // as `linkforge-sim boot` would end; none when the worker was lost
  MatrixOutcome outcome = MatrixOutcome::kRan;
  std::optional<std::string> status;  // the entry's status, when it returned
  std::optional<HaltOutcome> halt;
  std::optional<BootLimit> limit;     // a bound of the run that ended the boot: its `hang`
  std::optional<StuckPoll> hang;      // else the first stuck poll: its `hang`
  std::vector<StuckPoll> hangs;       // every stuck poll
  std::optional<BootFault> fault;     // the access (or the emulated image's fault) that ended the boot
  struct Fault {
    std::string name, arg, what;
    bool reached = false;
    bool operator==(const Fault&) const = default;
  };
  std::vector<Fault> faults;          // the --fault options as applied
  std::optional<std::string> error;   // a refusal, a fault, a lost worker
  std::optional<double> virtual_us;   // the boot's virtual time
  std::optional<double> host_us;      // host time, from the start of the scenario's first boot
  struct Phase {
    std::string name;
    double us = 0;
    bool operator==(const Phase&) const = default;
  };
  std::vector<Phase> phases;
};

// The record of a boot's outcome: `stopped` when this boot or an earlier one
// of the scenario did not reach its end (the scenario's exit is then 1).
MatrixRecord RecordOf(const BootOutcome& last, bool stopped);
// A scenario that gave no boot: refused (exit 2), or a fault outside a
// guest call of the emulated image (exit 1); `error` says what.
MatrixRecord RefusedRecord(const std::string& error);
MatrixRecord FaultRecord(const std::string& error);
// A scenario whose worker did not report: "crashed" or "timed out".
MatrixRecord LostRecord(MatrixOutcome outcome, const std::string& error, double host_us);

}  // namespace sim
