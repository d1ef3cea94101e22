// Hardware access layer: the one way LinkForge reaches the processor, the
// memory-mapped configuration space, the register windows and I/O ports.
//
// The primitives below are provided by an instance chosen at link time: the
// target instance (access_target.cpp: volatile loads and stores, inline
// assembly) or the host instance of the platform model (sim/hw). Everything
// else is composed here, once, above the primitives.
#pragma once

#include "uefi/base.h"

namespace linkforge {

// ---- Primitives (one definition per instance) ------------------------------
// Every access is a single load or store of exactly the stated width.
UINT8 MmioRead8(UINT32 Address);
UINT16 MmioRead16(UINT32 Address);
UINT32 MmioRead32(UINT32 Address);
UINT8 MmioWrite8(UINT32 Address, UINT8 Value);
UINT16 MmioWrite16(UINT32 Address, UINT16 Value);
UINT32 MmioWrite32(UINT32 Address, UINT32 Value);

UINT8 IoRead8(UINT16 Port);
UINT16 IoRead16(UINT16 Port);
UINT32 IoRead32(UINT16 Port);
UINT8 IoWrite8(UINT16 Port, UINT8 Value);
UINT16 IoWrite16(UINT16 Port, UINT16 Value);
UINT32 IoWrite32(UINT16 Port, UINT32 Value);

VOID AsmCpuid(UINT32 Leaf, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx);
UINT64 AsmReadMsr64(UINT32 Index);
UINTN AsmReadIdtrBase();

// Stops the processor for good (the settling halt). Never returns.
[[noreturn]] VOID CpuDeadLoop();

// Boot-performance marker around each phase of the entry. The target
// instance compiles it to nothing; the host model records a timestamp.
VOID PhaseMarker(UINT32 Phase, BOOLEAN Begin);
// The status a phase returned, just after its end marker (the entry
// ignores it); the same kind of empty call.
VOID PhaseStatus(UINT32 Phase, EFI_STATUS Status);

// ---- Read-modify-write helpers ---------------------------------------------
// new = (old AND mask) OR value; each returns the value written.
inline UINT8 MmioOr8(UINT32 Address, UINT8 OrMask) {
  return MmioWrite8(Address, (UINT8)(MmioRead8(Address) | OrMask));
}
inline UINT8 MmioAndOr8(UINT32 Address, UINT8 AndMask, UINT8 OrMask) {
  return MmioWrite8(Address, (UINT8)((MmioRead8(Address) & AndMask) | OrMask));
}
inline UINT16 MmioAndOr16(UINT32 Address, UINT16 AndMask, UINT16 OrMask) {
  return MmioWrite16(Address, (UINT16)((MmioRead16(Address) & AndMask) | OrMask));
}
inline UINT32 MmioOr32(UINT32 Address, UINT32 OrMask) {
  return MmioWrite32(Address, MmioRead32(Address) | OrMask);
}
inline UINT32 MmioAnd32(UINT32 Address, UINT32 AndMask) {
  return MmioWrite32(Address, MmioRead32(Address) & AndMask);
}
inline UINT32 MmioAndOr32(UINT32 Address, UINT32 AndMask, UINT32 OrMask) {
  return MmioWrite32(Address, (MmioRead32(Address) & AndMask) | OrMask);
}

// One template behind the three widths: the width is the value type's.
template <typename T>
inline T MmioRead(UINT32 Address) {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4, "8, 16 or 32 bits");
  if constexpr (sizeof(T) == 1) {
    return MmioRead8(Address);
  } else if constexpr (sizeof(T) == 2) {
    return MmioRead16(Address);
  } else {
    return MmioRead32(Address);
  }
}
template <typename T>
inline T MmioWrite(UINT32 Address, T Value) {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4, "8, 16 or 32 bits");
  if constexpr (sizeof(T) == 1) {
    return MmioWrite8(Address, Value);
  } else if constexpr (sizeof(T) == 2) {
    return MmioWrite16(Address, Value);
  } else {
    return MmioWrite32(Address, Value);
  }
}
template <typename T>
inline T MmioAndOr(UINT32 Address, T AndMask, T OrMask) {
  return MmioWrite<T>(Address, (T)((MmioRead<T>(Address) & AndMask) | OrMask));
}

// ---- Configuration space ----------------------------------------------------
inline constexpr UINT32 kPciExpressBase = 0xF8000000;

//  31        27 26      20 19    15 14  12 11          0
// +------------+----------+--------+------+-------------+
// | F8000000 > |   bus    | device | func |  register   |
// +------------+----------+--------+------+-------------+
// Bus 0..127 only: the window is 128 MB.
inline constexpr UINT32 ConfigAddress(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Register) {
  return kPciExpressBase + Bus * 0x100000 + Device * 0x8000 + Function * 0x1000 + Register;
}

// ---- Processor --------------------------------------------------------------
// Leaves with sub-leaves are never asked: the sub-leaf register is not set.
inline UINT32 ReadCpuid(UINT32 Leaf, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx) {
  UINT32 a, b, c, d;
  AsmCpuid(Leaf, &a, &b, &c, &d);
  if (Eax) *Eax = a;
  if (Ebx) *Ebx = b;
  if (Ecx) *Ecx = c;
  if (Edx) *Edx = d;
  return Leaf;
}

inline UINT64 ReadMsr(UINT32 Index) { return AsmReadMsr64(Index); }

// Logical right shift; only the low six bits of Count matter.
inline UINT64 ShiftRight64(UINT64 Value, UINTN Count) { return Value >> (Count & 63); }

// Processor stepping: CPUID leaf 1, EAX bits 3:0.
inline UINT8 ReadStepping() {
  UINT32 eax;
  ReadCpuid(1, &eax, nullptr, nullptr, nullptr);
  return (UINT8)(eax & 0x0F);
}

}  // namespace linkforge
