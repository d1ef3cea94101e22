// Host bridge (B0:D0:F0) registers and the values every phase derives from it.
#pragma once

#include "linkforge/core/access.h"

namespace linkforge {

inline constexpr UINT32 kHostBridgeDeviceId = 0x02;   // 16-bit
inline constexpr UINT32 kHostBridgeAuxBar = 0x40;     // low / 0x44 high
inline constexpr UINT32 kHostBridgeMchBar = 0x48;     // low / 0x4C high
inline constexpr UINT32 kHostBridgeDmiBar = 0x68;     // low / 0x6C high
inline constexpr UINT32 kHostBridgeCapability0 = 0xE4;
inline constexpr UINT32 kHostBridgeCapability1 = 0xE8;
inline constexpr UINT32 kHostBridgePlatformId = 0xF3;  // 8-bit, bits 2:0
inline constexpr UINT32 kWindowEnable = 0x1;           // bit 0 of every window base

inline constexpr UINT8 kGenerationNewer = 0x50;

inline UINT32 HostBridgeRegister(UINT32 Register) { return ConfigAddress(0, 0, 0, Register); }

inline UINT16 HostBridgeDeviceId() { return MmioRead16(HostBridgeRegister(kHostBridgeDeviceId)); }

// Device ID low byte AND 0xF0: 0x50 is the newer generation.
inline UINT8 GenerationByte() { return (UINT8)(HostBridgeDeviceId() & 0xF0); }

inline UINT32 MchWindowBase() { return MmioRead32(HostBridgeRegister(kHostBridgeMchBar)) & ~kWindowEnable; }
inline UINT32 DmiWindowBase() { return MmioRead32(HostBridgeRegister(kHostBridgeDmiBar)) & ~kWindowEnable; }

// 8 GT/s is allowed on the newer generation unless host bridge 0xE8 bit 20 fuses it off.
inline BOOLEAN Gen3Allowed(UINT8 Generation) {
  return Generation == kGenerationNewer &&
         (MmioRead32(HostBridgeRegister(kHostBridgeCapability1)) & (1u << 20)) == 0;
}

}  // namespace linkforge
