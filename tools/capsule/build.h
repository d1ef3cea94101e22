// Laying out and signing a FirmwareCapsule from an image and a layout.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/crypto/rsa_keys.h"
#include "tools/capsule/layout.h"

namespace capsuletool {

bool BuildCapsule(const std::vector<uint8_t>& image, const Layout& layout, const EVP_PKEY* root,
                  const EVP_PKEY* signing, const std::string& tag, std::vector<uint8_t>* out, std::string* error);

}  // namespace capsuletool
