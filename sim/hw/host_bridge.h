// The host bridge's device-enable register (0x54): a function of the system
// agent whose enable bit is clear is hidden: it answers no configuration
// cycle and, as a bridge, forwards none.
#pragma once

#include <cstdint>

#include "sim/hw/machine.h"
#include "sim/hw/pci_registers.h"

namespace sim {

struct DeviceEnableBit {
  uint8_t device, function;
  uint16_t bit;
};
// B0:D1:F0..F2, the internal graphics B0:D2:F0 and B0:D6:F0.
inline constexpr DeviceEnableBit kDeviceEnableBits[] = {
    {1, 0, kDevenD1F0}, {1, 1, kDevenD1F1}, {1, 2, kDevenD1F2}, {2, 0, kDevenIgd}, {6, 0, kDevenD6F0}};

// Register 0x54 at reset: bit 0 (the host bridge) and the bit of every
// gated function that exists.
uint32_t DeviceEnableAtReset(Machine& machine);

// Makes the gated functions that exist follow their bit of register 0x54.
void AttachDeviceEnable(Machine& machine);

}  // namespace sim
