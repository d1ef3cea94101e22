// Driver entry for both loaded copies: the boot-time copy registers the image
// with the SMM base protocol, the SMRAM copy starts the verification service.
#pragma once

#include "uefi/smm.h"

namespace imagewarden {

typedef EFI_STATUS(EFIAPI* SMM_START_ROUTINE)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// Module data of the framework (one per loaded copy, zero at load).
struct FrameworkState {
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_BOOT_SERVICES* BootServices;
  VOID* RuntimeServices;
  EFI_HANDLE ImageHandle;
  EFI_SMM_BASE_PROTOCOL* SmmBase;
  EFI_SMM_SYSTEM_TABLE* Smst;
  EFI_SMM_STATUS_CODE_PROTOCOL* StatusCode;
};
const FrameworkState& Framework();

VOID CaptureSystemTables(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS SmmDriverStart(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable,
                          SMM_START_ROUTINE StartInSmm);
EFI_STATUS LocateStatusCodeService();
VOID* FindSmmConfigTable(const EFI_GUID& Guid);

}  // namespace imagewarden

// The image entry point; the host model finds it by name in the shared object.
#if defined(IW_SHARED_OBJECT)
#define IW_ENTRY_EXPORT __attribute__((visibility("default")))
#else
#define IW_ENTRY_EXPORT
#endif
extern "C" IW_ENTRY_EXPORT EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
