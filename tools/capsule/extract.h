// Taking a capsule apart: the image it carries, byte for byte, and the
// signatures and public keys of its chain.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace capsuletool {

// The image: ImageOffset up to CapsuleImageSize. Nullopt with the problem
// when those fields do not describe one.
std::optional<std::vector<uint8_t>> CapsuleImage(const std::vector<uint8_t>& capsule, std::string* problem);

// Writes into `dir` (made when missing): image.sig and root.sig (256 bytes
// each, as `openssl dgst -verify` takes them) and signing-key.pem and
// root-key.pem (public keys). Checks both keys before writing anything.
[[nodiscard]] std::optional<std::string> WriteChainFiles(const std::string& dir, const std::vector<uint8_t>& capsule,
                                                         std::ostream& out);

}  // namespace capsuletool
