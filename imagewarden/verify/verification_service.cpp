// StartVerificationService: runs once in the SMRAM copy. The protocol record
// and RootKey live in this copy's module data, so in SMRAM.
#include "imagewarden/verify/verification_service.h"

#include "imagewarden/smm/driver_entry.h"
#include "imagewarden/verify/verify_capsule.h"

namespace imagewarden {
namespace {

constexpr EFI_GUID kCryptoServiceProtocolGuid = CRYPTO_SERVICE_PROTOCOL_GUID;
constexpr EFI_GUID kCapsuleVerifyProtocolGuid = CAPSULE_VERIFY_PROTOCOL_GUID;
constexpr EFI_GUID kRootKeyId = ROOT_KEY_ID_GUID;

constinit ServiceState gService = {};
constinit CapsuleVerifyProtocol gCapsuleVerifyProtocol = {VerifyCapsule, kInstalledMaxImageSize};

}  // namespace

ServiceState& Service() { return gService; }

EFI_STATUS ReserveCapsuleCopy(UINTN Length) {
  if (gService.CapsuleCopy != nullptr && gService.CapsuleCopyLength >= Length) return EFI_SUCCESS;
  EFI_SMM_SYSTEM_TABLE* smst = Framework().Smst;
  if (smst == nullptr || smst->SmmAllocatePool == nullptr) return EFI_NOT_READY;
  VOID* block = nullptr;
  EFI_STATUS status = smst->SmmAllocatePool(EfiRuntimeServicesData, Length, &block);
  if (EFI_ERROR(status)) return status;
  if (block == nullptr) return EFI_OUT_OF_RESOURCES;
  if (gService.CapsuleCopy != nullptr) smst->SmmFreePool(gService.CapsuleCopy);
  gService.CapsuleCopy = (UINT8*)block;
  gService.CapsuleCopyLength = Length;
  return EFI_SUCCESS;
}
CapsuleVerifyProtocol& InstalledProtocol() { return gCapsuleVerifyProtocol; }

EFI_STATUS EFIAPI StartVerificationService(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  EFI_BOOT_SERVICES* bs = Framework().BootServices;
  CryptoServiceProtocol* crypto = nullptr;
  EFI_STATUS status = bs->LocateProtocol(&kCryptoServiceProtocolGuid, nullptr, (VOID**)&crypto);
  if (EFI_ERROR(status)) return status;
  gService.Crypto = crypto;

  CryptoBlob key;
  key.Size = sizeof(gService.RootKey);
  key.Reserved = 0;
  key.Data = gService.RootKey;
  status = crypto->GetKey(crypto, &key, &kRootKeyId, sizeof(gService.RootKey), 0);
  if (EFI_ERROR(status)) return status;

  // The capsule copy buffer is not taken here: VerifyCapsule reserves it on
  // first need, so a platform short of SMRAM at this point still gets the
  // service.
  EFI_HANDLE handle = nullptr;
  return bs->InstallMultipleProtocolInterfaces(&handle, &kCapsuleVerifyProtocolGuid, &gCapsuleVerifyProtocol,
                                               nullptr);
}

}  // namespace imagewarden
