// Careful whole-file reads and writes for the image tools: regular files only,
// bounded size, writes through a temporary file renamed into place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

// False with *error ("PATH: why") for a missing, special or oversized file.
bool ReadWholeFile(const std::string& path, size_t limit, std::vector<uint8_t>* out, std::string* error);
// Writes PATH.tmp.PID, checks the write and close, renames it over PATH.
bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& data, std::string* error);

}  // namespace emu
