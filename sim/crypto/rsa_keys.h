// RSA-2048 key helpers on OpenSSL 3 EVP: generation, PEM files, the 256-byte
// big-endian modulus form used in capsules, and PKCS#1 v1.5 SHA-256 signing.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <vector>

namespace simcrypto {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Modulus = std::array<uint8_t, 256>;
using Signature = std::array<uint8_t, 256>;

Pkey GenerateRsa2048();
// Loads a PEM private or public key; empty with a message in *error on failure.
Pkey LoadPemKey(const std::string& path, bool want_private, std::string* error);
bool WritePem(const EVP_PKEY* key, const std::string& path, bool private_key);
// The modulus of an RSA-2048 key with exponent 65537 into *out; else the problem.
[[nodiscard]] std::optional<std::string> ExtractModulus(const EVP_PKEY* key, Modulus* out);
// A public key from a 256-byte big-endian modulus and exponent 65537.
Pkey PublicKeyFromModulus(std::span<const uint8_t> modulus);
// RSASSA-PKCS1-v1_5 with SHA-256 over the concatenated pieces, as `openssl dgst -sha256 -sign` makes.
Signature SignSha256(const EVP_PKEY* key, const std::vector<std::span<const uint8_t>>& pieces);
std::array<uint8_t, 32> Sha256(const std::vector<std::span<const uint8_t>>& pieces);
// SHA-256 of the DER SubjectPublicKeyInfo of the key with this modulus and
// exponent 65537, in lowercase hex: what
// `openssl pkey -pubin -in KEY.pem -outform DER | openssl dgst -sha256` prints.
std::string KeyFingerprint(std::span<const uint8_t> modulus);

}  // namespace simcrypto
