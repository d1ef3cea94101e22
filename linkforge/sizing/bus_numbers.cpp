// Temporary bus numbers below a bus, the walk over a range of buses, and
// their removal.
#include "linkforge/sizing/sizing.h"

namespace linkforge {

// Depth first: each bridge on Bus gets the next free bus as its secondary,
// subordinate 0xFF while its own hierarchy is numbered, then the highest bus
// below it. Buses above kLastBus have no configuration address: such a
// bridge is left without numbers, so nothing behind it is ever addressed
// (no cycle lands on another bus) and the recursion ends.
UINT8 NumberBridgesBelow(UINT8 Bus) {
  UINT8 next = Bus;
  BOOLEAN found = FALSE;
  for (UINT32 d = 0; d < 32; ++d) {
    if (PciVendorId(Bus, (UINT8)d, 0) == kNoFunction || PciClassWord(Bus, (UINT8)d, 0) != kClassPciBridge) continue;
    if (next >= kLastBus) continue;
    UINT8 secondary = (UINT8)(next + 1);
    PciWrite8(Bus, d, 0, kPrimaryBus, Bus);
    PciWrite8(Bus, d, 0, kSecondaryBus, secondary);
    PciWrite8(Bus, d, 0, kSubordinateBus, 0xFF);
    // A configuration write from which the devices there capture their bus.
    PciWrite16(secondary, 0, 0, kVendorId, 0);
    UINT8 sub = NumberBridgesBelow(secondary);
    PciWrite8(Bus, d, 0, kSubordinateBus, sub);
    next = sub;
    found = TRUE;
  }
  return found ? next : Bus;
}

VOID SizeBuses(UINT8 First, UINT8 Last, UINT32* Size, UINT32* DisplayFound) {
  for (UINT32 b = First; b <= Last && b <= kLastBus; ++b) {
    for (UINT32 d = 0; d < 32; ++d) {
      if (PciVendorId((UINT8)b, (UINT8)d, 0) == kNoFunction) continue;
      UINT32 functions = (PciRead8(b, d, 0, kHeaderType) & kHeaderMultiFunction) ? 8 : 1;
      for (UINT32 f = 0; f < functions; ++f) {
        if (PciVendorId((UINT8)b, (UINT8)d, (UINT8)f) == kNoFunction) continue;
        UINT32 size;
        *Size = AddSizes(*Size, SizeDeviceBars((UINT8)b, (UINT8)d, (UINT8)f, &size));
        if (PciClassWord((UINT8)b, (UINT8)d, (UINT8)f) == kClassVga) *DisplayFound = kDisplayBehindPch;
      }
    }
  }
}

// Deepest bus first: a bridge is cleared only after everything below it,
// while the bridges above still forward its bus.
VOID ClearBridgesOnBuses(UINT8 First, UINT8 Last) {
  for (UINT32 b = Last > kLastBus ? kLastBus : Last; b >= First && b >= 1; --b) {
    for (UINT32 d = 0; d < 32; ++d) {
      if (PciVendorId((UINT8)b, (UINT8)d, 0) == kNoFunction || PciClassWord((UINT8)b, (UINT8)d, 0) != kClassPciBridge) {
        continue;
      }
      PciWrite32(b, d, 0, kBusNumbers, 0);
    }
  }
}

}  // namespace linkforge
