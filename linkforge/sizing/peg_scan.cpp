// The PEG ports: bus 1 behind each enabled port with a card, the card's
// BARs, and the VGA route given to at most one port.
#include "linkforge/sizing/sizing.h"

namespace linkforge {

namespace {

struct PegScanPort {
  PegPortId Port;
  UINT16 DeviceEnable;  // bit of host bridge register 0x54
};
// Scan order.
constexpr PegScanPort kPegScanPorts[kPegPortCount] = {
    {{1, 0}, kDeviceEnableD1F0},
    {{1, 1}, kDeviceEnableD1F1},
    {{1, 2}, kDeviceEnableD1F2},
    {{6, 0}, kDeviceEnableD6F0},
};

inline VOID RouteVga(const PegPortId& Port, UINT32* DisplayFound) {
  PciWrite16(0, Port.Device, Port.Function, kBridgeControl,
             (UINT16)(PciRead16(0, Port.Device, Port.Function, kBridgeControl) | kBridgeControlVga));
  *DisplayFound = kDisplayOnPeg;
}

}  // namespace

UINT8 FindVgaBehindBridge(UINT8 Bus, UINT8 Device, UINT8 Function, UINT32* PegSize) {
  PciWrite8(Bus, Device, Function, kSecondaryBus, 1);
  PciWrite8(Bus, Device, Function, kSubordinateBus, 0xFF);
  PciWrite16(1, 0, 0, kVendorId, 0);
  UINT8 max = NumberBridgesBelow(1);
  UINT8 found = 0;
  for (UINT32 b = 1; b <= max && found == 0; ++b) {
    for (UINT32 d = 0; d < 32; ++d) {
      if (PciVendorId((UINT8)b, (UINT8)d, 0) == kNoFunction || PciClassWord((UINT8)b, (UINT8)d, 0) != kClassVga) {
        continue;
      }
      UINT32 size;
      *PegSize = AddSizes(*PegSize, SizeDeviceBars((UINT8)b, (UINT8)d, 0, &size));
      found = 1;
      break;
    }
  }
  ClearBridgesOnBuses(1, max);
  PciWrite32(Bus, Device, Function, kBusNumbers, 0);
  return found;
}

VOID ScanPegPorts(UINT8 KeepPegPortsEnabled, UINT32* DisplayFound, UINT8 ExternalDisplayFirst, UINT32* PegSize) {
  BOOLEAN igdPresent = PciVendorId(0, kIgdDevice, 0) != kNoFunction;
  UINT16 enabled = PciRead16(0, 0, 0, kHostBridgeDeviceEnable) & kDeviceEnablePeg;
  for (const PegScanPort& p : kPegScanPorts) {
    if ((enabled & p.DeviceEnable) == 0) continue;
    if ((PciRead16(0, p.Port.Device, p.Port.Function, kSlotStatus) & kSlotStatusPresence) == 0) continue;

    // Bus 1 alone behind the port; primary bus and latency timer stay.
    UINT32 old = PciRead32(0, p.Port.Device, p.Port.Function, kBusNumbers);
    PciWrite32(0, p.Port.Device, p.Port.Function, kBusNumbers, (old & kPegBusNumbersKeep) | kBusNumbersBus1);
    PciWrite16(1, 0, 0, kVendorId, 0);

    if (PciVendorId(1, 0, 0) != kNoFunction) {
      UINT32 functions = (PciRead8(1, 0, 0, kHeaderType) & kHeaderMultiFunction) ? 8 : 1;
      for (UINT32 f = 0; f < functions; ++f) {
        if (PciVendorId(1, 0, (UINT8)f) == kNoFunction) continue;
        UINT32 size;
        *PegSize = AddSizes(*PegSize, SizeDeviceBars(1, 0, (UINT8)f, &size));
      }
      UINT16 classWord = PciClassWord(1, 0, 0);
      UINT8 baseClass = (UINT8)(classWord >> 8);
      if (baseClass == kBaseClassDisplay && (UINT8)classWord == kSubclassVga) {
        BOOLEAN passOver = *DisplayFound == kDisplayOnPeg;
        if (KeepPegPortsEnabled == 0) {
          passOver |= (igdPresent && ExternalDisplayFirst == 0) || *DisplayFound == kDisplayBehindPch;
        }
        if (!passOver) RouteVga(p.Port, DisplayFound);
      } else if (baseClass == kBaseClassBridge) {
        // A switch: the first VGA controller below it. The internal-graphics
        // and hub-side preferences do not apply on this path.
        if (FindVgaBehindBridge(0, p.Port.Device, p.Port.Function, PegSize) == 1 && *DisplayFound != kDisplayOnPeg) {
          RouteVga(p.Port, DisplayFound);
        }
      }
    }
    PciWrite32(0, p.Port.Device, p.Port.Function, kBusNumbers, old & kBusNumbersKeep);
  }
}

}  // namespace linkforge
