// VerifyCapsule: capsule identity and size limit on the caller's header, then
// on the driver's SMRAM copy of the capsule identity again, platform tag
// inside the signed areas, root-key identity and the two-level signature
// chain through the crypto service. Every failure of a
// check here is EFI_SECURITY_VIOLATION; errors of the crypto service and of
// the SMRAM allocator pass through unchanged.
#include "imagewarden/verify/verify_capsule.h"

#include "imagewarden/smm/move_bytes.h"
#include "imagewarden/verify/compare_bytes.h"
#include "imagewarden/verify/platform_tag.h"
#include "imagewarden/verify/verification_service.h"

namespace imagewarden {
namespace {

constexpr EFI_GUID kFirmwareCapsuleGuid = FIRMWARE_CAPSULE_GUID;
constexpr EFI_GUID kCertRsa2048Guid = EFI_CERT_RSA2048_GUID;
constexpr EFI_GUID kHashSha256Guid = EFI_HASH_ALGORITHM_SHA256_GUID;
constexpr UINT32 kFidSignature = 0x44494624;  // "$FID" read little-endian

// Capsule GUID and certificate type: the two identity checks of a header.
BOOLEAN IsCapsuleHeader(const UINT8* Header) {
  if (CompareBytes(Header + kCapsuleGuidOffset, &kFirmwareCapsuleGuid, sizeof(EFI_GUID)) != 0) return FALSE;
  return ReadLe16(Header + kCertificateTypeOffset) == kWinCertTypeEfiGuid;
}

}  // namespace

BOOLEAN CollectImageRanges(const UINT8* Capsule, const CapsuleHeader& Header, ImageRanges* Ranges) {
  // Offsets are 64-bit sums of 32- and 16-bit fields: they cannot wrap.
  const UINT64 capsuleEnd = Header.CapsuleImageSize;
  const UINT64 imageStart = Header.ImageOffset;
  const UINT64 tableStart = Header.LayoutOffset;
  if (imageStart > capsuleEnd) return FALSE;
  Ranges->Count = 0;
  Ranges->TableEntries = 0;
  for (UINTN i = 0; i < kMaxLayoutEntries; ++i) {
    const UINT64 entryStart = tableStart + (UINT64)i * kLayoutEntrySize;
    if (entryStart + kLayoutEntrySize > capsuleEnd) return FALSE;
    const UINT8* entry = Capsule + entryStart;
    const UINT32 size = ReadLe32(entry + kEntrySizeField);
    if (size == 0 || entryStart >= imageStart) {
      Ranges->TableEntries = i + 1;
      Ranges->Start[Ranges->Count] = Capsule + tableStart;
      Ranges->Length[Ranges->Count] = (i + 1) * kLayoutEntrySize;
      Ranges->Count++;
      return TRUE;
    }
    if ((ReadLe32(entry + kEntryAttributesField) & kSignedArea) == 0) continue;
    const UINT64 areaStart = imageStart + ReadLe32(entry + kEntryOffsetField);
    if (areaStart + size > capsuleEnd) return FALSE;
    Ranges->Start[Ranges->Count] = Capsule + areaStart;
    Ranges->Length[Ranges->Count] = size;
    Ranges->Count++;
  }
  return FALSE;
}

const UINT8* FindFidRecord(const UINT8* AreaStart, UINTN AreaLength) {
  for (UINTN at = 0; AreaLength >= 4 && at <= AreaLength - 4; at += 4) {
    if (ReadLe32(AreaStart + at) == kFidSignature) return AreaStart + at;
  }
  return nullptr;
}

BOOLEAN CheckFirmwareId(const ImageRanges& Ranges) {
  // Only the signed areas are searched: a record elsewhere is not covered by
  // the image signature and could name any platform.
  for (UINTN i = 0; i + 1 < Ranges.Count; ++i) {
    const UINT8* area = (const UINT8*)Ranges.Start[i];
    const UINT8* record = FindFidRecord(area, Ranges.Length[i]);
    if (record == nullptr) continue;
    if ((UINTN)(record - area) + kFidTagOffset + kPlatformTagSize > Ranges.Length[i]) return FALSE;
    return CompareBytes(record + kFidTagOffset, kPlatformTag, kPlatformTagSize) == 0;
  }
  return FALSE;
}

// Ahead of the copy, only the caller's first 40 bytes are read, all inside
// the 1112 the caller must hold: the capsule GUID and certificate type, so a
// buffer that is no capsule is refused before the size it claims is trusted,
// then the size, so the copy is bounded before it is taken. The copy is what
// is trusted: both checks run again on it, and its size field must say the
// size that was copied.
EFI_STATUS EFIAPI VerifyCapsule(const VOID* Capsule) {
  ServiceState& service = Service();
  CryptoServiceProtocol* crypto = service.Crypto;
  if (Capsule == nullptr || crypto == nullptr) return EFI_SECURITY_VIOLATION;
  const UINT8* const caller = (const UINT8*)Capsule;
  if (!IsCapsuleHeader(caller)) return EFI_SECURITY_VIOLATION;

  const UINT32 size = ReadLe32(caller + kCapsuleImageSizeOffset);
  if ((UINT64)size > InstalledProtocol().MaxImageSize) return EFI_SECURITY_VIOLATION;
  if (size < kCapsuleMinimumSize) return EFI_SECURITY_VIOLATION;
  EFI_STATUS status = ReserveCapsuleCopy(size > kInstalledMaxImageSize ? size : (UINTN)kInstalledMaxImageSize);
  if (EFI_ERROR(status)) return status;
  UINT8* const capsule = service.CapsuleCopy;
  MoveBytes(capsule, caller, size);

  // From here on only the copy is read.
  if (ReadLe32(capsule + kCapsuleImageSizeOffset) != size) return EFI_SECURITY_VIOLATION;
  if (!IsCapsuleHeader(capsule)) return EFI_SECURITY_VIOLATION;

  CapsuleHeader header;
  header.CapsuleImageSize = size;
  header.ImageOffset = ReadLe16(capsule + kImageOffsetOffset);
  header.LayoutOffset = ReadLe16(capsule + kLayoutOffsetOffset);

  // The ranges are collected once, here, and the same set is searched for the
  // tag and later hashed.
  ImageRanges ranges;
  if (!CollectImageRanges(capsule, header, &ranges)) return EFI_SECURITY_VIOLATION;
  if (!CheckFirmwareId(ranges)) return EFI_SECURITY_VIOLATION;

  if (CompareBytes(capsule + kRootKeyOffset, service.RootKey, kRsaKeySize) != 0) {
    return EFI_SECURITY_VIOLATION;
  }

  CryptoBlob key;
  key.Type = kCertRsa2048Guid;
  key.Size = kRsaKeySize;
  key.Reserved = 0;
  key.Data = capsule + kRootKeyOffset;
  CryptoBlob digest;
  digest.Type = kHashSha256Guid;
  digest.Size = kSha256DigestSize;
  digest.Reserved = 0;
  digest.Data = service.DigestBuffer;

  const VOID* certStart[1] = {capsule + kImageCertOffset};
  UINTN certLength[1] = {kImageCertSize};
  status = crypto->HashData(crypto, &kHashSha256Guid, 1, certStart, certLength, service.DigestBuffer);
  if (EFI_ERROR(status)) return status;
  status = crypto->VerifySignature(crypto, &key, &digest, capsule + kRootSignatureOffset, kRsaSignatureSize,
                                   CRYPTO_VERIFY_PKCS1V15_SHA256);
  if (EFI_ERROR(status)) return status;

  status = crypto->HashData(crypto, &kHashSha256Guid, ranges.Count, ranges.Start, ranges.Length,
                            service.DigestBuffer);
  if (EFI_ERROR(status)) return status;
  key.Data = capsule + kImageKeyOffset;
  return crypto->VerifySignature(crypto, &key, &digest, capsule + kImageSignatureOffset, kRsaSignatureSize,
                                 CRYPTO_VERIFY_PKCS1V15_SHA256);
}

}  // namespace imagewarden
