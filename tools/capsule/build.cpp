// Capsule tool: building and signing capsules.
#include "tools/capsule/build.h"

#include <cstring>

#include "imagewarden/verify/capsule.h"
#include "imagewarden/verify/platform_tag.h"
#include "tools/capsule/capsule_format.h"
#include "tools/capsule/signed_bytes.h"

namespace capsuletool {
namespace {

using namespace imagewarden;

// Turns an image and a layout into a signed capsule: header and certificates, then the layout
// table at 1112, then the image. BuildCapsule checks its input first, fills a zeroed buffer,
// writes the $FID records over the image bytes, confirms that the driver's search would land on
// one of them, and only then signs. Offsets in a layout count from the image start, so
// image_offset is added to reach a byte of the capsule. A returned string is the problem; an empty
// optional means success.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
// Stores the value low byte first, so 28 becomes 1C 00 00 00. The caller makes sure that four
// bytes exist at the position.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

constexpr size_t kFidRecordSize = kFidTagOffset + kPlatformTagSize;  // "$FID", 3 bytes, tag

// The record's offset in the image, summed in 64 bits so two large 32-bit values cannot wrap. The
// area must have a fid.
uint64_t RecordAt(const Area& a) { return static_cast<uint64_t>(a.offset) + *a.fid; }

// Two requested records sharing a byte (or a place) would overwrite each other.
[[nodiscard]] std::optional<std::string> RecordsApart(const Layout& layout) {
  for (size_t i = 0; i < layout.areas.size(); ++i) {
    for (size_t j = i + 1; j < layout.areas.size(); ++j) {
      const Area& a = layout.areas[i];
      const Area& b = layout.areas[j];
      if (!a.fid || !b.fid) continue;
      const uint64_t ra = RecordAt(a), rb = RecordAt(b);
      // Half-open ranges of 12 bytes: records at 100 and 108 overlap, since 100 < 120 and 108 <
      // 112, while records at 100 and 112 only touch and are accepted.
      if (ra < rb + kFidRecordSize && rb < ra + kFidRecordSize) {
        return "the $FID records of area " + std::to_string(i) + " (image offset " + std::to_string(ra) +
                 ") and area " + std::to_string(j) + " (image offset " + std::to_string(rb) + ") overlap";
      }
    }
  }
  return std::nullopt;
}

// The driver takes the first "$FID" word, at a multiple of 4 from the area
// start, of the first signed area (table order) that holds one. That record
// must be one this build wrote, with its tag inside the area; a record the
// image already carries ahead of it would decide instead.
[[nodiscard]] std::optional<std::string> RequestedRecordDecides(const std::vector<uint8_t>& c, size_t image_offset,
                                                                const Layout& layout) {
  // Looks through all areas, not just the one being scanned, because areas may overlap and a
  // record asked for in one can be found first through another.
  auto requested = [&](uint64_t at) {
    for (const Area& a : layout.areas) {
      if (a.fid && RecordAt(a) == at) return true;
    }
    return false;
  };
  for (size_t i = 0; i < layout.areas.size(); ++i) {
    const Area& a = layout.areas[i];
    if (!a.is_signed) continue;
    // Steps count from the area start, not the image start, so a word that is aligned in one area
    // may be skipped in another that overlaps it. The 64-bit counter keeps k + 4 from wrapping for
    // areas near 4 GiB.
    for (uint64_t k = 0; k + 4 <= a.size; k += 4) {
      const uint64_t at = a.offset + k;
      if (std::memcmp(&c[image_offset + at], "$FID", 4) != 0) continue;
      if (!requested(at)) {
        return "the image already holds a $FID record at image offset " + std::to_string(at) + " in area " +
                 std::to_string(i) + ", ahead of the one requested: the driver would read that one";
      }
      // An overlapping area can cut off a record that fits in its own area: with a size of 20 and
      // the word found at 12, the tag would end at 24.
      if (k + kFidRecordSize > a.size) {
        return "the $FID record at image offset " + std::to_string(at) + " is found first in area " +
                 std::to_string(i) + ", where its tag runs past the area's end";
      }
      return std::nullopt;
    }
  }
  return "no requested $FID record lies at a multiple of 4 from the start of a signed area";
}

}  // namespace

static_assert(IsPlatformTagText(std::string_view(kPlatformTag, kPlatformTagSize)),
              "the built-in PlatformTag is one the tool can write");

std::optional<std::string> LayOutCapsule(const std::vector<uint8_t>& image, const Layout& layout,
                                         const EVP_PKEY* root, const EVP_PKEY* signing, const BuildOptions& options,
                                         std::vector<uint8_t>* out) {
  const std::string& tag = options.tag;
  if (!IsPlatformTagText(tag)) {
    return "tag '" + tag + "' must be exactly 5 characters of A-Z a-z 0-9 _ . : + -";
  }
  simcrypto::Modulus root_modulus, signing_modulus;
  if (auto why = simcrypto::ExtractModulus(root, &root_modulus)) return "root key: " + *why;
  if (auto why = simcrypto::ExtractModulus(signing, &signing_modulus)) return "signing key: " + *why;
  const size_t entries = layout.areas.size() + 1;
  const size_t image_offset = kFixedLayoutOffset + kLayoutEntrySize * entries;
  const uint64_t total = image_offset + static_cast<uint64_t>(image.size());
  if (total > 0xFFFFFFFFu) {
    return "image too large for CapsuleImageSize";
  }
  if (total > options.max_image_size && !options.allow_oversize) {
    return "the capsule would be " + std::to_string(total) + " bytes (image " + std::to_string(image.size()) +
             " + header and table " + std::to_string(image_offset) + "), above MaxImageSize " +
             std::to_string(options.max_image_size) + ": the driver rejects it (--allow-oversize builds it anyway)";
  }
  bool has_fid = false;
  for (size_t i = 0; i < layout.areas.size(); ++i) {
    const Area& a = layout.areas[i];
    if (static_cast<uint64_t>(a.offset) + a.size > image.size()) {
      return "area " + std::to_string(i) + " [" + std::to_string(a.offset) + ", +" + std::to_string(a.size) +
               ") lies outside the " + std::to_string(image.size()) + "-byte image";
    }
    has_fid |= a.fid.has_value();
  }
  if (!has_fid) {
    return "no area has a 'fid': the capsule would fail the platform-tag check";
  }
  if (auto problem = RecordsApart(layout)) return problem;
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
  std::memcpy(&c[image_offset], image.data(), image.size());
  for (size_t i = 0; i < layout.areas.size(); ++i) {
    const Area& a = layout.areas[i];
    const size_t e = kFixedLayoutOffset + kLayoutEntrySize * i;
    Put32(c, e + kEntryOffsetField, a.offset);
    Put32(c, e + kEntrySizeField, a.size);
    Put32(c, e + kEntryAttributesField, a.is_signed ? kSignedArea : 0);
    if (a.fid) {
      const size_t r = image_offset + a.offset + *a.fid;
      std::memcpy(&c[r], "$FID", 4);
      c[r + 4] = c[r + 5] = c[r + 6] = 0;
      std::memcpy(&c[r + kFidTagOffset], tag.data(), kPlatformTagSize);
    }
  }
  if (auto problem = RequestedRecordDecides(c, image_offset, layout)) return problem;
  *out = std::move(c);
  return std::nullopt;
}

std::optional<std::string> BuildCapsule(const std::vector<uint8_t>& image, const Layout& layout,
                                        const EVP_PKEY* root, const EVP_PKEY* signing, const BuildOptions& options,
                                        std::vector<uint8_t>* out) {
  std::vector<uint8_t> c;
  if (auto problem = LayOutCapsule(image, layout, root, signing, options, &c)) return problem;
  if (auto problem = SignCapsule(c, root, signing)) return problem;
  *out = std::move(c);
  return std::nullopt;
}

}  // namespace capsuletool
