// A hostile PEIM for the emulator's sandbox tests, built as a real IA-32
// image at test time. The policy's Revision picks what it does; each case is
// something a broken or malicious image can do to the core that runs it.
#include "linkforge/core/policy.h"
#include "uefi/pei.h"

namespace {

constexpr EFI_GUID kTestPpiGuid = {0x6F1D2C3B, 0x4A59, 0x4E68, {0x97, 0xA6, 0xB5, 0xC4, 0xD3, 0xE2, 0xF1, 0x00}};
constexpr EFI_GUID kReadOnlyVariableGuid = {
    0x3CDC90C6, 0x13FB, 0x4A75, {0x9E, 0x79, 0x59, 0xE9, 0xDD, 0x78, 0xB9, 0xFA}};

constexpr EFI_PEI_PPI_DESCRIPTOR kTestPpi = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kTestPpiGuid, nullptr};
constexpr EFI_PEI_PPI_DESCRIPTOR kNoGuid = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                            nullptr, nullptr};
const EFI_PEI_PPI_DESCRIPTOR* const kWild = (const EFI_PEI_PPI_DESCRIPTOR*)0x00001000;

EFI_STATUS EFIAPI InstallAgain(EFI_PEI_SERVICES** ps, EFI_PEI_NOTIFY_DESCRIPTOR*, VOID*) {
  return (*ps)->InstallPpi((const EFI_PEI_SERVICES**)ps, &kTestPpi);
}
constexpr EFI_PEI_NOTIFY_DESCRIPTOR kOnTestPpi = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kTestPpiGuid, InstallAgain};

const UINT8 kReturn[] = {0xC3};  // ret, in .rdata

EFI_STATUS EFIAPI NeverCalled(EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, VOID*) { return EFI_SUCCESS; }

// `count` descriptors (64 at most) in `list`, each under its own GUID
// numbered from `first`, for InstallPpi or (with `notify`) NotifyPpi.
struct Lists {
  EFI_GUID guids[64];
  EFI_PEI_PPI_DESCRIPTOR ppis[64];
  EFI_PEI_NOTIFY_DESCRIPTOR notifies[64];
};
void Fill(Lists* l, UINT32 first, UINT32 count) {
  for (UINT32 i = 0; i < count; ++i) {
    l->guids[i] = kTestPpiGuid;
    l->guids[i].Data1 = first + i;
    UINT32 end = i + 1 == count ? EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST : 0;
    l->ppis[i] = {EFI_PEI_PPI_DESCRIPTOR_PPI | end, &l->guids[i], nullptr};
    l->notifies[i] = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | end, &l->guids[i], NeverCalled};
  }
}
// Installs (or registers notifications) 64 at a time until the core says no.
EFI_STATUS FillDatabase(const EFI_PEI_SERVICES** ps, Lists* l, bool notify) {
  for (UINT32 n = 0;; n += 64) {
    Fill(l, n, 64);
    EFI_STATUS s = notify ? (*ps)->NotifyPpi(ps, l->notifies) : (*ps)->InstallPpi(ps, l->ppis);
    if (s != EFI_SUCCESS) return s;
  }
}

inline void Out80(UINT8 v) { __asm__ volatile("outb %0, $0x80" : : "a"(v)); }

struct VariablePpi {
  EFI_STATUS(EFIAPI* GetVariable)(const EFI_PEI_SERVICES**, const CHAR16*, const EFI_GUID*, UINT32*, UINTN*, VOID*);
  VOID* GetNextVariableName;
};

struct StallPpi {
  UINTN Resolution;
  EFI_STATUS(EFIAPI* Stall)(const EFI_PEI_SERVICES**, const StallPpi*, UINTN);
};
constexpr EFI_GUID kStallGuid = {0x1F4C6F90, 0xB06B, 0x48D8, {0xA2, 0x01, 0xBA, 0xE5, 0xF1, 0xCD, 0x7D, 0x56}};

}  // namespace

namespace linkforge {
// Named as LinkForge's phase marker, so that the emulator marks a phase
// each time the image calls it (a host build of this file has LinkForge's).
VOID PhaseMarker(UINT32 Phase, BOOLEAN Begin);
#if defined(_WIN32)
__attribute__((noinline)) VOID PhaseMarker(UINT32 Phase, BOOLEAN Begin) {
  volatile UINT32 seen = Phase + Begin;
  (void)seen;
}
#endif
}  // namespace linkforge

extern "C" EFI_STATUS EFIAPI HostileEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** ps) {
  linkforge::AgentPolicy* policy = nullptr;
  if ((*ps)->LocatePpi(ps, &linkforge::kAgentPolicyGuid, 0, nullptr, (VOID**)&policy) != EFI_SUCCESS) return 1;
  switch (policy->Revision) {
    case 100:  // re-install with a descriptor that has no GUID
      (*ps)->InstallPpi(ps, &kTestPpi);
      return (*ps)->ReInstallPpi(ps, &kTestPpi, &kNoGuid);
    case 101:  // ... and with a descriptor at a wild address
      (*ps)->InstallPpi(ps, &kTestPpi);
      return (*ps)->ReInstallPpi(ps, &kTestPpi, kWild);
    case 102:  // a descriptor list at a wild address
      return (*ps)->InstallPpi(ps, kWild);
    case 103:  // a GUID at a wild address
      return (*ps)->LocatePpi(ps, (const EFI_GUID*)0x00002000, 0, nullptr, nullptr);
    case 104: {  // a variable buffer of almost 4 GiB
      VariablePpi* vars = nullptr;
      (*ps)->LocatePpi(ps, &kReadOnlyVariableGuid, 0, nullptr, (VOID**)&vars);
      VOID* buffer = nullptr;
      (*ps)->AllocatePool(ps, 16, &buffer);
      UINTN size = 0xFFFFFFF0u;
      static const CHAR16 kName[] = u"SaPegData";
      return vars->GetVariable(ps, kName, &kTestPpiGuid, nullptr, &size, buffer);
    }
    case 105:  // points the policy's PlatformData somewhere else and returns
      policy->PlatformData = 0xDEAD0000u;
      policy->LinkConfig = 0;
      return EFI_SUCCESS;
    case 106:  // a callback that installs its own PPI again, without end
      (*ps)->NotifyPpi(ps, &kOnTestPpi);
      return (*ps)->InstallPpi(ps, &kTestPpi);
    case 107: {  // two registers read in turn, without end
      volatile UINT32* a = (volatile UINT32*)0xF8000000u;
      volatile UINT32* b = (volatile UINT32*)0xF8000004u;
      for (;;) {
        (void)*a;
        (void)*b;
      }
    }
    case 108: {  // looks below its policy for a services table to overwrite
      const UINT8* p = (const UINT8*)policy;
      for (;; --p) {
        if (p[0] == 'P' && p[1] == 'E' && p[2] == 'I' && p[3] == ' ' && p[4] == 'S' && p[5] == 'E' && p[6] == 'R' &&
            p[7] == 'V' && (const VOID*)p != (const VOID*)*ps) {
          ((UINT32*)p)[6] = 0x41414141u;  // the InstallPpi slot
          return (*ps)->InstallPpi(ps, &kTestPpi);
        }
      }
    }
    case 110:  // a loop that stores over its own next instruction
      __asm__ volatile(
          "1: movb $0x90, 2f\n"
          "2: nop\n"
          "jmp 1b\n");
      return EFI_SUCCESS;
    case 111:  // a service asked to write its output over the entry's code
      return (*ps)->LocatePpi(ps, &linkforge::kAgentPolicyGuid, 0, nullptr, (VOID**)(UINTN)&HostileEntry);
    case 112:  // calls into its read-only data
      ((void (*)())(UINTN)kReturn)();
      return EFI_SUCCESS;
    // Far CALL and far JMP through a register (FF /3, FF /5 with a register
    // operand): an invalid encoding the emulator library aborts on while it
    // translates the block.
    case 113: __asm__ volatile(".byte 0xff, 0xd8"); return EFI_SUCCESS;
    case 114: __asm__ volatile(".byte 0xff, 0xde"); return EFI_SUCCESS;
    case 115: __asm__ volatile(".byte 0xff, 0xe8"); return EFI_SUCCESS;
    case 116: __asm__ volatile(".byte 0xff, 0xee"); return EFI_SUCCESS;
    case 117: {  // ... after work the replay must redo: a loop, then the far call
      __asm__ volatile(
          "mov $100000, %%ecx\n"
          "1: dec %%ecx\n"
          "jnz 1b\n"
          ".byte 0xff, 0xd8\n" ::: "ecx", "cc");
      return EFI_SUCCESS;
    }
  }
  // Host work per guest instruction and host memory per record.
  Lists* lists = nullptr;
  StallPpi* stall = nullptr;
  if (policy->Revision >= 130 && policy->Revision < 150) {
    if ((*ps)->AllocatePool(ps, sizeof(Lists), (VOID**)&lists) != EFI_SUCCESS) return 2;
    if ((*ps)->LocatePpi(ps, &kStallGuid, 0, nullptr, (VOID**)&stall) != EFI_SUCCESS) return 3;
  }
  switch (policy->Revision) {
    case 130:  // PPIs until the database is full
      return FillDatabase(ps, lists, false);
    case 131:  // notifications until the database is full
      return FillDatabase(ps, lists, true);
    case 132:    // a full database, then lookups of a GUID it holds and of one it lacks
    case 140: {  // ... with 63 lists of 64 installed, whatever the capacity
      if (policy->Revision == 132) FillDatabase(ps, lists, false);
      for (UINT32 n = 0; policy->Revision == 140 && n < 63 * 64; n += 64) {
        Fill(lists, n, 64);
        (*ps)->InstallPpi(ps, lists->ppis);
      }
      EFI_GUID found = kTestPpiGuid, absent = kTestPpiGuid;
      found.Data1 = 63;
      absent.Data1 = 0xFFFFFFF0u;
      for (UINT32 i = 0; i < 20000; ++i) {
        VOID* ppi = nullptr;
        (*ps)->LocatePpi(ps, &found, 0, nullptr, &ppi);
        (*ps)->LocatePpi(ps, &absent, 0, nullptr, &ppi);
      }
      return EFI_SUCCESS;
    }
    case 133:  // a full database, then lookups without end
      FillDatabase(ps, lists, false);
      lists->guids[0].Data1 = 0;
      for (;;) {
        VOID* ppi = nullptr;
        (*ps)->LocatePpi(ps, &lists->guids[0], 0, nullptr, &ppi);
      }
    case 141: {  // a million installs, 64 a call, then lookups of a GUID nobody installed without end
      for (UINT32 n = 0; n < 1000000; n += 64) {
        Fill(lists, n, 64);
        (*ps)->InstallPpi(ps, lists->ppis);
      }
      EFI_GUID absent = kTestPpiGuid;
      absent.Data1 = 0xFFFFFFF0u;
      for (;;) {
        VOID* ppi = nullptr;
        (*ps)->LocatePpi(ps, &absent, 0, nullptr, &ppi);
      }
    }
    case 134: {  // computes without end, touching nothing but its stack
      volatile UINT32 x = 1;
      for (;;) x = x * 3 + 1;
    }
    case 135:  // the longest stall, without end
      for (;;) stall->Stall(ps, stall, 0xFFFFFFFFu);
    case 136:  // the shortest stall, without end
      for (;;) stall->Stall(ps, stall, 0);
    case 137:  // phase starts without end
      for (;;) linkforge::PhaseMarker(1, 1);
    case 138: {  // one PPI re-installed back and forth without end
      Fill(lists, 0, 2);
      lists->ppis[0].Flags |= EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
      (*ps)->InstallPpi(ps, &lists->ppis[0]);
      for (;;) {
        (*ps)->ReInstallPpi(ps, &lists->ppis[0], &lists->ppis[1]);
        (*ps)->ReInstallPpi(ps, &lists->ppis[1], &lists->ppis[0]);
      }
    }
    case 139:  // POST codes without end
      for (UINT8 v = 0;; ++v) Out80(v);
  }
  return EFI_SUCCESS;
}
