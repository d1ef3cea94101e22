// The platform controller hub's side: the bridge B0:D30:F0 and the root
// ports B0:D28:F0..F7, each numbered, walked and cleaned up in one scan.
#include "linkforge/sizing/sizing.h"

namespace linkforge {

namespace {
inline BOOLEAN WalkableBus(UINT32 Bus) { return Bus >= 1 && Bus <= kLastBus; }
}  // namespace

VOID ScanPchBridge(UINT32* PchSize, UINT32* DisplayFound) {
  if (PciVendorId(0, kPchBridgeDevice, 0) == kNoFunction) return;
  MmioWrite32(ConfigAddress(0, kPchBridgeDevice, 0, kPciBusNumbers), kPchBridgeBusNumbers);
  UINT8 sec = MmioRead8(ConfigAddress(0, kPchBridgeDevice, 0, kPciSecondaryBus));
  // A bridge that did not take its secondary bus has nothing to walk; bus 0
  // must never be renumbered from here.
  if (WalkableBus(sec)) {
    MmioWrite16(ConfigAddress(sec, 0, 0, kPciVendorId), 0);
    UINT8 sub = NumberBridgesBelow(sec);
    MmioWrite8(ConfigAddress(0, kPchBridgeDevice, 0, kPciSubordinateBus), sub);
    SizeBuses(sec, sub, PchSize, DisplayFound);
    ClearBridgesOnBuses(sec, sub);
  }
  MmioWrite32(ConfigAddress(0, kPchBridgeDevice, 0, kPciBusNumbers), 0);
}

VOID ScanPchRootPorts(UINT32* RootPortSize, UINT32* DisplayFound) {
  UINT32 value = kRootPortBusNumbers;
  UINT8 last = 0;
  for (UINT32 f = 0; f < 8; ++f) {
    if (PciVendorId(0, kPchRootPortDevice, (UINT8)f) == kNoFunction) continue;
    // The next port's secondary bus would have no configuration address.
    if (!WalkableBus((value >> 8) & 0xFF)) break;
    MmioWrite32(ConfigAddress(0, kPchRootPortDevice, f, kPciBusNumbers), value);
    UINT8 s = MmioRead8(ConfigAddress(0, kPchRootPortDevice, f, kPciSecondaryBus));
    MmioWrite8(ConfigAddress(0, kPchRootPortDevice, f, kPciSubordinateBus), 0xFF);
    if (!WalkableBus(s)) {
      MmioWrite32(ConfigAddress(0, kPchRootPortDevice, f, kPciBusNumbers), 0);
      continue;
    }
    MmioWrite16(ConfigAddress(s, 0, 0, kPciVendorId), 0);
    last = NumberBridgesBelow(s);
    MmioWrite8(ConfigAddress(0, kPchRootPortDevice, f, kPciSubordinateBus), last);
    value = ((UINT32)last + 1) * 0x100;
  }
  if (last >= 1) SizeBuses(1, last, RootPortSize, DisplayFound);
  ClearBridgesOnBuses(1, last);
  for (UINT32 f = 0; f < 8; ++f) MmioWrite32(ConfigAddress(0, kPchRootPortDevice, f, kPciBusNumbers), 0);
}

}  // namespace linkforge
