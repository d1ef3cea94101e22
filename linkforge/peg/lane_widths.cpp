// Lane widths on the first stepping: the run of working lanes from each
// port's first lane (last lane when the lanes are reversed) becomes the
// port's width code.
#include "linkforge/peg/peg.h"

namespace linkforge {

namespace {
constexpr UINT16 kLaneStatusIdle = 0xFFFF;
constexpr UINT32 kLaneStatusPolls = 100;
constexpr UINTN kLaneWidthSettleUs = 3000;
constexpr UINTN kLaneStatusPollUs = 1000;

// Lanes walked per port of device 1, by PegLaneConfig: {first, last} when
// not reversed, then reversed. A port whose first lane is 0xFF gets nothing.
struct LaneRun {
  UINT8 Start, End, StartReversed, EndReversed;
};
constexpr LaneRun kNoRun = {0xFF, 0xFF, 0xFF, 0xFF};
constexpr LaneRun kDevice1Runs[4][3] = {
    // D1:F0          D1:F1           D1:F2
    {{0, 7, 15, 8}, {8, 11, 7, 4}, {12, 15, 3, 0}},  // x8 x4 x4
    {kNoRun, kNoRun, kNoRun},                        // no split rule
    {{0, 7, 15, 8}, {8, 15, 7, 0}, kNoRun},          // x8 x8
    {{0, 15, 15, 0}, kNoRun, kNoRun},                // x16
};

// Bits 4:0 of register 0x224 take the code, then 0x0800 in register 0xF0.
VOID WriteWidthCode(UINT32 Device, UINT32 Function, UINT16 Code) {
  if (Code == 0) return;
  PciAndOr32(0, Device, Function, kPort224, ~kWidthCodeMask, Code & kWidthCodeMask);
  PciWrite16(0, Device, Function, kPortWidthApply, kWidthApplyValue);
}

BOOLEAN Reversed(UINT32 Device) {
  return (PciRead32(0, Device, 0, kPortLaneControl) & kLaneReversal) != 0;
}
}  // namespace

UINT16 LaneRunToWidthCode(UINT16 LaneStatus, UINT8 StartLane, UINT8 EndLane) {
  UINT32 count = 0;
  INT32 step = StartLane < EndLane ? 1 : -1;
  for (INT32 lane = StartLane;; lane += step) {
    if (lane < 0 || lane > 15 || ((LaneStatus >> lane) & 1) != 0) break;
    ++count;
    if (lane == EndLane) break;
  }
  if (count == 0) return 0x00;
  if (count == 1) return 0x01;
  if (count < 4) return 0x03;
  if (count < 8) return 0x07;
  if (count < 16) return 0x0F;
  return 0x1F;
}

VOID ApplyPegLaneWidths(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_STALL_PPI* Stall, UINT32 LaneConfig) {
  PegStall(PeiServices, Stall, kLaneWidthSettleUs);

  // Device 1: the first word that is not idle is the lane status.
  BOOLEAN reversed = Reversed(1);
  PciWrite32(0, 1, 0, kPortLaneStatus, kLaneStatusTrigger);
  UINT16 status = kLaneStatusIdle;
  for (UINT32 poll = 0; poll < kLaneStatusPolls; ++poll) {
    status = PciRead16(0, 1, 0, WordOf<0>(kPortLaneStatus));
    if (status != kLaneStatusIdle) break;
    PegStall(PeiServices, Stall, kLaneStatusPollUs);
  }
  UINT16 codes[3] = {0, 0, 0};
  for (UINT32 fn = 0; fn < 3; ++fn) {
    const LaneRun& run = kDevice1Runs[LaneConfig & 3][fn];
    if (run.Start == 0xFF) continue;
    codes[fn] = reversed ? LaneRunToWidthCode(status, run.StartReversed, run.EndReversed)
                         : LaneRunToWidthCode(status, run.Start, run.End);
  }
  for (UINT32 fn = 0; fn < 3; ++fn) WriteWidthCode(1, fn, codes[fn]);

  // Device 6: lanes 0-3 of all reads ANDed together.
  reversed = Reversed(6);
  PciWrite32(0, 6, 0, kPortLaneStatus, kLaneStatusTrigger);
  UINT16 accumulated = kLaneStatusIdle;
  for (UINT32 poll = 0; poll < kLaneStatusPolls; ++poll) {
    accumulated &= PciRead16(0, 6, 0, WordOf<0>(kPortLaneStatus));
    if ((accumulated & 0xF) != 0xF) break;
    PegStall(PeiServices, Stall, kLaneStatusPollUs);
  }
  WriteWidthCode(6, 0, reversed ? LaneRunToWidthCode(accumulated, 3, 0) : LaneRunToWidthCode(accumulated, 0, 3));
}

}  // namespace linkforge
