// CryptoServiceProtocol on OpenSSL 3 EVP.
#include "sim/crypto/crypto_service.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>

#include "sim/crypto/rsa_keys.h"
#include "sim/files/guid_text.h"

namespace simcrypto {
namespace {

// Fills a table of C function pointers whose targets are static members: each turns away a null
// protocol pointer, finds the CryptoService behind it, counts the call, checks the arguments and
// only then turns to OpenSSL or the key map. Keys enter from C++ through StoreKey and leave as
// copies through GetKeySlot. Verification takes a digest and not a message, so a caller hashes
// first and hands on the 32 bytes. The counters and the key map have no lock.
constexpr EFI_GUID kCertRsa2048Guid = EFI_CERT_RSA2048_GUID;
constexpr EFI_GUID kHashSha256Guid = EFI_HASH_ALGORITHM_SHA256_GUID;
constexpr EFI_GUID kRootKeyId = ROOT_KEY_ID_GUID;

// The raw GUID bytes become the map key because std::array brings the ordering std::map needs.
std::array<uint8_t, 16> GuidKey(const EFI_GUID& g) {
  std::array<uint8_t, 16> k{};
  std::memcpy(k.data(), &g, 16);
  return k;
}

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

}  // namespace


// The owner field holds this object's address, so the service has to stay where it was built for
// as long as the protocol pointer is in use.
CryptoService::CryptoService() {
  instance_.protocol.VerifySignature = VerifySignatureSlot;
  instance_.protocol.Reserved = nullptr;
  instance_.protocol.HashData = HashDataSlot;
  instance_.protocol.GetKey = GetKeySlot;
  instance_.owner = this;
}

// Storing under an id already present replaces the old bytes. GetKeySlot later demands exactly the
// length stored here.
void CryptoService::StoreKey(const EFI_GUID& id, std::span<const uint8_t> key) {
  keys_[GuidKey(id)].assign(key.begin(), key.end());
}

void CryptoService::StoreRootKey(std::span<const uint8_t> modulus) { StoreKey(kRootKeyId, modulus); }

CryptoService* CryptoService::Owner(CryptoServiceProtocol* This) {
  // The cast works only while protocol is the first member of Instance, and only for a table that
  // sits inside an Instance.
  return reinterpret_cast<Instance*>(This)->owner;
}

EFI_STATUS EFIAPI CryptoService::VerifySignatureSlot(CryptoServiceProtocol* This, CryptoBlob* Key,
                                                     CryptoBlob* Digest, const VOID* Signature,
                                                     UINTN SignatureLength, UINT32 Flags) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  // Counted before the remaining checks, so refused calls show in the totals too.
  Owner(This)->calls_.verify++;
  if (Key == nullptr || Digest == nullptr || Signature == nullptr || Key->Data == nullptr ||
      Digest->Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Flags != CRYPTO_VERIFY_PKCS1V15_SHA256) return EFI_UNSUPPORTED;
  // A strict service: reserved fields must be zero.
  if (!sim::SameGuid(Key->Type, kCertRsa2048Guid) || Key->Size != 256 || !sim::SameGuid(Digest->Type, kHashSha256Guid) ||
      Digest->Size != 32 || Key->Reserved != 0 || Digest->Reserved != 0) {
    return EFI_INVALID_PARAMETER;
  }
  // RSA-2048 signatures are exactly the modulus length.
  if (SignatureLength != 256) return EFI_SECURITY_VIOLATION;
  Pkey key = PublicKeyFromModulus({static_cast<const uint8_t*>(Key->Data), 256});
  if (!key) return EFI_DEVICE_ERROR;
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // With the padding and digest set, the check covers the whole PKCS#1 v1.5 encoding, including
  // the SHA-256 identifier, and not just the 32 digest bytes.
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) <= 0) {
    return EFI_DEVICE_ERROR;
  }
  int ok = EVP_PKEY_verify(ctx.get(), static_cast<const unsigned char*>(Signature), SignatureLength,
                           static_cast<const unsigned char*>(Digest->Data), 32);
  // OpenSSL returns 1 for a match, 0 for a mismatch and a negative value for other failures; both
  // of the latter become a security violation.
  return ok == 1 ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

EFI_STATUS EFIAPI CryptoService::HashDataSlot(CryptoServiceProtocol* This, const EFI_GUID* HashAlgorithm,
                                              UINTN RangeCount, const VOID* const* RangeStarts,
                                              const UINTN* RangeLengths, VOID* Output) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Owner(This)->calls_.hash++;
  if (HashAlgorithm == nullptr || Output == nullptr || (RangeCount > 0 && (!RangeStarts || !RangeLengths))) {
    return EFI_INVALID_PARAMETER;
  }
  if (!sim::SameGuid(*HashAlgorithm, kHashSha256Guid)) return EFI_UNSUPPORTED;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
  // All ranges feed one running digest, so lengths 1000, 0 and 37 hash as one message of 1037
  // bytes. A null start is accepted for an empty range, and no ranges at all give the hash of the
  // empty message.
  for (UINTN i = 0; ok && i < RangeCount; ++i) {
    if (RangeLengths[i] != 0 && RangeStarts[i] == nullptr) {
      EVP_MD_CTX_free(md);
      return EFI_INVALID_PARAMETER;
    }
    ok = EVP_DigestUpdate(md, RangeStarts[i], RangeLengths[i]) == 1;
  }
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(md, static_cast<unsigned char*>(Output), &length) == 1 && length == 32;
  EVP_MD_CTX_free(md);
  return ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI CryptoService::GetKeySlot(CryptoServiceProtocol* This, CryptoBlob* Key, const EFI_GUID* KeyId,
                                            UINTN KeyLength, UINT32 Flags) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  CryptoService* self = Owner(This);
  self->calls_.get_key++;
  if (Key == nullptr || Key->Data == nullptr || KeyId == nullptr || Flags != 0 || Key->Reserved != 0) {
    return EFI_INVALID_PARAMETER;
  }
  auto it = self->keys_.find(GuidKey(*KeyId));
  if (it == self->keys_.end()) return EFI_NOT_FOUND;
  const std::vector<uint8_t>& stored = it->second;
  // KeyLength must match the stored length, while Key->Size is the buffer's capacity and may be
  // larger. For a 256-byte key, KeyLength 128 is an invalid parameter and Size 128 is a buffer too
  // small.
  if (KeyLength != stored.size()) return EFI_INVALID_PARAMETER;
  if (Key->Size < stored.size()) return EFI_BUFFER_TOO_SMALL;
  std::memcpy(Key->Data, stored.data(), stored.size());
  Key->Type = kCertRsa2048Guid;
  // Size changes meaning here, from capacity on entry to key length on return, so a caller reusing
  // the blob has to set it again.
  Key->Size = static_cast<UINT32>(stored.size());
  return EFI_SUCCESS;
}

}  // namespace simcrypto
