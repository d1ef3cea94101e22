// The platform controller hub's side: the bridge B0:D30:F0 and the root
// ports B0:D28:F0..F7, each numbered, walked and cleaned up in one scan.
#include "linkforge/sizing/sizing.h"

namespace linkforge {

namespace {
inline BOOLEAN WalkableBus(UINT32 Bus) { return Bus >= 1 && Bus <= kLastBus; }
}  // namespace

VOID ScanPchBridge(UINT32* PchSize, UINT32* DisplayFound) {
  if (PciVendorId(0, kPchBridgeDevice, 0) == kNoFunction) return;
  PciWrite32(0, kPchBridgeDevice, 0, kBusNumbers, kPchBridgeBusNumbers);
  UINT8 sec = PciRead8(0, kPchBridgeDevice, 0, kSecondaryBus);
  // A bridge that did not take its secondary bus has nothing to walk; bus 0
  // must never be renumbered from here.
  if (WalkableBus(sec)) {
    PciWrite16(sec, 0, 0, kVendorId, 0);
    UINT8 sub = NumberBridgesBelow(sec);
    PciWrite8(0, kPchBridgeDevice, 0, kSubordinateBus, sub);
    SizeBuses(sec, sub, PchSize, DisplayFound);
    ClearBridgesOnBuses(sec, sub);
  }
  PciWrite32(0, kPchBridgeDevice, 0, kBusNumbers, 0);
}

VOID ScanPchRootPorts(UINT32* RootPortSize, UINT32* DisplayFound) {
  UINT32 value = kRootPortBusNumbers;
  UINT8 last = 0;
  for (UINT32 f = 0; f < 8; ++f) {
    if (PciVendorId(0, kPchRootPortDevice, (UINT8)f) == kNoFunction) continue;
    // The next port's secondary bus would have no configuration address.
    if (!WalkableBus((value >> 8) & 0xFF)) break;
    PciWrite32(0, kPchRootPortDevice, f, kBusNumbers, value);
    UINT8 s = PciRead8(0, kPchRootPortDevice, f, kSecondaryBus);
    PciWrite8(0, kPchRootPortDevice, f, kSubordinateBus, 0xFF);
    if (!WalkableBus(s)) {
      PciWrite32(0, kPchRootPortDevice, f, kBusNumbers, 0);
      continue;
    }
    PciWrite16(s, 0, 0, kVendorId, 0);
    last = NumberBridgesBelow(s);
    PciWrite8(0, kPchRootPortDevice, f, kSubordinateBus, last);
    value = ((UINT32)last + 1) * 0x100;
  }
  if (last >= 1) SizeBuses(1, last, RootPortSize, DisplayFound);
  ClearBridgesOnBuses(1, last);
  for (UINT32 f = 0; f < 8; ++f) PciWrite32(0, kPchRootPortDevice, f, kBusNumbers, 0);
}

}  // namespace linkforge
