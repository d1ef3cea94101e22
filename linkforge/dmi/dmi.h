// DMI link between the system agent and the platform controller hub: link
// tuning and virtual channels. Registers are offsets in the DMI window.
#pragma once

#include "linkforge/core/pci_registers.h"
#include "linkforge/core/policy.h"
#include "linkforge/dmi/dmi_ppis.h"

namespace linkforge {

// Link tuning.
inline constexpr WindowRegister32 kDmiSteppingFix250{0x250};
inline constexpr WindowRegister32 kDmiSteppingFix224{0x224};
inline constexpr WindowRegister32 kDmiLinkSetting22C{0x22C};
inline constexpr WindowRegister32 kDmiGen2FixBC0{0xBC0};
// The link's PCI Express registers, with the standard fields
// (kLinkControlRetrainLink, kLinkStatusTraining).
inline constexpr WindowRegister32 kDmiLinkCapabilities{0x84};
inline constexpr WindowRegister16 kDmiLinkControl{0x88};
inline constexpr WindowRegister16 kDmiLinkStatus{0x8A};
inline constexpr WindowRegister8 kHubDmiSpeed{0x21A4};  // hub window, bits 3:0
inline constexpr UINT8 kHubDmiSpeed2_5Only = 1;
inline constexpr UINT32 kDmiKeepGen1 = 0x400000;  // host bridge 0xE4 bit 22

// Virtual channels (PCI Express VC capability layout): VC resource n's
// Control at 0x14 + 12n, its Status at 0x1A + 12n.
inline constexpr WindowRegister8 kDmiPortVcCapability1{0x04};  // bits 2:0 Extended VC Count
inline constexpr UINT32 kDmiVcStride = 12;
inline constexpr WindowRegister32 DmiVcResourceControl(UINT32 Entry) { return {0x14 + kDmiVcStride * Entry}; }
inline constexpr WindowRegister16 DmiVcResourceStatus(UINT32 Entry) { return {0x1A + kDmiVcStride * Entry}; }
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
