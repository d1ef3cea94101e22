// Capsule tool: reading files and loading capsules.
#include "tools/capsule/capsule_io.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "imagewarden/verify/capsule.h"

namespace capsuletool {

using namespace imagewarden;

bool ReadFile(const std::string& path, std::vector<uint8_t>* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot open";
    return false;
  }
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    *error = path + ": read error";
    return false;
  }
  return true;
}

Loaded LoadCapsuleBytes(std::vector<uint8_t> file) {
  Loaded loaded;
  if (file.size() < kCapsuleMinimumSize) {
    loaded.kind = Loaded::kTruncated;
    loaded.message = "truncated: " + std::to_string(file.size()) +
                     " bytes, but header and certificates alone take 1112";
    return loaded;
  }
  const uint64_t declared = ReadLe32(&file[kCapsuleImageSizeOffset]);
  if (file.size() < declared) {
    loaded.kind = Loaded::kTruncated;
    loaded.message = "truncated: " + std::to_string(file.size()) + " bytes, but CapsuleImageSize says " +
                     std::to_string(declared);
    return loaded;
  }
  // The driver is handed exactly the capsule (never under 1112 bytes).
  const size_t keep = static_cast<size_t>(std::max<uint64_t>(declared, kCapsuleMinimumSize));
  if (file.size() > keep) {
    loaded.message = std::to_string(file.size() - keep) + " bytes after CapsuleImageSize ignored";
    file.resize(keep);
  }
  loaded.bytes = std::move(file);
  return loaded;
}

Loaded LoadCapsuleFile(const std::string& path) {
  std::vector<uint8_t> file;
  std::string error;
  if (!ReadFile(path, &file, &error)) {
    Loaded failed;
    failed.kind = Loaded::kFileError;
    failed.message = error;
    return failed;
  }
  Loaded loaded = LoadCapsuleBytes(std::move(file));
  if (!loaded.message.empty()) loaded.message = path + ": " + loaded.message;
  return loaded;
}

}  // namespace capsuletool
