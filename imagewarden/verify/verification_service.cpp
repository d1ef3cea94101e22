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

  EFI_HANDLE handle = nullptr;
  return bs->InstallMultipleProtocolInterfaces(&handle, &kCapsuleVerifyProtocolGuid, &gCapsuleVerifyProtocol,
                                               nullptr);
}

}  // namespace imagewarden
