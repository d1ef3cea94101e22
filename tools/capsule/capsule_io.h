// Reading the files the capsule tool is given, and a capsule's bytes checked
// against its own size before anything reads its fields.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace capsuletool {

struct Loaded {
  enum Kind { kOk, kFileError, kTruncated } kind = kOk;
  std::vector<uint8_t> bytes;  // exactly what the driver is handed
  std::string message;         // why not, or a note about trailing bytes
};
// Checks a file's bytes against the capsule's own size before anything reads fields.
Loaded LoadCapsuleBytes(std::vector<uint8_t> file);
Loaded LoadCapsuleFile(const std::string& path);
bool ReadFile(const std::string& path, std::vector<uint8_t>* out, std::string* error);

}  // namespace capsuletool
