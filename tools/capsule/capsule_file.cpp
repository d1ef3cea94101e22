// Capsule tool library: loading, building, inspecting and driver runs.
#include "tools/capsule/capsule_file.h"

#include <toml++/toml.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <set>
#include <sstream>

#include "imagewarden/verify/capsule.h"
#include "imagewarden/verify/verification_service.h"
#include "sim/crypto/crypto_service.h"
#include "sim/dxe/dxe_system.h"
#include "sim/dxe/status_name.h"

namespace capsuletool {
namespace {

using namespace imagewarden;

// Loads capsules and layouts, builds and signs capsules, reports on a capsule's contents and runs
// the real verification driver on one. Loading trims the bytes to the declared size but keeps at
// least 1112, and Inspect depends on that floor when it reads fixed header fields. BuildCapsule
// and Inspect follow the same format: the image signature covers the signed areas in table order
// and then the table, and the root signature covers ImageCert. Inspect recomputes the checks
// itself, while VerifyWithDriver hands the bytes to the driver inside a simulated DXE system.
constexpr uint8_t kCapsuleGuidBytes[16] = {0x8B, 0xA6, 0x3C, 0x4A, 0x23, 0x77, 0xFB, 0x48,
                                           0x80, 0x3D, 0x57, 0x8C, 0xC1, 0xFE, 0xC4, 0x4D};
// EFI_CERT_TYPE_RSA2048_SHA256_GUID, the CertType of a WIN_CERTIFICATE_UEFI_GUID with an RSA-2048 block.
constexpr uint8_t kCertTypeRsa2048Sha256[16] = {0x14, 0x74, 0x71, 0xA7, 0x16, 0xC6, 0x77, 0x49,
                                                0x94, 0x20, 0x84, 0x47, 0x12, 0xA7, 0x35, 0xBF};
constexpr uint8_t kHashSha256Bytes[16] = {0xDE, 0x59, 0xAA, 0x51, 0xF2, 0xFD, 0xA3, 0x4E,
                                          0xBC, 0x63, 0x87, 0x5F, 0xB7, 0x84, 0x2E, 0xE9};

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The first three GUID fields are stored little-endian, so 78 56 34 12 prints as 12345678; the
// last eight bytes print in stored order. The text takes 36 characters and a terminator, which
// fits the buffer.
std::string GuidText(const uint8_t* g) {
  char s[40];
  std::snprintf(s, sizeof s, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", ReadLe32(g), ReadLe16(g + 4),
                ReadLe16(g + 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return s;
}

// Shows the first 16 of the 32 digest bytes, enough to tell keys apart by eye. The pointer must
// lead to a full 256-byte modulus.
std::string Fingerprint(const uint8_t* key) {
  auto digest = simcrypto::Sha256({std::span<const uint8_t>(key, 256)});
  return "sha256:" + simcrypto::Hex(std::span<const uint8_t>(digest.data(), 16)) + "...";
}

// Quotes and backslashes are escaped along with unprintable bytes, so a tag shown between quotes
// stays unambiguous: a zero byte appears as \x00.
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

// Checks one RSA signature over the pieces as if they were joined, so their order matters but the
// places where they are split do not. Once a step fails, ok stays false and the remaining OpenSSL
// calls are skipped. A key that cannot be built gives the same false as a signature that does not
// match.
bool VerifyPkcs1(const uint8_t* modulus, const std::vector<std::span<const uint8_t>>& pieces, const uint8_t* sig) {
  simcrypto::Pkey key = simcrypto::PublicKeyFromModulus({modulus, 256});
  if (!key) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.get()) == 1;
  for (auto piece : pieces) ok = ok && EVP_DigestVerifyUpdate(md, piece.data(), piece.size()) == 1;
  ok = ok && EVP_DigestVerifyFinal(md, sig, 256) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

}  // namespace

// Replaces the contents of *out with the whole file. The error text is set only when the result is
// false.
bool ReadFile(const std::string& path, std::vector<uint8_t>* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot open";
    return false;
  }
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    *error = path + ": read error";
    return false;
  }
  return true;
}

// Cuts a file down to the capsule it declares. A file of 2100 bytes declaring 2000 keeps 2000 and
// notes 100 ignored. A file of 1200 bytes declaring 500 keeps 1112, so that later reads of the
// header and certificates stay inside the buffer, and the too-small declaration is left for
// Inspect to report.
Loaded LoadCapsuleBytes(std::vector<uint8_t> file) {
  Loaded loaded;
  // This comes first because the declared size is itself read from the header.
  if (file.size() < kCapsuleMinimumSize) {
    loaded.kind = Loaded::kTruncated;
    loaded.message = "truncated: " + std::to_string(file.size()) +
                     " bytes, but header and certificates alone take 1112";
    return loaded;
  }
  const uint64_t declared = ReadLe32(&file[kCapsuleImageSizeOffset]);
  if (file.size() < declared) {
    loaded.kind = Loaded::kTruncated;
    loaded.message = "truncated: " + std::to_string(file.size()) + " bytes, but CapsuleImageSize says " +
                     std::to_string(declared);
    return loaded;
  }
  // The driver is handed exactly the capsule (never under 1112 bytes).
  const size_t keep = static_cast<size_t>(std::max<uint64_t>(declared, kCapsuleMinimumSize));
  if (file.size() > keep) {
    loaded.message = std::to_string(file.size() - keep) + " bytes after CapsuleImageSize ignored";
    file.resize(keep);
  }
  loaded.bytes = std::move(file);
  return loaded;
}

// Puts the path in front of the message. A message does not by itself mean failure: ignored
// trailing bytes produce one on a load that succeeded.
Loaded LoadCapsuleFile(const std::string& path) {
  std::vector<uint8_t> file;
  std::string error;
  if (!ReadFile(path, &file, &error)) {
    Loaded failed;
    failed.kind = Loaded::kFileError;
    failed.message = error;
    return failed;
  }
  Loaded loaded = LoadCapsuleBytes(std::move(file));
  if (!loaded.message.empty()) loaded.message = path + ": " + loaded.message;
  return loaded;
}

// Reads the [[area]] tables in file order, which becomes the table order in the capsule and so the
// signing order. Areas are appended to *layout, so callers start with an empty one; after a false
// result it may hold the areas accepted before the problem.
bool ParseLayout(const std::string& path, Layout* layout, std::string* error) {
  toml::table doc;
  try {
    doc = toml::parse_file(path);
  } catch (const toml::parse_error& e) {
    std::ostringstream s;
    s << path << ":" << e.source().begin.line << ": " << e.description();
    *error = s.str();
    return false;
  }
  // Unknown keys are refused rather than skipped, so a misspelt table name cannot silently drop an
  // area from the capsule.
  for (auto& [key, value] : doc) {
    if (key.str() != "area") {
      *error = path + ": unknown key '" + std::string(key.str()) + "' (expected [[area]] tables)";
      return false;
    }
  }
  const toml::array* areas = doc["area"].as_array();
  // The pointer is null both when the key is absent and when it holds something other than an
  // array.
  if (areas == nullptr || areas->empty()) {
    *error = path + ": no [[area]] tables";
    return false;
  }
  size_t index = 0;
  for (const toml::node& node : *areas) {
    const std::string where = path + ": area " + std::to_string(index);
    const toml::table* t = node.as_table();
    if (t == nullptr) {
      *error = where + ": not a table";
      return false;
    }
    Area area;
    // Reads one 32-bit field. A missing optional field counts as success and leaves *out empty,
    // which is how an area without a fid is told from one whose fid is 0.
    auto number = [&](const char* name, bool required, std::optional<uint32_t>* out) {
      const toml::node_view<const toml::node> v = (*t)[name];
      if (!v) {
        if (required) *error = where + ": missing '" + name + "'";
        return !required;
      }
      std::optional<int64_t> n = v.value<int64_t>();
      // The type is tested as well as the value, because value() may convert other TOML types to
      // an integer. The range test keeps the cast below from dropping high bits.
      if (!v.is_integer() || !n || *n < 0 || *n > 0xFFFFFFFFll) {
        *error = where + ": '" + name + "' must be an integer from 0 to 0xFFFFFFFF";
        return false;
      }
      *out = static_cast<uint32_t>(*n);
      return true;
    };
    for (auto& [key, value] : *t) {
      static const std::set<std::string> known = {"offset", "size", "signed", "fid"};
      if (!known.count(std::string(key.str()))) {
        *error = where + ": unknown key '" + std::string(key.str()) + "'";
        return false;
      }
    }
    std::optional<uint32_t> offset, size;
    // Evaluation stops at the first failure, so the error text names that field. Past this point
    // offset and size both hold values.
    if (!number("offset", true, &offset) || !number("size", true, &size) || !number("fid", false, &area.fid)) {
      return false;
    }
    area.offset = *offset;
    area.size = *size;
    if (area.size == 0) {
      *error = where + ": 'size' must not be 0 (a zero size ends the table)";
      return false;
    }
    // When the key is absent, the default in Area stands.
    if (auto s = (*t)["signed"]; s) {
      if (!s.is_boolean()) {
        *error = where + ": 'signed' must be true or false";
        return false;
      }
      area.is_signed = *s.value<bool>();
    }
    if (area.fid) {
      if (!area.is_signed) {
        *error = where + ": a $FID record only counts in a signed area";
        return false;
      }
      // With a size of 64 the highest fid is 52, since 52 + 12 = 64, and 56 is refused. The
      // multiple of 4 matches the search for the record, which steps by 4 from the area start.
      if (*area.fid % 4 != 0 || static_cast<uint64_t>(*area.fid) + 12 > area.size) {
        *error = where + ": 'fid' must be a multiple of 4 with the 12-byte record inside the area";
        return false;
      }
    }
    layout->areas.push_back(area);
    ++index;
  }
  // One of the 20 entries is kept for the one that ends the table.
  if (layout->areas.size() > kMaxLayoutEntries - 1) {
    *error = path + ": at most 19 areas (the table ends within 20 entries)";
    return false;
  }
  return true;
}

// Builds the capsule in a local buffer and moves it to *out only after both signatures are made,
// so a false result leaves *out as it was. The keys are read for their moduli as well as used to
// sign, because the capsule carries both public halves. Areas are expected to come from
// ParseLayout, which has checked that each record fits inside its area.
bool BuildCapsule(const std::vector<uint8_t>& image, const Layout& layout, const EVP_PKEY* root,
                  const EVP_PKEY* signing, const std::string& tag, std::vector<uint8_t>* out, std::string* error) {
  if (tag.size() != kPlatformTagSize) {
    *error = "tag '" + tag + "' is not 5 characters";
    return false;
  }
  simcrypto::Modulus root_modulus, signing_modulus;
  std::string why;
  if (!simcrypto::ExtractModulus(root, &root_modulus, &why)) {
    *error = "root key: " + why;
    return false;
  }
  if (!simcrypto::ExtractModulus(signing, &signing_modulus, &why)) {
    *error = "signing key: " + why;
    return false;
  }
  // The extra entry ends the table. Two areas give three entries, and the image begins straight
  // after the third.
  const size_t entries = layout.areas.size() + 1;
  const size_t image_offset = kFixedLayoutOffset + kLayoutEntrySize * entries;
  // Summed in 64 bits so the comparison below sees the true size; CapsuleImageSize has room for
  // only 32.
  const uint64_t total = image_offset + static_cast<uint64_t>(image.size());
  if (total > 0xFFFFFFFFu) {
    *error = "image too large for CapsuleImageSize";
    return false;
  }
  bool has_fid = false;
  for (size_t i = 0; i < layout.areas.size(); ++i) {
    const Area& a = layout.areas[i];
    // Everything below indexes the buffer with these values, so an area has to end at or before
    // the image end.
    if (static_cast<uint64_t>(a.offset) + a.size > image.size()) {
      *error = "area " + std::to_string(i) + " [" + std::to_string(a.offset) + ", +" + std::to_string(a.size) +
               ") lies outside the " + std::to_string(image.size()) + "-byte image";
      return false;
    }
    has_fid |= a.fid.has_value();
  }
  if (!has_fid) {
    *error = "no area has a 'fid': the capsule would fail the platform-tag check";
    return false;
  }
  // The ending entry is never written explicitly: its zero size comes from this fill.
  std::vector<uint8_t> c(total, 0);
  std::memcpy(c.data(), kCapsuleGuidBytes, 16);
  Put32(c, 16, 28);  // EFI_CAPSULE_HEADER size
  Put32(c, 20, 0);
  Put32(c, kCapsuleImageSizeOffset, static_cast<uint32_t>(total));
  Put16(c, kImageOffsetOffset, static_cast<uint16_t>(image_offset));
  Put16(c, kLayoutOffsetOffset, static_cast<uint16_t>(kFixedLayoutOffset));
  Put32(c, 32, static_cast<uint32_t>(kImageCertSize));  // dwLength
  Put16(c, 36, 0x0200);                                  // wRevision
  Put16(c, kCertificateTypeOffset, kWinCertTypeEfiGuid);
  std::memcpy(&c[40], kCertTypeRsa2048Sha256, 16);
  std::memcpy(&c[56], kHashSha256Bytes, 16);
  std::memcpy(&c[kImageKeyOffset], signing_modulus.data(), 256);
  std::memcpy(&c[kRootCertOffset], kHashSha256Bytes, 16);
  std::memcpy(&c[kRootKeyOffset], root_modulus.data(), 256);
  // Copied ahead of the table loop, which then writes the records on top of the image bytes.
  std::memcpy(&c[image_offset], image.data(), image.size());
  for (size_t i = 0; i < layout.areas.size(); ++i) {
    const Area& a = layout.areas[i];
    const size_t e = kFixedLayoutOffset + kLayoutEntrySize * i;
    Put32(c, e + kEntryOffsetField, a.offset);
    Put32(c, e + kEntrySizeField, a.size);
    Put32(c, e + kEntryAttributesField, a.is_signed ? kSignedArea : 0);
    if (a.fid) {
      // The fid counts from the area and the area from the image, so both are added to the image
      // start: an area at 4096 with a fid of 16 puts the record 4112 bytes into the image.
      const size_t r = image_offset + a.offset + *a.fid;
      std::memcpy(&c[r], "$FID", 4);
      c[r + 4] = c[r + 5] = c[r + 6] = 0;
      std::memcpy(&c[r + kFidTagOffset], tag.data(), kPlatformTagSize);
    }
  }
  // Image signature: signed areas in table order, then the table through its ending entry.
  std::vector<std::span<const uint8_t>> pieces;
  for (const Area& a : layout.areas) {
    if (a.is_signed) pieces.emplace_back(&c[image_offset + a.offset], a.size);
  }
  pieces.emplace_back(&c[kFixedLayoutOffset], kLayoutEntrySize * entries);
  try {
    auto image_sig = simcrypto::SignSha256(signing, pieces);
    std::memcpy(&c[kImageSignatureOffset], image_sig.data(), 256);
    // Signed second because ImageCert includes the image signature stored just above; changing any
    // byte of ImageCert afterwards would invalidate the root signature.
    auto root_sig = simcrypto::SignSha256(root, {std::span<const uint8_t>(&c[kImageCertOffset], kImageCertSize)});
    std::memcpy(&c[kRootSignatureOffset], root_sig.data(), 256);
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
  *out = std::move(c);
  return true;
}

// Prints the header, table and records, then the list of checks, and returns whether none failed.
// All checks are collected even after a failure, so the report shows everything while the result
// names the first. The bytes must come from the loader, because fixed offsets up to 1111 are read
// without a size test, and the tag in options must have at least 5 characters.
bool Inspect(const std::vector<uint8_t>& c, const InspectOptions& options, std::ostream& out) {
  // Mirrors the driver's checks in its order; the first failure decides.
  struct Check {
    std::string name;
    int verdict;  // 1 pass, 0 fail, -1 not checked
    std::string why;
  };
  std::vector<Check> checks;
  auto add = [&](std::string name, int verdict, std::string why) { checks.push_back({name, verdict, why}); };

  const uint32_t declared = ReadLe32(&c[kCapsuleImageSizeOffset]);
  const uint16_t image = ReadLe16(&c[kImageOffsetOffset]);
  const uint16_t table = ReadLe16(&c[kLayoutOffsetOffset]);
  const uint64_t size = c.size();  // == max(declared, 1112) after loading
  out << "header\n";
  out << "  CapsuleGuid       " << GuidText(&c[0]) << "\n";
  out << "  HeaderSize        " << ReadLe32(&c[16]) << " (not read)\n";
  out << "  Flags             0x" << std::hex << ReadLe32(&c[20]) << std::dec << " (not read)\n";
  out << "  CapsuleImageSize  " << declared << "\n";
  out << "  ImageOffset       " << image << "\n";
  out << "  LayoutOffset      " << table << (table == kFixedLayoutOffset ? "" : " (not 1112)") << "\n";
  out << "ImageCert (32..583)\n";
  out << "  wCertificateType  0x" << std::hex << std::setw(4) << std::setfill('0') << ReadLe16(&c[38]) << std::dec
      << std::setfill(' ') << "\n";
  out << "  CertType          " << GuidText(&c[40]) << " (not read)\n";
  out << "  signing key       " << Fingerprint(&c[kImageKeyOffset]) << "\n";
  out << "RootCert (584..1111)\n";
  out << "  root key          " << Fingerprint(&c[kRootKeyOffset]) << "\n";

  // The bool passed as a verdict becomes 1 or 0; only the calls that could not check anything pass
  // -1.
  bool ok = std::memcmp(&c[0], kCapsuleGuidBytes, 16) == 0;
  add("capsule identity", ok, ok ? "FirmwareCapsule GUID" : "CapsuleGuid is not 4A3CA68B-7723-48FB-803D-578CC1FEC44D");
  ok = ReadLe16(&c[38]) == kWinCertTypeEfiGuid;
  add("certificate type", ok, ok ? "WIN_CERT_TYPE_EFI_GUID" : "wCertificateType is not 0x0EF1");
  ok = declared <= options.max_image_size;
  add("size limit", ok, std::to_string(declared) + (ok ? " <= " : " > ") + std::to_string(options.max_image_size));
  // Listed only when it fails, so a normal report has no line for it.
  if (declared < kCapsuleMinimumSize) add("size floor", 0, "CapsuleImageSize is below 1112");

  // Layout table at LayoutOffset under the driver's range rules.
  std::vector<std::pair<uint64_t, uint64_t>> areas;  // capsule offsets
  std::string range_error;
  size_t ending = 0;
  // An image start past the declared end makes the areas meaningless, so the table is not walked
  // and the later steps see a range error.
  if (image > declared) {
    range_error = "ImageOffset " + std::to_string(image) + " lies beyond CapsuleImageSize";
  } else {
    out << "layout table at " << table << "\n";
    bool ended = false;
    for (size_t i = 0; i < kMaxLayoutEntries && range_error.empty(); ++i) {
      const uint64_t at = table + kLayoutEntrySize * i;
      // Tested before the entry is read. The buffer is never shorter than the declared size, so an
      // entry that passes can be read in full.
      if (at + kLayoutEntrySize > declared) {
        range_error = "entry " + std::to_string(i) + " at " + std::to_string(at) + " reaches past the capsule end";
        break;
      }
      const uint32_t off = ReadLe32(&c[at + 8]), sz = ReadLe32(&c[at + 12]), attr = ReadLe32(&c[at + 20]);
      out << "  [" << std::setw(2) << i << "] at " << at << ": Offset " << off << " Size " << sz
          << ((attr & kSignedArea) ? " signed" : " unsigned");
      // Two things end the table: a zero size, or an entry starting at or after the image, even if
      // its size is not zero. The entry's index is kept because the signature covers the table
      // through that entry.
      if (sz == 0 || at >= image) {
        out << (sz == 0 ? "  (ends the table)" : "  (begins at or after the image start: ends the table)") << "\n";
        ending = i;
        ended = true;
        break;
      }
      // Unsigned areas get no range check, as their bytes are never read here. The sum is done in
      // 64 bits, so a large Offset is caught instead of wrapping.
      if (attr & kSignedArea) {
        const uint64_t start = static_cast<uint64_t>(image) + off;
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
    // Skipped when a range error is already recorded, so the more exact message survives.
    if (!ended && range_error.empty()) range_error = "none of the first 20 entries ends the table";
  }
  add("layout ranges", range_error.empty(),
      range_error.empty() ? std::to_string(areas.size()) + " signed areas + table of " +
                                std::to_string((ending + 1) * kLayoutEntrySize) + " bytes"
                          : range_error);

  if (range_error.empty()) {
    out << "image signature covers\n";
    // Ranges are printed half-open: an area at 2000 of size 100 appears as [2000, 2100).
    for (auto [start, sz] : areas) out << "  capsule [" << start << ", " << start + sz << ")\n";
    out << "  capsule [" << table << ", " << table + (ending + 1) * kLayoutEntrySize << ")  layout table\n";
    out << "firmware-ID records in signed areas\n";
    std::string verdict = "no $FID record in any signed area";
    int tag_ok = 0;
    bool decided = false;
    for (size_t a = 0; a < areas.size(); ++a) {
      auto [start, sz] = areas[a];
      // The first match in table order settles the check, good or bad, and later records are not
      // looked at. Steps count from the area start, so a word off the 4-byte grid is passed over.
      for (uint64_t k = 0; k + 4 <= sz; k += 4) {
        if (std::memcmp(&c[start + k], "$FID", 4) != 0) continue;
        out << "  area " << a << " +" << k << " (capsule " << start + k << ")";
        // In an area of 16 bytes a record at +8 would end at 20, so its tag is not read.
        if (k + kFidTagOffset + kPlatformTagSize > sz) {
          out << ": tag runs past the area end\n";
          verdict = "the first $FID record's tag runs past the end of its signed area";
        } else {
          std::string found = Printable(&c[start + k + 7], 5);
          out << ": tag \"" << found << "\"\n";
          // The raw bytes are compared, not the escaped text, which can be longer than five
          // characters.
          tag_ok = std::memcmp(&c[start + k + 7], options.tag.data(), 5) == 0;
          verdict = tag_ok ? "tag \"" + found + "\" matches" : "first record carries \"" + found +
                                                                  "\", this platform is \"" + options.tag + "\"";
        }
        decided = true;
        break;
      }
      if (decided) break;
    }
    add("platform tag", tag_ok, verdict);
  }

  if (options.root_key) {
    ok = std::memcmp(&c[kRootKeyOffset], options.root_key->data(), 256) == 0;
    add("root key", ok, ok ? "equals the given root key" : "differs from the given root key");
  } else {
    // An unchecked root key does not fail the report; the result line mentions it instead.
    add("root key", -1, "no --root-key given: " + Fingerprint(&c[kRootKeyOffset]));
  }
  // This uses the root key carried in the capsule, so a pass shows only that the capsule agrees
  // with itself. The comparison with the given root key is what ties it to an expected signer.
  ok = VerifyPkcs1(&c[kRootKeyOffset], {std::span<const uint8_t>(&c[kImageCertOffset], kImageCertSize)},
                   &c[kRootSignatureOffset]);
  add("root signature", ok, ok ? "valid over ImageCert under the capsule's root key"
                               : "does not verify over ImageCert (32..583) under the capsule's root key");
  if (range_error.empty()) {
    std::vector<std::span<const uint8_t>> pieces;
    // The pieces must go in as they were signed, areas in table order and then the table, or the
    // digest differs and a good signature fails.
    for (auto [start, sz] : areas) pieces.emplace_back(&c[start], sz);
    pieces.emplace_back(&c[table], (ending + 1) * kLayoutEntrySize);
    ok = VerifyPkcs1(&c[kImageKeyOffset], pieces, &c[kImageSignatureOffset]);
    add("image signature", ok, ok ? "valid over the signed areas and the table"
                                  : "does not verify over the signed areas and the table under the signing key");
  } else {
    add("image signature", -1, "no ranges to check");
  }
  (void)size;

  out << "checks\n";
  // Points into the vector, which is valid because no check is added from here on.
  const Check* first_failure = nullptr;
  for (const Check& k : checks) {
    out << "  " << (k.verdict == 1 ? "[pass] " : k.verdict == 0 ? "[FAIL] " : "[----] ") << std::left
        << std::setw(17) << k.name << std::right << k.why << "\n";
    if (k.verdict == 0 && first_failure == nullptr) first_failure = &k;
  }
  if (first_failure) {
    out << "result: rejected at \"" << first_failure->name << "\": " << first_failure->why << "\n";
    return false;
  }
  out << "result: every check passes" << (options.root_key ? "" : " (root key not compared)") << "\n";
  return true;
}

// An empty environment variable counts as unset and falls back to the path fixed at build time.
std::string DefaultDriverPath() {
  if (const char* env = std::getenv("IMAGEWARDEN_DRIVER"); env && *env) return env;
  return CAPSULE_DRIVER_PATH;
}

// Starts the driver in a fresh simulated system and calls its verify protocol once. If start-up
// fails, the error is filled in and the driver's verdict is not asked for; a capsule the driver
// turns down is reported through status instead.
DriverRun VerifyWithDriver(const std::vector<uint8_t>& capsule, const simcrypto::Modulus& root_key,
                           const std::string& driver_path) {
  DriverRun run;
  simdxe::DxeSystem dxe;
  simcrypto::CryptoService crypto;
  // The root key is stored and the services are installed before the driver starts, so they are in
  // place when its entry point runs.
  crypto.StoreRootKey(root_key);
  static constexpr EFI_GUID kCryptoGuid = CRYPTO_SERVICE_PROTOCOL_GUID;
  static constexpr EFI_GUID kVerifyGuid = CAPSULE_VERIFY_PROTOCOL_GUID;
  EFI_HANDLE handle = nullptr;
  dxe.Install(&handle, kCryptoGuid, crypto.Protocol());
  dxe.InstallSmmBase();
  run.start_status = dxe.StartDriver(driver_path, &run.error);
  auto* protocol = static_cast<CapsuleVerifyProtocol*>(dxe.Find(kVerifyGuid));
  // A loader error already has its own text, which the more general message below would replace.
  if (!run.error.empty()) return run;
  if (EFI_ERROR(run.start_status) || protocol == nullptr) {
    run.error = "driver start-up failed: " + simdxe::StatusName(run.start_status);
    return run;
  }
  // Lets a caller tell a verdict on the capsule from a driver that never got that far.
  run.started = true;
  // A buffer of exactly the capsule, as an SMM caller would hold it.
  std::vector<uint8_t> buffer(capsule);
  // No length is passed along, so the buffer must hold at least as many bytes as the capsule
  // declares; loading refuses shorter files.
  run.status = protocol->VerifyCapsule(buffer.data());
  run.crypto_verify = crypto.calls().verify;
  run.crypto_hash = crypto.calls().hash;
  run.crypto_get_key = crypto.calls().get_key;
  return run;
}

}  // namespace capsuletool
