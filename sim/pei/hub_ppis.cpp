// The hub's DMI PPIs of the host model.
#include "sim/pei/hub_ppis.h"

namespace sim {

namespace {
// The hub's own work is outside the model; the calls are what matters.
EFI_STATUS EFIAPI HubGen2Setup(const EFI_PEI_SERVICES**) {
  if (Machine* m = Machine::current()) m->RecordCall("HubGen2Setup");
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI HubVcSetup(const EFI_PEI_SERVICES**) {
  if (Machine* m = Machine::current()) m->RecordCall("HubVcSetup");
  return EFI_SUCCESS;
}
}  // namespace

HubPpis InstallHubPpis(PeiCore& pei, const HubPpiConfig& config) {
  HubPpis out;
  LowMemory& mem = pei.memory();
  if (config.hub_window_ppi) {
    out.hub_window = mem.New<linkforge::HubWindowPpi>();
    out.hub_window->Revision = 1;
    out.hub_window->RegisterBase = config.hub_window_base;
    pei.InstallPlatformPpi(linkforge::kHubWindowPpiGuid, out.hub_window);
  }
  if (config.hub_dmi_ppi) {
    // Holds host functions: out of the module's reach.
    out.hub_dmi = pei.core_memory().New<linkforge::HubDmiPpi>();
    out.hub_dmi->Revision = 1;
    out.hub_dmi->HubVcSetup = HubVcSetup;
    out.hub_dmi->HubGen2Setup = HubGen2Setup;
    pei.InstallPlatformPpi(linkforge::kHubDmiPpiGuid, out.hub_dmi);
  }
  if (config.dmi_tc_vc_ppi) {
    out.dmi_tc_vc = mem.New<linkforge::DmiTcVcPpi>();
    for (size_t tc = 0; tc < 8; ++tc) out.dmi_tc_vc->TcVcMap[tc] = config.tc_vc_map[tc];
    for (size_t n = 0; n < 4; ++n) {
      out.dmi_tc_vc->VcEntry[n].Enable = config.vc_enable[n];
      out.dmi_tc_vc->VcEntry[n].VcId = config.vc_id[n];
    }
    pei.InstallPlatformPpi(linkforge::kDmiTcVcPpiGuid, out.dmi_tc_vc);
  }
  return out;
}

}  // namespace sim
