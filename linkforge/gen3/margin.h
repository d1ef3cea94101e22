// Link speed changes, error sampling and the two margin tests that judge a
// Gen3 transmitter preset: stress one bundle in decreasing steps until it
// runs error-free for a dwell time.
#pragma once

#include "linkforge/core/access.h"
#include "linkforge/core/pci_registers.h"
#include "uefi/pei.h"

namespace linkforge {

// Every wait goes through the Stall PPI; without one there is nothing to
// wait with, and the wait is skipped rather than called through null.
inline VOID WaitMicroseconds(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_STALL_PPI* StallPpi,
                             UINT32 Microseconds) {
  if (StallPpi != nullptr && Microseconds != 0) StallPpi->Stall(PeiServices, StallPpi, Microseconds);
}

// Retrain Link, then up to 100 waits of 1 ms for Link Training to clear.
// Returns the waits spent (0..100).
inline constexpr UINT32 kRetrainWaits = 100;
UINT32 RetrainLink(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_STALL_PPI* StallPpi, UINT32 Bus,
                   UINT32 Device, UINT32 Function);

// Target speed (1 = 2.5, 2 = 5, 3 = 8 GT/s) and two retrains; 0 and no
// access beyond Link Status when the link already runs at that speed.
UINT32 SetLinkSpeed(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_STALL_PPI* StallPpi, UINT32 Bus,
                    UINT32 Device, UINT32 Function, UINT32 Speed);

// Current Link Speed is 8 GT/s.
inline BOOLEAN AtGen3Speed(UINT32 Bus, UINT32 Device, UINT32 Function) {
  return (PciRead16(Bus, Device, Function, kLinkStatus) & kLinkStatusSpeed) == kSpeed8;
}

// Bundles whose lane error status CheckBundleErrors clears, per lane
// configuration and function.
UINT32 PortBundleCount(UINT32 LaneConfig, UINT32 Function);

// 0 = no error on the bundle's two lanes and the link at 8 GT/s. Clears
// the port's error registers and its bundles' lane errors when one is seen.
UINT32 CheckBundleErrors(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Bundle, UINT32 LaneConfig);

// 0 = no port error and the link at 8 GT/s; clears the port's errors.
UINT32 CheckPortErrors(UINT32 Bus, UINT32 Device, UINT32 Function);

// Margin code per step of the code-table test; steps 4..23 are used.
inline constexpr UINT32 kMarginCodeSteps = 24;
inline constexpr UINT8 MarginCodeTable[kMarginCodeSteps] = {
    0x00, 0x11, 0x21, 0x40, 0x41, 0x61, 0x80, 0x81,  // 0..7
    0xA1, 0xC0, 0xC1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1,  // 8..15
    0xE1, 0x40, 0x80, 0x40, 0x80, 0x40, 0x80, 0x00,  // 16..23
};

// Programs (enable) or clears the margin registers of interface bundle
// Bundle in B0:D1:F0. SetBundleMargin(FALSE, 0, 0, b) is the switched-off state.
VOID SetBundleMargin(BOOLEAN Enable, UINT32 Step, UINT8 Code, UINT32 Bundle);

// Lowest step a failing bundle reports; a step below it is never applied.
inline constexpr UINT32 kMarginStepFloor = 4;

// Code-table margin test. The stress goes to interface bundle MarginBundle
// (B0:D1:F0's margin registers); errors are read at the port's own bundle
// ErrorBundle. Returns the step passed, 3 when every step down to 4 failed,
// 0 when a failed step took the link out of 8 GT/s, or Start itself below 4.
// Start above 23 is taken as 23, the last step the code table has.
UINT32 TableMarginTest(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_STALL_PPI* StallPpi, UINT32 Bus,
                       UINT32 Device, UINT32 Function, UINT32 DwellMs, UINT32 Start, UINT32 MarginBundle,
                       UINT32 ErrorBundle, UINT32 LaneConfig);

// Parameter-offset margin test: lane parameters 49 and 50 of both lanes of
// interface bundle Bundle of B0:D(Device):F0 shifted by +/- step (direction 1:
// 49 down, 50 up), errors sampled on the port. A link not at 8 GT/s fails
// the step. Returns the step passed, 3, or Start below 4.
UINT32 OffsetMarginTest(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_STALL_PPI* StallPpi, UINT32 Bus,
                        UINT32 Device, UINT32 Function, UINT32 DwellMs, UINT32 Start, UINT32 Bundle,
                        UINT8 Direction, UINT8 Stepping);

}  // namespace linkforge
