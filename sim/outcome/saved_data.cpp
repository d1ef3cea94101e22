// The saved data's part of the outcome: whether the boot started from the
// last boot's SaPegData (the saved-data rule, checks.cpp), and what of it
// stood.
#include "sim/hw/link_names.h"
#include "sim/outcome/checks.h"
#include "sim/outcome/outcome.h"

namespace sim {

SavedDataOutcome SavedDataOutcomeOf(Boot& boot, const std::optional<PegOutcome>& peg, const Gen3Outcome& gen3) {
  SavedDataOutcome s;
  const SavedDataReading rule = ReadSavedDataRule(boot);
  s.state = rule.state;
  s.why = rule.why;
  if (s.state == SavedState::kAbsent ||
      (s.state == SavedState::kIgnored && s.why != SavedWhy::kPresetSearchChanged)) {
    return s;
  }
  if (peg && peg->wait_ran && rule.link_down_mask_stands) {
    for (unsigned bit = 0; bit < 4; ++bit) {
      if (rule.link_down_mask & (1u << bit)) s.link_wait_skipped.push_back(kPegPorts[bit].name);
    }
  }
  for (const auto& b : gen3.bundles) {
    if (b.mode == Gen3Mode::kReapplied) s.presets_reapplied.push_back(b.bundle);
  }
  return s;
}

}  // namespace sim
