// The matrix record, made from the outcome.
#include "sim/outcome/matrix_record.h"

#include <array>
#include <utility>

#include "sim/files/json_time.h"
#include "sim/files/words.h"

namespace sim {

namespace {

// Builds a scenario's MatrixRecord, from a boot's outcome in RecordOf or from an error text in the
// three makers after it, which leave the fields they do not set at their defaults. One table
// serves both directions of naming, so a word from OutcomeName reads back through OutcomeNamed as
// the same value.
constexpr std::array<std::pair<MatrixOutcome, const char*>, 8> kOutcomeNames = {{
    {MatrixOutcome::kRan, "ran"},
    {MatrixOutcome::kHalt, "halt"},
    {MatrixOutcome::kHang, "hang"},
    {MatrixOutcome::kStopped, "stopped"},
    {MatrixOutcome::kFault, "fault"},
    {MatrixOutcome::kRefused, "refused"},
    {MatrixOutcome::kCrashed, "crashed"},
    {MatrixOutcome::kTimedOut, "timed out"},
}};

}  // namespace

const char* OutcomeName(MatrixOutcome outcome) {
  for (const auto& [o, name] : kOutcomeNames) {
    if (o == outcome) return name;
  }
  // Reached when an enumerator has no row in the table; OutcomeNamed does not read this word back.
  return "?";
}

std::optional<MatrixOutcome> OutcomeNamed(const std::string& name) {
  for (const auto& [o, n] : kOutcomeNames) {
    if (name == n) return o;
  }
  return std::nullopt;
}

MatrixRecord RecordOf(const BootOutcome& last, bool stopped) {
  MatrixRecord r;
  r.exit = stopped ? 1 : 0;
  // The first match wins, so a halted boot reads as halt even when stopped is set. A last boot
  // that ran through after an earlier one stopped gives kStopped with exit 1.
  r.outcome = last.fault                     ? MatrixOutcome::kFault
              : last.halt                    ? MatrixOutcome::kHalt
              : (last.hang() || last.limit) ? MatrixOutcome::kHang
              : stopped                      ? MatrixOutcome::kStopped
                                             : MatrixOutcome::kRan;
  if (last.status) r.status = StatusName(*last.status);
  r.halt = last.halt;
  r.limit = last.limit;
  // A limit takes the place of the stuck poll, so at most one of the two is set; hangs keeps the
  // whole list either way.
  if (!last.limit && last.hang()) r.hang = *last.hang();
  r.hangs = last.hangs;
  for (const auto& f : last.faults) r.faults.push_back({f.name, f.arg, f.what, f.reached});
  r.fault = last.fault;
  // The module stored to flash (or the image faulted): `linkforge-sim boot` says so, exit 1.
  if (last.fault) r.error = last.fault->message;
  r.virtual_us = UsOfNs(last.end_ns);
  for (const auto& p : last.phases) r.phases.push_back({p.name, UsBetween(p.start_ns, p.end_ns)});
  return r;
}

MatrixRecord RefusedRecord(const std::string& error) {
  MatrixRecord r;
  r.exit = 2;
  r.outcome = MatrixOutcome::kRefused;
  r.error = error;
  return r;
}

MatrixRecord FaultRecord(const std::string& error) {
  MatrixRecord r;
  r.exit = 1;
  r.outcome = MatrixOutcome::kFault;
  r.error = error;
  // Only the message is known here. It goes into both error and fault, as RecordOf does for a
  // faulted boot.
  r.fault = BootFault{"", std::nullopt, 0, "", error};
  return r;
}

MatrixRecord LostRecord(MatrixOutcome outcome, const std::string& error, double host_us) {
  MatrixRecord r;
  r.outcome = outcome;
  r.error = error;
  r.host_us = RoundedUs(host_us);
  return r;
}

}  // namespace sim
