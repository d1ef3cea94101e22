// Capsule tool: inspect, an independent reading of the format and its checks.
#include "tools/capsule/inspect.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <iomanip>
#include <span>

#include "imagewarden/verify/capsule.h"
#include "sim/crypto/crypto_service.h"
#include "sim/files/guid_text.h"
#include "sim/files/hex.h"
#include "tools/capsule/capsule_format.h"

namespace capsuletool {
namespace {

using namespace imagewarden;

// The digest of the key's SubjectPublicKeyInfo, as `openssl dgst -sha256 -c` prints it.
std::string KeyText(const uint8_t* key) { return ModulusFingerprintText({key, kRsaKeySize}); }

// Quotes and backslashes are escaped along with unprintable bytes, because callers put the text
// between quotes. A zero byte becomes \x00 and a quote \x22, so different bytes never print alike.
std::string Printable(const uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] >= 0x20 && p[i] < 0x7F && p[i] != '"' && p[i] != '\\') {
      s += static_cast<char>(p[i]);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", p[i]);
      s += hex;
    }
  }
  return s;
}

// Feeds the pieces to the digest one after another, so the signature is checked over their
// concatenation without copying them together; their order therefore matters. Both the modulus and
// the signature must have 256 readable bytes.
bool VerifyPkcs1(const uint8_t* modulus, const std::vector<std::span<const uint8_t>>& pieces, const uint8_t* sig) {
  simcrypto::Pkey key = simcrypto::PublicKeyFromModulus({modulus, 256});
  if (!key) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // For an RSA key OpenSSL uses PKCS #1 v1.5 padding unless told otherwise, so none is set here.
  bool ok = md && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.get()) == 1;
  for (auto piece : pieces) ok = ok && EVP_DigestVerifyUpdate(md, piece.data(), piece.size()) == 1;
  // OpenSSL may return 0 or a negative value on failure, so only exactly 1 counts. Once a step has
  // failed, `ok` skips the remaining ones, and freeing a null context does nothing.
  ok = ok && EVP_DigestVerifyFinal(md, sig, 256) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

}  // namespace

// Verdict -1, a check that was not made, is passed over. The pointer refers into `checks` and is
// good only while that vector is unchanged.
const InspectCheck* InspectResult::FirstFailure() const {
  for (const auto& k : checks) {
    if (k.verdict == 0) return &k;
  }
  return nullptr;
}

// Later checks still run after a failure, so the listing shows as much as can be determined; the
// return value is false as soon as one verdict is 0. The capsule must have at least 1112 bytes,
// because the fixed header and certificate fields are read without further length tests.
bool Inspect(const std::vector<uint8_t>& c, const InspectOptions& options, std::ostream& out, InspectResult* result) {
  // Mirrors the driver's checks in its order; the first failure decides.
  InspectResult local;
  InspectResult& r = result ? *result : local;
  // Clears whatever an earlier call left in a reused result, since the lambdas below only append.
  r = InspectResult{};
  std::vector<InspectCheck>& checks = r.checks;
  // Verdicts are 1 for pass, 0 for fail and -1 for not made. `at` and `length` point to the
  // capsule bytes the check is about. The order of the calls is the order in which the first
  // failure is chosen.
  auto add = [&](std::string name, int verdict, std::string why, uint64_t at = 0, uint64_t length = 0) {
    checks.push_back({name, verdict, why, at, length});
  };
  auto region = [&](std::string name, std::string kind, uint64_t at, uint64_t length, bool signed_area = false) {
    r.regions.push_back({name, kind, at, length, signed_area});
  };

  const uint32_t declared = ReadLe32(&c[kCapsuleImageSizeOffset]);
  const uint16_t image = ReadLe16(&c[kImageOffsetOffset]);
  const uint16_t table = ReadLe16(&c[kLayoutOffsetOffset]);
  const uint64_t size = c.size();  // == max(declared, 1112) after loading
  r.size = size;
  r.declared = declared;
  r.signing_key = KeyText(&c[kImageKeyOffset]);
  r.root_key = KeyText(&c[kRootKeyOffset]);
  region("CapsuleGuid", "header", 0, 16);
  region("HeaderSize", "header", 16, 4);
  region("Flags", "header", 20, 4);
  region("CapsuleImageSize", "header", kCapsuleImageSizeOffset, 4);
  region("ImageOffset", "header", kImageOffsetOffset, 2);
  region("LayoutOffset", "header", kLayoutOffsetOffset, 2);
  region("ImageCert header", "certificate", kImageCertOffset, kImageKeyOffset - kImageCertOffset);
  region("signing key", "key", kImageKeyOffset, kRsaKeySize);
  region("image signature", "signature", kImageSignatureOffset, kRsaSignatureSize);
  region("RootCert header", "certificate", kRootCertOffset, kRootKeyOffset - kRootCertOffset);
  region("root key", "key", kRootKeyOffset, kRsaKeySize);
  region("root signature", "signature", kRootSignatureOffset, kRsaSignatureSize);
  out << "header\n";
  out << "  CapsuleGuid       " << sim::GuidTextAt(&c[0]) << "\n";
  out << "  HeaderSize        " << ReadLe32(&c[16]) << " (not read)\n";
  out << "  Flags             " << sim::Hex(ReadLe32(&c[20])) << " (not read)\n";
  out << "  CapsuleImageSize  " << declared << "\n";
  out << "  ImageOffset       " << image << "\n";
  out << "  LayoutOffset      " << table << (table == kFixedLayoutOffset ? "" : " (not 1112)") << "\n";
  out << "ImageCert (32..583)\n";
  out << "  wCertificateType  " << sim::Hex(ReadLe16(&c[38]), 4) << "\n";
  out << "  CertType          " << sim::GuidTextAt(&c[40]) << " (not read)\n";
  out << "  signing key       " << KeyText(&c[kImageKeyOffset]) << "\n";
  out << "RootCert (584..1111)\n";
  out << "  root key          " << KeyText(&c[kRootKeyOffset]) << "\n";

  bool ok = std::memcmp(&c[0], kCapsuleGuidBytes, 16) == 0;
  add("capsule identity", ok, ok ? "FirmwareCapsule GUID" : "CapsuleGuid is not 4A3CA68B-7723-48FB-803D-578CC1FEC44D",
      0, 16);
  ok = ReadLe16(&c[38]) == kWinCertTypeEfiGuid;
  add("certificate type", ok, ok ? "WIN_CERT_TYPE_EFI_GUID" : "wCertificateType is not 0x0EF1",
      kCertificateTypeOffset, 2);
  ok = declared <= options.max_image_size;
  add("size limit", ok, std::to_string(declared) + (ok ? " <= " : " > ") + std::to_string(options.max_image_size),
      kCapsuleImageSizeOffset, 4);
  // This check is listed only when it fails, so its absence from the listing means the declared
  // size reaches the minimum.
  if (declared < kCapsuleMinimumSize) add("size floor", 0, "CapsuleImageSize is below 1112", kCapsuleImageSizeOffset, 4);

  // Layout table at LayoutOffset under the driver's range rules.
  std::vector<std::pair<uint64_t, uint64_t>> areas;  // capsule offsets
  std::string range_error;
  // Index of the entry that ends the table. That entry is itself part of the signed bytes, hence
  // the ending + 1 further down: if entry 2 ends the table, three entries are signed.
  size_t ending = 0;
  if (image > declared) {
    range_error = "ImageOffset " + std::to_string(image) + " lies beyond CapsuleImageSize";
  } else {
    out << "layout table at " << table << "\n";
    bool ended = false;
    for (size_t i = 0; i < kMaxLayoutEntries && range_error.empty(); ++i) {
      const uint64_t at = table + kLayoutEntrySize * i;
      // The whole entry must lie inside the declared size before its fields are read. An ending
      // entry is held to this too, so a table that stops short of one is an error.
      if (at + kLayoutEntrySize > declared) {
        range_error = "entry " + std::to_string(i) + " at " + std::to_string(at) + " reaches past the capsule end";
        break;
      }
      const uint32_t off = ReadLe32(&c[at + 8]), sz = ReadLe32(&c[at + 12]), attr = ReadLe32(&c[at + 20]);
      out << "  [" << std::setw(2) << i << "] at " << at << ": Offset " << off << " Size " << sz
          << ((attr & kSignedArea) ? " signed" : " unsigned");
      // Either condition ends the table: a zero size, or an entry that would start in the image
      // itself. This test comes before the range tests, so the ending entry's Offset is never
      // judged.
      if (sz == 0 || at >= image) {
        out << (sz == 0 ? "  (ends the table)" : "  (begins at or after the image start: ends the table)") << "\n";
        ending = i;
        ended = true;
        break;
      }
      // Widening to 64 bits first keeps a large Offset plus Size from wrapping round to a small
      // value that would pass. An unsigned area that does not fit is merely left off the region
      // list; it does not fail the layout.
      if (static_cast<uint64_t>(image) + off + sz <= declared) {
        region("area " + std::to_string(i), "area", static_cast<uint64_t>(image) + off, sz, (attr & kSignedArea) != 0);
      }
      if (attr & kSignedArea) {
        const uint64_t start = static_cast<uint64_t>(image) + off;
        // Offsets count from the image start. With ImageOffset 1200, Offset 100 and Size 500 the
        // area is 1300 to 1800, so a declared size of 1700 is a range error.
        if (start + sz > declared) {
          out << "\n";
          range_error = "signed area " + std::to_string(i) + " ends at " + std::to_string(start + sz) +
                        ", past the capsule end " + std::to_string(declared);
          break;
        }
        areas.emplace_back(start, sz);
      }
      out << "\n";
    }
    // Reaching the entry limit without an ending entry is an error of its own, since the extent of
    // the signed table would then be unknown.
    if (!ended && range_error.empty()) range_error = "none of the first 20 entries ends the table";
  }
  const uint64_t table_bytes = std::min<uint64_t>((ending + 1) * kLayoutEntrySize, declared > table ? declared - table : 0);
  // On a range error the check points at the start of the table with length 0, as no extent was
  // established.
  add("layout ranges", range_error.empty(),
      range_error.empty() ? std::to_string(areas.size()) + " signed areas + table of " +
                                std::to_string((ending + 1) * kLayoutEntrySize) + " bytes"
                          : range_error,
      table, range_error.empty() ? table_bytes : 0);
  if (range_error.empty()) region("layout table", "table", table, table_bytes, true);

  // The tag search reads inside the signed areas, so it runs only once all of them are known to
  // fit. Otherwise no platform tag check is added, and the failed layout check already rejects the
  // capsule.
  if (range_error.empty()) {
    out << "image signature covers\n";
    for (auto [start, sz] : areas) out << "  capsule [" << start << ", " << start + sz << ")\n";
    out << "  capsule [" << table << ", " << table + (ending + 1) * kLayoutEntrySize << ")  layout table\n";
    out << "firmware-ID records in signed areas\n";
    std::string verdict = "no $FID record in any signed area";
    int tag_ok = 0;
    bool decided = false;
    // Until a record is found the check points at the first signed area, or at 0 when there is
    // none.
    uint64_t tag_at = areas.empty() ? 0 : areas[0].first, tag_length = 0;
    for (size_t a = 0; a < areas.size(); ++a) {
      auto [start, sz] = areas[a];
      // Only multiples of 4 from the area's start are looked at: a record at +8 is found, one at
      // +6 is not. The bound keeps the comparison inside the area, so up to three trailing bytes
      // are left out.
      for (uint64_t k = 0; k + 4 <= sz; k += 4) {
        if (std::memcmp(&c[start + k], "$FID", 4) != 0) continue;
        out << "  area " << a << " +" << k << " (capsule " << start + k << ")";
        tag_at = start + k;
        tag_length = std::min<uint64_t>(kFidTagOffset + kPlatformTagSize, sz - k);
        region("$FID record", "record", tag_at, tag_length, true);
        // The tag occupies 5 bytes from +7 of the record, so a record at +12 of a 20-byte area
        // would need bytes up to 24 and is refused rather than read into whatever follows the
        // area.
        if (k + kFidTagOffset + kPlatformTagSize > sz) {
          out << ": tag runs past the area end\n";
          verdict = "the first $FID record's tag runs past the end of its signed area";
        } else {
          std::string found = Printable(&c[start + k + 7], 5);
          out << ": tag \"" << found << "\"\n";
          // options.tag must hold at least 5 characters, as that many are compared.
          tag_ok = std::memcmp(&c[start + k + 7], options.tag.data(), 5) == 0;
          verdict = tag_ok ? "tag \"" + found + "\" matches" : "first record carries \"" + found +
                                                                  "\", this platform is \"" + options.tag + "\"";
        }
        // The first record decides, even when it is cut short or carries another tag; a matching
        // record later on does not change the verdict. The flag carries the decision out of the
        // inner loop to stop the outer one.
        decided = true;
        break;
      }
      if (decided) break;
    }
    add("platform tag", tag_ok, verdict, tag_at, tag_length);
  }

  // A full key takes precedence: when both are given, the fingerprint is not looked at.
  if (options.root_key) {
    ok = std::memcmp(&c[kRootKeyOffset], options.root_key->data(), 256) == 0;
    add("root key", ok,
        ok ? "equals the given root key"
           : "differs from the given root key (the capsule's " + KeyText(&c[kRootKeyOffset]) + ", the given " +
                 KeyText(options.root_key->data()) + ")",
        kRootKeyOffset, kRsaKeySize);
  } else if (options.root_fingerprint) {
    // `has` is empty when the bytes are not a usable modulus. An empty optional never equals a
    // filled one, so such a key fails here instead of matching.
    const auto has = ModulusFingerprint({&c[kRootKeyOffset], kRsaKeySize});
    ok = has == options.root_fingerprint;
    add("root key", ok,
        ok ? "has the pinned fingerprint"
           : "the capsule's " + KeyText(&c[kRootKeyOffset]) + " is not the pinned " +
                 ColonForm(*options.root_fingerprint),
        kRootKeyOffset, kRsaKeySize);
  } else {
    // Verdict -1 does not reject the capsule; the final line says that the root key was not
    // compared.
    add("root key", -1, "no --root-key given: " + KeyText(&c[kRootKeyOffset]), kRootKeyOffset, kRsaKeySize);
  }
  // The key comes from the capsule itself, so a pass shows only that ImageCert matches that key.
  // Whether it is the expected root is settled by the root key check above.
  ok = VerifyPkcs1(&c[kRootKeyOffset], {std::span<const uint8_t>(&c[kImageCertOffset], kImageCertSize)},
                   &c[kRootSignatureOffset]);
  add("root signature", ok,
      ok ? "valid over ImageCert under the capsule's root key"
         : "does not verify over ImageCert (32..583) under the capsule's root key",
      kRootSignatureOffset, kRsaSignatureSize);
  if (range_error.empty()) {
    std::vector<std::span<const uint8_t>> pieces;
    for (auto [start, sz] : areas) pieces.emplace_back(&c[start], sz);
    // The table goes last, after the signed areas in table order, with its ending entry included.
    // If entries 0 and 2 are signed and entry 3 ends the table, the bytes are area 0, area 2, then
    // entries 0 to 3. Any other order gives a different digest.
    pieces.emplace_back(&c[table], (ending + 1) * kLayoutEntrySize);
    ok = VerifyPkcs1(&c[kImageKeyOffset], pieces, &c[kImageSignatureOffset]);
    add("image signature", ok,
        ok ? "valid over the signed areas and the table"
           : "does not verify over the signed areas and the table under the signing key",
        kImageSignatureOffset, kRsaSignatureSize);
  } else {
    // Not made rather than failed: the layout check has already recorded the cause.
    add("image signature", -1, "no ranges to check", kImageSignatureOffset, kRsaSignatureSize);
  }
  (void)size;

  out << "checks\n";
  const InspectCheck* first_failure = nullptr;
  for (const InspectCheck& k : checks) {
    // std::left stays in force on the stream, so std::right puts the alignment back after the
    // name; setw applies to the next item only.
    out << "  " << (k.verdict == 1 ? "[pass] " : k.verdict == 0 ? "[FAIL] " : "[----] ") << std::left
        << std::setw(17) << k.name << std::right << k.why << "\n";
    // Keeps the earliest failure in the order the checks were added. The pointer stays good
    // because nothing is appended to `checks` from here on.
    if (k.verdict == 0 && first_failure == nullptr) first_failure = &k;
  }
  if (first_failure) {
    out << "result: rejected at \"" << first_failure->name << "\": " << first_failure->why << "\n";
    return false;
  }
  out << "result: every check passes"
      << (options.root_key || options.root_fingerprint ? "" : " (root key not compared)") << "\n";
  return true;
}

}  // namespace capsuletool
