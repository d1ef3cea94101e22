// DMI virtual channels: the policy's enables merged into the platform's
// TC/VC description, the agent's VC resources, the hub's end, negotiation.
#include "linkforge/core/host_bridge.h"
#include "linkforge/core/pei_services.h"
#include "linkforge/dmi/dmi.h"

namespace linkforge {

EFI_STATUS ProgramDmiVcResources(DmiTcVcPpi* TcVc, UINT32 DmiWindow) {
  // A traffic class naming no entry 0..3 is in no mask.
  UINT8 mask[kDmiVcEntries] = {0, 0, 0, 0};
  for (UINTN tc = 0; tc < kDmiTrafficClasses; ++tc) {
    if (TcVc->TcVcMap[tc] < kDmiVcEntries) mask[TcVc->TcVcMap[tc]] |= (UINT8)(1u << tc);
  }
  // VC Enable (31), VC ID (26:24), TC/VC Map (7:1 replaced, bit 0 only set).
  // A VcId above 7 is cut to its three bits, never into reserved 30:27.
  for (UINTN n = 0; n < kDmiVcEntries; ++n) {
    if (TcVc->VcEntry[n].Enable != 1) continue;
    WindowAndOr(DmiWindow, DmiVcResourceControl((UINT32)n), 0xF8FFFF01,
                ((UINT32)(0x80 | (TcVc->VcEntry[n].VcId & 0x7)) << 24) | mask[n]);
  }
  // Extended VC Count: one extra channel exactly when entry 1 is enabled.
  WindowAndOr(DmiWindow, kDmiPortVcCapability1, 0xF8, TcVc->VcEntry[1].Enable == 1 ? 1 : 0);
  return EFI_SUCCESS;
}

EFI_STATUS WaitDmiVcNegotiation(const DmiTcVcPpi* TcVc, UINT32 DmiWindow) {
  for (UINTN n = 0; n < kDmiVcEntries; ++n) {
    if (TcVc->VcEntry[n].Enable != 1) continue;
    for (UINT32 reads = 0; reads < kDmiPollReads; ++reads) {
      if ((WindowRead(DmiWindow, DmiVcResourceStatus((UINT32)n)) & kDmiVcNegotiationPending) == 0) break;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS DmiVcSetup(const EFI_PEI_SERVICES** PeiServices, AgentPolicy* Policy) {
  UINT32 dmi = DmiWindowBase();
  // Without the agent's window neither end is set up: VC0 only.
  if (dmi == 0) return EFI_NOT_READY;
  HubDmiPpi* hubDmi = nullptr;
  DmiTcVcPpi* tcVc = nullptr;
  BOOLEAN haveHub = !EFI_ERROR(LocatePpi(PeiServices, &kHubDmiPpiGuid, (VOID**)&hubDmi)) && hubDmi != nullptr &&
                    hubDmi->HubVcSetup != nullptr;
  BOOLEAN haveTcVc = !EFI_ERROR(LocatePpi(PeiServices, &kDmiTcVcPpiGuid, (VOID**)&tcVc)) && tcVc != nullptr;
  // Channels need both ends: enabling them on the agent's side alone would
  // leave traffic classes mapped to a channel the hub never negotiates. Both
  // ends then stay at their reset state (VC0 only) and the description is
  // left as the platform made it.
  if (!haveHub || !haveTcVc) return EFI_SUCCESS;

  LinkConfig* link = GetLinkConfig(Policy);
  tcVc->VcEntry[1].Enable = link->DmiVc1Enable;
  tcVc->VcEntry[2].Enable = link->DmiVc2Enable;
  tcVc->VcEntry[3].Enable = link->DmiVc3Enable;
  // Classes of a disabled entry move to entry 0; values above 3 name no
  // entry and stay as they are.
  for (UINTN tc = 0; tc < kDmiTrafficClasses; ++tc) {
    UINT32 entry = tcVc->TcVcMap[tc];
    if (entry >= 1 && entry < kDmiVcEntries && tcVc->VcEntry[entry].Enable == 0) tcVc->TcVcMap[tc] = 0;
  }

  ProgramDmiVcResources(tcVc, dmi);
  hubDmi->HubVcSetup(PeiServices);
  WaitDmiVcNegotiation(tcVc, dmi);
  return EFI_SUCCESS;
}

}  // namespace linkforge
