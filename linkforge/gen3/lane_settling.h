// Lane-parameter settling: with the links disabled, the receiver settings
// (lane parameters 49..54) of every lane are sampled until the values seen
// settle, then each is fixed at the median of the distinct values seen.
#pragma once

#include "linkforge/core/access.h"
#include "linkforge/gen3/lane_params.h"
#include "uefi/pei.h"

namespace linkforge {

inline constexpr UINT32 kSampleValuesMax = 10;  // an eleventh distinct value halts the boot
inline constexpr UINT32 kSettlingLanesMax = 16;
inline constexpr UINT32 kSettlingParams = kLaneParamReceiverCount;
inline constexpr UINT8 kSampleValueMask = 0x3F;  // samples are 6-bit

// Distinct 6-bit values of one lane and parameter, in order of first appearance.
struct SampleValueSet {
  UINT8 Count;
  UINT8 Value[kSampleValuesMax];
};

// One set per lane and parameter: 96 sets, on the stack of the scan.
struct SettlingWorkArea {
  SampleValueSet Set[kSettlingLanesMax][kSettlingParams];
};

// Passes: never fewer than 202 (the first check follows pass 201), never more than 1000.
inline constexpr UINT32 kSettlingFirstCheckPass = 201;
inline constexpr UINT32 kSettlingLastPass = 999;

// POST codes of the halt: 16-bit to port 0x80, 8-bit to port 0x84.
inline constexpr UINT16 kSettlingHaltPort80Dev1 = 0xEE15;
inline constexpr UINT8 kSettlingHaltPort84Dev1 = 0xEE;
inline constexpr UINT16 kSettlingHaltPort80Dev6 = 0xED15;
inline constexpr UINT8 kSettlingHaltPort84Dev6 = 0xED;

// Registers of the scan (B0:Dd:Ff).
inline constexpr PciRegister32 kSettlingCondition{0x214};  // F0: 15:0 nonzero and 19:16 >= 7
inline constexpr UINT32 kSettlingConditionCount = 0x0000FFFF;
inline constexpr UINT32 kSettlingConditionLevelShift = 16;
inline constexpr UINT32 kSettlingConditionLevelMask = 0xF;
inline constexpr UINT32 kSettlingConditionLevelMin = 7;
inline constexpr PciRegister32 kSettlingControl{0xC20};
inline constexpr UINT32 kSettlingControlScan = 0xA800;  // bits 15, 13, 11

VOID SortSampleValues(SampleValueSet* Set);

// Scans device 1 (16 lanes) and device 6 (4 lanes) where each qualifies.
VOID SettlePegLanes(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_STALL_PPI* StallPpi, UINT8 Stepping,
                    UINT32 LaneConfig);

VOID SettleLaneParams(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_STALL_PPI* StallPpi, UINT8 Stepping,
                      UINT32 Device, UINT32 Lanes, UINT32 LaneConfig);

}  // namespace linkforge
