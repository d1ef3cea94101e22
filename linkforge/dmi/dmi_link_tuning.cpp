// DMI link tuning: stepping corrections and the electrical recipe on the
// newer generation, the 5 GT/s decision, and two retrains.
#include "linkforge/core/host_bridge.h"
#include "linkforge/core/pei_services.h"
#include "linkforge/dmi/dmi.h"
#include "linkforge/recipe/link_recipe.h"

namespace linkforge {

namespace {
constexpr UINT8 kCombinedNewerStepping0 = 0x50;
constexpr UINT8 kCombinedNewerStepping2 = 0x52;
constexpr UINT8 kGenerationOldest = 0x00;

UINT8 ResolveDmiGen2(UINT8 Combined, UINT16 PlatformType) {
  if (Combined == kCombinedNewerStepping0) return 0;
  if (Combined == kCombinedNewerStepping2 && PlatformType == 1) return 0;
  return 1;
}
}  // namespace

VOID RetrainDmiLink(UINT32 DmiWindow) {
  WindowOr(DmiWindow, ByteOf<0>(kDmiLinkControl), kLinkControlRetrainLink);
  for (UINT32 reads = 0; reads < kDmiPollReads; ++reads) {
    if ((WindowRead(DmiWindow, kDmiLinkStatus) & kLinkStatusTraining) == 0) return;
  }
}

EFI_STATUS DmiLinkTuning(const EFI_PEI_SERVICES** PeiServices, AgentPolicy* Policy) {
  // The hub window comes first: without it nothing at all is touched.
  HubWindowPpi* hubWindow = nullptr;
  EFI_STATUS status = LocatePpi(PeiServices, &kHubWindowPpiGuid, (VOID**)&hubWindow);
  if (EFI_ERROR(status)) return status;
  if (hubWindow == nullptr) return EFI_NOT_FOUND;

  LinkConfig* link = GetLinkConfig(Policy);
  UINT8 stepping = ReadStepping();
  UINT8 generation = GenerationByte();
  UINT8 combined = (UINT8)(generation + stepping);
  UINT32 dmi = DmiWindowBase();
  // The 5 GT/s decision depends on the part alone, and later readers of the
  // policy need it even when the window is not decoded.
  if (link->DmiGen2Enable == 2) link->DmiGen2Enable = ResolveDmiGen2(combined, GetPlatformData(Policy)->PlatformType);
  if (dmi == 0) return EFI_NOT_READY;  // window not decoded: nothing to tune through
  UINT8 profile = link->LinkRecipeProfile;

  if (generation == kGenerationNewer) {
    if (stepping == 0) WindowAndOr(dmi, kDmiSteppingFix250, 0xFFFFFFFB, 0);
    if (stepping <= 2) WindowAndOr(dmi, kDmiSteppingFix224, 0x81FFFFFF, 0x7E000000);
    LinkRecipe(Policy, dmi, 0, stepping, profile);
    WindowAndOr(dmi, kDmiLinkSetting22C, 0xFFFF0000, 0x0000403C);
  }

  if (link->DmiGen2Enable != 0 &&
      (WindowRead(hubWindow->RegisterBase, kHubDmiSpeed) & 0x0F) != kHubDmiSpeed2_5Only &&
      (PciRead32(0, 0, 0, kHostBridgeCapability0) & kDmiKeepGen1) == 0) {
    // 5 GT/s needs both ends: without the hub's setup function the agent
    // keeps its speed settings too, so the link never advertises more than
    // the hub was prepared for.
    HubDmiPpi* hubDmi = nullptr;
    if (!EFI_ERROR(LocatePpi(PeiServices, &kHubDmiPpiGuid, (VOID**)&hubDmi)) && hubDmi != nullptr &&
        hubDmi->HubGen2Setup != nullptr) {
      if (generation == kGenerationOldest) WindowAndOr(dmi, kDmiGen2FixBC0, 0xFFFFFE3F, 0);
      hubDmi->HubGen2Setup(PeiServices);
      WindowAndOr(dmi, kDmiLinkCapabilities, (UINT32)~kLinkCapabilitiesSpeed, kSpeed5);
    }
  }

  RetrainDmiLink(dmi);
  RetrainDmiLink(dmi);
  return EFI_SUCCESS;
}

}  // namespace linkforge
