// ImageWarden's GUIDs and the DXE/SMM model with its crypto service: the
// shared host environment (the driver started in SMM) is asked.

#include "emu/image_files.h"
#include "imagewarden/testing/capsule_builder.h"
#include "imagewarden/testing/host_env.h"
#include "imagewarden/verify/capsule.h"
#include "imagewarden/verify/crypto_service.h"
#include "imagewarden/verify/verification_service.h"
#include "tests/guids/sides.h"
#include "uefi/smm.h"

namespace guids {
namespace {

// Named objects give Of something to copy 16 bytes from. kStatusCode and kRootKey also serve as
// lookup keys in the checks below.
constexpr EFI_GUID kSmmBase = EFI_SMM_BASE_PROTOCOL_GUID;
constexpr EFI_GUID kStatusCode = EFI_SMM_STATUS_CODE_PROTOCOL_GUID;
constexpr EFI_GUID kSmmRuntime = SMM_RUNTIME_TABLE_GUID;
constexpr EFI_GUID kLoadedImage = EFI_LOADED_IMAGE_PROTOCOL_GUID;
constexpr EFI_GUID kDevicePath = EFI_DEVICE_PATH_PROTOCOL_GUID;
constexpr EFI_GUID kCapsuleVerify = CAPSULE_VERIFY_PROTOCOL_GUID;
constexpr EFI_GUID kCrypto = CRYPTO_SERVICE_PROTOCOL_GUID;
constexpr EFI_GUID kRootKey = ROOT_KEY_ID_GUID;
constexpr EFI_GUID kFirmwareCapsule = FIRMWARE_CAPSULE_GUID;
constexpr EFI_GUID kRsa2048 = EFI_CERT_RSA2048_GUID;
constexpr EFI_GUID kSha256 = EFI_HASH_ALGORITHM_SHA256_GUID;

// The root key as the model's key store hands it out under `id`.
EFI_STATUS GetRootKey(const EFI_GUID& id, CryptoBlob* blob) {
  // Static because blob->Data still points here after the return. Every call shares this buffer,
  // so a later call may overwrite the key an earlier blob refers to.
  static uint8_t key[256];
  CryptoServiceProtocol* crypto = iwtest::Env().crypto.Protocol();
  *blob = CryptoBlob{};
  // Size and Data are set after the reset, which would otherwise overwrite them.
  blob->Size = sizeof key;
  blob->Data = key;
  return crypto->GetKey(crypto, blob, &id, sizeof key, 0);
}

}  // namespace

// The returned lambdas run after this function has ended, so they must not capture its locals. dxe
// is a reference to the shared environment's object, not a copy; making it a value would leave
// them dangling.
std::vector<Definition> ImageWardenSide() {
  simdxe::DxeSystem& dxe = iwtest::Env().dxe;
  return {
      {"CapsuleVerifyProtocol", {Of(kCapsuleVerify)},
       [&](const Bytes& b) { return dxe.Find(To(b)) == &imagewarden::InstalledProtocol(); }},
      {"CryptoServiceProtocol", {Of(kCrypto), Of(emu::kCryptoServiceGuid)},
       [&](const Bytes& b) { return dxe.Find(To(b)) != nullptr; }},
      {"RootKeyId", {Of(kRootKey)},
       [](const Bytes& b) {
         CryptoBlob blob;
         // Here the GUID under test is the lookup key itself, and only the status counts; the key
         // bytes are ignored.
         return GetRootKey(To(b), &blob) == EFI_SUCCESS;
       }},
      {"EFI_CERT_RSA2048_GUID", {Of(kRsa2048)},
       [](const Bytes& b) {
         CryptoBlob blob;
         // Here the GUID under test is the type the store reports, not the lookup key. The key is
         // fetched under kRootKey, and Type is compared only once that has succeeded.
         return GetRootKey(kRootKey, &blob) == EFI_SUCCESS && std::memcmp(&blob.Type, b.data(), 16) == 0;
       }},
      {"EFI_HASH_ALGORITHM_SHA256_GUID", {Of(kSha256)},
       [](const Bytes& b) {
         CryptoServiceProtocol* crypto = iwtest::Env().crypto.Protocol();
         // HashData takes the algorithm by pointer, so the converted GUID needs a named object.
         const EFI_GUID g = To(b);
         uint8_t digest[32];
         // Hashing zero bytes is enough to learn whether the algorithm GUID is accepted. The
         // digest is not compared; its 32 bytes are the size of a SHA-256 result.
         return crypto->HashData(crypto, &g, 0, nullptr, nullptr, digest) == EFI_SUCCESS;
       }},
      {"FirmwareCapsule", {Of(kFirmwareCapsule)},
       [](const Bytes& b) { return std::memcmp(iwtest::StandardCapsule().Sign().data(), b.data(), 16) == 0; }},
      {"SMM base protocol", {Of(kSmmBase), Of(emu::kSmmBaseGuid)},
       [&](const Bytes& b) { return dxe.Find(To(b)) == dxe.SmmBase(); }},
      {"SMM status code protocol", {Of(kStatusCode)},
       [&](const Bytes& b) {
         // Installed only when the lookup finds nothing, so running the check again, or after
         // another user of the shared environment, does not install it twice. The next line then
         // compares what the documented GUID finds with the model's own pointer.
         if (dxe.Find(kStatusCode) == nullptr) dxe.InstallStatusCode();
         return dxe.Find(To(b)) == dxe.StatusCode();
       }},
      {"SmmRuntimeTableGuid", {Of(kSmmRuntime)}, nullptr},
      {"EFI_LOADED_IMAGE_PROTOCOL", {Of(kLoadedImage)},
       [&](const Bytes& b) { return dxe.OnHandle(iwtest::Env().image, To(b)) != nullptr; }},
      {"EFI_DEVICE_PATH_PROTOCOL", {Of(kDevicePath)},
       [&](const Bytes& b) { return dxe.OnHandle(dxe.DeviceHandle(), To(b)) != nullptr; }},
  };
}

}  // namespace guids
