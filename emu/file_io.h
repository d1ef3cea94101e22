// Whole-file reads and writes of images and volumes, in bytes, through the
// tools' one careful file layer (bounded, regular files only, outputs
// written through a temporary file and renamed).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emu {

// The problem ("PATH: why") for a missing, special or oversized file; empty when *out holds it.
[[nodiscard]] std::optional<std::string> ReadWholeFile(const std::string& path, size_t limit, std::vector<uint8_t>* out);
// The problem when the file could not be written whole; PATH is then unchanged.
[[nodiscard]] std::optional<std::string> WriteWholeFile(const std::string& path, const std::vector<uint8_t>& data);

}  // namespace emu
