// What a boot did, worked out once when it ends: every rendering (text,
// JSON, the matrix record) reads this instead of the trace.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/boot/boot.h"

namespace sim {

struct PhaseOutcome {
  std::string name;
  uint64_t start_ns, end_ns;
  size_t accesses;  // hardware accesses inside the phase
  std::optional<EFI_STATUS> status;  // what it returned; none for a phase that returns nothing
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
  std::string cls = "not visited";  // active, kept, vacant, not visited
  std::string reason;               // a stable word: active, kept, hidden, no-lanes, no-card, no-link, ...
  std::string reason_text;          // the same as a sentence
  unsigned speed = 0, width = 0, width_code = 0, retrains = 0;
  // What bounded the speed and width the link reached (causes.cpp), each a
  // stable word and a sentence; empty on a port without a trained link.
  std::string speed_limit, speed_limit_text;  // none, card, part, fuse, policy, port, gen3-off, training
  std::string width_limit, width_limit_text;  // none, lane-fault, card, lane-config, training
  std::vector<unsigned> lanes_lost;           // the interface's lanes a lane fault took from the port
};

struct PegOutcome {
  unsigned lane_config = 0;           // PegLaneConfig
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
  std::string mode;  // "searched", "re-applied", "untouched"
  std::vector<Gen3Candidate> candidates;
  std::optional<unsigned> winner;  // the preset the bundle last equalized with
  std::vector<unsigned> tied;      // other candidates whose total equals the winner's
  std::vector<unsigned> untried;   // searched, yet these candidates never had a margin test (causes.cpp)
  std::string untried_why;         // a stable word: training, stopped, no-8gt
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
  std::vector<std::array<Param, 6>> lane;
};

struct Gen3Outcome {
  std::vector<Gen3BundleOutcome> bundles;
  std::vector<SettleOutcome> settling;
  // SearchGen3Presets and SettlePegLanes as the boot timed them, in order.
  std::vector<std::pair<std::string, uint64_t>> steps;  // name, duration ns
  std::vector<std::string> errors;
  // Why no bundle was searched (causes.cpp): a stable word (part, fuse,
  // policy, no-8gt-port, ...) and a sentence; empty when one was.
  std::string search_limit, search_limit_text;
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
  std::string state = "absent";  // absent, used, ignored, not-read
  std::string why;               // when ignored: revision, PegPresetSearch changed, invalid, no record;
                                 // when not-read: variable PPI missing, pool failed
  std::vector<std::string> link_wait_skipped;  // ports the saved LinkDownMask marks down
  std::vector<unsigned> presets_reapplied;     // bundles given their saved preset without a search
  // What of the saved bytes the boot used and dropped, said exactly (causes.cpp).
  std::vector<std::string> used_parts, dropped_parts;
  std::vector<std::string> detail;             // sentences: partial use, a short variable
  std::optional<unsigned> short_by;            // bytes a short SaPegData lacked (read as 0)
  std::string hob_missing, hob_missing_text;   // no PegDataHob: revision, create-hob-failed
};

struct BootOutcome {
  std::optional<EFI_STATUS> status;  // the entry's status; none when it did not return
  std::string abort_message;          // why it did not return
  std::vector<PhaseOutcome> phases;   // entry, its phases, the callbacks
  uint64_t stall_us_total = 0;        // every Stall, from the virtual clock (with or without a trace)
  uint64_t end_ns = 0;                // the virtual clock when the boot ended
  std::optional<HaltOutcome> halt;
  std::vector<StuckPoll> hangs;       // every stuck poll, in order; the first is the hang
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

BootOutcome OutcomeOf(Boot& boot);

// The sections' parts of the outcome (each in its report file).
DmiOutcome DmiOutcomeOf(Boot& boot);
std::optional<PegOutcome> PegOutcomeOf(Boot& boot);
Gen3Outcome Gen3OutcomeOf(Boot& boot);
std::optional<SizingOutcome> SizingOutcomeOf(Boot& boot);
SavedDataOutcome SavedDataOutcomeOf(Boot& boot, const std::optional<PegOutcome>& peg, const Gen3Outcome& gen3);

}  // namespace sim
