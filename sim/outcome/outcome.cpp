// What a boot did, from the machine's own state once the boot ended.
#include "sim/outcome/outcome.h"

#include <algorithm>
#include <cstring>

#include "linkforge/peg/peg_data_record.h"
#include "sim/board/faults.h"
#include "sim/files/guid_text.h"
#include "sim/hw/link_names.h"
#include "sim/outcome/timing.h"
#include "sim/outcome/causes.h"

namespace sim {

// Gathers an ended boot into one BootOutcome. The status, halt, hangs, limit and faults are copied
// first, and a kRecord caller gets those with the phases and steps but no access counts. The full
// form goes on to count trace events, decode the HOB and run the section derivers. Order matters
// near the end: the saved-data deriver takes the PEG and Gen3 sections, and AddCauses receives the
// outcome once the sections are in. Disagreements later collects the sections' errors into one
// list.
BootOutcome OutcomeOf(Boot& boot, OutcomeParts parts) {
  BootOutcome o;
  o.parts = parts;
  Machine& m = boot.machine();
  // Status stays empty when the entry did not return, so a reader can tell that from a returned
  // status.
  if (boot.entry_returned) o.status = boot.status;
  o.abort_message = boot.abort_message;
  o.entry_start_ns = boot.entry_start_ns;
  o.stall_us_total = boot.stall_us_total;
  o.end_ns = m.now_ns();
  if (boot.halted) o.halt = HaltOutcome{m.post80(), m.post84()};
  o.hangs = boot.hangs;
  o.limit = boot.limit;
  o.fault = boot.fault;
  o.source = boot.source;
  for (const auto& f : boot.platform->faults) o.faults.push_back({f, FaultReached(*boot.platform, f)});
  if (parts == OutcomeParts::kRecord) {
    // The phases and steps without the pass over the trace that counts their accesses.
    for (const auto* list : {&boot.phases, &boot.steps}) {
      // The list's address tells phases from steps, as both go through the same loop.
      auto& into = list == &boot.phases ? o.phases : o.steps;
      // The 0 stands in the access count's place: nothing was counted here.
      for (const auto& p : *list) into.push_back({p.name, p.start_ns, p.end_ns, 0, p.status});
    }
    return o;
  }
  // Every range counted in one pass: the phases and steps, then the phases
  // the boot stopped in.
  const auto& marks = m.marks();
  std::vector<MarkPair> pairs = PairMarks(marks);
  std::vector<std::pair<size_t, size_t>> ranges;
  for (const auto* list : {&boot.phases, &boot.steps}) {
    // The order of these pushes is a contract with the loops below, which take the counts back
    // through r. With 3 phases, 2 steps and 1 open mark, counts 0 to 2 are phases, 3 and 4 steps,
    // and 5 the open mark.
    for (const auto& p : *list) ranges.push_back({p.first_event, p.last_event});
  }
  for (const MarkPair& pair : pairs) {
    // A mark without an end has a range that runs to the end of the trace.
    if (pair.end == MarkPair::kNoEnd) ranges.push_back({marks[pair.begin].event, m.trace.events().size()});
  }
  std::vector<size_t> accesses = HardwareEventsIn(m.trace.events(), ranges);
  size_t r = 0;
  for (const auto* list : {&boot.phases, &boot.steps}) {
    auto& into = list == &boot.phases ? o.phases : o.steps;
    for (const auto& p : *list) into.push_back({p.name, p.start_ns, p.end_ns, accesses[r++], p.status});
  }
  for (const MarkPair& pair : pairs) {
    const auto& mark = marks[pair.begin];
    // Must use the same test and order as the loop that pushed the ranges, or r would hand out
    // another range's count.
    if (pair.end == MarkPair::kNoEnd) o.stopped_phases.push_back({mark.name, mark.time_ns, accesses[r++]});
  }
  for (const auto& mark : marks) o.marks.push_back({mark.name, mark.begin, mark.time_ns});
  // The callbacks' writes (memory and I/O) and service calls, in trace form.
  const auto& ev = m.trace.events();
  for (const auto& p : boot.phases) {
    if (p.name.find("Callback") == std::string::npos) continue;
    std::vector<std::string> writes;
    // The second bound keeps the index inside the trace should last_event lie past its end.
    for (size_t i = p.first_event; i < p.last_event && i < ev.size(); ++i) {
      if (ev[i].kind != TraceEvent::Kind::Write && ev[i].kind != TraceEvent::Kind::Out &&
          ev[i].kind != TraceEvent::Kind::Call) {
        continue;
      }
      // The cap applies to each callback separately, while the count of what was left out is one
      // sum over them all.
      if (writes.size() < BootOutcome::kMaxCallbackWrites) writes.push_back(Trace::Format(ev[i]));
      else ++o.callback_writes_left_out;
    }
    o.callback_writes.push_back({p.name, std::move(writes)});
  }
  o.policy_before = boot.policy_before;
  o.policy_after = boot.policy_after;
  if (boot.peg_data_hob) {
    PegDataHobOutcome h;
    h.bytes = *boot.peg_data_hob;
    linkforge::PegDataHob record;
    // Copies the smaller of the two sizes, so a short HOB is not read past its end and a long one
    // does not overrun the record. The full bytes stay in h.bytes.
    std::memcpy(&record, h.bytes.data(), std::min(sizeof record, h.bytes.size()));
    h.hob_type = record.Header.Header.HobType;
    h.hob_length = record.Header.Header.HobLength;
    h.name = GuidText(record.Header.Name);
    for (int i = 0; i < 3; ++i) h.endpoint_id[i] = record.Saved.EndpointId[i];
    for (int i = 0; i < 8; ++i) h.bundle_preset[i] = record.Saved.BundlePreset[i];
    h.preset_search_setting = record.Saved.PresetSearchSetting;
    h.link_wait_done = record.Saved.LinkWaitDone;
    h.link_down_mask = record.Saved.LinkDownMask;
    h.reserved = record.Saved.Reserved;
    h.s3_resume_smi_value = record.S3ResumeSmiValue;
    h.saved_data_valid = record.SavedDataValid;
    o.peg_data_hob = std::move(h);
  }
  o.sa_peg_data_before = boot.sa_peg_data_before;
  o.sa_peg_data = boot.sa_peg_data;
  TimingOutcomeOf(boot, o);
  o.software_smis = m.software_smis();
  o.dmi = DmiOutcomeOf(boot);
  o.peg = PegOutcomeOf(boot);
  o.gen3 = Gen3OutcomeOf(boot);
  o.sizing = SizingOutcomeOf(boot);
  o.saved_data = SavedDataOutcomeOf(boot, o.peg, o.gen3);
  for (const auto& call : boot.pei().calls()) {
    // Only failed PPI lookups count.
    if (call.service != "LocatePpi" || !EFI_ERROR(call.status)) continue;
    std::string name = PeiCore::Name(call.guid);
    // A PPI looked up in vain several times is listed once, at its first failure.
    if (std::find(o.missing_ppis.begin(), o.missing_ppis.end(), name) == o.missing_ppis.end()) {
      o.missing_ppis.push_back(name);
    }
  }
  AddCauses(boot, o);
  return o;
}


std::vector<std::string> BootOutcome::Disagreements() const {
  std::vector<std::string> all;
  auto add = [&](const char* section, const std::vector<std::string>& errors) {
    // Each error gets its section in front, as in "gen3: ...", since the merged list no longer
    // shows where it came from.
    for (const auto& e : errors) all.push_back(std::string(section) + ": " + e);
  };
  // The PEG and sizing sections can be absent and are tested first; the Gen3 section is a plain
  // member.
  if (peg) add("peg", peg->errors);
  add("gen3", gen3.errors);
  if (sizing) add("sizing", sizing->errors);
  return all;
}

}  // namespace sim
