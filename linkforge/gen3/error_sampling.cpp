// Error sampling of a PEG port: per bundle (lane error status) or per port
// (the port's error registers), clearing what was seen.
#include "linkforge/gen3/margin.h"
#include "linkforge/gen3/port_registers.h"

namespace linkforge {

namespace {

// Device Status, lane error status, then the three port error registers,
// each with the value that clears it.
VOID ClearPortErrors(UINT32 Bus, UINT32 Device, UINT32 Function) {
  PciRead16(Bus, Device, Function, kDeviceStatus);
  PciWrite16(Bus, Device, Function, kDeviceStatus, 0xFFFF);
  PciWrite32(Bus, Device, Function, kLaneErrorStatus, 0x0000FFFF);
  PciWrite32(Bus, Device, Function, kPortError1D0, 0x0000FFFF);
  PciWrite32(Bus, Device, Function, kPortError1C4, 0xFFFFFFFF);
  PciWrite32(Bus, Device, Function, kPortErrorC34, 0xFFFFFFFF);
}

UINT32 LaneError(UINT32 Bus, UINT32 Device, UINT32 Function, PciRegister32 Register) {
  return (PciRead32(Bus, Device, Function, Register) & kLaneErrorBits) >> kLaneErrorShift;
}

}  // namespace

UINT32 PortBundleCount(UINT32 LaneConfig, UINT32 Function) {
  if (LaneConfig == 0) return Function == 0 ? 4 : Function <= 2 ? 2 : 8;
  if (LaneConfig == 2) return Function <= 1 ? 4 : 8;
  return 8;
}

UINT32 CheckBundleErrors(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Bundle, UINT32 LaneConfig) {
  UINT32 g = LaneError(Bus, Device, Function, OfBundle(kBundleLaneError0, Bundle));
  UINT32 h = LaneError(Bus, Device, Function, OfBundle(kBundleLaneError1, Bundle));
  if ((g | h) != 0) {
    // The port registers are cleared here but not sampled.
    ClearPortErrors(Bus, Device, Function);
    UINT32 bundles = PortBundleCount(LaneConfig, Function);
    for (UINT32 k = 0; k < bundles; ++k) {
      PciOr32(Bus, Device, Function, OfBundle(kBundleLaneError0, k), kLaneErrorBits);
      PciOr32(Bus, Device, Function, OfBundle(kBundleLaneError1, k), kLaneErrorBits);
    }
  }
  return AtGen3Speed(Bus, Device, Function) ? (g | h) : (g | 1);
}

UINT32 CheckPortErrors(UINT32 Bus, UINT32 Device, UINT32 Function) {
  // One read each, in this order (operands of | are not sequenced).
  UINT32 e = PciRead32(Bus, Device, Function, kPortErrorC34);
  e |= PciRead32(Bus, Device, Function, kPortError1D0);
  e |= PciRead32(Bus, Device, Function, kPortError1C4);
  if (e != 0) ClearPortErrors(Bus, Device, Function);
  return AtGen3Speed(Bus, Device, Function) ? e : 1;
}

}  // namespace linkforge
