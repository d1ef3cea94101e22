// Lane-parameter commands, Lane Equalization Control presets and the
// parameter offsets of the margin test.
#include "linkforge/gen3/lane_params.h"

namespace linkforge {

namespace {

// Device 0 is the DMI window; any other device is B0:Dn:F0 configuration space.
UINT32 LaneParamAddress(UINT32 Window, UINT32 Device, UINT32 Lane) {
  UINT32 offset = kLaneParamAccess + kLaneParamAccessStride * (Lane / 2);
  return Device == 0 ? Window + offset : ConfigAddress(0, Device, 0, offset);
}

UINT32 SteppingBit(UINT8 Stepping) { return Stepping != 0 ? kLaneParamSteppingNonZero : 0; }

UINT32 LaneEqAddress(UINT32 Function, UINT32 Bundle) {
  return ConfigAddress(0, 1, Function, kLaneEqControl.Offset + 4 * Bundle);
}

// Transmitter presets are 4-bit fields, receiver preset hints 3-bit: a
// policy value wider than its field would spill into the kept bit 15 or
// into the next lane's Downstream Port preset.
constexpr UINT32 kPresetField = 0xF;
constexpr UINT32 kHintField = 0x7;

// Lane pair (L, L+1) of the policy arrays into one Lane Equalization Control dword.
VOID WriteLanePair(UINT32 Function, UINT32 Bundle, const UINT8* RootTx, const UINT8* EndpointTx,
                   const UINT8* EndpointHint, UINT32 L) {
  UINT32 value = (RootTx[L] & kPresetField) | (EndpointTx[L] & kPresetField) << 8 |
                 (EndpointHint[L] & kHintField) << 12 | (RootTx[L + 1] & kPresetField) << 16 |
                 (EndpointTx[L + 1] & kPresetField) << 24 | (EndpointHint[L + 1] & kHintField) << 28;
  MmioAndOr32(LaneEqAddress(Function, Bundle), kLaneEqControlKeep, value);
}

}  // namespace

VOID WriteLaneParam(UINT32 Window, UINT32 Device, UINT32 Lane, UINT32 Index, UINT32 Value, UINT8 Stepping) {
  UINT32 command = kLaneParamWriteCommand | SteppingBit(Stepping) | (Index & kLaneParamIndexMask) << kLaneParamIndexShift |
                   ((Lane & 1) ? kLaneParamOddLane : kLaneParamEvenLane) | (Value & kLaneParamValueBits) << 1;
  MmioWrite32(LaneParamAddress(Window, Device, Lane), command);
}

UINT32 ReadLaneParam(UINT32 Window, UINT32 Device, UINT32 Lane, UINT32 Index, UINT8 Stepping) {
  UINT32 address = LaneParamAddress(Window, Device, Lane);
  UINT32 current = MmioRead32(address) & kLaneParamValueMask;
  // The first stepping decodes the read command's lane select the other way round.
  BOOLEAN odd = (Lane & 1) != 0;
  UINT32 select = Stepping != 0 ? (odd ? kLaneParamOddLane : kLaneParamEvenLane)
                                : (odd ? kLaneParamEvenLane : kLaneParamOddLane);
  MmioWrite32(address, kLaneParamReadCommand | SteppingBit(Stepping) | current |
                           (Index & kLaneParamIndexMask) << kLaneParamIndexShift | select);
  return (MmioRead32(address) >> 1) & kLaneParamValueBits;
}

VOID SetBundlePreset(UINT8 Side, UINT8 Preset, UINT32 Function, UINT32 Bundle) {
  UINT32 address = LaneEqAddress(Function, Bundle);
  // A saved preset comes from a variable that may hold any byte.
  Preset &= kPresetField;
  if (Side != 0) {
    // Upstream Port Transmitter Preset, bits 11:8 and 27:24.
    MmioAndOr32(address, 0xF0FFF0FF, (UINT32)Preset << 8 | (UINT32)Preset << 24);
  } else {
    // Downstream Port Transmitter Preset, bits 3:0 and 19:16.
    MmioAndOr32(address, 0xFFF0FFF0, (UINT32)Preset | (UINT32)Preset << 16);
  }
}

VOID ProgramLanePresets(const UINT8* RootTx, const UINT8* EndpointTx, const UINT8* EndpointHint, UINT32 LaneConfig) {
  switch (LaneConfig) {
    case 0:
    case 1:  // x8 on F0, x4 on F1, x4 on F2
      for (UINT32 i = 0; i < 4; ++i) WriteLanePair(0, i, RootTx, EndpointTx, EndpointHint, 2 * i);
      for (UINT32 i = 0; i < 2; ++i) {
        WriteLanePair(1, i, RootTx, EndpointTx, EndpointHint, 8 + 2 * i);
        WriteLanePair(2, i, RootTx, EndpointTx, EndpointHint, 12 + 2 * i);
      }
      break;
    case 2:  // x8 on F0, x8 on F1
      for (UINT32 i = 0; i < 4; ++i) {
        WriteLanePair(0, i, RootTx, EndpointTx, EndpointHint, 2 * i);
        WriteLanePair(1, i, RootTx, EndpointTx, EndpointHint, 8 + 2 * i);
      }
      break;
    case 3:  // x16 on F0
      for (UINT32 i = 0; i < 8; ++i) WriteLanePair(0, i, RootTx, EndpointTx, EndpointHint, 2 * i);
      break;
    default:
      break;
  }
}

VOID ProgramGen3Presets(AgentPolicy* Policy, UINT8 Stepping, UINT32 LaneConfig) {
  LinkConfig* link = GetLinkConfig(Policy);
  if (link->PegEqPresetEnable == 0) return;

  if (link->PegEqModeSelect == 2) link->PegEqModeSelect = Stepping != 0 ? 1 : 0;
  PciOr32(0, 1, 0, kEqModeRegister, link->PegEqModeSelect != 0 ? kEqModeSelected : kEqModeDefault);

  // Below the hint's revision gate every lane gets the default hint.
  UINT8 hints[16];
  for (UINTN lane = 0; lane < 16; ++lane) hints[lane] = PolicyEndpointRxHint(Policy, lane);
  ProgramLanePresets(link->PegRootPortTxPreset, link->PegEndpointTxPreset, hints, LaneConfig);

  if (Stepping == 0) {
    for (UINT32 function = 0; function < 3; ++function) PciOr32(0, 1, function, kPegC38, 0x1);
  }
}

VOID OffsetBundleParams(UINT8 Mode, INT32 Step, UINT32 Bundle, UINT8 Direction, BundleParamCache* Cache,
                        UINT8 Stepping, UINT32 Device) {
  UINT32 value[4];
  BOOLEAN write[4];
  for (UINT32 j = 0; j < 2; ++j) {
    UINT32 lane = 2 * Bundle + j;
    for (UINT32 k = 0; k < 2; ++k) {
      UINT32 e = j + 2 * k;
      if (Mode == kOffsetApply) {
        if (!Cache->Read[e]) {
          Cache->Value[e] = ReadLaneParam(0, Device, lane, kLaneParamOffsetPair + k, Stepping) & 0x3F;
          Cache->Read[e] = TRUE;
        }
        // Direction 1 lowers 49 and raises 50; direction 0 the reverse.
        BOOLEAN lower = (Direction == 1 && k == 0) || (Direction == 0 && k == 1);
        value[e] = lower ? Cache->Value[e] - (UINT32)Step : Cache->Value[e] + (UINT32)Step;
        write[e] = TRUE;
      } else {
        value[e] = Cache->Value[e];
        write[e] = Cache->Read[e];
      }
    }
  }
  // Order: (2b, 49), (2b, 50), (2b+1, 49), (2b+1, 50). No clamping: the
  // command keeps the low 14 bits.
  for (UINT32 j = 0; j < 2; ++j) {
    for (UINT32 k = 0; k < 2; ++k) {
      UINT32 e = j + 2 * k;
      if (write[e]) WriteLaneParam(0, Device, 2 * Bundle + j, kLaneParamOffsetPair + k, value[e], Stepping);
    }
  }
}

}  // namespace linkforge
