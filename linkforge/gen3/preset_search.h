// Gen3 preset search: per two-lane bundle of every 8 GT/s link on B0:D1,
// three endpoint transmitter presets are measured with the margin tests and
// the best is left programmed and kept in the PEG data record.
#pragma once

#include "linkforge/core/policy.h"
#include "linkforge/peg/peg.h"
#include "uefi/pei.h"

namespace linkforge {

// One candidate of a bundle's search and its three score sums.
struct PresetCandidate {
  UINT8 Preset;
  UINT32 TableSum;
  UINT32 OffsetSum[2];  // direction 0, direction 1
};

inline constexpr UINT32 kPresetCandidates = 3;
inline constexpr UINT8 kCandidatePresets[kPresetCandidates] = {7, 3, 5};  // ties go to the earlier

// First bundle of B0:D1:F(function) on the 16-lane interface: its bundle j is
// interface bundle base + j, kept in BundlePreset[base + j].
inline constexpr UINT32 PortBundleBase(UINT32 Function) { return Function == 0 ? 0 : Function == 1 ? 4 : 6; }

inline constexpr UINT8 kPciExpressCapabilityId = 0x10;
inline constexpr UINT32 kPcieLinkCapabilities = 0x0C;  // Link Capabilities in the PCI Express capability
// A 256-byte configuration header holds at most 48 capabilities (0x40..0xFF
// in dwords): a longer walk is a looping list and finds nothing.
inline constexpr UINT32 kMaxCapabilityHops = 48;

// Offset of the first capability with that ID, or 0.
UINT8 FindCapability(UINT32 Bus, UINT32 Device, UINT32 Function, UINT8 CapabilityId);

VOID SearchGen3Presets(const EFI_PEI_SERVICES** PeiServices, const AgentPolicy* Policy,
                       const EFI_PEI_STALL_PPI* StallPpi, UINT8 Stepping, const PegPortTable* PortTable,
                       UINT32 LaneConfig, PegDataHob* Record);

}  // namespace linkforge
