// Host instance of LinkForge's access layer: every primitive goes to the
// simulated machine of the running boot, which records it.
#include "linkforge/core/access.h"
#include "linkforge/core/phases.h"
#include "sim/hw/machine.h"

namespace linkforge {

namespace {
// Fetches the current machine afresh on every call, so no primitive below holds a pointer from one
// boot to the next. With no machine current it throws std::logic_error before any access is made.
sim::Machine& M() {
  sim::Machine* m = sim::Machine::current();
  if (m == nullptr) throw std::logic_error("module ran without a simulated machine");
  return *m;
}
}  // namespace

UINT8 MmioRead8(UINT32 a) { return (UINT8)M().Read(a, 1); }
UINT16 MmioRead16(UINT32 a) { return (UINT16)M().Read(a, 2); }
UINT32 MmioRead32(UINT32 a) { return M().Read(a, 4); }
// The write primitives return the value passed in, not what the register holds afterwards; a
// caller that needs the register's resulting value must read it back.
UINT8 MmioWrite8(UINT32 a, UINT8 v) { M().Write(a, 1, v); return v; }
UINT16 MmioWrite16(UINT32 a, UINT16 v) { M().Write(a, 2, v); return v; }
UINT32 MmioWrite32(UINT32 a, UINT32 v) { M().Write(a, 4, v); return v; }

UINT8 IoRead8(UINT16 p) { return (UINT8)M().IoRead(p, 1); }
UINT16 IoRead16(UINT16 p) { return (UINT16)M().IoRead(p, 2); }
UINT32 IoRead32(UINT16 p) { return M().IoRead(p, 4); }
UINT8 IoWrite8(UINT16 p, UINT8 v) { M().IoWrite(p, 1, v); return v; }
UINT16 IoWrite16(UINT16 p, UINT16 v) { M().IoWrite(p, 2, v); return v; }
UINT32 IoWrite32(UINT16 p, UINT32 v) { M().IoWrite(p, 4, v); return v; }

// All four output pointers are written unconditionally, so none may be null. The machine fills
// regs in the order EAX, EBX, ECX, EDX.
VOID AsmCpuid(UINT32 Leaf, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx) {
  UINT32 regs[4];
  M().Cpuid(Leaf, regs);
  *Eax = regs[0];
  *Ebx = regs[1];
  *Ecx = regs[2];
  *Edx = regs[3];
}

UINT64 AsmReadMsr64(UINT32 Index) { return M().ReadMsr(Index); }
UINTN AsmReadIdtrBase() { return M().cpu.idt_base; }
VOID CpuDeadLoop() { M().Halt(); }
// Any nonzero Begin marks a start. PhaseStatus derives its name through the same PhaseName call,
// so both use one name per phase.
VOID PhaseMarker(UINT32 Phase, BOOLEAN Begin) { M().AddMark(PhaseName(Phase), Begin != FALSE); }
VOID PhaseStatus(UINT32 Phase, EFI_STATUS Status) { M().SetMarkStatus(PhaseName(Phase), Status); }

}  // namespace linkforge
