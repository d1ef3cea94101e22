// The scenario matrix: axes over board keys, their cross product over the
// boards, one scenario's boot as a record, and the summary of many records.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/board/board.h"

namespace sim {

// Not a board key: how many boots in a row (the last is the one recorded,
// each after the previous one's SaPegData).
inline constexpr const char* kBootsAxis = "boots";

// One axis: a board key and the TOML values it takes.
struct Axis {
  std::string key;
  std::vector<std::string> values;
  // The processor generation: "older"/"newer" become the board's own device
  // ID with its generation nibble (bits 7:4) set to 4 or 5, so the platform
  // type in bits 3:2 stays the board's.
  bool generation = false;
};

// "KEY=V1,V2,...": commas inside brackets, braces or quotes do not split; a
// value "A..B" of two integers stands for A, A+1, ..., B.
std::optional<Axis> ParseAxis(const std::string& text, std::string* problem);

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
std::vector<Scenario> ExpandScenarios(const std::vector<uint16_t>& device_ids, const std::vector<Axis>& axes);

// The one `linkforge-sim boot` command that reproduces a scenario, shell-quoted.
// `faults` are --fault options every scenario of the run had.
std::string ReproCommand(const std::string& program, const std::string& board_path, const Scenario& s,
                         const std::vector<std::string>& faults = {});

// Runs one scenario in this process and returns its record: `exit`
// (as `linkforge-sim boot` would), `outcome` ("ran", "halt", "hang",
// "refused"), `status`, `halt`, `hang`, `virtual_us`, `host_us`, `phases`
// (name and virtual duration), `error` for a refusal. The board and sets are
// added by the caller.
nlohmann::json RunScenario(const Board& board, const Scenario& s);

// The record of a scenario whose process did not report: "crashed" or "timed out".
nlohmann::json LostScenario(const std::string& outcome, const std::string& error, double host_us);

// The first axis or --set key (tried with each of the axis's values on
// `probe`) that board files do not have, as the error to give; nothing when
// every key is known. Values the board refuses for other reasons are the
// scenarios' own outcome.
std::optional<std::string> UnknownAxisKey(const Board& probe, const std::vector<Axis>& axes);

// Outcomes a record can have.
const std::vector<std::string>& MatrixOutcomes();

// "--fail-on hang,halt,refused": outcomes that fail the matrix.
std::optional<std::vector<std::string>> ParseFailOn(const std::string& text, std::string* problem);

// Why a failing scenario failed, in a few words: the halt's POST codes, the
// register a poll stuck at, the bound a run reached, or the outcome and its error.
std::string FailureCause(const nlohmann::json& record);

// Scenarios, exits by outcome, halts and hangs by cause, virtual time per
// phase (min / median / max), host time; the failing scenarios grouped by
// cause, each group with its count and at most `show` commands that
// reproduce its scenarios (records carry `command`).
std::string MatrixSummary(const std::vector<nlohmann::json>& records, double wall_seconds, unsigned jobs,
                          size_t show = 10);

// 0 when every scenario ran to an outcome (its boot's exit 0 or 1) and none
// had an outcome of `fail_on`, else 1.
int MatrixExitStatus(const std::vector<nlohmann::json>& records, const std::vector<std::string>& fail_on = {});

}  // namespace sim
