// The wait for the PEG links: at most ten passes, skipping the ports that
// had no link last boot, recorded in PegDataHob.
#include "linkforge/core/host_bridge.h"
#include "linkforge/peg/peg.h"

namespace linkforge {

namespace {
constexpr UINT32 kLinkWaitPasses = 10;
constexpr UINTN kLinkWaitPassUs = 10000;
}  // namespace

VOID WaitPegLinks(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_STALL_PPI* Stall, PegDataHob* Record,
                  UINT32 LaneConfig) {
  UINT8 saved = Record != nullptr ? Record->Saved.LinkDownMask : 0;
  // Ports the lane configuration leaves without lanes.
  UINT8 skip = LaneConfig == kLaneConfigX8X8 ? kPortBitD1F2
               : LaneConfig == kLaneConfigX16 ? (UINT8)(kPortBitD1F1 | kPortBitD1F2)
                                              : (UINT8)0;
  UINT8 up = 0;
  for (UINT32 pass = 0; pass < kLinkWaitPasses; ++pass) {
    for (UINTN b = 0; b < kPegPortCount; ++b) {
      UINT8 bit = (UINT8)(1u << b);
      if ((skip & bit) != 0 || ((saved | up) & bit) != 0) continue;
      if (PegLinkUp(0, kPegPorts[b].Device, kPegPorts[b].Function)) up |= bit;
    }
    // A saved mask has bits 7:4 set: every port that had a link last boot
    // has one again. Without one this never holds and all passes run.
    if ((UINT8)(saved | up) == 0xFF) break;
    if ((PciRead16(0, 0, 0, kHostBridgeDeviceEnable) & kDeviceEnablePeg) != 0) {
      PegStall(PeiServices, Stall, kLinkWaitPassUs);
    }
  }
  if (Record != nullptr) {
    Record->Saved.LinkDownMask = (UINT8)~up;
    Record->Saved.LinkWaitDone = 1;
  }
}

}  // namespace linkforge
