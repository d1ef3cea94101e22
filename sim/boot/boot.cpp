// The boot runner.
#include "sim/boot/boot.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>

#include "linkforge/core/phases.h"
#include "linkforge/peg/peg_data_record.h"
#include "sim/board/policy_fields.h"
#include "sim/hw/host_bridge.h"

namespace sim {

std::optional<uint64_t> PolicyValueOf(const std::vector<PolicyValue>& values, const std::string& name) {
  for (const auto& v : values) {
    if (v.name == name) return v.values[0];
  }
  return std::nullopt;
}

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

std::vector<MarkPair> PairMarks(const Machine::Marks& marks) {
  // From the last mark back: the next end of each name is known when its
  // start is met.
  std::vector<MarkPair> out;
  std::map<std::string_view, size_t> next_end;
  for (size_t i = marks.size(); i-- > 0;) {
    if (!marks[i].begin) {
      next_end[marks[i].name] = i;
      continue;
    }
    auto it = next_end.find(marks[i].name);
    out.push_back({i, it == next_end.end() ? MarkPair::kNoEnd : it->second});
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<size_t> HardwareEventsIn(const Trace::Events& events, const std::vector<std::pair<size_t, size_t>>& ranges) {
  // The count before each range end, taken in one pass over the trace.
  std::vector<size_t> points;
  points.reserve(2 * ranges.size());
  for (const auto& [first, last] : ranges) {
    points.push_back(std::min(first, events.size()));
    points.push_back(std::min(std::max(first, last), events.size()));
  }
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  std::vector<size_t> before(points.size());
  size_t count = 0, at = 0;
  for (size_t p = 0; p < points.size(); ++p) {
    for (; at < points[p]; ++at) count += events[at].IsHardware();
    before[p] = count;
  }
  auto count_before = [&](size_t i) {
    return before[std::lower_bound(points.begin(), points.end(), i) - points.begin()];
  };
  std::vector<size_t> out;
  out.reserve(ranges.size());
  for (const auto& [first, last] : ranges) {
    size_t f = std::min(first, events.size());
    out.push_back(count_before(std::min(std::max(first, last), events.size())) - count_before(f));
  }
  return out;
}

namespace {
// Entry phases from the module's marks.
void CollectPhases(Boot& boot) {
  const auto& marks = boot.machine().marks();
  for (const MarkPair& pair : PairMarks(marks)) {
    if (pair.end == MarkPair::kNoEnd) continue;
    const auto &b = marks[pair.begin], &e = marks[pair.end];
    boot.phases.push_back({b.name, b.time_ns, e.time_ns, b.event, e.event, e.status});
  }
  // A mark pair inside another (its trace range within the other's, which
  // is longer) is a step of that phase. In order of start, the longer range
  // first: a range is inside another when one met before it, of another
  // range, reaches at least as far.
  std::vector<size_t> order(boot.phases.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto range = [&](size_t i) { return std::pair{boot.phases[i].first_event, boot.phases[i].last_event}; };
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    auto ra = range(a), rb = range(b);
    if (ra.first != rb.first) return ra.first < rb.first;
    if (ra.second != rb.second) return ra.second > rb.second;
    return a < b;
  });
  std::vector<bool> inside(order.size(), false);
  bool any = false;
  size_t reach = 0;  // farthest end of the ranges before the current group
  for (size_t g = 0; g < order.size();) {
    size_t h = g;
    while (h < order.size() && range(order[h]) == range(order[g])) ++h;  // equal ranges
    for (size_t k = g; k < h; ++k) inside[order[k]] = any && reach >= range(order[g]).second;
    any = true;
    reach = std::max(reach, range(order[g]).second);
    g = h;
  }
  std::vector<BootPhase> phases;
  for (size_t i = 0; i < boot.phases.size(); ++i) (inside[i] ? boot.steps : phases).push_back(std::move(boot.phases[i]));
  boot.phases = std::move(phases);
}
}  // namespace

Boot RunBoot(const Board& board, VariableStore* variables, const EntryRunner& entry_runner, bool trace,
             const BootLimits& limits) {
  Boot boot;
  boot.platform = BuildPlatform(board, variables);
  Machine& m = boot.machine();
  m.trace_enabled = trace;
  m.record_budget = limits.record_budget;
  m.host_time_limit_ns = limits.host_time_limit_ns;
  PeiCore& pei = boot.pei();
  boot.policy_before = SnapshotPolicy(boot.platform->policy_view);
  boot.bars_before = SnapshotBars(m.pci());
  if (RegisterFile* host = m.Function(0, 0, 0)) boot.device_enable_before = host->Peek(kHostBridgeDeviceEnable);

  if (variables != nullptr) {
    if (const auto* v = variables->Get(linkforge::kSaPegDataVariableName, linkforge::kSaPegDataVariableGuid)) {
      boot.sa_peg_data_before = *v;
    }
  }

  Machine::Scope scope(m);
  size_t entry_first = m.trace.size();
  uint64_t entry_start = m.now_ns();
  boot.entry_start_ns = entry_start;
  // Where the boot is, for a fault: the entry or a callback, and the marks
  // placed since it began.
  const char* part = "LinkForgeEntry";
  size_t part_marks = 0;
  std::optional<BootPhase> entry;
  try {
    boot.status = entry_runner ? entry_runner(*boot.platform) : linkforge::LinkForgeEntry(nullptr, pei.services());
    boot.entry_returned = true;
    entry = BootPhase{"LinkForgeEntry", entry_start, m.now_ns(), entry_first, m.trace.size(), boot.status};
    // Later in PEI: permanent memory, then the end of PEI.
    part = "MemoryDiscoveredCallback";
    part_marks = m.marks().size();
    pei.InstallCorePpi(kEfiPeiPermanentMemoryInstalledPpiGuid);
    part = "EndOfPeiCallback";
    part_marks = m.marks().size();
    pei.InstallCorePpi(kEfiEndOfPeiPhasePpiGuid);
    CollectPhases(boot);
    boot.phases.insert(boot.phases.begin(), *entry);
  } catch (const BootAborted& a) {
    boot.halted = a.why == BootAborted::Why::Halt;
    boot.abort_message = a.what();
    if (!a.limit.empty()) boot.limit = BootLimit{a.limit, a.limit_value, a.address, a.where, a.what()};
    CollectPhases(boot);
  } catch (const ModelFault& f) {
    // The boot ends at the access, as at a hang: what it did until then stays.
    const auto& marks = m.marks();
    std::string phase = part;
    for (const MarkPair& pair : PairMarks(marks)) {
      if (pair.end == MarkPair::kNoEnd && pair.begin >= part_marks) phase = marks[pair.begin].name;
    }
    boot.fault = BootFault{f.access, f.address, f.width, phase, f.what()};
    boot.abort_message = f.what();
    CollectPhases(boot);
    if (entry) boot.phases.insert(boot.phases.begin(), *entry);  // a fault in a callback
  }
  for (const auto& run : pei.callback_runs()) {
    std::string name = std::memcmp(&run.guid, &kEfiEndOfPeiPhasePpiGuid, sizeof(EFI_GUID)) == 0
                           ? "EndOfPeiCallback"
                           : "MemoryDiscoveredCallback";
    boot.phases.push_back({name, run.start_ns, run.end_ns, run.first_event, run.last_event, run.status});
  }

  boot.hangs = m.StuckPolls();
  boot.stall_us_total = m.stalled_us();
  boot.policy_after = SnapshotPolicy(boot.platform->policy_view);

  const EFI_HOB_GUID_TYPE* hob = pei.FindGuidHob(linkforge::kPegDataHobGuid);
  // Only a HOB long enough to hold the record is the record.
  if (hob != nullptr && hob->Header.HobLength < sizeof(linkforge::PegDataHob)) hob = nullptr;
  if (hob != nullptr) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(hob);
    boot.peg_data_hob = std::vector<uint8_t>(bytes, bytes + sizeof(linkforge::PegDataHob));
    // The later boot phase keeps HOB bytes 24..47 for the next boot.
    if (variables != nullptr && boot.entry_returned) {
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
