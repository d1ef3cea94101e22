// The code-table and parameter-offset margin tests and the margin registers
// they program.
#include "linkforge/gen3/lane_params.h"
#include "linkforge/gen3/margin.h"
#include "linkforge/gen3/port_registers.h"

namespace linkforge {

namespace {

enum class Sampler { Bundle, Port };

// One margin step's dwell: wait half the dwell, sample, then sample every
// tenth of it until an error shows or the dwell is over. Returns TRUE when
// an error was seen. A dwell of 1..9 ms would have a poll step of 0 and
// never end on a clean bundle: the step is at least 1 ms.
BOOLEAN DwellSeesError(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_STALL_PPI* StallPpi, UINT32 Bus,
                       UINT32 Device, UINT32 Function, UINT32 DwellMs, Sampler Kind, UINT32 ErrorBundle, UINT32 LaneConfig) {
  UINT32 half = DwellMs / 2;
  UINT32 poll = DwellMs / 10;
  if (poll == 0 && DwellMs != 0) poll = 1;
  WaitMicroseconds(PeiServices, StallPpi, half * 1000);
  UINT32 t = half;
  for (;;) {
    UINT32 error = Kind == Sampler::Bundle ? CheckBundleErrors(Bus, Device, Function, ErrorBundle, LaneConfig)
                                           : CheckPortErrors(Bus, Device, Function);
    if (error != 0) return TRUE;
    if (t >= DwellMs) return FALSE;
    WaitMicroseconds(PeiServices, StallPpi, poll * 1000);
    t += poll;
  }
}

}  // namespace

VOID SetBundleMargin(BOOLEAN Enable, UINT32 Step, UINT8 Code, UINT32 Bundle) {
  // Enables off first, so the new step and code never stress with old values.
  PciAndOr32(0, 1, 0, OfBundle(kMarginEnableLane0, Bundle), ~kMarginEnable, 0);
  PciAndOr32(0, 1, 0, OfBundle(kMarginEnableLane1, Bundle), ~kMarginEnable, 0);
  PciAndOr32(0, 1, 0, OfBundle(kMarginStep, Bundle), kMarginStepKeep, (Step & kMarginStepMask) << kMarginStepShift);
  PciAndOr32(0, 1, 0, OfBundle(kMarginCode, Bundle), kMarginCodeKeep, (UINT32)Code << kMarginCodeShift);
  if (Enable) {
    PciOr32(0, 1, 0, OfBundle(kMarginEnableLane0, Bundle), kMarginEnable);
    PciOr32(0, 1, 0, OfBundle(kMarginEnableLane1, Bundle), kMarginEnable);
  }
}

UINT32 TableMarginTest(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_STALL_PPI* StallPpi, UINT32 Bus,
                       UINT32 Device, UINT32 Function, UINT32 DwellMs, UINT32 Start, UINT32 MarginBundle,
                       UINT32 ErrorBundle, UINT32 LaneConfig) {
  UINT32 step = Start & 0xFF;
  if (step < kMarginStepFloor) {
    SetBundleMargin(FALSE, 0, 0, MarginBundle);
    return step;
  }
  // The table ends at step 23; a larger start must not index past it.
  if (step >= kMarginCodeSteps) step = kMarginCodeSteps - 1;
  for (;;) {
    CheckBundleErrors(Bus, Device, Function, ErrorBundle, LaneConfig);
    SetBundleMargin(TRUE, step, MarginCodeTable[step], MarginBundle);
    if (!DwellSeesError(PeiServices, StallPpi, Bus, Device, Function, DwellMs, Sampler::Bundle, ErrorBundle, LaneConfig)) break;
    if (!AtGen3Speed(Bus, Device, Function)) {
      step = 0;
      break;
    }
    if (--step < kMarginStepFloor) break;
  }
  SetBundleMargin(FALSE, 0, 0, MarginBundle);
  return step;
}

UINT32 OffsetMarginTest(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_STALL_PPI* StallPpi, UINT32 Bus,
                        UINT32 Device, UINT32 Function, UINT32 DwellMs, UINT32 Start, UINT32 Bundle,
                        UINT8 Direction, UINT8 Stepping) {
  BundleParamCache cache;
  ClearBundleParamCache(&cache);
  UINT32 step = Start & 0xFF;
  if (step >= kMarginStepFloor) {
    for (;;) {
      CheckPortErrors(Bus, Device, Function);
      OffsetBundleParams(kOffsetApply, (INT32)step, Bundle, Direction, &cache, Stepping, Device);
      BOOLEAN error = DwellSeesError(PeiServices, StallPpi, Bus, Device, Function, DwellMs, Sampler::Port, 0, 0);
      if (!error && AtGen3Speed(Bus, Device, Function)) break;
      if (--step < kMarginStepFloor) break;
    }
  }
  // Restores what the first shift read; with nothing read it writes nothing.
  OffsetBundleParams(0, 0, Bundle, Direction, &cache, Stepping, Device);
  return step;
}

}  // namespace linkforge
