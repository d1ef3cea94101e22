// What a boot did, worked out once when it ends: every rendering (text,
// JSON, the matrix record) reads this instead of the trace.
#pragma once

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
};

struct HaltOutcome {
  std::vector<uint32_t> post80, post84;  // POST codes before the dead loop
};

// A fault of the board, and whether the boot ever met its condition (the
// model saw the access the fault changes).
struct FaultOutcome : Platform::Fault {
  bool reached = false;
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
  std::vector<FaultOutcome> faults;
  std::vector<uint8_t> software_smis;

  const StuckPoll* hang() const { return hangs.empty() ? nullptr : &hangs.front(); }
  bool stopped() const { return halt.has_value() || !hangs.empty() || limit.has_value(); }
};

BootOutcome OutcomeOf(Boot& boot);

}  // namespace sim
