// Laying out and signing a FirmwareCapsule from an image and a layout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/crypto/rsa_keys.h"
#include "tools/capsule/layout.h"

namespace capsuletool {

// The characters a PlatformTag may hold; the build checks IW_PLATFORM_TAG
// against the same set.
inline constexpr std::string_view kTagCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.:+-";
constexpr bool IsPlatformTagText(std::string_view tag) {
  return tag.size() == 5 && tag.find_first_not_of(kTagCharacters) == std::string_view::npos;
}

struct BuildOptions {
  std::string tag;                    // written into every requested $FID record
  uint64_t max_image_size = 0x400800;  // the installed MaxImageSize
  bool allow_oversize = false;         // build a capsule larger than max_image_size anyway
};

// Lays out the table at 1112 and the image after it, writes the $FID records
// and the two public keys, and leaves both signatures zero. Refuses what the driver would not verify as intended: a bad tag,
// areas outside the image, overlapping records, a record the image already
// holds ahead of the requested one, a capsule above the size limit: the
// problem, or nothing with the capsule in *out. Only the keys' public halves are read.
[[nodiscard]] std::optional<std::string> LayOutCapsule(const std::vector<uint8_t>& image, const Layout& layout,
                                                       const EVP_PKEY* root, const EVP_PKEY* signing,
                                                       const BuildOptions& options, std::vector<uint8_t>* out);
// LayOutCapsule, then both signatures (image first: the root's covers it).
[[nodiscard]] std::optional<std::string> BuildCapsule(const std::vector<uint8_t>& image, const Layout& layout,
                                                      const EVP_PKEY* root, const EVP_PKEY* signing,
                                                      const BuildOptions& options, std::vector<uint8_t>* out);

}  // namespace capsuletool
