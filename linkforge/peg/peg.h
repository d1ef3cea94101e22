// PEG port bring-up: the four graphics root ports B0:D1:F0, B0:D1:F1,
// B0:D1:F2 and B0:D6:F0, their table, and the operations of the sequence.
#pragma once

#include "linkforge/core/access.h"
#include "linkforge/core/host_bridge.h"
#include "linkforge/core/pci_registers.h"
#include "linkforge/core/policy.h"
#include "linkforge/peg/peg_data_record.h"
#include "uefi/pei.h"

namespace linkforge {

#pragma pack(push, 1)
struct PegPortEntry {
  UINT8 Bus;
  UINT8 Device;
  UINT8 Function;
  UINT8 PortNumber;   // index of every per-port policy array
  UINT8 CardPresent;  // Slot Status Presence Detect State
  UINT8 LinkWidth;    // advertised Maximum Link Width
};
#pragma pack(pop)
static_assert(sizeof(PegPortEntry) == 6);

// Visited in this order by the speed/width step and the port walk.
inline constexpr UINTN kPegPortCount = 4;
struct PegPortTable {
  PegPortEntry Entry[kPegPortCount];  // D6:F0, D1:F0, D1:F1, D1:F2
};

// PegLaneConfig: D1:F0 register 0x504 bits 17:16.
//   0 = x8 D1:F0, x4 D1:F1, x4 D1:F2;  2 = x8 + x8;  3 = x16 on D1:F0.
inline constexpr PciRegister32 kPegLaneConfigRegister{0x504};
inline constexpr UINT32 kPegLaneConfigShift = 16;
inline constexpr UINT32 kPegLaneConfigMask = 0x3;
inline constexpr UINT32 kLaneConfigX8X4X4 = 0;
inline constexpr UINT32 kLaneConfigSplitless = 1;
inline constexpr UINT32 kLaneConfigX8X8 = 2;
inline constexpr UINT32 kLaneConfigX16 = 3;

// Bus Numbers of a port (kBusNumbers): primary bus and latency timer kept,
// bus 1 as secondary and subordinate.
inline constexpr UINT32 kBusNumbersKeep = 0xFF0000FF;
inline constexpr UINT32 kBusNumbersBus1 = 0x00010100;
inline constexpr UINT32 kPegBusNumbersKeep = 0xFF0101FF;  // with kBusNumbersBus1: bus 1 alone

// Non-standard port registers the sequence reads and writes.
inline constexpr PciRegister16 kPortLinkState{0x11A};  // bit 1 set while the link is not up
inline constexpr UINT16 kLinkStateNotUp = 0x2;
inline constexpr PciRegister32 kPort224{0x224};  // width code 4:0
inline constexpr UINT32 kWidthCodeMask = 0x1F;
inline constexpr PciRegister32 kPort250{0x250};
inline constexpr PciRegister32 kPort258{0x258};
inline constexpr UINT32 kPortActive = 1u << 29;   // 0x258: the walk found the port in use
inline constexpr PciRegister32 kPortLaneStatus{0xD08};  // lane status word 15:0 after the trigger
inline constexpr UINT32 kLaneStatusTrigger = 0x00010000;
inline constexpr PciRegister32 kPortLaneControl{0xD0C};  // lane select 19:16, lane reversal bit 20
inline constexpr UINT32 kLaneSelectShift = 16;
inline constexpr UINT32 kLaneSelectKeep = 0xFFF0FFFF;
inline constexpr UINT32 kLaneReversal = 1u << 20;
inline constexpr PciRegister32 kPortD10{0xD10};
inline constexpr PciRegister32 kPortC24{0xC24};
inline constexpr PciRegister16 kPortWidthApply{0xF0};
inline constexpr UINT16 kWidthApplyValue = 0x0800;

// LPC bridge B0:D31:F0 register 0xA2 bit 5: the saved link state may be used.
inline constexpr PciRegister8 kLpcSavedLinkState{0xA2};
inline constexpr UINT8 kLpcSavedLinkStateValid = 0x20;

// Per-lane registers of a port: lane n at 0xA00 + 0x10 x n (bit 19 the lane
// select's, bit 20 the margin enable).
inline constexpr UINT32 kPortLaneRegister0 = 0xA00;
inline constexpr UINT32 kPortLaneStride = 0x10;
inline constexpr UINT32 kPortLaneDeselect = 1u << 19;
inline constexpr UINT32 PortLaneRegister(UINT32 Lane) { return kPortLaneRegister0 + kPortLaneStride * Lane; }

// Bits of WaitPegLinks and LinkDownMask: 0 D1:F0, 1 D1:F1, 2 D1:F2, 3 D6:F0.
inline constexpr UINT8 kPortBitD1F0 = 0x1;
inline constexpr UINT8 kPortBitD1F1 = 0x2;
inline constexpr UINT8 kPortBitD1F2 = 0x4;
inline constexpr UINT8 kPortBitD6F0 = 0x8;
inline constexpr UINT8 kLinkDownMaskComputed = 0xF0;

// The four ports in the order D1:F0, D1:F1, D1:F2, D6:F0 (the order of the
// port bits above).
struct PegPortId {
  UINT8 Device;
  UINT8 Function;
};
inline constexpr PegPortId kPegPorts[kPegPortCount] = {{1, 0}, {1, 1}, {1, 2}, {6, 0}};

inline UINT32 PegPortRegister(const PegPortId& Port, UINT32 Register) {
  return ConfigAddress(0, Port.Device, Port.Function, Register);
}
inline UINT32 PegPortRegister(const PegPortEntry& Entry, UINT32 Register) {
  return ConfigAddress(Entry.Bus, Entry.Device, Entry.Function, Register);
}
inline UINT32 D1F0Register(UINT32 Register) { return ConfigAddress(0, 1, 0, Register); }

// The lane configuration D1:F0 reports.
inline UINT32 ReadPegLaneConfig() {
  return (PciRead32(0, 1, 0, kPegLaneConfigRegister) >> kPegLaneConfigShift) & kPegLaneConfigMask;
}

// Link up: port register 0x11A bit 1 clear.
inline BOOLEAN PegLinkUp(UINT32 Bus, UINT32 Device, UINT32 Function) {
  return (PciRead16(Bus, Device, Function, kPortLinkState) & kLinkStateNotUp) == 0;
}

// Link Training after Retrain Link clears within a retrain; a bit that never
// clears is given up on after this many reads (some 25 ms of uncached reads),
// and the boot goes on.
inline constexpr UINT32 kPegPollReads = 100000;

// Every delay goes through the Stall PPI.
inline VOID PegStall(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_STALL_PPI* Stall, UINTN Microseconds) {
  Stall->Stall(PeiServices, Stall, Microseconds);
}

VOID FillPegPortTable(PegPortTable* Table, UINT32 LaneConfig);

EFI_STATUS InitPegPorts(const EFI_PEI_SERVICES** PeiServices, AgentPolicy* Policy);

UINT16 LaneRunToWidthCode(UINT16 LaneStatus, UINT8 StartLane, UINT8 EndLane);
VOID ApplyPegLaneWidths(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_STALL_PPI* Stall, UINT32 LaneConfig);

VOID ConfigurePegPort(const AgentPolicy* Policy, const PegPortTable* Table, UINTN Index, UINT8 Generation,
                      UINT8 Stepping, BOOLEAN Gen3);
VOID WaitPegLinks(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_STALL_PPI* Stall, PegDataHob* Record,
                  UINT32 LaneConfig);
VOID FinishPegPort(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Generation, UINT8 Stepping);
VOID ApplyPortMaskSettings(BOOLEAN DisableD1F0, BOOLEAN DisableD1F1, BOOLEAN DisableD1F2, BOOLEAN DisableD6F0,
                           UINT8 Generation, UINT16 PlatformType);

}  // namespace linkforge
