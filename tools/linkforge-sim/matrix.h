// The scenario matrix: axes over board keys, their cross product over the
// boards, one scenario's boot as a record, and the summary of many records.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/boot/boot.h"
#include "sim/report/matrix_record_json.h"

namespace sim {

// Boards are the board files' (sim/board/board.h): only the files that
// load or change one compile the TOML library.
class Board;
class ChangeCache;  // change_cache.h

// Not a board key: how many boots in a row (the last is the one recorded,
// each after the previous one's SaPegData).
inline constexpr const char* kBootsAxis = "boots";

// One axis: a board key and the TOML values it takes.
struct Axis {
  std::string key;
  // As given: a value "A..B" of two integers (decimal or 0x hex) stands for
  // A, A+1, ..., B and stays that one text, so that a long axis costs no
  // memory; its values are made when a scenario is dealt.
  std::vector<std::string> values;
  // The processor generation: "older"/"newer" become the board's own device
  // ID with its generation nibble (bits 7:4) set to 4 or 5, so the platform
  // type in bits 3:2 stays the board's.
  bool generation = false;

  // How many values the axis takes (ranges counted out), and the one at `i` < size().
  size_t size() const;
  std::string value(size_t i) const;
  // Where `value` (one of the axis's) is among them, if it is.
  std::optional<size_t> find(const std::string& value) const;
};

// "KEY=V1,V2,...": commas inside brackets, braces or quotes do not split; a
// value "A..B" of two integers stands for A, A+1, ..., B.
std::optional<Axis> ParseAxis(const std::string& text, std::string* problem);
// What ParseAxis checks of an axis it made: a key path (or `boots`), no
// empty value, a number of boots 1..1000 for each value of `boots`. A
// shard's recorded axes are checked the same way. Returns the problem, or nothing.
std::optional<std::string> AxisProblem(const Axis& axis);

// The largest matrix a run or a merge takes (`--max-scenarios` raises a
// run's limit up to it), the limit a run has without that option, and the
// most shards a matrix is cut into.
inline constexpr size_t kMaxScenarios = 1000000;
inline constexpr size_t kDefaultMaxScenarios = 100000;
inline constexpr size_t kMaxShards = 999999999;

// One spelling per key path: `policy."Revision"` and `policy.Revision` are the same.
std::string CanonicalKey(const std::string& key);

// Generation, stepping 0..9, PegLaneConfig 0..3, revision 19..28, first and
// second boot. PegLaneConfig goes to `peg.lane_config` when the loader knows
// that key (tried on `probe`), else to B0:D1:F0 register 0x504 bits 17:16.
std::vector<Axis> DefaultAxes(const Board& probe);

// An axis given for a key replaces that key's default axis; others are added.
std::vector<Axis> MergeAxes(std::vector<Axis> defaults, const std::vector<Axis>& given);

struct Scenario {
  size_t board = 0;               // index into the matrix's boards
  std::vector<std::string> sets;  // "KEY=VALUE", in axis order
  int boots = 1;
};

// Scenarios a cross product would hold (saturates at SIZE_MAX).
size_t ScenarioCount(size_t boards, const std::vector<Axis>& axes);

// The cross product: boards outermost, the last axis changing fastest.
// `device_ids` holds each board's cpu.device_id for the generation axis.
// The "KEY=VALUE" an axis's value `i` sets on a board of that device ID.
std::string AxisSet(const Axis& axis, size_t i, uint16_t device_id);
std::vector<Scenario> ExpandScenarios(const std::vector<uint16_t>& device_ids, const std::vector<Axis>& axes);

// The scenario at `index` (< ScenarioCount) of that cross product, made
// without the others, so a long matrix is never held whole.
Scenario ScenarioAt(const std::vector<uint16_t>& device_ids, const std::vector<Axis>& axes, size_t index);

// Scenarios that differ only in the boots axis share their first boots:
// they are a boot group, booted as one (RunScenarioBoots). The group of
// scenario `index` is its index with the boots axis left out; with the
// boots axis last (the default), a group's scenarios are consecutive.
size_t BootGroup(const std::vector<Axis>& axes, size_t index);
// How many scenarios a boot group holds: the values of the boots axis.
size_t BootGroupSize(const std::vector<Axis>& axes);

// Shard K of N (0-based, as Slurm array task IDs): the scenarios whose boot
// group is K modulo N, so every shard gets its share of each axis and a
// group is never split between shards.
struct Shard {
  size_t index = 0, count = 1;
  bool operator==(const Shard&) const = default;
};
// "K/N" with 0 <= K < N <= kMaxShards.
std::optional<Shard> ParseShard(const std::string& text, std::string* problem);
// "K/N".
std::string ShardName(const Shard& shard);
// Whether scenario `index` is in the shard.
bool InShard(const std::vector<Axis>& axes, size_t index, const Shard& shard);
// How many of the `total` scenarios of `axes` the shard runs.
size_t ShardSize(const std::vector<Axis>& axes, size_t total, const Shard& shard);

// What identifies a matrix: its boards, axes and the options every scenario
// had. Shard runs record it so that their merge can tell shards of one
// matrix from shards of another.
struct MatrixInfo {
  std::vector<std::string> boards;   // paths as given
  std::vector<uint16_t> device_ids;  // each board's cpu.device_id, for the generation axis
  std::vector<Axis> axes;
  std::vector<std::string> sets, faults;
  size_t scenarios = 0;  // of the whole matrix, every shard together
  Shard shard;
  std::string image;     // booted on the emulated image (--image), else empty: the host build
};
nlohmann::json MatrixInfoJson(const MatrixInfo& info);
std::optional<MatrixInfo> ParseMatrixInfo(const nlohmann::json& j, std::string* problem);
// What differs between two matrices, whatever their shards ("axes",
// "boards", ...); nothing for the same matrix.
std::optional<std::string> MatrixDifference(const MatrixInfo& a, const MatrixInfo& b);
// "matrix: N scenarios = B boards x KEY (n) x ...", the first line of a run.
std::string MatrixHeader(const MatrixInfo& info);

// The one `linkforge-sim boot` command that reproduces a scenario, shell-quoted.
// `faults` are --fault options every scenario of the run had.
// `image`: the --image the scenario booted on, if any.
std::string ReproCommand(const std::string& program, const std::string& board_path, const Scenario& s,
                         const std::vector<std::string>& faults = {}, const std::string& image = "");

// Runs one scenario in this process and returns the record of its last
// boot (RecordOf; RefusedRecord for a board or change the rules refuse),
// its host time counted from the first boot. The scenario's board, sets and
// command are the caller's to fill in. The sets are taken from `cache`
// (change_cache.h).
MatrixRecord RunScenario(const Board& board, const Scenario& s);
MatrixRecord RunScenario(const Board& board, const Scenario& s, ChangeCache& cache);

// The scenarios of `sets` with each number of `boots` (ascending), booted
// as one (the entry run by `entry`, the host build's when empty; with an
// `entry`, an error that is not the board's is the entry's fault, as a
// store to flash is: outcome "fault", exit 1, as `boot --image` has it): the boots run once, up to the largest number, and the record of
// each number is given to `record` (with its position in `boots`) as soon as
// its last boot ends. Each record is RunScenario's for that number of boots
// (its host time counted from the start): the first k boots of a run do
// not depend on the boots after them.
void RunScenarioBoots(const Board& board, const std::vector<std::string>& sets, const std::vector<int>& boots,
                      ChangeCache& cache, const std::function<void(size_t, MatrixRecord)>& record,
                      const EntryRunner& entry = {});

// The first axis or --set key (tried with each of the axis's values on
// `probe`) that board files do not have, as the error to give; nothing when
// every key is known. Values the board refuses for other reasons are
// RefusedAxisValues's.
std::optional<std::string> UnknownAxisKey(const Board& probe, const std::vector<Axis>& axes);

// Every value of every axis (each as its scenarios set it on that board)
// applied alone to each board as `boot --set` would: the values the board
// rules refuse, grouped by the problem (said without its value) with the
// values and boards it holds for, as one line to give; nothing when every
// value is accepted. `boards` as loaded, their paths in `paths`.
// `device_ids` as MatrixInfo holds them.
std::optional<std::string> RefusedAxisValues(const std::vector<const Board*>& boards,
                                             const std::vector<std::string>& paths,
                                             const std::vector<uint16_t>& device_ids, const std::vector<Axis>& axes);

// Outcomes a record can have.
const std::vector<std::string>& MatrixOutcomes();

// "--fail-on hang,halt,refused": outcomes that fail the matrix.
std::optional<std::vector<std::string>> ParseFailOn(const std::string& text, std::string* problem);

// The summary of a matrix kept as running counts, so that memory does not
// grow with the number of scenarios: records are added one at a time, in
// scenario order (first appearances order phases and causes).
class MatrixTally {
 public:
  // At most `show` reproducing commands are kept per failure cause.
  explicit MatrixTally(size_t show = 10) : show_(show) {}
  // The matrix's axes: the values of an axis longer than kTallyValues are
  // counted in kTallyBins runs of neighbours ("KEY=A..B"), so that counts
  // per value stay as few however long the axis. Before the first Add.
  void Bin(const std::vector<Axis>& axes);
  static constexpr size_t kTallyValues = 1000, kTallyBins = 250;
  // Times are counted exactly up to this many distinct ones per phase;
  // beyond, neighbours share a count (the extremes stay exact, medians and
  // quartiles are read from the shared counts).
  static constexpr size_t kTimeBins = 4096;
  void Add(const MatrixRecord& record);
  // A record as JSON, read as FromJson reads it; one it refuses throws
  // std::invalid_argument.
  void Add(const nlohmann::json& record);
  size_t size() const { return records_; }

  // Scenarios, exits by outcome, halts and hangs by cause, virtual time per
  // phase (min / median / max), host time; the failing scenarios grouped by
  // cause, each group with its count, the axis values it holds at when it
  // does not hold at every one ("only at KEY = V, ..."), as the page says,
  // and at most `show` commands that reproduce its scenarios (records carry
  // a command).
  std::string Summary(double wall_seconds, unsigned jobs) const;
  // 0 when every scenario ran to an outcome (its boot's exit 0 or 1) and
  // none had an outcome of `fail_on`, else 1.
  int ExitStatus(const std::vector<std::string>& fail_on = {}) const;

  // What a page of the matrix draws.
  struct Phase {
    std::string name;
    size_t boots = 0;
    std::map<double, size_t> us;  // virtual duration -> boots that took it
  };
  const std::vector<Phase>& phases() const { return phases_; }
  struct Cause {
    std::string cause;
    size_t count = 0;
    std::vector<std::string> commands;  // the first `show`, in scenario order
    std::string outcome;                // of its first scenario
    std::map<std::string, size_t> values;  // "KEY=VALUE" of its scenarios, as OutcomesByValue -> scenarios
  };
  // Largest first, then in order of first appearance.
  std::vector<Cause> FailureCauses() const;
  // Outcome -> scenarios.
  const std::map<std::string, size_t>& outcomes() const { return outcomes_; }
  // "KEY=VALUE" of an axis (as the records' `sets` hold it, "boots=N" for
  // the boots axis, "board=PATH" for the boards) -> outcome -> scenarios.
  const std::map<std::string, std::map<std::string, size_t>>& OutcomesByValue() const { return by_value_; }
  // The whole recorded boot's virtual time -> scenarios.
  const std::map<double, size_t>& boot_us() const { return boot_us_; }


 private:
  // "KEY=VALUE" as counted: a value of a binned axis as its run.
  std::string Counted(const std::string& set) const;

  size_t show_;
  std::vector<Axis> binned_;
  size_t records_ = 0, exit0_ = 0, exit1_ = 0, exit2_ = 0, bad_exit_ = 0;
  std::map<std::string, size_t> outcomes_, statuses_, halts_, hangs_;
  std::vector<Phase> phases_;
  std::map<std::string, size_t> phase_at_;
  // Host time per scenario in bins a ten-thousandth wide on a log scale
  // (its median is shown in ms to three places).
  std::map<int64_t, size_t> host_bins_;
  double virtual_us_ = 0;
  std::vector<Cause> causes_;
  std::map<std::string, size_t> cause_at_;
  std::map<std::string, std::map<std::string, size_t>> by_value_;
  std::map<double, size_t> boot_us_;
};

// A tally of `records` and its summary.
std::string MatrixSummary(const std::vector<nlohmann::json>& records, double wall_seconds, unsigned jobs,
                          size_t show = 10);

// MatrixTally::ExitStatus of `records`.
int MatrixExitStatus(const std::vector<nlohmann::json>& records, const std::vector<std::string>& fail_on = {});

}  // namespace sim
