// Host bridge (B0:D0:F0) registers and the values every phase derives from it.
#pragma once

#include "linkforge/core/access.h"
#include "linkforge/core/pci_registers.h"

namespace linkforge {

inline constexpr UINT32 kHostBridgeAuxBar = 0x40;     // low / 0x44 high
inline constexpr UINT32 kHostBridgeMchBar = 0x48;     // low / 0x4C high
inline constexpr UINT32 kHostBridgeDmiBar = 0x68;     // low / 0x6C high
inline constexpr UINT32 kHostBridgeGraphicsControl = 0x50;  // 16-bit
inline constexpr UINT32 kHostBridgeDeviceEnable = 0x54;     // 16-bit, one enable bit a function
inline constexpr UINT32 kHostBridgeCapability0 = 0xE4;
inline constexpr UINT32 kHostBridgeCapability1 = 0xE8;
inline constexpr UINT32 kHostBridgePlatformId = 0xF3;  // 8-bit, bits 2:0
inline constexpr UINT32 kWindowEnable = 0x1;           // bit 0 of every window base

inline constexpr UINT8 kGenerationNewer = 0x50;

inline UINT32 HostBridgeRegister(UINT32 Register) { return ConfigAddress(0, 0, 0, Register); }

inline UINT16 HostBridgeDeviceId() { return PciRead16(0, 0, 0, kDeviceId); }

// Device ID low byte AND 0xF0: 0x50 is the newer generation.
inline UINT8 GenerationByte() { return (UINT8)(HostBridgeDeviceId() & 0xF0); }

// Window sizes: what each base must be aligned to and what it claims.
inline constexpr UINT32 kMchWindowSize = 0x8000;
inline constexpr UINT32 kDmiWindowSize = 0x1000;
inline constexpr UINT32 kAuxWindowSize = 0x1000;

// Bus 0 of the configuration window: the host bridge, the PEG ports, the
// internal graphics and the hub's functions. No window may cover it.
inline constexpr UINT32 kBus0ConfigEnd = kPciExpressBase + 0x100000;

// A base the module may place: not 0 (low memory), aligned to the window's
// size (an odd base would carry the enable bit's + 1 into bit 1), and the
// whole window below 4 GB and clear of bus 0's configuration space.
inline BOOLEAN WindowBaseUsable(UINT32 Base, UINT32 Size) {
  if (Base == 0 || (Base & (Size - 1)) != 0) return FALSE;
  if (Base > 0xFFFFFFFFu - (Size - 1)) return FALSE;
  return Base + (Size - 1) < kPciExpressBase || Base >= kBus0ConfigEnd;
}

// The base of a window the host bridge decodes (its enable bit set), else 0:
// a phase finding 0 makes no access through that window.
inline UINT32 DecodedWindowBase(UINT32 Register) {
  UINT32 v = MmioRead32(HostBridgeRegister(Register));
  return (v & kWindowEnable) != 0 ? v & ~kWindowEnable : 0;
}
inline UINT32 MchWindowBase() { return DecodedWindowBase(kHostBridgeMchBar); }
inline UINT32 DmiWindowBase() { return DecodedWindowBase(kHostBridgeDmiBar); }

// 8 GT/s is allowed on the newer generation unless host bridge 0xE8 bit 20 fuses it off.
inline BOOLEAN Gen3Allowed(UINT8 Generation) {
  return Generation == kGenerationNewer &&
         (MmioRead32(HostBridgeRegister(kHostBridgeCapability1)) & (1u << 20)) == 0;
}

}  // namespace linkforge
