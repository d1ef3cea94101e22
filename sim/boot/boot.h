// One simulated boot: the module's entry, then the PEI core's later
// notifications, then the later boot phase that saves SaPegData.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/platform.h"
#include "sim/hw/pci_function.h"

namespace sim {

struct BootPhase {
  std::string name;
  uint64_t start_ns, end_ns;
  size_t first_event, last_event;  // trace range [first, last)
  std::optional<EFI_STATUS> status = std::nullopt;  // what it returned, when it returns a status and said so
};

struct PolicyValue {
  std::string name;
  std::vector<uint64_t> values;
};
// The (first) value of the policy field `name` in `values`, or nothing.
std::optional<uint64_t> PolicyValueOf(const std::vector<PolicyValue>& values, const std::string& name);

// A bound of the run that ended the boot as a hang: the instruction bound,
// the nesting of guest calls, the record budget.
struct BootLimit {
  std::string limit;  // "max-instructions", "call depth", "record budget", "host time", "virtual clock"
  uint64_t value = 0;
  std::optional<uint64_t> address;  // guest address, when an emulated processor ran the module
  std::string where;                // its name ("LinkForge+0x1a2"), or ""
  std::string message;
};

// An access the board could not take that ended the boot (a store to the
// flash; under emulation, what the processor faulted on).
struct BootFault {
  std::string access;               // "write", "read", "fetch"; "" when not an access
  std::optional<uint64_t> address;  // the address accessed, when known
  unsigned width = 0;               // bytes; 0 when not known
  std::string phase;                // the innermost phase the boot was in
  std::string message;
};

// What produced a boot: the tool's run, as its reports name it. The runner
// leaves it empty; the tool fills it in.
struct BootSource {
  std::string board;                      // the board file as given
  std::vector<std::string> sets, faults;  // --set and --fault, in order
  std::string image;                      // the emulated image; "" for the host build
  int boots = 1, boot = 1;                // the run's boots and which this is
  std::string store;                      // --vars, or ""
  bool store_new = false;                 // no store file was there when the run began
  std::string tool;                       // "linkforge-sim 1.2.0"
};

struct Boot {
  std::unique_ptr<Platform> platform;
  EFI_STATUS status = EFI_SUCCESS;
  bool entry_returned = false;
  uint64_t entry_start_ns = 0;
  std::vector<BootPhase> phases;  // entry phases, then callbacks
  std::vector<BootPhase> steps;   // timed steps inside the phases
  std::vector<PolicyValue> policy_before, policy_after;
  std::vector<BarValue> bars_before;  // every BAR register before the entry ran
  uint32_t device_enable_before = 0;  // host bridge register 0x54 before the entry ran
  std::optional<std::vector<uint8_t>> peg_data_hob;  // 52 bytes
  std::optional<std::vector<uint8_t>> sa_peg_data;   // variable after the boot
  std::optional<std::vector<uint8_t>> sa_peg_data_before;  // variable the boot found
  uint64_t stall_us_total = 0;
  bool halted = false;
  std::vector<StuckPoll> hangs;   // every stuck poll, in order; the first is the hang
  std::optional<BootLimit> limit;  // the bound that ended the boot
  std::optional<BootFault> fault;  // the access that ended the boot
  std::string abort_message;
  std::optional<BootSource> source;  // set by the tool that ran it

  // Did not run to its end: a halt, a stuck poll, a bound or a fault (exit status 1).
  bool stopped() const { return halted || !hangs.empty() || limit.has_value() || fault.has_value(); }
  // The first stuck poll, or null.
  const StuckPoll* hang() const { return hangs.empty() ? nullptr : &hangs.front(); }

  Machine& machine() { return platform->machine; }
  PeiCore& pei() { return *platform->pei; }
};

// Runs the module's entry on the built platform and returns its status. The
// default calls the host build; an emulator runs the real image instead.
using EntryRunner = std::function<EFI_STATUS(Platform&)>;

// Bounds of the host resources one boot may take (the machine's fields):
// past either the boot ends as a hang that names it.
struct BootLimits {
  uint64_t record_budget = Machine::kDefaultRecordBudget;             // bytes of records
  uint64_t host_time_limit_ns = Machine::kDefaultHostTimeLimitNs;     // CPU time, 0 for none
};

// Runs one boot of the board. `variables` (may be null) is the store the
// variable PPI serves and the later phase writes SaPegData into.
// `trace` false keeps no trace (for measuring the model alone).
Boot RunBoot(const Board& board, VariableStore* variables, const EntryRunner& entry = {}, bool trace = true,
             const BootLimits& limits = {});
inline Boot RunBoot(const Board& board, VariableStore* variables, bool trace) {
  return RunBoot(board, variables, EntryRunner{}, trace);
}

// Every policy field; empty without a policy.
std::vector<PolicyValue> SnapshotPolicy(const PolicyView& policy);

// The module's marks paired: each start with the next end of its name. A
// phase the boot stopped in has no end (`end` is kNoEnd).
struct MarkPair {
  static constexpr size_t kNoEnd = SIZE_MAX;
  size_t begin, end;  // indexes into the marks
};
// Linear in the marks (with a map of the few names).
std::vector<MarkPair> PairMarks(const Machine::Marks& marks);

// The hardware events in each [first, last) range of the trace, counted in
// one pass however many ranges overlap.
std::vector<size_t> HardwareEventsIn(const Trace::Events& events, const std::vector<std::pair<size_t, size_t>>& ranges);

}  // namespace sim
