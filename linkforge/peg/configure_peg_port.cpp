// A port's advertised speed and width and its target speed, before training.
#include "linkforge/core/host_bridge.h"
#include "linkforge/peg/peg.h"

namespace linkforge {

VOID ConfigurePegPort(const AgentPolicy* Policy, const PegPortTable* Table, UINTN Index, UINT8 Generation,
                      UINT8 Stepping, BOOLEAN Gen3) {
  const PegPortEntry& entry = Table->Entry[Index];
  if (PciRead16(entry.Bus, entry.Device, entry.Function, kVendorId) == kNoFunction) return;

  UINT32 speed = GetLinkConfig(Policy)->PegMaxLinkSpeed[entry.PortNumber];
  if (speed == 0) {
    // Automatic: the port's own capability, except on the early steppings
    // of the newer generation with platform type 1, which keep speed 0.
    BOOLEAN keepZero = Generation == kGenerationNewer && Stepping <= 2 && GetPlatformData(Policy)->PlatformType == 1;
    if (!keepZero) speed = PciRead32(entry.Bus, entry.Device, entry.Function, kLinkCapabilities) & kLinkCapabilitiesSpeed;
  }
  if (!Gen3 && speed > kSpeed5) speed = kSpeed5;

  PciAndOr32(entry.Bus, entry.Device, entry.Function, kLinkCapabilities, ~(kLinkCapabilitiesWidth | kLinkCapabilitiesSpeed),
              ((UINT32)(entry.LinkWidth & 0x3F) << 4) | (speed & 0xF));
  PciAndOr16(entry.Bus, entry.Device, entry.Function, kLinkControl2, 0xFFF0, (UINT16)(speed & 0xF));
}

}  // namespace linkforge
