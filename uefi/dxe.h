// DXE-phase tables ImageWarden reaches: system table, boot services, the
// loaded-image and device-path protocols. Only the slots the driver calls are
// typed; the others are kept as opaque pointers so every slot sits at the
// offset firmware puts it.
#pragma once

#include "uefi/base.h"

// Lays out the binary structures through which a DXE driver reaches its firmware. Control enters
// through EFI_IMAGE_ENTRY_POINT, which receives the image handle and the system table, and that
// table leads to the boot services. HandleProtocol, given the image handle and the loaded-image
// GUID, yields the structure holding the device handle and file path of the image. Firmware fills
// these tables, so member order and width are a fixed contract, and the assertions at the end
// check key offsets on x86-64.
typedef UINTN EFI_TPL;
// Stays 64 bits wide on IA-32 too, where UINTN and pointers have 32.
typedef UINT64 EFI_PHYSICAL_ADDRESS;

// The values count up from 0 and are passed to firmware as numbers, for example 4 for
// EfiBootServicesData. An enumerator inserted in the middle would renumber those after it.
typedef enum {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
} EFI_MEMORY_TYPE;

// Takes 8 + 4 * 4 = 24 bytes, so the first member after it in a table starts at 0x18.
typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;

// Device path node header; node data follows. Length covers header and data.
//
//   +------+---------+-----------+----------------+
//   | Type | SubType | Length LE | data ...       |
//   +------+---------+-----------+----------------+
//     0      1         2..3        4..Length-1
typedef struct {
  UINT8 Type;
  UINT8 SubType;
  // Held as two bytes so that the node is exactly 4 bytes and needs no alignment. The value is
  // Length[0] | Length[1] << 8: {0x2C, 0x01} means 300, and the next node starts 300 bytes on. A
  // walk needs at least 4 here, since 0 would never advance.
  UINT8 Length[2];
} EFI_DEVICE_PATH_PROTOCOL;

#define END_DEVICE_PATH_TYPE 0x7F
// Ends the whole path, whereas subtype 0x01 ends one instance and another follows.
#define END_ENTIRE_DEVICE_PATH_SUBTYPE 0xFF
#define END_INSTANCE_DEVICE_PATH_SUBTYPE 0x01

// A brace initializer for an EFI_GUID object, not an expression. Data1 is stored little-endian, so
// it begins 91 6E 57 09 in memory.
#define EFI_DEVICE_PATH_PROTOCOL_GUID \
  {0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}}
#define EFI_LOADED_IMAGE_PROTOCOL_GUID \
  {0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}}

// Declared ahead because the loaded-image structure points to the system table before its
// definition.
struct EFI_SYSTEM_TABLE;

typedef EFI_STATUS(EFIAPI* EFI_IMAGE_UNLOAD)(EFI_HANDLE ImageHandle);

typedef struct {
  // Four bytes of padding follow on x86-64, which puts ParentHandle at 8 and DeviceHandle at 0x18.
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  struct EFI_SYSTEM_TABLE* SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL* FilePath;
  VOID* Reserved;
  UINT32 LoadOptionsSize;
  VOID* LoadOptions;
  VOID* ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_IMAGE_UNLOAD Unload;
} EFI_LOADED_IMAGE_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FREE_POOL)(VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                                 VOID** Interface);
// Searches by GUID alone, while HandleProtocol asks one given handle.
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_PROTOCOL)(const EFI_GUID* Protocol, VOID* Registration,
                                                 VOID** Interface);
// Variadic: (GUID pointer, interface) pairs closed by a null GUID pointer.
typedef EFI_STATUS(EFIAPI* EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE* Handle, ...);

// On x86-64, slot n, counted from 0 after the header, sits at 0x18 + 8 * n. AllocatePool is slot
// 5, giving 0x40, and HandleProtocol is slot 16, giving 0x98.
typedef struct {
  EFI_TABLE_HEADER Hdr;
  VOID* RaiseTPL;
  VOID* RestoreTPL;
  VOID* AllocatePages;
  VOID* FreePages;
  VOID* GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  VOID* CreateEvent;
  VOID* SetTimer;
  VOID* WaitForEvent;
  VOID* SignalEvent;
  VOID* CloseEvent;
  VOID* CheckEvent;
  VOID* InstallProtocolInterface;
  VOID* ReinstallProtocolInterface;
  VOID* UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // Has to stay although it is reserved: without it, LocateProtocol would move from 0x140 to
  // 0x138.
  VOID* Reserved;
  VOID* RegisterProtocolNotify;
  VOID* LocateHandle;
  VOID* LocateDevicePath;
  VOID* InstallConfigurationTable;
  VOID* LoadImage;
  VOID* StartImage;
  VOID* Exit;
  VOID* UnloadImage;
  VOID* ExitBootServices;
  VOID* GetNextMonotonicCount;
  VOID* Stall;
  VOID* SetWatchdogTimer;
  VOID* ConnectController;
  VOID* DisconnectController;
  VOID* OpenProtocol;
  VOID* CloseProtocol;
  VOID* OpenProtocolInformation;
  VOID* ProtocolsPerHandle;
  VOID* LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES InstallMultipleProtocolInterfaces;
  VOID* UninstallMultipleProtocolInterfaces;
  VOID* CalculateCrc32;
  VOID* CopyMem;
  VOID* SetMem;
  VOID* CreateEventEx;
} EFI_BOOT_SERVICES;

// The driver only keeps a pointer to the runtime services; their slots are not called.
typedef struct {
  EFI_TABLE_HEADER Hdr;
} EFI_RUNTIME_SERVICES;

typedef struct {
  EFI_GUID VendorGuid;
  VOID* VendorTable;
} EFI_CONFIGURATION_TABLE;

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16* FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  VOID* ConIn;
  EFI_HANDLE ConsoleOutHandle;
  VOID* ConOut;
  EFI_HANDLE StandardErrorHandle;
  VOID* StdErr;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  EFI_BOOT_SERVICES* BootServices;
  // The only bound on ConfigurationTable, which is an array of that many GUID and pointer pairs.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* ConfigurationTable;
};
typedef struct EFI_SYSTEM_TABLE EFI_SYSTEM_TABLE;

typedef EFI_STATUS(EFIAPI* EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

#if defined(__x86_64__)
// Checked only on x86-64 because the offsets assume 8-byte pointers; with 4-byte ones AllocatePool
// would sit at 0x2C.
static_assert(sizeof(EFI_TABLE_HEADER) == 24, "table header");
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 0x40, "AllocatePool slot");
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 0x98, "HandleProtocol slot");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 0x140, "LocateProtocol slot");
static_assert(offsetof(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces) == 0x148, "InstallMultiple slot");
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 0x58, "RuntimeServices");
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 0x60, "BootServices");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 0x18, "DeviceHandle");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, FilePath) == 0x20, "FilePath");
#endif
