// Explaining a capsule field by field with the driver's checks, without the driver.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/crypto/rsa_keys.h"

namespace capsuletool {

struct InspectOptions {
  std::optional<simcrypto::Modulus> root_key;  // the platform root key to compare with
  uint64_t max_image_size = 0x400800;
  std::string tag;
};
// Prints the capsule and each check; true when every check passes.
bool Inspect(const std::vector<uint8_t>& capsule, const InspectOptions& options, std::ostream& out);

}  // namespace capsuletool
