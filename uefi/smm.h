// Framework SMM interfaces ImageWarden uses: the SMM base protocol that loads
// an image into SMRAM, the SMM system table with its configuration table, and
// the SMM status-code protocol.
#pragma once

#include "uefi/dxe.h"

#define EFI_SMM_BASE_PROTOCOL_GUID \
  {0x1390954D, 0xDA95, 0x4227, {0x93, 0x28, 0x72, 0x82, 0xC2, 0x17, 0xDA, 0xA8}}
#define EFI_SMM_STATUS_CODE_PROTOCOL_GUID \
  {0x6AFD2B77, 0x98C1, 0x4ACD, {0xA6, 0xF9, 0x8A, 0x94, 0x39, 0xDE, 0x0F, 0xB1}}
// Configuration-table entry under which the SMM core publishes a runtime-services
// table usable inside SMM.
#define SMM_RUNTIME_TABLE_GUID \
  {0x395C33FE, 0x287F, 0x413E, {0xA0, 0x55, 0x80, 0x88, 0xC0, 0xE1, 0xD4, 0x3E}}

struct EFI_SMM_BASE_PROTOCOL;
struct EFI_SMM_SYSTEM_TABLE;

typedef EFI_STATUS(EFIAPI* EFI_SMM_REGISTER_HANDLER)(struct EFI_SMM_BASE_PROTOCOL* This,
                                                      EFI_DEVICE_PATH_PROTOCOL* FilePath,
                                                      VOID* SourceBuffer, UINTN SourceSize,
                                                      EFI_HANDLE* ImageHandle,
                                                      BOOLEAN LegacyIA32Binary);
typedef EFI_STATUS(EFIAPI* EFI_SMM_INSIDE_OUT)(struct EFI_SMM_BASE_PROTOCOL* This, BOOLEAN* InSmm);
typedef EFI_STATUS(EFIAPI* EFI_SMM_GET_SMST_LOCATION)(struct EFI_SMM_BASE_PROTOCOL* This,
                                                       struct EFI_SMM_SYSTEM_TABLE** Smst);

// Slot order: Register, UnRegister, Communicate, RegisterCallback, InSmm,
// SmmAllocatePool, SmmFreePool, GetSmstLocation.
struct EFI_SMM_BASE_PROTOCOL {
  EFI_SMM_REGISTER_HANDLER Register;
  VOID* UnRegister;
  VOID* Communicate;
  VOID* RegisterCallback;
  EFI_SMM_INSIDE_OUT InSmm;
  VOID* SmmAllocatePool;
  VOID* SmmFreePool;
  EFI_SMM_GET_SMST_LOCATION GetSmstLocation;
};
typedef struct EFI_SMM_BASE_PROTOCOL EFI_SMM_BASE_PROTOCOL;

// SMM system table. The driver uses the SMRAM pool services and the
// configuration table at its end; the CPU I/O interface (memory and I/O
// read/write) and the other service slots are kept opaque. The pool services
// take the boot services' arguments but allocate from SMRAM.
struct EFI_SMM_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16* SmmFirmwareVendor;
  UINT32 SmmFirmwareRevision;
  VOID* SmmInstallConfigurationTable;
  VOID* SmmIo[4];
  EFI_ALLOCATE_POOL SmmAllocatePool;
  EFI_FREE_POOL SmmFreePool;
  VOID* SmmAllocatePages;
  VOID* SmmFreePages;
  VOID* SmmStartupThisAp;
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  VOID* CpuSaveState;
  VOID* CpuOptionalFloatingPointState;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* SmmConfigurationTable;
};
typedef struct EFI_SMM_SYSTEM_TABLE EFI_SMM_SYSTEM_TABLE;

static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 16 + sizeof(VOID*), "GUID/pointer pair");

typedef struct {
  VOID* ReportStatusCode;
} EFI_SMM_STATUS_CODE_PROTOCOL;
