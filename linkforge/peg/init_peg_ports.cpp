// PEG bring-up of one boot: recipe and presets, speed and width, the wait
// for links, the port walk that keeps, finishes or powers down each port,
// and the S3-resume callback.
#include "linkforge/core/host_bridge.h"
#include "linkforge/core/pei_services.h"
#include "linkforge/core/phases.h"
#include "linkforge/gen3/lane_params.h"
#include "linkforge/gen3/lane_settling.h"
#include "linkforge/gen3/preset_search.h"
#include "linkforge/peg/peg.h"
#include "linkforge/recipe/link_recipe.h"

namespace linkforge {

namespace {

constexpr WindowRegister32 kDmiC30{0xC30};
constexpr UINTN kGen3SettleUs = 100000;

// Read-modify-write of one register on the four ports.
VOID OnFourPorts(PciRegister32 Register, UINT32 AndMask, UINT32 OrValue) {
  for (const PegPortId& p : kPegPorts) PciAndOr32(0, p.Device, p.Function, Register, AndMask, OrValue);
}

VOID SetTargetLinkSpeed(const PegPortId& Port, UINT8 Speed) {
  PciAndOr16(0, Port.Device, Port.Function, kLinkControl2, 0xFFF0, Speed);
}

enum class PortClass : UINT8 { NotVisited, Active, Kept, Vacant };

// One port of the walk: absent, kept, or present with the link test through
// bus 1; an active port is finished.
PortClass ClassifyPort(const PegPortEntry& Entry, BOOLEAN Keep, UINT8 Generation, UINT8 Stepping) {
  BOOLEAN absent = PciRead16(Entry.Bus, Entry.Device, Entry.Function, kVendorId) == kNoFunction || Entry.CardPresent == 0;
  if (Keep && absent) return PortClass::Kept;
  if (!absent && !Keep) {
    // Bus 1 behind the port for a moment; the write lets the endpoint
    // capture its bus number. The numbers are removed whatever the outcome.
    PciAndOr32(Entry.Bus, Entry.Device, Entry.Function, kBusNumbers, kBusNumbersKeep, kBusNumbersBus1);
    PciWrite16(1, 0, 0, kVendorId, 0);
    BOOLEAN linkUp = PegLinkUp(Entry.Bus, Entry.Device, Entry.Function);
    PciAndOr32(Entry.Bus, Entry.Device, Entry.Function, kBusNumbers, kBusNumbersKeep, 0);
    if (!linkUp) return PortClass::Vacant;
  } else if (absent) {
    return PortClass::Vacant;
  }
  PciOr32(Entry.Bus, Entry.Device, Entry.Function, kPort258, kPortActive);
  FinishPegPort(Entry.Bus, Entry.Device, Entry.Function, Generation, Stepping);
  return PortClass::Active;
}

// Link Disable, the late-stepping power-down bit and, unless only the link
// goes off, the device enable in host bridge register 0x54.
VOID PowerDownPort(const PegPortId& Port, BOOLEAN LateStepping, UINT16 DeviceEnable) {
  PciOr16(0, Port.Device, Port.Function, kLinkControl, kLinkControlLinkDisable);
  if (LateStepping) PciOr32(0, Port.Device, Port.Function, kPortD10, 0x1);
  if (DeviceEnable != 0) {
    PciAndOr16(0, 0, 0, kHostBridgeDeviceEnable, (UINT16)~DeviceEnable, 0);
  }
}

}  // namespace

VOID FillPegPortTable(PegPortTable* Table, UINT32 LaneConfig) {
  // D6:F0, D1:F0, D1:F1, D1:F2; field by field (no aggregate copy).
  const UINT8 device[kPegPortCount] = {6, 1, 1, 1};
  const UINT8 function[kPegPortCount] = {0, 0, 1, 2};
  const UINT8 portNumber[kPegPortCount] = {3, 0, 1, 2};
  UINT8 width[kPegPortCount] = {4, 16, 8, 4};
  if (LaneConfig == kLaneConfigX8X4X4 || LaneConfig == kLaneConfigX8X8) width[1] = 8;
  if (LaneConfig == kLaneConfigX8X4X4) width[2] = 4;
  for (UINTN i = 0; i < kPegPortCount; ++i) {
    Table->Entry[i].Bus = 0;
    Table->Entry[i].Device = device[i];
    Table->Entry[i].Function = function[i];
    Table->Entry[i].PortNumber = portNumber[i];
    Table->Entry[i].CardPresent = 0;
    Table->Entry[i].LinkWidth = width[i];
  }
}

EFI_STATUS InitPegPorts(const EFI_PEI_SERVICES** PeiServices, AgentPolicy* Policy) {
  // 1. Set-up.
  UINT32 mch = MchWindowBase();
  UINT32 dmi = DmiWindowBase();
  UINT32 laneConfig = ReadPegLaneConfig();
  UINT8 stepping = ReadStepping();
  UINT8 generation = GenerationByte();
  EFI_PEI_STALL_PPI* stall = nullptr;
  if (EFI_ERROR(LocatePpi(PeiServices, &kEfiPeiStallPpiGuid, (VOID**)&stall))) stall = nullptr;
  PegPortTable table;
  FillPegPortTable(&table, laneConfig);
  BOOLEAN newer = generation == kGenerationNewer;
  BOOLEAN gen3 = Gen3Allowed(generation);
  BOOLEAN lateStepping = newer && stepping > 2;
  LinkConfig* link = GetLinkConfig(Policy);
  PlatformData* platform = GetPlatformData(Policy);

  // 2. The record, loaded from the previous boot.
  PegDataHob* record = LoadPegDataRecord(PeiServices, Policy);

  // Without a Stall PPI no wait can be timed: a port classified after an
  // untimed wait could be powered down with a card in it. The ports keep
  // their reset state (enabled, training on their own); only the S3 path
  // below still runs.
  BOOLEAN bringUp = stall != nullptr;

  if (bringUp) {
    // 3. Early register block.
    if (newer && stepping <= 2) {
      if (dmi != 0) WindowAndOr(dmi, kDmiC30, 0xFFFE3FFF, 0x00060000);
      OnFourPorts(kPortC24, 0xFFFF907F, 0x00001000);
      OnFourPorts(kPort224, 0xFFFFFFFF, 0x7E000000);
    }

    // 4. Recipe and presets.
    if (newer) {
      OnFourPorts(kPort250, 0xFFFFFFFF, 1u << 2);
      LinkRecipe(Policy, 0, 1, stepping, link->LinkRecipeProfile);
      LinkRecipe(Policy, 0, 6, stepping, link->LinkRecipeProfile);
      if (gen3) ProgramGen3Presets(Policy, stepping, laneConfig);
    }

    // 5. Settling mode: train at 2.5 GT/s first.
    if (newer) {
      if (link->PegRxCalibration == 2) link->PegRxCalibration = stepping <= 2 ? 1 : 0;
      if (link->PegRxCalibration == 1) {
        for (UINTN i = 0; i < kPegPortCount; ++i) SetTargetLinkSpeed(kPegPorts[i], kSpeed2_5);
      }
    }

    // 6. Speed and width.
    for (UINTN i = 0; i < kPegPortCount; ++i) ConfigurePegPort(Policy, &table, i, generation, stepping, gen3);

    // 7. Link preparation and the wait.
    if (newer) {
      if (PolicyHasLaneSelect(Policy) && link->PegLaneSelectEnable == 1) {
        // Bits 19:16 name the lane: the per-lane loop uses the same lane.
        UINT8 lane = link->PegLaneSelect & 0xF;
        PciAndOr32(0, 1, 0, kPortLaneControl, kLaneSelectKeep, (UINT32)lane << kLaneSelectShift);
        for (UINT32 n = 0; n < 16; ++n) {
          UINT32 reg = D1F0Register(PortLaneRegister(n));
          if (n == lane) {
            MmioAnd32(reg, ~kPortLaneDeselect);
          } else {
            MmioOr32(reg, kPortLaneDeselect);
          }
        }
      }
      OnFourPorts(kPortC24, 0xFFFFFFFF, 1u << 5);
      OnFourPorts(kPortC24, ~(1u << 16), 0);
      if (stepping == 0) ApplyPegLaneWidths(PeiServices, stall, laneConfig);
      if (record != nullptr &&
          ((PciRead8(0, 31, 0, kLpcSavedLinkState) & kLpcSavedLinkStateValid) == 0 ||
           link->PegUseSavedLinkState == 0)) {
        record->Saved.LinkDownMask = 0;
      }
      PhaseMarker(kStepWaitPegLinks, TRUE);
      WaitPegLinks(PeiServices, stall, record, laneConfig);
      PhaseMarker(kStepWaitPegLinks, FALSE);
      OnFourPorts(kPort250, ~(1u << 2), 0);
    }

    // 8. Payload and presence.
    if (newer && stepping == 0) PciAndOr16(0, 1, 0, kDeviceControl, 0xFF1F, 0);
    for (UINTN i = 0; i < kPegPortCount; ++i) {
      PegPortEntry& e = table.Entry[i];
      e.CardPresent = (PciRead16(e.Bus, e.Device, e.Function, kSlotStatus) & kSlotStatusPresence) != 0 ? 1 : 0;
    }

    // 9. Gen3 completion.
    if (newer) {
      if (link->PegRxCalibration == 1) {
        PhaseMarker(kStepSettlePegLanes, TRUE);
        SettlePegLanes(PeiServices, stall, stepping, laneConfig);
        PhaseMarker(kStepSettlePegLanes, FALSE);
        for (UINTN i = 0; i < kPegPortCount; ++i) SetTargetLinkSpeed(kPegPorts[i], i < 3 ? 3 : 2);
        PegStall(PeiServices, stall, kGen3SettleUs);
      }
      if (stepping >= 4) {
        PhaseMarker(kStepSearchGen3Presets, TRUE);
        SearchGen3Presets(PeiServices, Policy, stall, stepping, &table, laneConfig, record);
        PhaseMarker(kStepSearchGen3Presets, FALSE);
      }
    }

    // 10. The port walk, D6:F0 first; which D1 ports it visits and what a
    // vacant one means follow the lane configuration.
    BOOLEAN keep = GetGraphicsConfig(Policy)->KeepPegPortsEnabled != 0;
    BOOLEAN disableD6F0 = FALSE, disableD1F0 = FALSE, linkOffD1F0 = FALSE, disableD1F1 = FALSE,
            disableD1F2 = FALSE;
    PhaseMarker(kStepPegPortWalk, TRUE);
    disableD6F0 = ClassifyPort(table.Entry[0], keep, generation, stepping) == PortClass::Vacant;
    BOOLEAN vacantF0 = ClassifyPort(table.Entry[1], keep, generation, stepping) == PortClass::Vacant;
    if (laneConfig == kLaneConfigX16) {
      disableD1F0 = vacantF0;
      disableD1F1 = TRUE;
      disableD1F2 = TRUE;
    } else if (laneConfig == kLaneConfigX8X8) {
      disableD1F1 = ClassifyPort(table.Entry[2], keep, generation, stepping) == PortClass::Vacant;
      disableD1F2 = TRUE;
      disableD1F0 = vacantF0;
    } else if (laneConfig == kLaneConfigX8X4X4) {
      disableD1F1 = ClassifyPort(table.Entry[2], keep, generation, stepping) == PortClass::Vacant;
      disableD1F2 = ClassifyPort(table.Entry[3], keep, generation, stepping) == PortClass::Vacant;
      disableD1F0 = vacantF0;
    } else {
      // No split rule: every D1 port stays, the active ones finished.
      ClassifyPort(table.Entry[2], keep, generation, stepping);
      ClassifyPort(table.Entry[3], keep, generation, stepping);
    }
    PhaseMarker(kStepPegPortWalk, FALSE);
    // Function 0 of device 1 stays visible while function 1 or 2 is in use.
    if (disableD1F0 && !(disableD1F1 && disableD1F2)) {
      disableD1F0 = FALSE;
      linkOffD1F0 = TRUE;
    }

    // 11. Apply the decisions.
    if (disableD6F0) PowerDownPort(kPegPorts[3], lateStepping, kDeviceEnableD6F0);
    if (disableD1F0 || linkOffD1F0) PowerDownPort(kPegPorts[0], lateStepping, disableD1F0 ? kDeviceEnableD1F0 : 0);
    if (disableD1F1) PowerDownPort(kPegPorts[1], lateStepping, kDeviceEnableD1F1);
    if (disableD1F2) PowerDownPort(kPegPorts[2], lateStepping, kDeviceEnableD1F2);
    BOOLEAN allDisabled = disableD1F0 && disableD1F1 && disableD1F2 && disableD6F0;
    if (allDisabled && !(newer && stepping == 0)) {
      if (mch != 0) WindowOr(mch, kMchPegPowerDown, 0x1);
    } else {
      if (mch != 0) WindowAndOr(mch, kMchPegPowerDown, ~0x1u, 0);
    }

    // 12. Final link state.
    if (record != nullptr) {
      UINT8 down = kLinkDownMaskComputed;
      for (UINTN b = 0; b < kPegPortCount; ++b) {
        if (!PegLinkUp(0, kPegPorts[b].Device, kPegPorts[b].Function)) down |= (UINT8)(1u << b);
      }
      if (record->Saved.LinkDownMask != down) record->Saved.LinkDownMask = down;
    }

    // 13. Tuning values by the ports disabled.
    ApplyPortMaskSettings(disableD1F0, disableD1F1, disableD1F2, disableD6F0, generation, platform->PlatformType);
  }

  // 14. The S3-resume SMI at the end of PEI.
  EFI_BOOT_MODE mode = 0;
  EFI_STATUS status = (*PeiServices)->GetBootMode(PeiServices, &mode);
  if (EFI_ERROR(status)) return status;
  if (mode == BOOT_ON_S3_RESUME) status = (*PeiServices)->NotifyPpi(PeiServices, &kEndOfPeiNotify);
  if (!EFI_ERROR(status) && !bringUp) return EFI_NOT_FOUND;
  return status;
}

}  // namespace linkforge
