// The saved data's part of the outcome: whether the boot started from the
// last boot's SaPegData, and what of it stood.
#include "sim/hw/link_names.h"
#include "sim/outcome/outcome.h"

namespace sim {

SavedDataOutcome SavedDataOutcomeOf(Boot& boot, const std::optional<PegOutcome>& peg, const Gen3Outcome& gen3) {
  SavedDataOutcome s;
  if (!boot.sa_peg_data_before) return s;
  const std::vector<uint8_t>& saved = *boot.sa_peg_data_before;
  auto byte = [&](size_t i) -> unsigned { return i < saved.size() ? saved[i] : 0; };  // a short variable reads as 0
  auto revision = PolicyValueOf(boot.policy_before, "Revision").value_or(0);
  auto search = PolicyValueOf(boot.policy_before, "PegPresetSearch").value_or(0);
  if (!boot.peg_data_hob) {
    s.state = SavedState::kIgnored;
    s.why = revision < 21 ? SavedWhy::kRevision : SavedWhy::kNoRecord;
    return s;
  }
  if ((*boot.peg_data_hob)[49] == 0) {  // SavedDataValid
    s.state = SavedState::kIgnored;
    s.why = SavedWhy::kInvalid;
    return s;
  }
  // The saved identities and presets go when PegPresetSearch changed to a value other than 1.
  if (byte(20) != search && search != 1) {
    s.state = SavedState::kIgnored;
    s.why = SavedWhy::kPresetSearchChanged;
  } else {
    s.state = SavedState::kUsed;
  }
  // The saved LinkDownMask stands when PegUseSavedLinkState and LPC 0xa2 bit 5 allow.
  Machine& m = boot.machine();
  RegisterFile* lpc = m.Function(0, 31, 0);
  bool mask_kept = PolicyValueOf(boot.policy_before, "PegUseSavedLinkState").value_or(0) != 0 && lpc != nullptr &&
                   (lpc->Peek(0xA2, 1) & 0x20) != 0;
  if (peg && peg->wait_ran && mask_kept) {
    for (unsigned bit = 0; bit < 4; ++bit) {
      if (byte(22) & (1u << bit)) s.link_wait_skipped.push_back(kPegPorts[bit].name);
    }
  }
  for (const auto& b : gen3.bundles) {
    if (b.mode == Gen3Mode::kReapplied) s.presets_reapplied.push_back(b.bundle);
  }
  return s;
}

}  // namespace sim
