// Target instance of the access layer: volatile physical accesses and the
// IA-32 instructions, for the execute-in-place module image.
#include "linkforge/core/access.h"

namespace linkforge {

UINT8 MmioRead8(UINT32 Address) { return *(volatile UINT8*)(UINTN)Address; }
UINT16 MmioRead16(UINT32 Address) { return *(volatile UINT16*)(UINTN)Address; }
UINT32 MmioRead32(UINT32 Address) { return *(volatile UINT32*)(UINTN)Address; }

UINT8 MmioWrite8(UINT32 Address, UINT8 Value) {
  *(volatile UINT8*)(UINTN)Address = Value;
  return Value;
}
UINT16 MmioWrite16(UINT32 Address, UINT16 Value) {
  *(volatile UINT16*)(UINTN)Address = Value;
  return Value;
}
UINT32 MmioWrite32(UINT32 Address, UINT32 Value) {
  *(volatile UINT32*)(UINTN)Address = Value;
  return Value;
}

UINT8 IoRead8(UINT16 Port) {
  UINT8 v;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(v) : "Nd"(Port));
  return v;
}
UINT16 IoRead16(UINT16 Port) {
  UINT16 v;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(v) : "Nd"(Port));
  return v;
}
UINT32 IoRead32(UINT16 Port) {
  UINT32 v;
  __asm__ __volatile__("inl %w1, %0" : "=a"(v) : "Nd"(Port));
  return v;
}
UINT8 IoWrite8(UINT16 Port, UINT8 Value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port));
  return Value;
}
UINT16 IoWrite16(UINT16 Port, UINT16 Value) {
  __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "Nd"(Port));
  return Value;
}
UINT32 IoWrite32(UINT16 Port, UINT32 Value) {
  __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "Nd"(Port));
  return Value;
}

VOID AsmCpuid(UINT32 Leaf, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx) {
  UINT32 a, b, c, d;
  __asm__ __volatile__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(Leaf));
  *Eax = a;
  *Ebx = b;
  *Ecx = c;
  *Edx = d;
}

UINT64 AsmReadMsr64(UINT32 Index) {
  UINT32 lo, hi;
  __asm__ __volatile__("rdmsr" : "=a"(lo), "=d"(hi) : "c"(Index));
  return ((UINT64)hi << 32) | lo;
}

UINTN AsmReadIdtrBase() {
  struct __attribute__((packed)) {
    UINT16 Limit;
    UINTN Base;
  } idtr;
  __asm__ __volatile__("sidt %0" : "=m"(idtr));
  return idtr.Base;
}

// A jump to itself: the processor stays here with the POST codes showing.
VOID CpuDeadLoop() {
  __asm__ __volatile__("1: jmp 1b");
  __builtin_unreachable();
}

// An empty call the image keeps: a debugger or emulator can break on it to
// time the phases; on a board it costs a call and a return.
__attribute__((noinline)) VOID PhaseMarker(UINT32, BOOLEAN) { __asm__ __volatile__(""); }
__attribute__((noinline)) VOID PhaseStatus(UINT32, EFI_STATUS) { __asm__ __volatile__(""); }

}  // namespace linkforge
