// A graphics card behind a PEG port: its identity, class and a capability
// list ending in the PCI Express capability with its Link Capabilities.
#pragma once

#include <cstdint>

#include "sim/hw/pci_registers.h"
#include "sim/hw/register_file.h"

namespace sim {

// Capability list: 0x34 -> power management (0x60) -> MSI (0x68) -> PCI
// Express (kPegEndpointPcieCapability, pci_registers.h).

// Fills a card's configuration space: Vendor ID / Device ID `id`, a VGA
// display controller, Link Capabilities with `speed` (1..3) and `width`.
void BuildPegEndpoint(RegisterFile& config, uint32_t id, uint8_t speed, uint8_t width);

}  // namespace sim
