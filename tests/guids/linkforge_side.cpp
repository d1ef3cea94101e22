// LinkForge's GUIDs and the PEI model: one boot of the default board, then
// the model's PPI database, HOB list and variable store are asked.

#include "emu/image_files.h"
#include "linkforge/core/phases.h"
#include "linkforge/core/policy.h"
#include "linkforge/dmi/dmi_ppis.h"
#include "linkforge/peg/peg_data_record.h"
#include "sim/boot/boot.h"
#include "sim/boot/testing.h"
#include "sim/pei/pei_core.h"
#include "tests/guids/sides.h"
#include "uefi/pei.h"

namespace guids {
namespace {

struct OneBoot {
  sim::VariableStore store;
  sim::Boot boot = sim::RunBoot(sim::testing::DefaultBoard({}), &store);
};
OneBoot& Booted() {
  static OneBoot* b = new OneBoot;
  return *b;
}

bool Locates(const Bytes& b) {
  const EFI_GUID g = To(b);
  const EFI_PEI_SERVICES** ps = Booted().boot.pei().services();
  void* ppi = nullptr;
  return (*ps)->LocatePpi(ps, &g, 0, nullptr, &ppi) == EFI_SUCCESS;  // a core PPI has no record
}

// Installed in the model's PPI database, and named so in its traces.
std::function<bool(const Bytes&)> Ppi(const char* trace_name) {
  return [=](const Bytes& b) { return Locates(b) && sim::PeiCore::Name(To(b)) == trace_name; };
}

}  // namespace

std::vector<Definition> LinkForgeSide() {
  return {
      {"AgentPolicy", {Of(linkforge::kAgentPolicyGuid), Of(emu::kAgentPolicyGuid)}, Ppi("AgentPolicy")},
      {"HubWindowPpi", {Of(linkforge::kHubWindowPpiGuid)}, Ppi("HubWindowPpi")},
      {"HubDmiPpi", {Of(linkforge::kHubDmiPpiGuid)}, Ppi("HubDmiPpi")},
      {"DmiTcVcPpi", {Of(linkforge::kDmiTcVcPpiGuid)}, Ppi("DmiTcVcPpi")},
      {"InitDonePpi", {Of(linkforge::kInitDonePpiGuid)}, Ppi("InitDonePpi")},
      {"PegDataHob", {Of(linkforge::kPegDataHobGuid)},
       [](const Bytes& b) {
         return Booted().boot.pei().FindGuidHob(To(b)) != nullptr && sim::PeiCore::Name(To(b)) == "PegDataHob";
       }},
      {"SaPegData", {Of(linkforge::kSaPegDataVariableGuid)},
       [](const Bytes& b) { return Booted().store.Get(linkforge::kSaPegDataVariableName, To(b)) != nullptr; }},
      {"EFI_PEI_STALL_PPI", {Of(kEfiPeiStallPpiGuid)}, Ppi("Stall")},
      {"EFI_PEI_READ_ONLY_VARIABLE_PPI", {Of(kEfiPeiReadOnlyVariablePpiGuid)}, Ppi("ReadOnlyVariable")},
      {"permanent memory installed PPI", {Of(kEfiPeiPermanentMemoryInstalledPpiGuid)}, Ppi("PermanentMemoryInstalled")},
      {"end of PEI PPI", {Of(kEfiEndOfPeiPhasePpiGuid)}, Ppi("EndOfPeiPhase")},
  };
}

}  // namespace guids
