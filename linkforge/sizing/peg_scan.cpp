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
  UINT32 control = PegPortRegister(Port, kPciBridgeControl);
  MmioWrite16(control, (UINT16)(MmioRead16(control) | kBridgeControlVga));
  *DisplayFound = kDisplayOnPeg;
}

}  // namespace

UINT8 FindVgaBehindBridge(UINT8 Bus, UINT8 Device, UINT8 Function, UINT32* PegSize) {
  MmioWrite8(ConfigAddress(Bus, Device, Function, kPciSecondaryBus), 1);
  MmioWrite8(ConfigAddress(Bus, Device, Function, kPciSubordinateBus), 0xFF);
  MmioWrite16(ConfigAddress(1, 0, 0, kPciVendorId), 0);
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
  MmioWrite32(ConfigAddress(Bus, Device, Function, kPciBusNumbers), 0);
  return found;
}

VOID ScanPegPorts(UINT8 KeepPegPortsEnabled, UINT32* DisplayFound, UINT8 ExternalDisplayFirst, UINT32* PegSize) {
  BOOLEAN igdPresent = PciVendorId(0, kIgdDevice, 0) != kNoFunction;
  UINT16 enabled = MmioRead16(ConfigAddress(0, 0, 0, kHostBridgeDeviceEnable)) & kDeviceEnablePeg;
  for (const PegScanPort& p : kPegScanPorts) {
    if ((enabled & p.DeviceEnable) == 0) continue;
    if ((MmioRead16(PegPortRegister(p.Port, kPortSlotStatus)) & kSlotStatusPresence) == 0) continue;

    // Bus 1 alone behind the port; primary bus and latency timer stay.
    UINT32 busNumbers = PegPortRegister(p.Port, kPortBusNumbers);
    UINT32 old = MmioRead32(busNumbers);
    MmioWrite32(busNumbers, (old & kPegBusNumbersKeep) | kBusNumbersBus1);
    MmioWrite16(ConfigAddress(1, 0, 0, kPciVendorId), 0);

    if (PciVendorId(1, 0, 0) != kNoFunction) {
      UINT32 functions = (MmioRead8(ConfigAddress(1, 0, 0, kPciHeaderType)) & kHeaderMultiFunction) ? 8 : 1;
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
    MmioWrite32(busNumbers, old & kBusNumbersKeep);
  }
}

}  // namespace linkforge
