// What a boot did, worked out once when it ends: every rendering (text,
// JSON, the timeline, the boot page, the matrix record) reads this and
// nothing of the boot, so the boot can be freed first.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/boot/boot.h"
#include "sim/hw/pci_registers.h"

namespace sim {

// The outcome's states and cause words, each an enum with one name table
// (Name, names.cpp) that every rendering prints: a typo does not compile.

// What the port walk made of a PEG port.
enum class PortClass : uint8_t { kActive, kKept, kVacant, kNotVisited, kStuck };
// Why a PEG port is where it is: the first reason that holds.
enum class PortReason : uint8_t {
  kAbsent, kTrainingStuck, kCardGone, kActive, kKept, kNoLanes, kHidden, kNoCard, kNoLink, kNotVisited
};
// What bounded a trained link's speed, and its width.
enum class SpeedLimit : uint8_t { kNone, kCard, kPart, kFuse, kPolicy, kPort, kGen3Off, kTraining };
enum class WidthLimit : uint8_t { kNone, kLaneFault, kCard, kLaneConfig, kTraining };
// How the boot treated an interface bundle's presets.
enum class Gen3Mode : uint8_t { kSearched, kReapplied, kUntouched };
// Why a searched bundle never tried some candidates.
enum class UntriedWhy : uint8_t { kTraining, kStopped, kNo8gt };
// Why no bundle was searched.
enum class SearchLimit : uint8_t { kNoPeg, kPart, kFuse, kNoStall, kStopped, kNotRun, kPolicy, kNo8gtPort, kTraining };
// Whether the boot started from the last boot's SaPegData, and why not.
enum class SavedState : uint8_t { kAbsent, kUsed, kIgnored, kNotRead };
enum class SavedWhy : uint8_t {
  kRevision, kPresetSearchChanged, kInvalid, kNoRecord,  // ignored
  kVariablePpiMissing, kPoolFailed                       // not read
};
// Why the boot created no PegDataHob.
enum class HobMissing : uint8_t { kRevision, kCreateHobFailed };

// "active", "kept", "vacant", "not visited", "stuck".
const char* Name(PortClass c);
// "absent", "training-stuck", "card-gone", "active", "kept", "no-lanes", "hidden", "no-card", "no-link", "not-visited".
const char* Name(PortReason r);
// "none", "card", "part", "fuse", "policy", "port", "gen3-off", "training".
const char* Name(SpeedLimit l);
// "none", "lane-fault", "card", "lane-config", "training".
const char* Name(WidthLimit l);
// "searched", "re-applied", "untouched".
const char* Name(Gen3Mode m);
// "training", "stopped", "no-8gt".
const char* Name(UntriedWhy w);
// "no-peg", "part", "fuse", "no-stall", "stopped", "not-run", "policy", "no-8gt-port".
const char* Name(SearchLimit l);
// "absent", "used", "ignored", "not-read".
const char* Name(SavedState s);
// "revision", "PegPresetSearch changed", "invalid", "no record", "variable PPI missing", "pool failed".
const char* Name(SavedWhy w);
// "revision", "create-hob-failed".
const char* Name(HobMissing h);
// The name of a word that may be missing: "" when it is.
template <typename E>
const char* Name(const std::optional<E>& word) {
  return word ? Name(*word) : "";
}

// Reads of one register repeated back to back (only stalls between them):
// a poll, from the start of its first read to the end of its last.
struct PollSpan {
  uint32_t address;
  std::string where;
  uint64_t reads;
  uint64_t start_ns, end_ns;
  uint64_t first_value, last_value;
};

// One of the module's marks: the start or end of a phase or step.
struct MarkOutcome {
  std::string name;
  bool begin;
  uint64_t time_ns;
};

struct PhaseOutcome {
  std::string name;
  uint64_t start_ns, end_ns;
  size_t accesses;  // hardware accesses inside the phase
  std::optional<EFI_STATUS> status;  // what it returned; none for a phase that returns nothing
};

// A phase the boot stopped in: a start mark with no end.
struct StoppedPhaseOutcome {
  std::string name;
  uint64_t start_ns;
  size_t accesses;  // hardware accesses from its start to the stop
};

// The PegDataHob the boot created, field by field.
struct PegDataHobOutcome {
  std::vector<uint8_t> bytes;  // the whole record, 52 bytes
  unsigned hob_type = 0, hob_length = 0;
  std::string name;  // the GUID as text
  uint32_t endpoint_id[3] = {};
  uint8_t bundle_preset[8] = {};
  uint8_t preset_search_setting = 0, link_wait_done = 0, link_down_mask = 0, reserved = 0;  // reserved: byte 47
  uint8_t s3_resume_smi_value = 0, saved_data_valid = 0;
};

// The preset search as the margin model saw it, per interface bundle: the
// candidates in the order they were stressed, each from the equalization
// that set it up to the end of its last stress, and the bundle until the
// equalization that applied the winner.
struct SearchSliceOutcome {
  unsigned bundle = 0, function = 0, port_bundle = 0;
  uint64_t start_ns = 0, end_ns = 0;
  std::optional<unsigned> applied;  // the preset the closing equalization applied
  struct Run {
    unsigned preset;
    uint64_t start_ns, end_ns;
    unsigned tests = 0, failing = 0;
    std::vector<unsigned> error_steps;  // sorted
  };
  std::vector<Run> runs;
};

// Per stressed candidate, the stress steps whose errors were read or that
// lost 8 GT/s (over the whole boot, in the order the candidates were met).
struct ErrorStepsOutcome {
  unsigned preset;
  std::vector<unsigned> steps;  // sorted
};

// Hardware accesses per virtual millisecond: counted in bins of a round
// width, a sample where the rate changes.
struct AccessRateOutcome {
  uint64_t width_ns = 1000;
  struct Sample {
    uint64_t ns;
    uint64_t reads, writes, io;  // accesses in the bin
  };
  std::vector<Sample> samples;  // the last is the close, all zero
};

struct HaltOutcome {
  std::vector<uint32_t> post80, post84;  // POST codes before the dead loop
};

// A fault of the board, and whether the boot ever met its condition (the
// model saw the access the fault changes).
struct FaultOutcome : Platform::Fault {
  bool reached = false;
};

// The DMI link as the boot left it: the window's registers and the link
// model's retrain counter.
struct DmiOutcome {
  std::optional<uint64_t> gen2_before, gen2_after;  // policy DmiGen2Enable
  bool placed = false;                              // the DMI window is enabled
  uint32_t link_capabilities = 0;
  uint16_t link_status = 0;
  unsigned retrains = 0;
  struct Vc {
    bool enabled;
    uint32_t vc_id, tc_map;
  };
  std::array<Vc, 4> vc{};
  uint32_t extended_vc_count = 0;
  std::vector<std::string> why;  // what decided the link's speed and its VC entries (causes.cpp)
};

// One PEG root port: what the walk made of it and where its link ended.
struct PegPortOutcome {
  std::string name;  // "00:01.0"
  uint8_t device = 0, function = 0;
  bool exists = false, present = false, visited = false, active = false, link_disabled = false, hidden = false,
       finished = false, link_up = false, training = false;
  PortClass cls = PortClass::kNotVisited;
  PortReason reason = PortReason::kNotVisited;
  std::string reason_text;  // the reason as a sentence
  unsigned speed = 0, width = 0, width_code = 0, retrains = 0;
  // What bounded the speed and width the link reached (causes.cpp), each a
  // stable word and a sentence; empty on a port without a trained link.
  std::optional<SpeedLimit> speed_limit;
  std::string speed_limit_text;
  std::optional<WidthLimit> width_limit;
  std::string width_limit_text;
  std::vector<unsigned> lanes_lost;           // the interface's lanes a lane fault took from the port
};

struct PegOutcome {
  unsigned lane_config = 0;           // PegLaneConfig
  // The D1 port (0 F0, 1 F1, 2 F2) owning each interface bundle (two lanes)
  // under the lane configuration, as the hardware splits them.
  std::array<uint8_t, 8> bundle_owner{};
  std::vector<PegPortOutcome> ports;  // D1:F0, D1:F1, D1:F2, D6:F0
  bool walked = false;                // the port walk ran
  unsigned disable_mask = 0;          // PortDisableMask
  std::optional<uint32_t> tuning, tuning2;  // MCH window 0x740c, 0x7410
  unsigned port_320_writes = 0;
  bool wait_ran = false;
  unsigned passes = 0, stalls = 0;
  uint64_t stall_us = 0;
  std::vector<std::string> errors;  // where what the accesses show and what the module stored disagree
};

// Gen3 equalization: per interface bundle the candidates' margin sums.
struct Gen3Candidate {
  unsigned preset = 0;
  unsigned table = 0, offset[2] = {0, 0};
  unsigned tests = 0;
  unsigned total() const { return table + offset[0] + offset[1]; }
};

struct Gen3BundleOutcome {
  unsigned bundle = 0, function = 0, port_bundle = 0;
  Gen3Mode mode = Gen3Mode::kUntouched;
  std::vector<Gen3Candidate> candidates;
  std::optional<unsigned> winner;  // the preset the bundle last equalized with
  std::vector<unsigned> tied;      // other candidates whose total equals the winner's
  std::vector<unsigned> untried;   // searched, yet these candidates never had a margin test (causes.cpp)
  std::optional<UntriedWhy> untried_why;
  std::string untried_text;
};

struct SettleOutcome {
  unsigned device = 0, lanes = 0;
  uint64_t passes = 0;
  bool settled = false;
  struct Param {
    std::vector<uint16_t> seen;
    std::optional<uint16_t> written;
  };
  std::vector<std::array<Param, kLaneParamReceiverCount>> lane;  // the receiver parameters, from kLaneParamReceiverFirst
};

struct Gen3Outcome {
  std::vector<Gen3BundleOutcome> bundles;
  std::vector<SettleOutcome> settling;
  // SearchGen3Presets and SettlePegLanes as the boot timed them, in order.
  std::vector<std::pair<std::string, uint64_t>> steps;  // name, duration ns
  std::vector<std::string> errors;
  // Why no bundle was searched (causes.cpp): a word and a sentence; none
  // when one was.
  std::optional<SearchLimit> search_limit;
  std::string search_limit_text;
};

// Resource sizing: what the walks of SelectGraphicsAndMmio reached.
enum SizingScan { kScanPchBridge, kScanRootPorts, kScanPeg, kScanIgd, kSizingScans };

struct SizingProbe {
  uint32_t offset, value;  // what the all-ones probe read back
  std::string kind;
  uint32_t size;  // memory bytes the probe shows; 0 for I/O
};

struct SizingFound {
  int scan;
  std::string at;    // bus:dev.fn it was reached at
  std::string path;  // the device tree's name of it
  uint32_t class_code;
  std::vector<SizingProbe> probes;
};

struct SizingOutcome {
  std::vector<SizingFound> found;  // in the order first reached
  uint32_t accumulators[kSizingScans] = {};
  uint32_t total = 0;  // the accumulators added up, saturating at 0xffffffff
  uint32_t display_found = 0;
  std::vector<std::string> vga_routes;
  bool igd_present = false, igd_enabled = false;
  std::string rule;
  std::optional<bool> rule_disables;  // what the rule decides for the internal graphics
  uint16_t ggc = 0, deven = 0;
  uint8_t msac = 0;
  std::optional<uint64_t> mmio_size, keep_mmio_size;
  std::vector<BusNumberHolder> bus_holders;
  size_t bridges_checked = 0;
  std::vector<std::string> bars_changed;
  size_t bars_checked = 0;
  size_t config_accesses = 0;
  std::vector<std::string> errors;
  std::string mmio_row;  // the threshold row MmioSize stands in (causes.cpp)
};

// Whether the boot started from the last boot's SaPegData.
struct SavedDataOutcome {
  SavedState state = SavedState::kAbsent;
  std::optional<SavedWhy> why;  // when ignored or not read
  std::vector<std::string> link_wait_skipped;  // ports the saved LinkDownMask marks down
  std::vector<unsigned> presets_reapplied;     // bundles given their saved preset without a search
  // What of the saved bytes the boot used and dropped, said exactly (causes.cpp).
  std::vector<std::string> used_parts, dropped_parts;
  std::vector<std::string> detail;             // sentences: partial use, a short variable
  std::optional<unsigned> short_by;            // bytes a short SaPegData lacked (read as 0)
  std::optional<HobMissing> hob_missing;       // why there is no PegDataHob, when known
  std::string hob_missing_text;
};

// What of the outcome a caller renders. kAll: everything (the text, JSON,
// timeline and page need it). kRecord: only what a matrix record reads (the
// status, the phases and steps without their access counts, the end time,
// stall total, halt, hangs, bound, fault, the board's faults and whether
// each was reached, the source), without the passes over the trace and the
// models' records that the rest costs.
enum class OutcomeParts : uint8_t { kAll, kRecord };

struct BootOutcome {
  // Bounds of what the outcome keeps of a hostile boot's records: the
  // timeline draws and the text lists no more than these (and says so).
  static constexpr size_t kMaxPolls = 1 << 16, kMaxStalls = 1 << 16, kMaxCallbackWrites = 1 << 12;
  static constexpr size_t kMaxRateBins = 2000;  // counter samples, at most

  OutcomeParts parts = OutcomeParts::kAll;  // what was worked out (OutcomeOf)
  std::optional<EFI_STATUS> status;  // the entry's status; none when it did not return
  std::string abort_message;          // why it did not return
  uint64_t entry_start_ns = 0;
  std::vector<PhaseOutcome> phases;   // entry, its phases, the callbacks
  std::vector<PhaseOutcome> steps;    // timed steps inside the phases, in order of start
  std::vector<StoppedPhaseOutcome> stopped_phases;  // phases the boot stopped in
  std::vector<MarkOutcome> marks;     // the module's marks, in order
  std::vector<std::pair<std::string, std::vector<std::string>>> callback_writes;  // per callback, its writes as traced
  size_t callback_writes_left_out = 0;  // past kMaxCallbackWrites
  std::vector<PolicyValue> policy_before, policy_after;  // empty without a policy
  std::optional<PegDataHobOutcome> peg_data_hob;           // none when not created
  std::optional<std::vector<uint8_t>> sa_peg_data_before, sa_peg_data;  // the variable the boot found, and after it
  std::vector<PollSpan> polls;        // in order (at most kMaxPolls)
  size_t polls_left_out = 0;
  std::vector<std::pair<uint64_t, uint64_t>> stalls;  // each Stall: time ns, us (at most kMaxStalls)
  size_t stalls_left_out = 0;
  std::vector<SearchSliceOutcome> search;  // inside SearchGen3Presets, per bundle searched
  std::vector<std::vector<ErrorStepsOutcome>> error_steps;  // per interface bundle; empty without the margin model
  AccessRateOutcome access_rate;
  uint64_t stall_us_total = 0;        // every Stall, from the virtual clock (with or without a trace)
  uint64_t end_ns = 0;                // the virtual clock when the boot ended
  std::optional<HaltOutcome> halt;
  std::vector<StuckPoll> hangs;       // every stuck poll, in order; the first is the hang
  std::vector<uint64_t> hang_ns;      // per hang, the end of the poll it stuck in (else end_ns)
  std::vector<uint64_t> hang_last_read_ns;  // per hang, the last read of its register (else the entry's end)
  std::optional<BootLimit> limit;     // a bound of the run that ended the boot
  std::optional<BootFault> fault;     // an access the board could not take, that ended the boot
  std::optional<BootSource> source;   // what produced the boot (the tool's run)
  std::vector<FaultOutcome> faults;
  std::vector<uint8_t> software_smis;
  DmiOutcome dmi;
  std::optional<PegOutcome> peg;        // none when InitPegPorts did not run
  Gen3Outcome gen3;
  std::optional<SizingOutcome> sizing;  // none when SelectGraphicsAndMmio did not run
  SavedDataOutcome saved_data;
  std::vector<std::string> missing_ppis;  // every PPI the module looked for and did not find

  const StuckPoll* hang() const { return hangs.empty() ? nullptr : &hangs.front(); }
  bool stopped() const { return halt.has_value() || !hangs.empty() || limit.has_value() || fault.has_value(); }
  // Every disagreement between what the report read from the accesses and
  // what the module stored; empty on a sound report.
  std::vector<std::string> Disagreements() const;
};

BootOutcome OutcomeOf(Boot& boot, OutcomeParts parts = OutcomeParts::kAll);

// The outcome's parts, one file each (dmi.cpp, peg.cpp, gen3.cpp,
// sizing.cpp, saved_data.cpp; the timing is timing.h).
DmiOutcome DmiOutcomeOf(Boot& boot);
std::optional<PegOutcome> PegOutcomeOf(Boot& boot);
Gen3Outcome Gen3OutcomeOf(Boot& boot);
std::optional<SizingOutcome> SizingOutcomeOf(Boot& boot);
SavedDataOutcome SavedDataOutcomeOf(Boot& boot, const std::optional<PegOutcome>& peg, const Gen3Outcome& gen3);

// PegLaneConfig in words: "x8 x4 x4", "no split rule", "x8 x8", "x16".
const char* LaneConfigName(unsigned lane_config);

}  // namespace sim
