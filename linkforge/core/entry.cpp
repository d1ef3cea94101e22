// Module entry: locate the policy, run the phases in their fixed order,
// register the memory-discovered callback, announce completion.
#include "linkforge/core/pei_services.h"
#include "linkforge/core/phases.h"
#include "linkforge/dmi/dmi.h"

namespace linkforge {

const EFI_PEI_PPI_DESCRIPTOR kInitDonePpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kInitDonePpiGuid, nullptr};

EFI_STATUS EFIAPI LinkForgeEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** PeiServices) {
  AgentPolicy* policy = nullptr;
  // Every phase dereferences the policy: without it nothing may run, and
  // no hardware is touched.
  if (EFI_ERROR(LocatePpi(GetPeiServices(), &kAgentPolicyGuid, (VOID**)&policy)) || policy == nullptr) {
    return EFI_NOT_FOUND;
  }

  // Phase statuses are ignored: a failing phase never stops the next one.
  PhaseMarker(kPhaseEarlyHostBridgeSetup, TRUE);
  EarlyHostBridgeSetup(policy);
  PhaseMarker(kPhaseEarlyHostBridgeSetup, FALSE);

  PhaseMarker(kPhaseDmiLinkTuning, TRUE);
  EFI_STATUS status = DmiLinkTuning(PeiServices, policy);
  PhaseMarker(kPhaseDmiLinkTuning, FALSE);
  PhaseStatus(kPhaseDmiLinkTuning, status);

  PhaseMarker(kPhaseInitPegPorts, TRUE);
  status = InitPegPorts(PeiServices, policy);
  PhaseMarker(kPhaseInitPegPorts, FALSE);
  PhaseStatus(kPhaseInitPegPorts, status);

  PhaseMarker(kPhaseSelectGraphicsAndMmio, TRUE);
  SelectGraphicsAndMmio(PeiServices, policy);
  PhaseMarker(kPhaseSelectGraphicsAndMmio, FALSE);

  PhaseMarker(kPhaseDmiVcSetup, TRUE);
  status = DmiVcSetup(PeiServices, policy);
  PhaseMarker(kPhaseDmiVcSetup, FALSE);
  PhaseStatus(kPhaseDmiVcSetup, status);

  const EFI_PEI_SERVICES** ps = GetPeiServices();
  (*ps)->NotifyPpi(ps, &kMemoryDiscoveredNotify);

  // Last: modules waiting for this PPI see the system agent fully set up.
  (*PeiServices)->InstallPpi(PeiServices, &kInitDonePpiDescriptor);
  return EFI_SUCCESS;
}

}  // namespace linkforge
