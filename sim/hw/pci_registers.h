// The model's standard PCI and PCI Express configuration registers, as its
// devices decode them: offsets into a function's register file, which
// answers every width at any offset (the dword holds the behaviour).
#pragma once

#include <cstdint>

namespace sim {

// ---- Configuration header ------------------------------------------------------
inline constexpr uint32_t kPciVendorId = 0x00;   // Device ID in the upper half
inline constexpr uint32_t kPciClassCode = 0x08;  // revision 7:0, class code 31:8
inline constexpr uint32_t kPciHeaderType = 0x0E;
inline constexpr uint8_t kPciMultiFunction = 0x80;  // Header Type bit 7
inline constexpr uint32_t kPciBar0 = 0x10;

// ---- Bridge header ---------------------------------------------------------------
inline constexpr uint32_t kPciBusNumbers = 0x18;  // primary, secondary, subordinate, latency
inline constexpr uint32_t kPciSecondaryBus = 0x19;
inline constexpr uint32_t kPciSubordinateBus = 0x1A;
inline constexpr uint32_t kPciBridgeControl = 0x3E;

// ---- PCI Express capability of a PEG root port (at 0xA0) ---------------------------
inline constexpr uint32_t kPegLinkCapabilities = 0xAC;
inline constexpr uint32_t kPegLinkControl = 0xB0;  // Link Status in the upper half
inline constexpr uint32_t kPegLinkStatus = 0xB2;
inline constexpr uint32_t kPegSlotControl = 0xB8;  // Slot Status in the upper half
inline constexpr uint32_t kPegLinkControl2 = 0xD0;

}  // namespace sim
