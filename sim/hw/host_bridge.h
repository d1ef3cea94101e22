// The host bridge's device-enable register (0x54): a function of the system
// agent whose enable bit is clear is hidden: it answers no configuration
// cycle and, as a bridge, forwards none.
#pragma once

#include <cstdint>

#include "sim/hw/machine.h"

namespace sim {

inline constexpr uint32_t kHostBridgeGraphicsControl = 0x50;  // 16-bit
inline constexpr uint32_t kHostBridgeDeviceEnable = 0x54;

struct DeviceEnableBit {
  uint8_t device, function;
  uint32_t bit;
};
// B0:D1:F0..F2, the internal graphics B0:D2:F0 and B0:D6:F0.
inline constexpr DeviceEnableBit kDeviceEnableBits[] = {
    {1, 0, 1u << 3}, {1, 1, 1u << 2}, {1, 2, 1u << 1}, {2, 0, 1u << 4}, {6, 0, 1u << 13}};

// Register 0x54 at reset: bit 0 (the host bridge) and the bit of every
// gated function that exists.
uint32_t DeviceEnableAtReset(Machine& machine);

// Makes the gated functions that exist follow their bit of register 0x54.
void AttachDeviceEnable(Machine& machine);

}  // namespace sim
