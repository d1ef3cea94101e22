// FirmwareCapsule byte layout: header, the two certificates, the layout table
// and the firmware-ID record. All fields little-endian; offsets from capsule start.
//
//   0     CapsuleGuid                      16
//   24    CapsuleImageSize                 4
//   28    ImageOffset | LayoutOffset       2 | 2
//   32    ImageCert   (WIN_CERTIFICATE_UEFI_GUID, 552 bytes)
//           38 wCertificateType  72 PublicKey  328 Signature
//   584   RootCert    (RSA2048/SHA256 block, 528 bytes)
//           600 PublicKey  856 Signature
//   1112  layout table at its fixed position
#pragma once

#include "uefi/base.h"

namespace imagewarden {

#define FIRMWARE_CAPSULE_GUID \
  {0x4A3CA68B, 0x7723, 0x48FB, {0x80, 0x3D, 0x57, 0x8C, 0xC1, 0xFE, 0xC4, 0x4D}}

inline constexpr UINTN kCapsuleGuidOffset = 0;
inline constexpr UINTN kCapsuleImageSizeOffset = 24;
inline constexpr UINTN kImageOffsetOffset = 28;
inline constexpr UINTN kLayoutOffsetOffset = 30;
inline constexpr UINTN kImageCertOffset = 32;
inline constexpr UINTN kImageCertSize = 552;
inline constexpr UINTN kCertificateTypeOffset = 38;
inline constexpr UINT16 kWinCertTypeEfiGuid = 0x0EF1;
inline constexpr UINTN kImageKeyOffset = 72;
inline constexpr UINTN kImageSignatureOffset = 328;
inline constexpr UINTN kRootCertOffset = 584;
inline constexpr UINTN kRootKeyOffset = 600;
inline constexpr UINTN kRootSignatureOffset = 856;
inline constexpr UINTN kFixedLayoutOffset = 1112;
inline constexpr UINTN kCapsuleMinimumSize = 1112;

inline constexpr UINTN kRsaKeySize = 256;
inline constexpr UINTN kRsaSignatureSize = 256;
inline constexpr UINTN kSha256DigestSize = 32;

// LayoutEntry, 24 bytes.
//   0..7 unused | 8 Offset | 12 Size | 16 unused | 20 Attributes
inline constexpr UINTN kLayoutEntrySize = 24;
inline constexpr UINTN kEntryOffsetField = 8;
inline constexpr UINTN kEntrySizeField = 12;
inline constexpr UINTN kEntryAttributesField = 20;
inline constexpr UINT32 kSignedArea = 0x200;
inline constexpr UINTN kMaxLayoutEntries = 20;

// FidRecord: "$FID", 3 unused bytes, then the 5-byte platform tag.
inline constexpr UINTN kFidTagOffset = 7;
inline constexpr UINTN kPlatformTagSize = 5;

inline UINT16 ReadLe16(const UINT8* p) { return (UINT16)(p[0] | (p[1] << 8)); }
inline UINT32 ReadLe32(const UINT8* p) {
  return (UINT32)p[0] | ((UINT32)p[1] << 8) | ((UINT32)p[2] << 16) | ((UINT32)p[3] << 24);
}

}  // namespace imagewarden
