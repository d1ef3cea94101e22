// PEI services table, PPI and notify descriptors, HOB headers and the PPIs
// LinkForge uses (stall, read-only variable).
#pragma once

#include "uefi/base.h"

// Binary interface for a 32-bit or 64-bit PEI module: the services table, the descriptors that
// publish and watch PPIs, and the headers of the HOB list. A module receives a pointer to the
// table pointer and passes that same double pointer as the first argument of the typed services.
// Descriptors tie a GUID to an interface or a callback, and the GUID constants are the keys for
// lookup. Field order and width are the contract with the firmware, so static assertions pin the
// offsets that matter.
typedef UINT32 EFI_BOOT_MODE;
#define BOOT_WITH_FULL_CONFIGURATION 0x00
#define BOOT_ON_S3_RESUME 0x11

typedef VOID* EFI_PEI_FILE_HANDLE;

// Declared ahead because the function pointer types below name these structs, while the structs in
// turn hold such pointers.
struct EFI_PEI_SERVICES;
struct EFI_PEI_PPI_DESCRIPTOR;
struct EFI_PEI_NOTIFY_DESCRIPTOR;

typedef EFI_STATUS(EFIAPI* EFI_PEIM_ENTRY_POINT)(EFI_PEI_FILE_HANDLE FileHandle,
                                                   const EFI_PEI_SERVICES** PeiServices);
// PeiServices lacks the const that the service types expect, and C++ does not convert between the
// two double pointers implicitly, so a callback must cast before calling a service.
typedef EFI_STATUS(EFIAPI* EFI_PEIM_NOTIFY_ENTRY_POINT)(EFI_PEI_SERVICES** PeiServices,
                                                          EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor,
                                                          VOID* Ppi);

// Descriptor flags.
#define EFI_PEI_PPI_DESCRIPTOR_PPI 0x00000010
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK 0x00000020
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH 0x00000040
// Mask of both notify kinds: 0x20 | 0x40 = 0x60.
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES 0x00000060
// Lists carry no count. This bit is ORed into the flags of the last real entry, which is still
// processed; without it the walk runs past the array.
#define EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST 0x80000000

struct EFI_PEI_PPI_DESCRIPTOR {
  UINTN Flags;
  const EFI_GUID* Guid;
  VOID* Ppi;
};

struct EFI_PEI_NOTIFY_DESCRIPTOR {
  UINTN Flags;
  const EFI_GUID* Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};

// Takes 8 + 4 * 4 = 24 bytes, which puts the first service at offset 24.
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};

typedef EFI_STATUS(EFIAPI* EFI_PEI_INSTALL_PPI)(const EFI_PEI_SERVICES** PeiServices,
                                                  const EFI_PEI_PPI_DESCRIPTOR* PpiList);
typedef EFI_STATUS(EFIAPI* EFI_PEI_REINSTALL_PPI)(const EFI_PEI_SERVICES** PeiServices,
                                                    const EFI_PEI_PPI_DESCRIPTOR* OldPpi,
                                                    const EFI_PEI_PPI_DESCRIPTOR* NewPpi);
typedef EFI_STATUS(EFIAPI* EFI_PEI_LOCATE_PPI)(const EFI_PEI_SERVICES** PeiServices,
                                                 const EFI_GUID* Guid, UINTN Instance,
                                                 EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor, VOID** Ppi);
typedef EFI_STATUS(EFIAPI* EFI_PEI_NOTIFY_PPI)(const EFI_PEI_SERVICES** PeiServices,
                                                 const EFI_PEI_NOTIFY_DESCRIPTOR* NotifyList);
typedef EFI_STATUS(EFIAPI* EFI_PEI_GET_BOOT_MODE)(const EFI_PEI_SERVICES** PeiServices,
                                                    EFI_BOOT_MODE* BootMode);
typedef EFI_STATUS(EFIAPI* EFI_PEI_SET_BOOT_MODE)(const EFI_PEI_SERVICES** PeiServices,
                                                    EFI_BOOT_MODE BootMode);
typedef EFI_STATUS(EFIAPI* EFI_PEI_GET_HOB_LIST)(const EFI_PEI_SERVICES** PeiServices, VOID** HobList);
typedef EFI_STATUS(EFIAPI* EFI_PEI_CREATE_HOB)(const EFI_PEI_SERVICES** PeiServices, UINT16 Type,
                                                 UINT16 Length, VOID** Hob);
typedef EFI_STATUS(EFIAPI* EFI_PEI_ALLOCATE_POOL)(const EFI_PEI_SERVICES** PeiServices, UINTN Size,
                                                    VOID** Buffer);
// Placeholder signature that only gives a slot its pointer size. Give the slot its real type
// before calling it.
typedef VOID(EFIAPI* EFI_PEI_UNUSED_SERVICE)(VOID);

// The PEI services table in PI order. LinkForge calls the named services only;
// the slots in between keep the order (and so the offsets) of the real table.
struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_PEI_INSTALL_PPI InstallPpi;
  EFI_PEI_REINSTALL_PPI ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  EFI_PEI_NOTIFY_PPI NotifyPpi;
  EFI_PEI_GET_BOOT_MODE GetBootMode;
  EFI_PEI_SET_BOOT_MODE SetBootMode;
  EFI_PEI_GET_HOB_LIST GetHobList;
  EFI_PEI_CREATE_HOB CreateHob;
  EFI_PEI_UNUSED_SERVICE FfsFindNextVolume;
  EFI_PEI_UNUSED_SERVICE FfsFindNextFile;
  EFI_PEI_UNUSED_SERVICE FfsFindSectionData;
  EFI_PEI_UNUSED_SERVICE InstallPeiMemory;
  EFI_PEI_UNUSED_SERVICE AllocatePages;
  // The PI table continues after this slot, so sizeof this struct is not the size of the
  // firmware's table; use it only through the pointer received.
  EFI_PEI_ALLOCATE_POOL AllocatePool;
};

#if defined(__i386__) || defined(_M_IX86)
// Holds for 4-byte pointers only, hence the guard. AllocatePool is the fourteenth slot: 24 + 13 *
// 4 = 76.
static_assert(offsetof(EFI_PEI_SERVICES, InstallPpi) == 24, "InstallPpi at 24");
static_assert(offsetof(EFI_PEI_SERVICES, LocatePpi) == 32, "LocatePpi at 32");
static_assert(offsetof(EFI_PEI_SERVICES, NotifyPpi) == 36, "NotifyPpi at 36");
static_assert(offsetof(EFI_PEI_SERVICES, GetBootMode) == 40, "GetBootMode at 40");
static_assert(offsetof(EFI_PEI_SERVICES, GetHobList) == 48, "GetHobList at 48");
static_assert(offsetof(EFI_PEI_SERVICES, CreateHob) == 52, "CreateHob at 52");
static_assert(offsetof(EFI_PEI_SERVICES, AllocatePool) == 76, "AllocatePool at 76");
#endif

// EFI_PEI_STALL_PPI.
struct EFI_PEI_STALL_PPI;
typedef EFI_STATUS(EFIAPI* EFI_PEI_STALL)(const EFI_PEI_SERVICES** PeiServices,
                                            const EFI_PEI_STALL_PPI* This, UINTN Microseconds);
struct EFI_PEI_STALL_PPI {
  UINTN Resolution;
  EFI_PEI_STALL Stall;
};

// An inline constexpr object has one address across all translation units, so a descriptor's Guid
// field can point at it.
inline constexpr EFI_GUID kEfiPeiStallPpiGuid = {
    0x1F4C6F90, 0xB06B, 0x48D8, {0xA2, 0x01, 0xBA, 0xE5, 0xF1, 0xCD, 0x7D, 0x56}};

// Framework EFI_PEI_READ_ONLY_VARIABLE_PPI.
typedef EFI_STATUS(EFIAPI* EFI_PEI_GET_VARIABLE)(const EFI_PEI_SERVICES** PeiServices,
                                                   const CHAR16* VariableName,
                                                   const EFI_GUID* VendorGuid, UINT32* Attributes,
                                                   UINTN* DataSize, VOID* Data);
typedef EFI_STATUS(EFIAPI* EFI_PEI_GET_NEXT_VARIABLE_NAME)(const EFI_PEI_SERVICES** PeiServices,
                                                             UINTN* VariableNameSize,
                                                             CHAR16* VariableName,
                                                             EFI_GUID* VendorGuid);
struct EFI_PEI_READ_ONLY_VARIABLE_PPI {
  EFI_PEI_GET_VARIABLE GetVariable;
  EFI_PEI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
};

inline constexpr EFI_GUID kEfiPeiReadOnlyVariablePpiGuid = {
    0x3CDC90C6, 0x13FB, 0x4A75, {0x9E, 0x79, 0x59, 0xE9, 0xDD, 0x78, 0xB9, 0xFA}};

// PI notification sources.
inline constexpr EFI_GUID kEfiPeiPermanentMemoryInstalledPpiGuid = {
    0xF894643D, 0xC449, 0x42D1, {0x8E, 0xA8, 0x85, 0xBD, 0xD8, 0xC6, 0x5B, 0xDE}};
inline constexpr EFI_GUID kEfiEndOfPeiPhasePpiGuid = {
    0x605EA650, 0xC65C, 0x42E1, {0xBA, 0x80, 0x91, 0xA5, 0x2A, 0xB6, 0x18, 0xC6}};

// HOBs.
#define EFI_HOB_TYPE_HANDOFF 0x0001
#define EFI_HOB_TYPE_GUID_EXTENSION 0x0004
// Ends a walk that steps from header to header by adding HobLength.
#define EFI_HOB_TYPE_END_OF_HOB_LIST 0xFFFF

struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  // Counts the header as well as the data. PI keeps HOBs 8-byte aligned, so it may include
  // padding: 24 + 5 = 29 becomes 32.
  UINT16 HobLength;
  UINT32 Reserved;
};

// The payload follows directly after Name, so the length passed to CreateHob must include these 24
// bytes: 16 bytes of data need 40.
struct EFI_HOB_GUID_TYPE {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
};

// Fixed-width fields make both sizes the same on 32-bit and 64-bit builds, so these checks need no
// guard.
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8, "HOB header is 8 bytes");
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24, "GUID HOB data starts at 24");
