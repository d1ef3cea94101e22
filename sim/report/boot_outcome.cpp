// What a boot did, from the machine's own state once the boot ended.
#include "sim/report/boot_outcome.h"

#include "sim/board/faults.h"

namespace sim {

// Gathers the result of a finished boot into one BootOutcome. Totals and flags are copied from the
// Boot and its machine, while the DMI, PEG, Gen3 and sizing parts come from their own functions.
// Disagreements later joins the errors those parts recorded, prefixing each with its section.
BootOutcome OutcomeOf(Boot& boot) {
  BootOutcome o;
  Machine& m = boot.machine();
  if (boot.entry_returned) o.status = boot.status;
  o.abort_message = boot.abort_message;
  const auto& ev = m.trace.events();
  for (const auto& p : boot.phases) {
    size_t accesses = 0;
    // last_event is exclusive; the second bound stops at the end of the recorded events when a
    // phase's range reaches past them.
    for (size_t i = p.first_event; i < p.last_event && i < ev.size(); ++i) accesses += ev[i].IsHardware();
    o.phases.push_back({p.name, p.start_ns, p.end_ns, accesses});
  }
  o.stall_us_total = boot.stall_us_total;
  o.end_ns = m.now_ns();
  if (boot.halted) o.halt = HaltOutcome{m.post80(), m.post84()};
  o.hangs = boot.hangs;
  o.limit = boot.limit;
  for (const auto& f : boot.platform->faults) o.faults.push_back({f, FaultReached(*boot.platform, f)});
  o.software_smis = m.software_smis();
  o.dmi = DmiOutcomeOf(boot);
  o.peg = PegOutcomeOf(boot);
  o.gen3 = Gen3OutcomeOf(boot);
  o.sizing = SizingOutcomeOf(boot);
  return o;
}

std::vector<std::string> BootOutcome::Disagreements() const {
  std::vector<std::string> all;
  auto add = [&](const char* section, const std::vector<std::string>& errors) {
    for (const auto& e : errors) all.push_back(std::string(section) + ": " + e);
  };
  if (peg) add("peg", peg->errors);
  add("gen3", gen3.errors);
  if (sizing) add("sizing", sizing->errors);
  return all;
}

}  // namespace sim
