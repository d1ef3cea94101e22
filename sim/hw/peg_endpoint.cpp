// Configuration space of a graphics card at reset.
#include "sim/hw/peg_endpoint.h"

namespace sim {

void BuildPegEndpoint(RegisterFile& config, uint32_t id, uint8_t speed, uint8_t width) {
  config.Poke(0x00, id);
  config.Poke(0x04, 0x00100000);  // Status: capabilities list
  config.Poke(0x08, 0x030000A1);  // VGA-compatible display controller, revision 0xa1
  config.Poke(0x0C, 0x00000000);  // header type 0, single function
  config.Poke(0x34, 0x60, 1);
  config.SetReadOnly(0x00, 0xFFFFFFFF);
  config.SetReadOnly(0x08, 0xFFFFFFFF);
  config.SetReadOnly(0x34, 0x000000FF);
  // Power management, then MSI, then PCI Express (version 2, endpoint).
  config.Poke(0x60, 0x00036801);
  config.Poke(0x68, 0x00807805);
  config.Poke(kPegEndpointPcieCapability, 0x00020010);
  config.Poke(kPegEndpointLinkCapabilities, (uint32_t)(width & 0x3F) << 4 | (speed & 0xF));
  config.SetReadOnly(kPegEndpointLinkCapabilities, 0xFFFFFFFF);
}

}  // namespace sim
