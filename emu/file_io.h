// Whole-file reads and writes of images and volumes, in bytes, through the
// tools' one careful file layer (bounded, regular files only, outputs
// written through a temporary file and renamed).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

// False with *error ("PATH: why") for a missing, special or oversized file.
bool ReadWholeFile(const std::string& path, size_t limit, std::vector<uint8_t>* out, std::string* error);
// False with *error when the file could not be written whole; PATH is then unchanged.
bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& data, std::string* error);

}  // namespace emu
