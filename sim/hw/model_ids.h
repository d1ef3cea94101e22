// Identities of the model's own parts. Every function carries the model's
// vendor ID (Machine::kModelVendorId); device IDs come from two blocks of its
// own, listed in boards/README.md:
//   0x7E00..0x7EFF  host bridges; the low byte is what the module decodes
//                   (bits 7:4 generation, 0x50 the newer one; bits 3:2 the
//                   platform type)
//   0x7D00..0x7DFF  every other fixed function, and the cards of the shipped
//                   boards and tests (0x7D80 on)
//   0xF000..0xFFFF  device-tree functions, in build order
#pragma once

#include <cstdint>

namespace sim {

// Host bridge of a board that names none: newer generation, platform type 0.
inline constexpr uint16_t kDefaultHostBridgeDeviceId = 0x7E50;
// A bus-0 function listed in [pci] that nothing else builds.
inline constexpr uint16_t kPlainFunctionDeviceId = 0x7D00;
// PEG ports: B0:D1:F0..F2 add their function number, B0:D6:F0 adds 6.
inline constexpr uint16_t kPegPortDeviceId = 0x7D10;
inline constexpr uint16_t kInternalGraphicsDeviceId = 0x7D20;
inline constexpr uint16_t kHubBridgeDeviceId = 0x7D30;
// Hub root ports B0:D28:F0..F7 add their function number.
inline constexpr uint16_t kHubRootPortDeviceId = 0x7D38;
// Device-tree functions: this plus their place in the build order (12 bits).
inline constexpr uint16_t kDeviceTreeDeviceId = 0xF000;
// Processor signature: family 0, model 0, and the stepping in bits 3:0 (9,
// what a board that names none boots with).
inline constexpr uint32_t kDefaultCpuid1Eax = 0x00000009;

}  // namespace sim
