// Key fingerprints as release teams pin them: the SHA-256 of the key's DER
// SubjectPublicKeyInfo, written "SHA256:" and the digest's hex.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace capsuletool {

using Fingerprint = std::array<uint8_t, 32>;

// The fingerprint of the RSA-2048 key with this 256-byte modulus and
// exponent 65537; nullopt when the bytes are not such a modulus.
std::optional<Fingerprint> ModulusFingerprint(std::span<const uint8_t> modulus);

// "SHA256:9f:2c:...": the digest bytes in lower-case hex joined by colons,
// as `openssl dgst -sha256 -c` prints them.
std::string ColonForm(const Fingerprint& fingerprint);
// ColonForm of the modulus's fingerprint, or a note that it has none.
std::string ModulusFingerprintText(std::span<const uint8_t> modulus);

// Reads "SHA256:" (any case) and the 64 hex digits of the digest, either
// unbroken or as 32 colon-separated pairs, in any case. Else nullopt with
// the problem in *problem.
std::optional<Fingerprint> ParseFingerprint(const std::string& text, std::string* problem);

}  // namespace capsuletool
