// Retraining a PEG link and changing its target speed.
#include "linkforge/gen3/margin.h"
#include "linkforge/gen3/port_registers.h"

namespace linkforge {

UINT32 RetrainLink(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_STALL_PPI* StallPpi, UINT32 Bus,
                   UINT32 Device, UINT32 Function) {
  PciOr16(Bus, Device, Function, kLinkControl, kLinkControlRetrainLink);
  // The first look comes right after the request: a fast link costs no wait.
  UINT32 left = kRetrainWaits;
  while ((PciRead16(Bus, Device, Function, kLinkStatus) & kLinkStatusTraining) != 0 && left > 0) {
    WaitMicroseconds(PeiServices, StallPpi, 1000);
    --left;
  }
  PciRead16(Bus, Device, Function, kLinkStatus);
  return kRetrainWaits - left;
}

UINT32 SetLinkSpeed(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_STALL_PPI* StallPpi, UINT32 Bus,
                    UINT32 Device, UINT32 Function, UINT32 Speed) {
  if ((PciRead16(Bus, Device, Function, kLinkStatus) & kLinkStatusSpeed) == Speed) return 0;
  PciAndOr16(Bus, Device, Function, kLinkControl2, 0xFFF0, (UINT16)(Speed & 0xF));
  // Two retrains: the first may end at an intermediate speed.
  UINT32 waits = RetrainLink(PeiServices, StallPpi, Bus, Device, Function);
  return waits + RetrainLink(PeiServices, StallPpi, Bus, Device, Function);
}

}  // namespace linkforge
