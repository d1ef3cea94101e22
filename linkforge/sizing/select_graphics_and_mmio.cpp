// The graphics decision and the MMIO size: what the scans found decides
// whether the internal graphics stays enabled and how much MMIO the
// platform must reserve below 4 GiB.
#include "linkforge/sizing/sizing.h"

namespace linkforge {

namespace {

struct MmioRow {
  UINT32 AtLeast;  // total bytes
  UINT16 Megabytes;
};
// First matching row wins.
constexpr MmioRow kMmioRows[] = {
    {0x40000000, 2048}, {0x30000000, 1792}, {0x20000000, 1536}, {0x10000000, 1280}, {0x00000000, 1024},
};

// Graphics control (host bridge 0x50):
//   15       10 9    8 7          3 2   1   0
//  +-----------+------+------------+---+---+---+
//  |           | GTT  |  GMS size  |   |IVD|   |
//  +-----------+------+------------+---+---+---+
inline constexpr UINT16 kGraphicsControlClearGms = 0xFF07;
inline constexpr UINT16 kGraphicsControlClearGtt = 0xFCFF;
inline constexpr UINT16 kGraphicsControlGtt1 = 0x0100;
inline constexpr UINT16 kGraphicsControlGtt2 = 0x0200;
inline constexpr UINT16 kGraphicsControlDisableKeep = 0xFC05;
inline constexpr UINT8 kMsacApertureMask = 0xF9;  // bits 2:1

inline UINT8 ApertureCode(UINT8 ApertureSize) {
  return ApertureSize == 1 ? 0 : ApertureSize == 2 ? 1 : 3;
}

}  // namespace

UINT16 MmioSizeFor(UINT32 Total) {
  for (const MmioRow& row : kMmioRows) {
    if (Total >= row.AtLeast) return row.Megabytes;
  }
  return 1024;
}

VOID SelectGraphicsAndMmio(const EFI_PEI_SERVICES**, AgentPolicy* Policy) {
  GraphicsConfig* gc = GetGraphicsConfig(Policy);
  MemoryMapConfig* mm = GetMemoryMapConfig(Policy);

  PciOr16(0, 0, 0, kHostBridgeGraphicsControl, kGraphicsControlIvd);
  BOOLEAN igdPresent = PciVendorId(0, kIgdDevice, 0) != kNoFunction;

  UINT32 pchSize = 0, rootPortSize = 0, pegSize = 0, igdSize = 0;
  UINT32 displayFound = kDisplayNone;
  ScanPchBridge(&pchSize, &displayFound);
  ScanPchRootPorts(&rootPortSize, &displayFound);
  ScanPegPorts(gc->KeepPegPortsEnabled, &displayFound, gc->ExternalDisplayFirst, &pegSize);

  // Mode 0 disables, mode 1 keeps; automatic gives way to a discrete VGA
  // controller exactly when the platform prefers an external display.
  BOOLEAN externalWins = displayFound != kDisplayNone && gc->ExternalDisplayFirst != 0;
  BOOLEAN keep = igdPresent && (externalWins ? gc->InternalGraphicsMode == 1 : gc->InternalGraphicsMode != 0);

  if (keep) {
    PciAndOr16(0, 0, 0, kHostBridgeGraphicsControl, kGraphicsControlClearGms, 0);
    PciOr8(0, 0, 0, ByteOf<0>(kHostBridgeGraphicsControl), (UINT8)(gc->GraphicsMemorySize * 8));
    PciAndOr16(0, 0, 0, kHostBridgeGraphicsControl, kGraphicsControlClearGtt,
                gc->GttSize == 1 ? kGraphicsControlGtt1 : kGraphicsControlGtt2);
    PciAndOr8(0, kIgdDevice, 0, kIgdMsac, kMsacApertureMask, (UINT8)(ApertureCode(gc->ApertureSize) << 1));
    PciAndOr16(0, 0, 0, kHostBridgeGraphicsControl, (UINT16)~kGraphicsControlIvd,
               externalWins ? kGraphicsControlIvd : 0);
    SizeDeviceBars(0, kIgdDevice, 0, &igdSize);
  } else {
    PciAndOr16(0, 0, 0, kHostBridgeGraphicsControl, kGraphicsControlDisableKeep, kGraphicsControlIvd);
    gc->GttSize = 0;
    gc->GraphicsMemorySize = 0;
    PciAndOr8(0, 0, 0, ByteOf<0>(kHostBridgeDeviceEnable), (UINT8)~kDeviceEnableIgd, 0);
  }

  UINT32 total = AddSizes(AddSizes(AddSizes(igdSize, pegSize), rootPortSize), pchSize);
  if (mm->KeepMmioSize == 0) gc->MmioSize = MmioSizeFor(total);
}

}  // namespace linkforge
