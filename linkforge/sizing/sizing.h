// Resource sizing: temporary bus numbers for the bridges below bus 0, BAR
// sizing of every function found, VGA routing to at most one PEG port, and
// the graphics and MMIO-size decision built on them.
#pragma once

#include "linkforge/core/access.h"
#include "linkforge/core/pci_registers.h"
#include "linkforge/core/phases.h"
#include "linkforge/core/policy.h"
#include "linkforge/peg/peg.h"
#include "uefi/pei.h"

namespace linkforge {

// ---- Bus numbers the walks give (kBusNumbers) ----------------------------------
inline constexpr UINT32 kPchBridgeBusNumbers = 0x00FF0200;  // primary 0, secondary 2, subordinate 0xFF
inline constexpr UINT32 kRootPortBusNumbers = 0x00010100;   // primary 0, secondary 1, subordinate 1

inline constexpr UINT16 kClassPciBridge = 0x0604;
inline constexpr UINT16 kClassVga = 0x0300;
inline constexpr UINT8 kBaseClassBridge = 0x06;
inline constexpr UINT8 kBaseClassDisplay = 0x03;
inline constexpr UINT8 kSubclassVga = 0x00;

// The configuration window holds buses 0..127: a bridge that would need a
// higher bus number gets none, and nothing below it is walked.
inline constexpr UINT8 kLastBus = 127;

// ---- Host bridge and internal graphics ----------------------------------------
inline constexpr UINT16 kGraphicsControlIvd = 0x0002;       // bit 1
inline constexpr UINT8 kIgdDevice = 2;
inline constexpr UINT8 kPchBridgeDevice = 30;
inline constexpr UINT8 kPchRootPortDevice = 28;
inline constexpr PciRegister8 kIgdMsac{0x62};               // bits 2:1 aperture size code

// ---- DisplayFound -------------------------------------------------------------
inline constexpr UINT32 kDisplayNone = 0;
inline constexpr UINT32 kDisplayOnPeg = 1;   // a PEG port got the VGA route
inline constexpr UINT32 kDisplayBehindPch = 2;

// Sums of byte counts saturate at 0xFFFFFFFF: a hierarchy that needs more
// than 4 GiB must not wrap around to a small MMIO size.
inline UINT32 AddSizes(UINT32 A, UINT32 B) { return A > 0xFFFFFFFFu - B ? 0xFFFFFFFFu : A + B; }

inline UINT16 PciVendorId(UINT8 Bus, UINT8 Device, UINT8 Function) {
  return PciRead16(Bus, Device, Function, kVendorId);
}
inline UINT16 PciClassWord(UINT8 Bus, UINT8 Device, UINT8 Function) {
  return PciRead16(Bus, Device, Function, kClassWord);
}

// ---- Operations -----------------------------------------------------------------
UINT32 SizeDeviceBars(UINT8 Bus, UINT8 Device, UINT8 Function, UINT32* Size);
UINT8 NumberBridgesBelow(UINT8 Bus);
UINT8 FindVgaBehindBridge(UINT8 Bus, UINT8 Device, UINT8 Function, UINT32* PegSize);
VOID ScanPchBridge(UINT32* PchSize, UINT32* DisplayFound);
VOID ScanPchRootPorts(UINT32* RootPortSize, UINT32* DisplayFound);
VOID ScanPegPorts(UINT8 KeepPegPortsEnabled, UINT32* DisplayFound, UINT8 ExternalDisplayFirst, UINT32* PegSize);

// MmioSize in MB for a total of BAR bytes: 1024 plus the total rounded down
// to 256 MB, at most 2048.
UINT16 MmioSizeFor(UINT32 Total);

// Walk of buses First..Last (every device, every function of a
// multi-function device): sizes added to *Size, a VGA controller sets
// DisplayFound to kDisplayBehindPch. Clean-up clears, deepest bus first,
// the bus numbers of every bridge on those buses.
VOID SizeBuses(UINT8 First, UINT8 Last, UINT32* Size, UINT32* DisplayFound);
VOID ClearBridgesOnBuses(UINT8 First, UINT8 Last);

}  // namespace linkforge
