// Host bridge (B0:D0:F0) registers and the values every phase derives from it.
#pragma once

#include "linkforge/core/access.h"
#include "linkforge/core/pci_registers.h"

namespace linkforge {

// The window bases: low dword (base, enable bit 0), then the high dword.
inline constexpr PciRegister32 kHostBridgeAuxBar{0x40};
inline constexpr PciRegister32 kHostBridgeAuxBarHigh{0x44};
inline constexpr PciRegister32 kHostBridgeMchBar{0x48};
inline constexpr PciRegister32 kHostBridgeMchBarHigh{0x4C};
inline constexpr PciRegister32 kHostBridgeDmiBar{0x68};
inline constexpr PciRegister32 kHostBridgeDmiBarHigh{0x6C};
inline constexpr UINT32 kWindowEnable = 0x1;  // bit 0 of every window base
inline constexpr PciRegister16 kHostBridgeGraphicsControl{0x50};
inline constexpr PciRegister32 kHostBridgeCapability0{0xE4};
inline constexpr PciRegister32 kHostBridgeCapability1{0xE8};
inline constexpr UINT32 kCapability1Gen3Off = 1u << 20;  // the 8 GT/s fuse
inline constexpr PciRegister8 kHostBridgePlatformId{0xF3};  // bits 2:0

// Device enables: one bit a function of the system agent; a function whose
// bit is clear is hidden.
inline constexpr PciRegister16 kHostBridgeDeviceEnable{0x54};
inline constexpr UINT16 kDeviceEnableD1F2 = 1u << 1;
inline constexpr UINT16 kDeviceEnableD1F1 = 1u << 2;
inline constexpr UINT16 kDeviceEnableD1F0 = 1u << 3;
inline constexpr UINT16 kDeviceEnableIgd = 1u << 4;
inline constexpr UINT16 kDeviceEnableD6F0 = 1u << 13;
inline constexpr UINT16 kDeviceEnablePeg = kDeviceEnableD1F0 | kDeviceEnableD1F1 | kDeviceEnableD1F2 | kDeviceEnableD6F0;
static_assert(kDeviceEnablePeg == 0x200E && (kDeviceEnablePeg & kDeviceEnableIgd) == 0);

// MCH window registers the phases and callbacks write.
inline constexpr WindowRegister32 kMchWindowControl{0x5F00};
inline constexpr WindowRegister32 kMchGraphicsClock{0x5F10};
inline constexpr WindowRegister32 kMchMemoryControl{0x5D14};
inline constexpr WindowRegister8 kMchMemoryLock{0x5DA8};
inline constexpr WindowRegister32 kMchPegPowerDown{0x7010};
inline constexpr WindowRegister32 kMchPortMaskTuning{0x740C};
inline constexpr WindowRegister32 kMchPortMaskTuning2{0x7410};

inline constexpr UINT8 kGenerationNewer = 0x50;

inline UINT16 HostBridgeDeviceId() { return PciRead16(0, 0, 0, kDeviceId); }

// Device ID low byte AND 0xF0: 0x50 is the newer generation.
inline constexpr UINT8 GenerationOf(UINT16 DeviceId) { return (UINT8)(DeviceId & 0xF0); }
inline UINT8 GenerationByte() { return GenerationOf(HostBridgeDeviceId()); }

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
inline UINT32 DecodedWindowBase(PciRegister32 Register) {
  UINT32 v = PciRead32(0, 0, 0, Register);
  return (v & kWindowEnable) != 0 ? v & ~kWindowEnable : 0;
}
inline UINT32 MchWindowBase() { return DecodedWindowBase(kHostBridgeMchBar); }
inline UINT32 DmiWindowBase() { return DecodedWindowBase(kHostBridgeDmiBar); }

// 8 GT/s is allowed on the newer generation unless host bridge 0xE8 bit 20 fuses it off.
inline BOOLEAN Gen3Allowed(UINT8 Generation) {
  return Generation == kGenerationNewer &&
         (PciRead32(0, 0, 0, kHostBridgeCapability1) & kCapability1Gen3Off) == 0;
}

}  // namespace linkforge
