// Configuration space of a graphics card at reset.
#include "sim/hw/peg_endpoint.h"

namespace sim {

void BuildPegEndpoint(RegisterFile& config, uint32_t id, uint8_t speed, uint8_t width) {
  config.Poke(kPciIdentity, id);
  config.Poke(kPciCommandStatus, kPciStatusCapabilitiesList);
  config.Poke(kPciClassCode, kPciClassCodeField.With(0xA1, 0x030000));  // VGA-compatible display controller, revision 0xa1
  config.Poke(0x0C, 0x00000000);  // header type 0, single function
  config.Poke(kPciCapabilitiesPointer, 0x60);
  config.SetReadOnly(kPciIdentity.offset, 0xFFFFFFFF);
  config.SetReadOnly(kPciClassCode.offset, 0xFFFFFFFF);
  config.SetReadOnly(kPciCapabilitiesPointer.offset, 0x000000FF);
  // Power management, then MSI, then PCI Express (version 2, endpoint).
  config.Poke(0x60, CapabilityHeader(kCapPowerManagement, 0x68, 0x0003));
  config.Poke(0x68, CapabilityHeader(kCapMsi, kPegEndpointPcieCapability, 0x0080));  // 64-bit capable
  config.Poke(kPegEndpointPcieCapability, CapabilityHeader(kCapPciExpress, 0, kPcieCapVersion2));  // an endpoint
  config.Poke(kPegEndpointLinkCapabilities, kLinkCapabilitiesWidth.With(0, width) | kLinkCapabilitiesSpeed.With(0, speed));
  config.SetReadOnly(kPegEndpointLinkCapabilities.offset, 0xFFFFFFFF);
}

}  // namespace sim
