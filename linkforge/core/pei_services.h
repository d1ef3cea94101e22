// PEI-core access: the services pointer below the IDT, PPI lookup, pool and
// the HOB walk.
#pragma once

#include "linkforge/core/access.h"
#include "linkforge/core/memory.h"
#include "uefi/pei.h"

namespace linkforge {

// The PEI core keeps its EFI_PEI_SERVICES ** in the 32-bit word just below the
// IDT base. Read afresh on every use: nothing may be cached in a module that
// runs from flash.
inline const EFI_PEI_SERVICES** GetPeiServices() {
  UINTN idt = AsmReadIdtrBase();
  UINT32 table;
  __builtin_memcpy(&table, (const VOID*)(idt - 4), 4);
  return (const EFI_PEI_SERVICES**)(UINTN)table;
}

inline EFI_STATUS LocatePpi(const EFI_PEI_SERVICES** PeiServices, const EFI_GUID* Guid, VOID** Ppi) {
  return (*PeiServices)->LocatePpi(PeiServices, Guid, 0, nullptr, Ppi);
}

// AllocatePool, then zero; null without writing when the pool fails.
inline VOID* AllocateZeroedPool(const EFI_PEI_SERVICES** PeiServices, UINTN Size) {
  VOID* buffer = nullptr;
  if (EFI_ERROR((*PeiServices)->AllocatePool(PeiServices, Size, &buffer)) || buffer == nullptr) {
    return nullptr;
  }
  return ZeroMemory(buffer, Size);
}

// First HOB at or after Start of the given type; null at the end of the list.
// A zero length would never advance: it is taken as the end of the list.
inline VOID* FindNextHob(UINT16 Type, const VOID* Start) {
  const UINT8* hob = (const UINT8*)Start;
  if (hob == nullptr) return nullptr;
  for (;;) {
    const EFI_HOB_GENERIC_HEADER* header = (const EFI_HOB_GENERIC_HEADER*)hob;
    if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return nullptr;
    if (header->HobType == Type) return (VOID*)hob;
    if (header->HobLength == 0) return nullptr;
    hob += header->HobLength;
  }
}

inline VOID* FindNextGuidHob(const EFI_GUID* Guid, const VOID* Start) {
  const UINT8* hob = (const UINT8*)Start;
  while ((hob = (const UINT8*)FindNextHob(EFI_HOB_TYPE_GUID_EXTENSION, hob)) != nullptr) {
    const EFI_HOB_GUID_TYPE* guidHob = (const EFI_HOB_GUID_TYPE*)hob;
    if (GuidsEqual(&guidHob->Name, Guid)) return (VOID*)hob;
    if (guidHob->Header.HobLength == 0) return nullptr;
    hob += guidHob->Header.HobLength;
  }
  return nullptr;
}

// The status of GetHobList is not examined; a null list finds nothing.
inline VOID* FindFirstGuidHob(const EFI_GUID* Guid) {
  const EFI_PEI_SERVICES** ps = GetPeiServices();
  VOID* list = nullptr;
  (*ps)->GetHobList(ps, &list);
  return FindNextGuidHob(Guid, list);
}

}  // namespace linkforge
