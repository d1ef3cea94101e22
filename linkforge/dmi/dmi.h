// DMI link between the system agent and the platform controller hub: link
// tuning and virtual channels. Registers are offsets in the DMI window.
#pragma once

#include "linkforge/core/policy.h"
#include "linkforge/dmi/dmi_ppis.h"

namespace linkforge {

// Link tuning.
inline constexpr UINT32 kDmiSteppingFix250 = 0x250;
inline constexpr UINT32 kDmiSteppingFix224 = 0x224;
inline constexpr UINT32 kDmiLinkSetting22C = 0x22C;
inline constexpr UINT32 kDmiGen2FixBC0 = 0xBC0;
inline constexpr UINT32 kDmiLinkCapabilities = 0x84;
inline constexpr UINT32 kDmiLinkControl = 0x88;   // 8-bit access
inline constexpr UINT8 kDmiLinkControlRetrain = 0x20;
inline constexpr UINT32 kDmiLinkStatus = 0x8A;    // 16-bit access
inline constexpr UINT16 kDmiLinkStatusTraining = 0x800;
inline constexpr UINT32 kHubDmiSpeed = 0x21A4;    // hub window, 8-bit, bits 3:0
inline constexpr UINT8 kHubDmiSpeed2_5Only = 1;
inline constexpr UINT32 kDmiKeepGen1 = 0x400000;  // host bridge 0xE4 bit 22

// Virtual channels (PCI Express VC capability layout).
inline constexpr UINT32 kDmiPortVcCapability1 = 0x04;  // 8-bit, bits 2:0 Extended VC Count
inline constexpr UINT32 kDmiVcResourceControl0 = 0x14;
inline constexpr UINT32 kDmiVcResourceStatus0 = 0x1A;  // 16-bit
inline constexpr UINT32 kDmiVcStride = 12;
inline constexpr UINT16 kDmiVcNegotiationPending = 0x2;

// Both polls of this subsystem (Link Training after a retrain, VC Negotiation
// Pending) give up after this many reads: some 25 ms of uncached reads, far
// longer than a retrain or a VC negotiation takes. The boot goes on; a link
// that never finishes is left as it is.
inline constexpr UINT32 kDmiPollReads = 100000;

EFI_STATUS DmiLinkTuning(const EFI_PEI_SERVICES** PeiServices, AgentPolicy* Policy);
VOID RetrainDmiLink(UINT32 DmiWindow);

EFI_STATUS DmiVcSetup(const EFI_PEI_SERVICES** PeiServices, AgentPolicy* Policy);
EFI_STATUS ProgramDmiVcResources(DmiTcVcPpi* TcVc, UINT32 DmiWindow);
EFI_STATUS WaitDmiVcNegotiation(const DmiTcVcPpi* TcVc, UINT32 DmiWindow);

}  // namespace linkforge
