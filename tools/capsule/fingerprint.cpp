// Capsule tool: key fingerprints, printed and pinned.
#include "tools/capsule/fingerprint.h"

#include <cctype>

#include "sim/crypto/rsa_keys.h"
#include "sim/files/hex.h"

namespace capsuletool {
namespace {

// Gives 0 to 15 for a hex digit in either case and -1 for anything else, which ParseFingerprint
// relies on to refuse bad characters.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // tolower is undefined for negative values other than EOF, hence the cast through unsigned char.
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::optional<Fingerprint> ModulusFingerprint(std::span<const uint8_t> modulus) {
  const std::string hex = simcrypto::KeyFingerprint(modulus);
  // Any length but 64 means there is no fingerprint for these bytes, and it also keeps the
  // indexing below in range.
  if (hex.size() != 64) return std::nullopt;
  Fingerprint f{};
  // Two digits make one byte, high half first: "9f" gives 9 << 4 | 15, which is 159.
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(HexValue(hex[2 * i]) << 4 | HexValue(hex[2 * i + 1]));
  return f;
}

std::string ColonForm(const Fingerprint& fingerprint) {
  std::string text = "SHA256:";
  const std::string hex = sim::HexBytes(fingerprint);
  for (size_t i = 0; i < hex.size(); i += 2) {
    // The colon goes before each pair but the first, so 32 pairs get 31 colons, the 95-character
    // form ParseFingerprint accepts.
    if (i > 0) text += ':';
    text += hex.substr(i, 2);
  }
  return text;
}

std::string ModulusFingerprintText(std::span<const uint8_t> modulus) {
  auto f = ModulusFingerprint(modulus);
  return f ? ColonForm(*f) : "(not an RSA-2048 modulus)";
}

std::optional<Fingerprint> ParseFingerprint(const std::string& text, std::string* problem) {
  constexpr std::string_view kPrefix = "sha256:";
  auto fail = [&](const std::string& why) -> std::optional<Fingerprint> {
    *problem = "fingerprint '" + text + "' " + why +
               " (give SHA256: and the 64 hex digits of the key's SHA-256, with or without colons)";
    return std::nullopt;
  };
  // Starting from the length test keeps text[i] in range, and the loop stops at the first
  // mismatch.
  bool prefixed = text.size() >= kPrefix.size();
  for (size_t i = 0; prefixed && i < kPrefix.size(); ++i) {
    prefixed = std::tolower(static_cast<unsigned char>(text[i])) == kPrefix[i];
  }
  if (!prefixed) return fail("does not start with SHA256:");
  const std::string digits = text.substr(kPrefix.size());
  // Either 64 digits, or 32 pairs with one colon between each two.
  const bool colons = digits.size() == 32 * 3 - 1;
  if (!colons && digits.size() != 64) {
    return fail("has " + std::to_string(digits.size()) + " characters after SHA256:, not 64 (or 95 with colons)");
  }
  Fingerprint f{};
  // A pair starts every 3 characters with colons and every 2 without, so the last pair begins at
  // 93 or 62.
  const size_t step = colons ? 3 : 2;
  for (size_t i = 0; i < f.size(); ++i) {
    const size_t at = i * step;
    // The last pair has no colon after it; without the i + 1 test it would look at position 95,
    // just past the digits, and refuse every valid colon form.
    if (colons && i + 1 < f.size() && digits[at + 2] != ':') return fail("has a colon out of place");
    const int hi = HexValue(digits[at]), lo = HexValue(digits[at + 1]);
    if (hi < 0 || lo < 0) return fail("holds a character that is not a hex digit");
    f[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return f;
}

}  // namespace capsuletool
