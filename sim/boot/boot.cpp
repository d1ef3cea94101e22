// The boot runner.
#include "sim/boot/boot.h"

#include <cstring>

#include "linkforge/core/phases.h"
#include "linkforge/peg/peg_data_record.h"
#include "sim/board/policy_fields.h"
#include "sim/hw/hex.h"
#include "sim/hw/host_bridge.h"

namespace sim {

// Runs one simulated boot and collects what can be observed of it into a Boot. RunBoot builds the
// platform, snapshots its state, calls the module's entry, installs the later PPIs, and then reads
// back phases, stuck polls, the HOB and the variable. The caller's variable store carries
// SaPegData from one boot to the next, so passing the same store again gives a second boot.
// SeedVariables has to fill that store before the first boot, because RunBoot reads it before the
// entry runs.
std::vector<PolicyValue> SnapshotPolicy(const PolicyView& policy) {
  std::vector<PolicyValue> out;
  if (policy.root == nullptr) return out;
  for (const auto& f : PolicyFields()) {
    PolicyValue v{f.name, {}};
    for (unsigned i = 0; i < f.count; ++i) v.values.push_back(policy.Get(f, i));
    out.push_back(v);
  }
  return out;
}

// A board without the section or without the key leaves the store as it was; a present key
// replaces the stored value.
void SeedVariables(const Board& board, VariableStore& variables) {
  const toml::table* t = board.doc()["variables"].as_table();
  if (t == nullptr) return;
  if (const toml::node* n = t->get("SaPegData")) {
    auto bytes = ParseHexBytes(std::string(n->as_string()->get()));
    if (!bytes) throw BoardError(board.file() + ": variables.SaPegData: not a string of hex bytes");
    variables.Set(linkforge::kSaPegDataVariableName, linkforge::kSaPegDataVariableGuid, *bytes);
  }
}

std::vector<MarkPair> PairMarks(const std::vector<Machine::Mark>& marks) {
  std::vector<MarkPair> out;
  for (size_t i = 0; i < marks.size(); ++i) {
    if (!marks[i].begin) continue;
    // The pair starts open and the first later end of the same name closes it. Starts of A and B
    // followed by ends of B and A give {0, 3} and {1, 2}, in order of their starts.
    MarkPair pair{i, MarkPair::kNoEnd};
    for (size_t j = i + 1; j < marks.size() && pair.end == MarkPair::kNoEnd; ++j) {
      if (!marks[j].begin && marks[j].name == marks[i].name) pair.end = j;
    }
    out.push_back(pair);
  }
  return out;
}

namespace {
// Entry phases from the module's marks.
void CollectPhases(Boot& boot) {
  const auto& marks = boot.machine().marks();
  for (const MarkPair& pair : PairMarks(marks)) {
    // A phase the boot stopped in has no end time or status to copy, so it is left out here.
    if (pair.end == MarkPair::kNoEnd) continue;
    const auto &b = marks[pair.begin], &e = marks[pair.end];
    boot.phases.push_back({b.name, b.time_ns, e.time_ns, b.event, e.event, e.status});
  }
  // A mark pair inside another is a step of that phase.
  std::vector<BootPhase> phases;
  for (const auto& p : boot.phases) {
    bool inside = false;
    for (const auto& q : boot.phases) {
      // The enclosing range must be strictly longer. [10, 20) inside [5, 40) is a step, since 35 >
      // 10, but two phases with equal ranges both stay phases instead of each hiding the other.
      inside |= &p != &q && q.first_event <= p.first_event && p.last_event <= q.last_event &&
                q.last_event - q.first_event > p.last_event - p.first_event;
    }
    (inside ? boot.steps : phases).push_back(p);
  }
  // Replaced only after the loop, which compares each phase with the whole list by address.
  boot.phases = std::move(phases);
}
}  // namespace

Boot RunBoot(const Board& board, VariableStore* variables, const EntryRunner& entry_runner, bool trace) {
  Boot boot;
  boot.platform = BuildPlatform(board, variables);
  Machine& m = boot.machine();
  m.trace_enabled = trace;
  PeiCore& pei = boot.pei();
  // Taken after the platform is built and before the entry can change anything, so the before and
  // after values show what the boot did.
  boot.policy_before = SnapshotPolicy(boot.platform->policy_view);
  boot.bars_before = SnapshotBars(m.pci());
  if (RegisterFile* host = m.Function(0, 0, 0)) boot.device_enable_before = host->Peek(kHostBridgeDeviceEnable, 2);

  if (variables != nullptr) {
    if (const auto* v = variables->Get(linkforge::kSaPegDataVariableName, linkforge::kSaPegDataVariableGuid)) {
      boot.sa_peg_data_before = *v;
    }
  }

  // Module code works on the current machine, so the scope must cover the entry and the callbacks
  // that the PPI installs below set off.
  Machine::Scope scope(m);
  size_t entry_first = m.trace.size();
  uint64_t entry_start = m.now_ns();
  boot.entry_start_ns = entry_start;
  try {
    boot.status = entry_runner ? entry_runner(*boot.platform) : linkforge::LinkForgeEntry(nullptr, pei.services());
    boot.entry_returned = true;
    // Closed before the PPIs are installed, so later callbacks do not count towards the entry's
    // time or events.
    BootPhase entry{"LinkForgeEntry", entry_start, m.now_ns(), entry_first, m.trace.size(), boot.status};
    // Later in PEI: permanent memory, then the end of PEI.
    pei.InstallCorePpi(kEfiPeiPermanentMemoryInstalledPpiGuid);
    pei.InstallCorePpi(kEfiEndOfPeiPhasePpiGuid);
    CollectPhases(boot);
    // Added after CollectPhases has run: its range encloses the module's own phases and would turn
    // them into steps.
    boot.phases.insert(boot.phases.begin(), entry);
  } catch (const BootAborted& a) {
    boot.halted = a.why == BootAborted::Why::Halt;
    boot.abort_message = a.what();
    if (!a.limit.empty()) boot.limit = BootLimit{a.limit, a.limit_value, a.address, a.where, a.what()};
    // Phases finished before the abort are still reported, without a LinkForgeEntry phase. If a
    // callback aborted, entry_returned is already true.
    CollectPhases(boot);
  }
  for (const auto& run : pei.callback_runs()) {
    std::string name = std::memcmp(&run.guid, &kEfiEndOfPeiPhasePpiGuid, sizeof(EFI_GUID)) == 0
                           ? "EndOfPeiCallback"
                           : "MemoryDiscoveredCallback";
    boot.phases.push_back({name, run.start_ns, run.end_ns, run.first_event, run.last_event, run.status});
  }

  boot.hangs = m.StuckPolls();
  if (!boot.hangs.empty()) boot.hang = boot.hangs.front();
  boot.stall_us_total = m.stalled_us();
  boot.policy_after = SnapshotPolicy(boot.platform->policy_view);

  const EFI_HOB_GUID_TYPE* hob = pei.FindGuidHob(linkforge::kPegDataHobGuid);
  // Only a HOB long enough to hold the record is the record.
  if (hob != nullptr && hob->Header.HobLength < sizeof(linkforge::PegDataHob)) hob = nullptr;
  if (hob != nullptr) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(hob);
    // Copied at the record's size, not at HobLength, so a longer HOB gives the same number of
    // bytes.
    boot.peg_data_hob = std::vector<uint8_t>(bytes, bytes + sizeof(linkforge::PegDataHob));
    // The later boot phase keeps HOB bytes 24..47 for the next boot.
    if (variables != nullptr && boot.entry_returned) {
      // The 24 bytes start right after the 8-byte HOB header and the 16-byte GUID. A boot that
      // aborted inside the entry does not get here and leaves the stored value alone.
      variables->Set(linkforge::kSaPegDataVariableName, linkforge::kSaPegDataVariableGuid,
                     std::vector<uint8_t>(bytes + 24, bytes + 48));
    }
  }
  if (variables != nullptr) {
    if (const auto* v = variables->Get(linkforge::kSaPegDataVariableName, linkforge::kSaPegDataVariableGuid)) {
      boot.sa_peg_data = *v;
    }
  }
  return boot;
}

}  // namespace sim
