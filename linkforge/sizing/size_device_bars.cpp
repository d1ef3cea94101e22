// BAR sizing of one function: the all-ones probe of every BAR register,
// each value written back exactly as found.
#include "linkforge/sizing/sizing.h"

namespace linkforge {

//  memory BAR:  bit 0 = 0, bits 2:1 type (10 = 64-bit), bit 3 prefetchable
//  I/O BAR:     bit 0 = 1
inline constexpr UINT32 kBarIo = 0x1;
inline constexpr UINT32 kBarTypeMask = 0x6;
inline constexpr UINT32 kBarType64 = 0x4;
inline constexpr UINT32 kBarAddressMask = 0xFFFFFFF0;

UINT32 SizeDeviceBars(UINT8 Bus, UINT8 Device, UINT8 Function, UINT32* Size) {
  *Size = 0;
  if (PciRead8(Bus, Device, Function, kBaseClass) == kBaseClassBridge) return 0;
  for (UINT32 r = kBar0.Offset; r < kBar0.Offset + 4 * kBarCount; r += 4) {
    UINT32 bar = ConfigAddress(Bus, Device, Function, r);
    MmioRead32(bar);
    UINT32 saved = MmioRead32(bar);
    MmioWrite32(bar, 0);
    MmioRead32(bar);
    MmioWrite32(bar, 0xFFFFFFFF);
    UINT32 probe = MmioRead32(bar);
    // Unimplemented (the probe changes nothing) or I/O: no memory to count.
    if (probe == saved || (saved & kBarIo) != 0) {
      MmioWrite32(bar, saved);
      // A 64-bit BAR of 4 GiB or more has no address bit in its low half;
      // its upper half is still not a BAR of its own.
      if ((saved & kBarIo) == 0 && (saved & kBarTypeMask) == kBarType64) r += 4;
      continue;
    }
    UINT32 mask = MmioRead32(bar) & kBarAddressMask;
    *Size = AddSizes(*Size, 0u - mask);
    MmioWrite32(bar, saved);
    // The upper half of a 64-bit BAR is not a BAR of its own.
    if ((saved & kBarTypeMask) == kBarType64) r += 4;
  }
  return *Size;
}

}  // namespace linkforge
