// Non-standard registers of a PEG root port that Gen3 equalization reads and
// writes, beyond those of the PEG sequence, and the margin registers of
// B0:D1:F0 (the standard ones are in linkforge/core/pci_registers.h).
#pragma once

#include "linkforge/peg/peg.h"

namespace linkforge {

inline constexpr PciRegister32 kLinkControl3{0xD98};
inline constexpr UINT32 kLinkControl3PerformEqualization = 0x1;
inline constexpr PciRegister32 kLaneErrorStatus{0xD9C};  // write 0x0000FFFF to clear

// Port error status registers and what clears them.
inline constexpr PciRegister32 kPortError1C4{0x1C4};  // write 0xFFFFFFFF
inline constexpr PciRegister32 kPortError1D0{0x1D0};  // write 0x0000FFFF
inline constexpr PciRegister32 kPortErrorC34{0xC34};  // write 0xFFFFFFFF

// Per-lane error status, numbered by the port's own bundles:
// lane 2b at 0xE0C + 0x20 x b, lane 2b+1 at 0xE1C + 0x20 x b; bits 19:16
// hold the error, set bits clear them.
inline constexpr PciRegister32 kBundleLaneError0{0xE0C};
inline constexpr PciRegister32 kBundleLaneError1{0xE1C};
inline constexpr UINT32 kBundleStride = 0x20;
inline constexpr UINT32 kLaneErrorShift = 16;
inline constexpr UINT32 kLaneErrorBits = 0x000F0000;

// Margin registers of interface bundle b, always in B0:D1:F0.
inline constexpr PciRegister32 kMarginCode{0x900};  // 17:10 margin code
inline constexpr UINT32 kMarginCodeShift = 10;
inline constexpr UINT32 kMarginCodeKeep = 0xFFFC03FF;
inline constexpr PciRegister32 kMarginStep{0x90C};  // 16:11 margin step
inline constexpr UINT32 kMarginStepShift = 11;
inline constexpr UINT32 kMarginStepMask = 0x3F;
inline constexpr UINT32 kMarginStepKeep = 0xFFFE07FF;
// The per-lane registers of lanes 2b and 2b+1 (bit 20).
inline constexpr PciRegister32 kMarginEnableLane0{PortLaneRegister(0)};
inline constexpr PciRegister32 kMarginEnableLane1{PortLaneRegister(1)};
inline constexpr UINT32 kMarginEnable = 0x00100000;
static_assert((kMarginCodeKeep | (0xFFu << kMarginCodeShift)) == 0xFFFFFFFF &&
              (kMarginStepKeep | (kMarginStepMask << kMarginStepShift)) == 0xFFFFFFFF,
              "each keep mask clears exactly its field");

// Register R of interface (or port) bundle b.
inline constexpr PciRegister32 OfBundle(PciRegister32 Register, UINT32 Bundle) {
  return {Register.Offset + kBundleStride * Bundle};
}

}  // namespace linkforge
