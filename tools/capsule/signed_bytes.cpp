// Capsule tool: the bytes each signature covers, and signing them.
#include "tools/capsule/signed_bytes.h"

#include <openssl/err.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>

#include "imagewarden/verify/capsule.h"

namespace capsuletool {

using namespace imagewarden;

// Works out which capsule bytes the image and root signatures cover, signs them in place, and
// recovers the digest held in a signature. A slot ties a signature's name and key to their
// offsets; SlotRanges turns it into byte ranges, which Message joins and SignCapsule hands to the
// signer piece by piece. The order of the ranges is part of what is signed: signed areas in table
// order, then the layout table.
const SignatureSlot kImageSlot = {"image", "signing key", kImageKeyOffset, kImageSignatureOffset};
const SignatureSlot kRootSlot = {"root", "root key", kRootKeyOffset, kRootSignatureOffset};
// Signing order. The image slot goes first: its range check refuses a capsule too short for the
// certificates, and the root signature then covers the certificate as that step left it.
const SignatureSlot* const kSlots[kSlotCount] = {&kImageSlot, &kRootSlot};

// Returns nothing and sets problem when the header or table does not fit. Offsets are widened to
// 64 bits, so adding 32-bit fields cannot wrap.
std::optional<std::vector<ByteRange>> ImageSignatureRanges(std::span<const uint8_t> c, std::string* problem) {
  auto fail = [&](const std::string& why) -> std::optional<std::vector<ByteRange>> {
    *problem = why;
    return std::nullopt;
  };
  if (c.size() < kCapsuleMinimumSize) return fail("shorter than header and certificates");
  const uint64_t end = ReadLe32(&c[kCapsuleImageSizeOffset]);
  const uint64_t image = ReadLe16(&c[kImageOffsetOffset]);
  const uint64_t table = ReadLe16(&c[kLayoutOffsetOffset]);
  if (end > c.size()) return fail("CapsuleImageSize runs past the file");
  if (image > end) return fail("ImageOffset lies beyond CapsuleImageSize");
  std::vector<ByteRange> ranges;
  for (uint64_t i = 0; i < kMaxLayoutEntries; ++i) {
    const uint64_t at = table + kLayoutEntrySize * i;
    if (at + kLayoutEntrySize > end) return fail("layout entry " + std::to_string(i) + " reaches past the capsule end");
    const uint32_t size = ReadLe32(&c[at + kEntrySizeField]);
    // The ending entry is signed too: if entry 2 ends the table, the range spans three entries.
    if (size == 0 || at >= image) {
      ranges.push_back({table, kLayoutEntrySize * (i + 1)});
      return ranges;
    }
    // Unsigned areas add no bytes, and their extent is not checked here.
    if ((ReadLe32(&c[at + kEntryAttributesField]) & kSignedArea) == 0) continue;
    const uint64_t start = image + ReadLe32(&c[at + kEntryOffsetField]);
    if (start + size > end) return fail("signed area " + std::to_string(i) + " reaches past the capsule end");
    ranges.push_back({start, size});
  }
  return fail("none of the first 20 layout entries ends the table");
}

std::vector<ByteRange> RootSignatureRanges() { return {{kImageCertOffset, kImageCertSize}}; }

// Compares addresses, not contents: a copy of kRootSlot would be treated as the image slot.
std::optional<std::vector<ByteRange>> SlotRanges(const SignatureSlot& slot, std::span<const uint8_t> capsule,
                                                 std::string* problem) {
  if (&slot == &kRootSlot) return RootSignatureRanges();
  return ImageSignatureRanges(capsule, problem);
}

// Does no bounds check; the ranges must come from this same capsule.
std::vector<uint8_t> Message(std::span<const uint8_t> capsule, const std::vector<ByteRange>& ranges) {
  std::vector<uint8_t> m;
  for (const ByteRange& r : ranges) m.insert(m.end(), capsule.begin() + r.at, capsule.begin() + r.at + r.length);
  return m;
}

// Changes c directly. If the root step fails, the new image signature is already in it.
std::optional<std::string> SignCapsule(std::vector<uint8_t>& c, const EVP_PKEY* root, const EVP_PKEY* signing) {
  for (const SignatureSlot* slot : kSlots) {
    std::string problem;
    auto ranges = SlotRanges(*slot, c, &problem);
    if (!ranges) return problem;
    std::vector<std::span<const uint8_t>> pieces;
    for (const ByteRange& r : *ranges) pieces.emplace_back(&c[r.at], r.length);
    try {
      const simcrypto::Signature sig = simcrypto::SignSha256(slot == &kRootSlot ? root : signing, pieces);
      std::memcpy(&c[slot->signature_at], sig.data(), sig.size());
    } catch (const std::exception& e) {
      return std::string(slot->key_name) + ": " + e.what();
    }
  }
  return std::nullopt;
}

// Returns nothing for an unusable modulus, a wrong length or a signature that does not open under
// this key.
std::optional<std::array<uint8_t, 32>> SignedDigest(std::span<const uint8_t> modulus,
                                                    std::span<const uint8_t> signature) {
  simcrypto::Pkey key = simcrypto::PublicKeyFromModulus(modulus);
  if (!key || signature.size() != kRsaSignatureSize) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                   EVP_PKEY_CTX_free);
  // With the digest named, recovery also checks the DigestInfo around it.
  if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) <= 0) {
    return std::nullopt;
  }
  uint8_t out[kRsaSignatureSize];
  // Holds the buffer's capacity going in and the recovered length coming out; a SHA-256 digest
  // must give 32.
  size_t length = sizeof out;
  if (EVP_PKEY_verify_recover(ctx.get(), out, &length, signature.data(), signature.size()) <= 0 || length != 32) {
    ERR_clear_error();  // a signature of another key is an answer here, not an error
    return std::nullopt;
  }
  std::array<uint8_t, 32> digest{};
  std::memcpy(digest.data(), out, 32);
  return digest;
}

}  // namespace capsuletool
