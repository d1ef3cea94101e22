// The entry's phases, in their order, and their markers for boot timing.
#pragma once

#include "linkforge/core/access.h"
#include "linkforge/core/policy.h"
#include "uefi/pei.h"

namespace linkforge {

enum Phase : UINT32 {
  kPhaseEarlyHostBridgeSetup = 1,
  kPhaseDmiLinkTuning = 2,
  kPhaseInitPegPorts = 3,
  kPhaseSelectGraphicsAndMmio = 4,
  kPhaseDmiVcSetup = 5,
  // Steps inside a phase, timed on their own.
  kStepWaitPegLinks = 16,
  kStepPegPortWalk = 17,
  kStepSettlePegLanes = 18,
  kStepSearchGen3Presets = 19,
};

// The phase's name in boot reports and timelines.
inline const char* PhaseName(UINT32 Phase) {
  switch (Phase) {
    case kPhaseEarlyHostBridgeSetup: return "EarlyHostBridgeSetup";
    case kPhaseDmiLinkTuning: return "DmiLinkTuning";
    case kPhaseInitPegPorts: return "InitPegPorts";
    case kPhaseSelectGraphicsAndMmio: return "SelectGraphicsAndMmio";
    case kPhaseDmiVcSetup: return "DmiVcSetup";
    case kStepWaitPegLinks: return "WaitPegLinks";
    case kStepPegPortWalk: return "PegPortWalk";
    case kStepSettlePegLanes: return "SettlePegLanes";
    case kStepSearchGen3Presets: return "SearchGen3Presets";
  }
  return "phase?";
}

// Module entry: PI PEIM entry point.
EFI_STATUS EFIAPI LinkForgeEntry(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES** PeiServices);

// Phase 1: window bases, platform type.
VOID EarlyHostBridgeSetup(AgentPolicy* Policy);

// Phase 2: DMI stepping fixes, recipe, 5 GT/s decision, retrains.
EFI_STATUS DmiLinkTuning(const EFI_PEI_SERVICES** PeiServices, AgentPolicy* Policy);

// Phase 3: the four PEG root ports.
EFI_STATUS InitPegPorts(const EFI_PEI_SERVICES** PeiServices, AgentPolicy* Policy);

// Phase 4: bus walk and BAR sizing, VGA route, internal graphics, MmioSize.
VOID SelectGraphicsAndMmio(const EFI_PEI_SERVICES** PeiServices, AgentPolicy* Policy);

// Phase 5: DMI virtual channels.
EFI_STATUS DmiVcSetup(const EFI_PEI_SERVICES** PeiServices, AgentPolicy* Policy);

// Notify callbacks.
EFI_STATUS EFIAPI MemoryDiscoveredCallback(EFI_PEI_SERVICES** PeiServices,
                                           EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor, VOID* Ppi);
EFI_STATUS EFIAPI EndOfPeiCallback(EFI_PEI_SERVICES** PeiServices,
                                   EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor, VOID* Ppi);

extern const EFI_PEI_NOTIFY_DESCRIPTOR kMemoryDiscoveredNotify;
extern const EFI_PEI_NOTIFY_DESCRIPTOR kEndOfPeiNotify;
extern const EFI_PEI_PPI_DESCRIPTOR kInitDonePpiDescriptor;

inline constexpr EFI_GUID kInitDonePpiGuid = {
    0x09EA8911, 0xBE0D, 0x4230, {0xA0, 0x03, 0xED, 0xC6, 0x93, 0xB4, 0x8E, 0x11}};

}  // namespace linkforge
