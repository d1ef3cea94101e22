// The DMI link's part of the outcome: the window's registers as the boot
// left them and the link model's retrain counter.
#include "sim/hw/dmi_link.h"
#include "sim/outcome/outcome.h"

namespace sim {

DmiOutcome DmiOutcomeOf(Boot& boot) {
  DmiOutcome o;
  for (const auto& v : boot.policy_before) {
    if (v.name == "DmiGen2Enable") o.gen2_before = v.values[0];
  }
  for (const auto& v : boot.policy_after) {
    if (v.name == "DmiGen2Enable") o.gen2_after = v.values[0];
  }
  Machine& m = boot.machine();
  if (!m.DmiBase()) return o;
  o.placed = true;
  RegisterFile& dmi = m.dmi();
  o.link_capabilities = dmi.Peek(kDmiLinkCapabilities);
  o.link_status = (uint16_t)dmi.Peek(kDmiLinkStatus, 2);
  if (boot.platform->dmi_link.training) o.retrains = boot.platform->dmi_link.training->retrains();
  for (unsigned n = 0; n < 4; ++n) {
    uint32_t control = dmi.Peek(0x14 + 12 * n);
    o.vc[n] = {(control >> 31) != 0, (control >> 24) & 7, control & 0xFF};
  }
  o.extended_vc_count = dmi.Peek(0x04, 1) & 7;
  return o;
}

}  // namespace sim
