// Driver entry and SMRAM registration. One entry point serves both loaded
// copies; the SMM base protocol's InSmm answer picks the path.
#include "imagewarden/smm/driver_entry.h"

#include "imagewarden/smm/device_path.h"
#include "imagewarden/verify/compare_bytes.h"
#include "imagewarden/verify/verification_service.h"

namespace imagewarden {
namespace {

// Zero at load without any run-time constructor. A null SystemTable doubles as the mark that
// nothing has been captured yet.
constinit FrameworkState gFramework = {};

constexpr EFI_GUID kSmmBaseProtocolGuid = EFI_SMM_BASE_PROTOCOL_GUID;
constexpr EFI_GUID kSmmStatusCodeProtocolGuid = EFI_SMM_STATUS_CODE_PROTOCOL_GUID;
constexpr EFI_GUID kSmmRuntimeTableGuid = SMM_RUNTIME_TABLE_GUID;
constexpr EFI_GUID kLoadedImageProtocolGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
constexpr EFI_GUID kDevicePathProtocolGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;

// Boot-time path: goes from the image handle to its loaded-image record, from there to the
// device's path, and joins that with the file path. CaptureSystemTables must have run and SmmBase
// must be set.
EFI_STATUS RegisterImageWithSmm(EFI_HANDLE ImageHandle) {
  EFI_BOOT_SERVICES* bs = gFramework.BootServices;
  EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
  EFI_STATUS status = bs->HandleProtocol(ImageHandle, &kLoadedImageProtocolGuid, (VOID**)&loaded);
  if (EFI_ERROR(status)) return status;
  EFI_DEVICE_PATH_PROTOCOL* devicePath = nullptr;
  status = bs->HandleProtocol(loaded->DeviceHandle, &kDevicePathProtocolGuid, (VOID**)&devicePath);
  if (EFI_ERROR(status)) return status;
  EFI_DEVICE_PATH_PROTOCOL* fullPath = JoinDevicePaths(devicePath, loaded->FilePath);
  if (fullPath == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_HANDLE smramImage = nullptr;
  // No source buffer is passed, so the joined path alone identifies the image.
  status = gFramework.SmmBase->Register(gFramework.SmmBase, fullPath, nullptr, 0, &smramImage, FALSE);
  // Freed before the status is looked at, so a refused registration leaks nothing either.
  bs->FreePool(fullPath);
  return status;
}

}  // namespace

const FrameworkState& Framework() { return gFramework; }

// The first call wins. SmmDriverStart repeats the call made by DriverEntry, and the repeat must
// not undo a later change such as the SMM runtime table. SystemTable must not be null on the first
// call, as it is read here.
VOID CaptureSystemTables(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  if (gFramework.SystemTable != nullptr) return;
  gFramework.ImageHandle = ImageHandle;
  gFramework.SystemTable = SystemTable;
  gFramework.BootServices = SystemTable->BootServices;
  gFramework.RuntimeServices = SystemTable->RuntimeServices;
}

EFI_STATUS LocateStatusCodeService() {
  EFI_SMM_STATUS_CODE_PROTOCOL* instance = nullptr;
  EFI_STATUS status =
      gFramework.BootServices->LocateProtocol(&kSmmStatusCodeProtocolGuid, nullptr, (VOID**)&instance);
  // On failure the field is null rather than whatever the call left in instance.
  gFramework.StatusCode = EFI_ERROR(status) ? nullptr : instance;
  return status;
}

// Linear search that returns the first entry whose GUID matches in all its bytes. Null means no
// match, no table, or that Smst has not been obtained yet.
VOID* FindSmmConfigTable(const EFI_GUID& Guid) {
  const EFI_SMM_SYSTEM_TABLE* smst = gFramework.Smst;
  if (smst == nullptr || smst->SmmConfigurationTable == nullptr) return nullptr;
  for (UINTN i = 0; i < smst->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE& entry = smst->SmmConfigurationTable[i];
    if (CompareBytes(&entry.VendorGuid, &Guid, sizeof(EFI_GUID)) == 0) return entry.VendorTable;
  }
  return nullptr;
}

// Both copies run this up to the InSmm answer. Outside SMM the image is registered and StartInSmm
// is never called; inside, the framework state is completed first so that the start routine can
// rely on it.
EFI_STATUS SmmDriverStart(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable,
                          SMM_START_ROUTINE StartInSmm) {
  CaptureSystemTables(ImageHandle, SystemTable);
  EFI_SMM_BASE_PROTOCOL* smmBase = nullptr;
  EFI_STATUS status =
      gFramework.BootServices->LocateProtocol(&kSmmBaseProtocolGuid, nullptr, (VOID**)&smmBase);
  if (EFI_ERROR(status)) return status;
  gFramework.SmmBase = smmBase;

  // Preset to FALSE, so an InSmm call that leaves it untouched leads to registration.
  BOOLEAN inSmm = FALSE;
  smmBase->InSmm(smmBase, &inSmm);
  if (!inSmm) return RegisterImageWithSmm(ImageHandle);

  // Has to come before FindSmmConfigTable, which searches the table stored here.
  status = smmBase->GetSmstLocation(smmBase, &gFramework.Smst);
  if (EFI_ERROR(status)) return status;
  VOID* smmRuntime = FindSmmConfigTable(kSmmRuntimeTableGuid);
  // Without an SMM runtime entry the value from the system table stays.
  if (smmRuntime != nullptr) gFramework.RuntimeServices = smmRuntime;
  // The status is dropped on purpose of control flow: a missing status code service leaves
  // StatusCode null and start-up goes on.
  LocateStatusCodeService();
  return StartInSmm(ImageHandle, SystemTable);
}

}  // namespace imagewarden

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  imagewarden::CaptureSystemTables(ImageHandle, SystemTable);
  return imagewarden::SmmDriverStart(ImageHandle, SystemTable, imagewarden::StartVerificationService);
}
