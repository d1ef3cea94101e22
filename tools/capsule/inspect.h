// Explaining a capsule field by field with the driver's checks, without the driver.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/crypto/rsa_keys.h"
#include "tools/capsule/fingerprint.h"

namespace capsuletool {

struct InspectOptions {
  std::optional<simcrypto::Modulus> root_key;  // the platform root key to compare with
  std::optional<Fingerprint> root_fingerprint;  // or its pinned fingerprint
  uint64_t max_image_size = 0x400800;
  std::string tag;
};
// One check of the driver's, and the bytes it looked at.
struct InspectCheck {
  std::string name;
  int verdict;  // 1 pass, 0 fail, -1 not checked
  std::string why;
  uint64_t at = 0, length = 0;
};
// A named run of capsule bytes: header fields, certificates, keys,
// signatures, the layout table, $FID records, image areas.
struct CapsuleRegion {
  std::string name, kind;  // kind: header, certificate, key, signature, table, record, area
  uint64_t at = 0, length = 0;
  bool signed_area = false;  // covered by the image signature
};
struct InspectResult {
  uint64_t size = 0, declared = 0;
  std::string signing_key, root_key;  // fingerprints, SHA256:xx:xx:...
  std::vector<InspectCheck> checks;
  std::vector<CapsuleRegion> regions;
  // The first failed check, or null when none failed.
  const InspectCheck* FirstFailure() const;
};
// Prints the capsule and each check; true when every check passes. With a
// result, also gives the checks and regions for other renderings.
bool Inspect(const std::vector<uint8_t>& capsule, const InspectOptions& options, std::ostream& out,
             InspectResult* result = nullptr);

}  // namespace capsuletool
