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
  o.link_status = dmi.Peek(kDmiLinkStatus);
  if (boot.platform->dmi_link.training) o.retrains = boot.platform->dmi_link.training->retrains();
  for (unsigned n = 0; n < 4; ++n) {
    uint32_t control = dmi.Peek(VcResourceControl(n));
    o.vc[n] = {kVcEnable.Of(control) != 0, kVcId.Of(control), kVcTcMap.Of(control)};
  }
  o.extended_vc_count = kDmiExtendedVcCount.Of(dmi.Peek(kDmiPortVcCapability1));
  return o;
}

}  // namespace sim
