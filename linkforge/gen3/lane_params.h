// Gen3 equalization primitives: the per-bundle lane-parameter access register
// shared by DMI, B0:D1 and B0:D6, and the Lane Equalization Control presets
// of the B0:D1 functions.
#pragma once

#include "linkforge/core/access.h"
#include "linkforge/core/pci_registers.h"
#include "linkforge/core/policy.h"

namespace linkforge {

// LaneParamAccess: one dword per bundle, in the configuration space of
// B0:Dn:F0 or at the same offset in the DMI window.
inline constexpr UINT32 kLaneParamAccess = 0x91C;
inline constexpr UINT32 kLaneParamAccessStride = 0x20;

//  31 30 29 28 27 26    21 20  19  18 16 15 14        1 0
// +--+--+--+--+--+--------+---+---+-----+--+-----------+-+
// | 0|St| 1|Wr|Rd| index  |odd|evn|  0  |Rd|   value   |0|
// +--+--+--+--+--+--------+---+---+-----+--+-----------+-+
// St: stepping nonzero. A read command swaps odd/even at stepping 0.
inline constexpr UINT32 kLaneParamWriteCommand = 0x30000000;  // bits 29, 28
inline constexpr UINT32 kLaneParamReadCommand = 0x28008000;   // bits 29, 27, 15
inline constexpr UINT32 kLaneParamSteppingNonZero = 0x40000000;
inline constexpr UINT32 kLaneParamOddLane = 0x00100000;       // bit 20
inline constexpr UINT32 kLaneParamEvenLane = 0x00080000;      // bit 19
inline constexpr UINT32 kLaneParamValueMask = 0x7FFE;         // bits 14:1

// Lane Equalization Control of B0:D1:Fn: one 16-bit entry per own lane.
inline constexpr PciRegister32 kLaneEqControl{0xDA0};  // bundle b at + 4 x b
inline constexpr UINT32 kLaneEqControlKeep = 0x80F080F0;  // both lanes' 15, 7:4
inline constexpr PciRegister32 kEqModeRegister{0xDD8};     // B0:D1:F0
inline constexpr UINT32 kEqModeSelected = 0x4000;          // bit 14
inline constexpr UINT32 kEqModeDefault = 0xC000;           // bits 15, 14
inline constexpr PciRegister32 kPegC38{0xC38};

inline constexpr UINT32 kLaneParamIndexMask = 0x3F;   // 6-bit index, bits 26:21
inline constexpr UINT32 kLaneParamIndexShift = 21;
inline constexpr UINT32 kLaneParamValueBits = 0x3FFF;  // 14-bit value, bits 14:1

// Lane parameters by what they are to a lane's receiver (their meaning is
// the hardware's; these are the roles the module gives them).
//   49..54  the receiver's settings: the settling scan samples them and
//           fixes each at its median; 49 and 50 are also the pair the
//           parameter-offset margin test pushes apart and puts back
//   57, 58  written before every sample of the scan (57 with 1, 58 with 12)
//   47, 56  written with 64 on the first steppings (recipe, scan)
inline constexpr UINT8 kLaneParamEarlySteppingA = 47;
inline constexpr UINT8 kLaneParamReceiverFirst = 49;
inline constexpr UINT8 kLaneParamReceiverCount = 6;  // 49..54
inline constexpr UINT8 kLaneParamOffsetPair = 49;    // 49 and 50; direction 1 lowers 49, raises 50
inline constexpr UINT8 kLaneParamEarlySteppingB = 56;
inline constexpr UINT8 kLaneParamSampleTrigger = 57;
inline constexpr UINT8 kLaneParamSampleSetup = 58;
inline constexpr UINT32 kLaneParamEarlySteppingValue = 64;
inline constexpr UINT32 kLaneParamSampleTriggerValue = 1;
inline constexpr UINT32 kLaneParamSampleSetupValue = 12;
// Every named index fits the command's index field; the offset pair lies
// inside the receiver's settings.
static_assert(kLaneParamSampleSetup <= kLaneParamIndexMask && kLaneParamEarlySteppingB <= kLaneParamIndexMask);
static_assert(kLaneParamOffsetPair >= kLaneParamReceiverFirst &&
              kLaneParamOffsetPair + 1 < kLaneParamReceiverFirst + kLaneParamReceiverCount);

VOID WriteLaneParam(UINT32 Window, UINT32 Device, UINT32 Lane, UINT32 Index, UINT32 Value, UINT8 Stepping);
UINT32 ReadLaneParam(UINT32 Window, UINT32 Device, UINT32 Lane, UINT32 Index, UINT8 Stepping);

// Side: nonzero = endpoint (Upstream Port) preset, 0 = root port (Downstream Port).
VOID SetBundlePreset(UINT8 Side, UINT8 Preset, UINT32 Function, UINT32 Bundle);

VOID ProgramLanePresets(const UINT8* RootTx, const UINT8* EndpointTx, const UINT8* EndpointHint, UINT32 LaneConfig);

VOID ProgramGen3Presets(AgentPolicy* Policy, UINT8 Stepping, UINT32 LaneConfig);

// Values of the offset pair (parameters 49 and 50) of both lanes of a bundle
// before the first shift: entry j + 2k is lane 2b + j, parameter 49 + k.
// Clear before use.
struct BundleParamCache {
  UINT32 Value[4];
  BOOLEAN Read[4];
};

inline VOID ClearBundleParamCache(BundleParamCache* Cache) {
  for (UINTN i = 0; i < 4; ++i) {
    Cache->Value[i] = 0;
    Cache->Read[i] = FALSE;
  }
}

inline constexpr UINT8 kOffsetApply = 1;  // any other mode restores

VOID OffsetBundleParams(UINT8 Mode, INT32 Step, UINT32 Bundle, UINT8 Direction, BundleParamCache* Cache,
                        UINT8 Stepping, UINT32 Device);

}  // namespace linkforge
