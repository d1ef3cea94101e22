// Register descriptors and the standard PCI and PCI Express configuration
// registers LinkForge uses: one descriptor a register, its type fixing the
// access width, so a 16-bit register cannot be read or written as 32 bits
// (nor as 8) by mistake. Configuration registers are PciRegister, those of
// a memory-mapped window (MCH, DMI, hub) WindowRegister.
#pragma once

#include "linkforge/core/access.h"

namespace linkforge {

// A register of T's width at Offset in a function's configuration space.
template <typename T>
struct PciRegister {
  UINT32 Offset;
};
using PciRegister8 = PciRegister<UINT8>;
using PciRegister16 = PciRegister<UINT16>;
using PciRegister32 = PciRegister<UINT32>;

// A register of T's width at Offset in a memory-mapped register window: its
// address is the window's base plus Offset.
template <typename T>
struct WindowRegister {
  UINT32 Offset;
};
using WindowRegister8 = WindowRegister<UINT8>;
using WindowRegister16 = WindowRegister<UINT16>;
using WindowRegister32 = WindowRegister<UINT32>;

// Byte Index of a wider register, for the byte-wide accesses the hardware
// sequences make (Retrain Link through Link Control's low byte).
template <UINT32 Index, typename T>
inline constexpr PciRegister8 ByteOf(PciRegister<T> Register) {
  static_assert(Index < sizeof(T), "a byte of the register");
  return {Register.Offset + Index};
}
template <UINT32 Index, typename T>
inline constexpr WindowRegister8 ByteOf(WindowRegister<T> Register) {
  static_assert(Index < sizeof(T), "a byte of the register");
  return {Register.Offset + Index};
}
// 16-bit half Index of a dword register.
template <UINT32 Index>
inline constexpr PciRegister16 WordOf(PciRegister32 Register) {
  static_assert(Index < 2, "a half of the register");
  return {Register.Offset + 2 * Index};
}

// ---- Access: one template, a thin wrapper a width ----------------------------
template <typename T>
struct NonDeduced {
  using Type = T;
};

template <typename T>
inline T PciRead(UINT32 Bus, UINT32 Device, UINT32 Function, PciRegister<T> Register) {
  return MmioRead<T>(ConfigAddress(Bus, Device, Function, Register.Offset));
}
template <typename T>
inline T PciWrite(UINT32 Bus, UINT32 Device, UINT32 Function, PciRegister<T> Register,
                  typename NonDeduced<T>::Type Value) {
  return MmioWrite<T>(ConfigAddress(Bus, Device, Function, Register.Offset), Value);
}
template <typename T>
inline T PciAndOr(UINT32 Bus, UINT32 Device, UINT32 Function, PciRegister<T> Register,
                  typename NonDeduced<T>::Type AndMask, typename NonDeduced<T>::Type OrMask) {
  return MmioAndOr<T>(ConfigAddress(Bus, Device, Function, Register.Offset), AndMask, OrMask);
}

template <typename T>
inline T WindowRead(UINT32 Base, WindowRegister<T> Register) {
  return MmioRead<T>(Base + Register.Offset);
}
template <typename T>
inline T WindowWrite(UINT32 Base, WindowRegister<T> Register, typename NonDeduced<T>::Type Value) {
  return MmioWrite<T>(Base + Register.Offset, Value);
}
template <typename T>
inline T WindowAndOr(UINT32 Base, WindowRegister<T> Register, typename NonDeduced<T>::Type AndMask,
                     typename NonDeduced<T>::Type OrMask) {
  return MmioAndOr<T>(Base + Register.Offset, AndMask, OrMask);
}
template <typename T>
inline T WindowOr(UINT32 Base, WindowRegister<T> Register, typename NonDeduced<T>::Type OrMask) {
  return MmioAndOr<T>(Base + Register.Offset, (T)~(T)0, OrMask);
}

inline UINT8 PciRead8(UINT32 B, UINT32 D, UINT32 F, PciRegister8 R) { return PciRead(B, D, F, R); }
inline UINT16 PciRead16(UINT32 B, UINT32 D, UINT32 F, PciRegister16 R) { return PciRead(B, D, F, R); }
inline UINT32 PciRead32(UINT32 B, UINT32 D, UINT32 F, PciRegister32 R) { return PciRead(B, D, F, R); }
inline UINT8 PciWrite8(UINT32 B, UINT32 D, UINT32 F, PciRegister8 R, UINT8 V) { return PciWrite(B, D, F, R, V); }
inline UINT16 PciWrite16(UINT32 B, UINT32 D, UINT32 F, PciRegister16 R, UINT16 V) { return PciWrite(B, D, F, R, V); }
inline UINT32 PciWrite32(UINT32 B, UINT32 D, UINT32 F, PciRegister32 R, UINT32 V) { return PciWrite(B, D, F, R, V); }
inline UINT8 PciAndOr8(UINT32 B, UINT32 D, UINT32 F, PciRegister8 R, UINT8 And, UINT8 Or) {
  return PciAndOr(B, D, F, R, And, Or);
}
inline UINT16 PciAndOr16(UINT32 B, UINT32 D, UINT32 F, PciRegister16 R, UINT16 And, UINT16 Or) {
  return PciAndOr(B, D, F, R, And, Or);
}
inline UINT32 PciAndOr32(UINT32 B, UINT32 D, UINT32 F, PciRegister32 R, UINT32 And, UINT32 Or) {
  return PciAndOr(B, D, F, R, And, Or);
}
inline UINT8 PciOr8(UINT32 B, UINT32 D, UINT32 F, PciRegister8 R, UINT8 Or) { return PciAndOr(B, D, F, R, 0xFF, Or); }
inline UINT16 PciOr16(UINT32 B, UINT32 D, UINT32 F, PciRegister16 R, UINT16 Or) {
  return PciAndOr(B, D, F, R, 0xFFFF, Or);
}
inline UINT32 PciOr32(UINT32 B, UINT32 D, UINT32 F, PciRegister32 R, UINT32 Or) {
  return PciWrite(B, D, F, R, PciRead(B, D, F, R) | Or);
}

// ---- Configuration header ----------------------------------------------------
inline constexpr PciRegister16 kVendorId{0x00};  // 0xFFFF: no function
inline constexpr PciRegister16 kDeviceId{0x02};
inline constexpr PciRegister32 kIdentity{0x00};  // Device ID 31:16, Vendor ID 15:0 as one dword
inline constexpr PciRegister16 kClassWord{0x0A};  // base class 15:8, subclass 7:0
inline constexpr PciRegister8 kBaseClass = ByteOf<1>(kClassWord);
inline constexpr PciRegister8 kHeaderType{0x0E};  // bit 7: multi-function
inline constexpr PciRegister32 kBar0{0x10};        // BARs 0..5 at 0x10..0x24 (endpoint)
inline constexpr UINT32 kBarCount = 6;
inline constexpr PciRegister8 kCapabilitiesPointer{0x34};

inline constexpr UINT16 kNoFunction = 0xFFFF;
inline constexpr UINT8 kHeaderMultiFunction = 0x80;

// ---- Bridge header -------------------------------------------------------------
//  31        24 23         16 15        8 7        0
// +------------+-------------+-----------+----------+
// |  latency   | subordinate | secondary | primary  |   bus numbers, 0x18
// +------------+-------------+-----------+----------+
inline constexpr PciRegister32 kBusNumbers{0x18};
inline constexpr PciRegister8 kPrimaryBus = ByteOf<0>(kBusNumbers);
inline constexpr PciRegister8 kSecondaryBus = ByteOf<1>(kBusNumbers);
inline constexpr PciRegister8 kSubordinateBus = ByteOf<2>(kBusNumbers);
inline constexpr PciRegister16 kBridgeControl{0x3E};
inline constexpr UINT16 kBridgeControlVga = 0x0018;  // VGA Enable (3), VGA 16-bit decode (4)

// ---- PCI Express capability of a root port (at 0xA0) ---------------------------
inline constexpr PciRegister16 kDeviceControl{0xA8};  // Max Payload Size 7:5
inline constexpr PciRegister16 kDeviceStatus{0xAA};   // write 1 to clear
inline constexpr PciRegister32 kLinkCapabilities{0xAC};
inline constexpr UINT32 kLinkCapabilitiesSpeed = 0x0000000F;  // Max Link Speed 3:0
inline constexpr UINT32 kLinkCapabilitiesWidth = 0x000003F0;  // Maximum Link Width 9:4
inline constexpr PciRegister16 kLinkControl{0xB0};
inline constexpr UINT16 kLinkControlLinkDisable = 0x10;
inline constexpr UINT8 kLinkControlRetrainLink = 0x20;
inline constexpr PciRegister16 kLinkStatus{0xB2};
inline constexpr UINT16 kLinkStatusSpeed = 0x000F;  // Current Link Speed 3:0
inline constexpr UINT32 kLinkStatusWidthShift = 4;   // Negotiated Link Width 9:4
inline constexpr UINT16 kLinkStatusWidth = 0x03F0;
inline constexpr UINT16 kLinkStatusTraining = 0x800;
inline constexpr PciRegister16 kSlotStatus{0xBA};
inline constexpr UINT16 kSlotStatusPresence = 0x40;  // Presence Detect State
inline constexpr PciRegister16 kLinkControl2{0xD0};  // Target Link Speed 3:0

// Speed codes of Link Status and Link Control 2.
inline constexpr UINT16 kSpeed2_5 = 1;
inline constexpr UINT16 kSpeed5 = 2;
inline constexpr UINT16 kSpeed8 = 3;

}  // namespace linkforge
