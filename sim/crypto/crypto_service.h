// CryptoServiceProtocol on OpenSSL 3: SHA-256 over address ranges, RSA-2048
// PKCS#1 v1.5 verification of a SHA-256 digest, and a key store by GUID.
//
// Status codes: a signature that does not verify is EFI_SECURITY_VIOLATION;
// malformed blobs, lengths or null pointers are EFI_INVALID_PARAMETER; an
// unknown algorithm or flags value is EFI_UNSUPPORTED; a key id not in the
// store is EFI_NOT_FOUND; a key blob too small is EFI_BUFFER_TOO_SMALL.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "imagewarden/verify/crypto_service.h"

namespace simcrypto {

class CryptoService {
 public:
  CryptoService();
  CryptoService(const CryptoService&) = delete;
  CryptoService& operator=(const CryptoService&) = delete;

  CryptoServiceProtocol* Protocol() { return &instance_.protocol; }
  void StoreKey(const EFI_GUID& id, std::span<const uint8_t> key);
  void StoreRootKey(std::span<const uint8_t> modulus);

  struct Calls {
    int verify = 0;
    int hash = 0;
    int get_key = 0;
  };
  const Calls& calls() const { return calls_; }

 private:
  static EFI_STATUS EFIAPI VerifySignatureSlot(CryptoServiceProtocol* This, CryptoBlob* Key, CryptoBlob* Digest,
                                               const VOID* Signature, UINTN SignatureLength, UINT32 Flags);
  static EFI_STATUS EFIAPI HashDataSlot(CryptoServiceProtocol* This, const EFI_GUID* HashAlgorithm,
                                        UINTN RangeCount, const VOID* const* RangeStarts,
                                        const UINTN* RangeLengths, VOID* Output);
  static EFI_STATUS EFIAPI GetKeySlot(CryptoServiceProtocol* This, CryptoBlob* Key, const EFI_GUID* KeyId,
                                      UINTN KeyLength, UINT32 Flags);
  static CryptoService* Owner(CryptoServiceProtocol* This);

  struct Instance {
    CryptoServiceProtocol protocol;  // first: the protocol pointer is the instance pointer
    CryptoService* owner;
  };
  Instance instance_;
  std::map<std::array<uint8_t, 16>, std::vector<uint8_t>> keys_;
  Calls calls_;
};

}  // namespace simcrypto
