// What each of a capsule's two signatures covers, read from the capsule
// itself under the driver's rules, and the signing that fills them in. The
// chain has an order: the root signature covers ImageCert (32..583), which
// holds the image signature, so the image is signed first.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/crypto/rsa_keys.h"

namespace capsuletool {

struct ByteRange {
  uint64_t at = 0, length = 0;
  bool operator==(const ByteRange&) const = default;
};

// One signature of the chain: where it and its key lie in the capsule.
struct SignatureSlot {
  const char* name;      // "image", "root": as `attach --signature NAME=FILE` names it
  const char* key_name;  // "signing key", "root key"
  size_t key_at, signature_at;
};
extern const SignatureSlot kImageSlot;
extern const SignatureSlot kRootSlot;
// In signing order.
inline constexpr size_t kSlotCount = 2;
extern const SignatureSlot* const kSlots[kSlotCount];

// The ranges the image signature covers: each signed area of the table at
// LayoutOffset in table order, then the table through its ending entry;
// nullopt with the problem when the driver could not collect them.
std::optional<std::vector<ByteRange>> ImageSignatureRanges(std::span<const uint8_t> capsule, std::string* problem);
// ImageCert, which the root signature covers.
std::vector<ByteRange> RootSignatureRanges();
// The ranges of a slot (the image's may fail as above).
std::optional<std::vector<ByteRange>> SlotRanges(const SignatureSlot& slot, std::span<const uint8_t> capsule,
                                                 std::string* problem);

// The bytes a signature signs: its ranges, in order, as one message.
std::vector<uint8_t> Message(std::span<const uint8_t> capsule, const std::vector<ByteRange>& ranges);

// Signs the capsule in place, image first, then root. A key that cannot
// sign (a token that refuses) gives the problem.
[[nodiscard]] std::optional<std::string> SignCapsule(std::vector<uint8_t>& capsule, const EVP_PKEY* root,
                                                     const EVP_PKEY* signing);

// The SHA-256 digest an RSASSA-PKCS1-v1_5 signature carries, recovered with
// the public key of this modulus; nullopt when the signature was not made
// with that key (or is not a PKCS#1 v1.5 SHA-256 signature).
std::optional<std::array<uint8_t, 32>> SignedDigest(std::span<const uint8_t> modulus, std::span<const uint8_t> signature);

}  // namespace capsuletool
