// CryptoServiceProtocol: the crypto service outside the driver that hashes
// address ranges, checks RSA-2048 signatures and holds the platform key store.
#pragma once

#include "uefi/base.h"

#define CRYPTO_SERVICE_PROTOCOL_GUID \
  {0x91ABC830, 0x16FC, 0x4D9E, {0xA1, 0x89, 0x5F, 0xC8, 0xBB, 0x41, 0x14, 0x02}}
#define EFI_CERT_RSA2048_GUID \
  {0x3C5766E8, 0x269C, 0x4E34, {0xAA, 0x14, 0xED, 0x77, 0x6E, 0x85, 0xB3, 0xB6}}
#define EFI_HASH_ALGORITHM_SHA256_GUID \
  {0x51AA59DE, 0xFDF2, 0x4EA3, {0xBC, 0x63, 0x87, 0x5F, 0xB7, 0x84, 0x2E, 0xE9}}
// Names the platform root key in the service's key store.
#define ROOT_KEY_ID_GUID \
  {0x4E0F9BD4, 0xE338, 0x4B26, {0x84, 0x3E, 0xBD, 0x3A, 0xD9, 0xB2, 0x83, 0x7B}}

// Flags value of VerifySignature: PKCS#1 v1.5 signature over a SHA-256 digest.
#define CRYPTO_VERIFY_PKCS1V15_SHA256 2u

// Typed buffer descriptor.
typedef struct {
  EFI_GUID Type;
  UINT32 Size;
  UINT32 Reserved;  // keeps Data 8-byte aligned
  VOID* Data;
} CryptoBlob;

struct CryptoServiceProtocol;

typedef EFI_STATUS(EFIAPI* CRYPTO_VERIFY_SIGNATURE)(struct CryptoServiceProtocol* This,
                                                     CryptoBlob* Key, CryptoBlob* Digest,
                                                     const VOID* Signature, UINTN SignatureLength,
                                                     UINT32 Flags);
typedef EFI_STATUS(EFIAPI* CRYPTO_HASH_DATA)(struct CryptoServiceProtocol* This,
                                              const EFI_GUID* HashAlgorithm, UINTN RangeCount,
                                              const VOID* const* RangeStarts,
                                              const UINTN* RangeLengths, VOID* Output);
typedef EFI_STATUS(EFIAPI* CRYPTO_GET_KEY)(struct CryptoServiceProtocol* This, CryptoBlob* Key,
                                            const EFI_GUID* KeyId, UINTN KeyLength, UINT32 Flags);

struct CryptoServiceProtocol {
  CRYPTO_VERIFY_SIGNATURE VerifySignature;
  VOID* Reserved;  // second slot, not called by the driver
  CRYPTO_HASH_DATA HashData;
  CRYPTO_GET_KEY GetKey;
};
typedef struct CryptoServiceProtocol CryptoServiceProtocol;

static_assert(sizeof(CryptoBlob) == 16 + 8 + sizeof(VOID*), "CryptoBlob layout");
