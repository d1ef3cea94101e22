// The lane-parameter settling scan of devices 1 and 6, and its halt.
#include "linkforge/gen3/lane_settling.h"

#include "linkforge/gen3/lane_params.h"
#include "linkforge/gen3/margin.h"
#include "linkforge/gen3/port_registers.h"

namespace linkforge {

namespace {

// Functions whose links are disabled during the scan: F0, and on device 1
// the functions that own lanes of the split (F1 for x8+x8, F1 and F2 for
// x8+x4+x4).
UINT32 ScanFunctions(UINT32 Device, UINT32 LaneConfig) {
  if (Device != 1) return 1;
  if (LaneConfig == 2) return 2;
  if (LaneConfig == 0) return 3;
  return 1;
}

// A parameter that keeps producing new values: the receiver cannot be set up.
[[noreturn]] VOID SettlingHalt(UINT32 Device) {
  BOOLEAN dev1 = Device == 1;
  IoWrite16(0x80, dev1 ? kSettlingHaltPort80Dev1 : kSettlingHaltPort80Dev6);
  IoWrite8(0x84, dev1 ? kSettlingHaltPort84Dev1 : kSettlingHaltPort84Dev6);
  CpuDeadLoop();
}

VOID AddSample(SampleValueSet* Set, UINT8 Value, UINT32 Device) {
  for (UINT32 i = 0; i < Set->Count; ++i) {
    if (Set->Value[i] == Value) return;
  }
  if (Set->Count == kSampleValuesMax) SettlingHalt(Device);
  Set->Value[Set->Count++] = Value;
}

// Settled: every set holds one value or five and more; 2..4 values still move.
BOOLEAN Settled(const SettlingWorkArea* Area, UINT32 Lanes) {
  for (UINT32 j = 0; j < Lanes; ++j) {
    for (UINT32 k = 0; k < kSettlingParams; ++k) {
      UINT8 n = Area->Set[j][k].Count;
      if (n >= 2 && n <= 4) return FALSE;
    }
  }
  return TRUE;
}

}  // namespace

VOID SortSampleValues(SampleValueSet* Set) {
  UINT32 n = Set->Count <= kSampleValuesMax ? Set->Count : kSampleValuesMax;
  for (UINT32 i = 1; i < n; ++i) {
    UINT8 v = Set->Value[i];
    UINT32 k = i;
    for (; k > 0 && Set->Value[k - 1] > v; --k) Set->Value[k] = Set->Value[k - 1];
    Set->Value[k] = v;
  }
}

VOID SettleLaneParams(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_STALL_PPI* StallPpi, UINT8 Stepping,
                      UINT32 Device, UINT32 Lanes, UINT32 LaneConfig) {
  if (Lanes > kSettlingLanesMax) Lanes = kSettlingLanesMax;
  UINT32 settleDelay = Lanes == 16 ? 10 : 20;
  // Only the counts need clearing; a set's values are written before use.
  SettlingWorkArea area;
  for (UINT32 j = 0; j < kSettlingLanesMax; ++j) {
    for (UINT32 k = 0; k < kSettlingParams; ++k) area.Set[j][k].Count = 0;
  }

  UINT32 functions = ScanFunctions(Device, LaneConfig);
  for (UINT32 f = 0; f < functions; ++f) {
    PciOr16(0, Device, f, kLinkControl, kLinkControlLinkDisable);
  }
  WaitMicroseconds(PeiServices, StallPpi, 10000);
  for (UINT32 f = 0; f < functions; ++f) PciOr32(0, Device, f, kSettlingControl, kSettlingControlScan);

  for (UINT32 pass = 0;; ++pass) {
    for (UINT32 i = 0; i < Lanes; ++i) {
      WriteLaneParam(0, Device, i, kLaneParamSampleTrigger, kLaneParamSampleTriggerValue, Stepping);
      WriteLaneParam(0, Device, i, kLaneParamSampleSetup, kLaneParamSampleSetupValue, Stepping);
    }
    WaitMicroseconds(PeiServices, StallPpi, settleDelay);
    for (UINT32 j = 0; j < Lanes; ++j) {
      for (UINT32 k = 0; k < kSettlingParams; ++k) {
        UINT8 v = (UINT8)(ReadLaneParam(0, Device, j, kLaneParamReceiverFirst + k, Stepping) & kSampleValueMask);
        AddSample(&area.Set[j][k], v, Device);
      }
    }
    if (pass < kSettlingFirstCheckPass) continue;
    if (Settled(&area, Lanes) || pass == kSettlingLastPass) break;
  }

  // The median of the distinct values: position n/2 + 1 counting from 1.
  for (UINT32 j = 0; j < Lanes; ++j) {
    for (UINT32 k = 0; k < kSettlingParams; ++k) {
      SampleValueSet* set = &area.Set[j][k];
      SortSampleValues(set);
      WriteLaneParam(0, Device, j, kLaneParamReceiverFirst + k, set->Value[set->Count / 2], Stepping);
    }
  }
  if (Stepping <= 2) {
    for (UINT32 i = 0; i < Lanes; ++i) {
      WriteLaneParam(0, Device, i, kLaneParamEarlySteppingA, kLaneParamEarlySteppingValue, Stepping);
      WriteLaneParam(0, Device, i, kLaneParamEarlySteppingB, kLaneParamEarlySteppingValue, Stepping);
    }
  }

  for (UINT32 f = 0; f < functions; ++f) PciWrite32(0, Device, f, kSettlingControl, 0);
  WaitMicroseconds(PeiServices, StallPpi, 1000);
  for (UINT32 f = 0; f < functions; ++f) {
    PciAndOr16(0, Device, f, kLinkControl, (UINT16)~kLinkControlLinkDisable, 0);
  }
}

VOID SettlePegLanes(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_STALL_PPI* StallPpi, UINT8 Stepping,
                    UINT32 LaneConfig) {
  const UINT32 devices[2] = {1, 6};
  for (UINT32 d = 0; d < 2; ++d) {
    UINT32 device = devices[d];
    if (PciRead16(0, device, 0, kVendorId) == kNoFunction) continue;
    UINT32 condition = PciRead32(0, device, 0, kSettlingCondition);
    UINT32 level = (condition >> kSettlingConditionLevelShift) & kSettlingConditionLevelMask;
    if ((condition & kSettlingConditionCount) == 0 || level < kSettlingConditionLevelMin) continue;
    SettleLaneParams(PeiServices, StallPpi, Stepping, device, device == 1 ? 16 : 4, LaneConfig);
  }
}

}  // namespace linkforge
