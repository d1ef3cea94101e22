// The capsule tool's work, as a library: loading a capsule file, building and
// signing one from a layout file, explaining one field by field, and running
// the real driver on it in the DXE/SMM model.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/crypto/rsa_keys.h"

namespace capsuletool {

constexpr int kExitOk = 0;
constexpr int kExitRejected = 1;
constexpr int kExitUsage = 2;

struct Loaded {
  enum Kind { kOk, kFileError, kTruncated } kind = kOk;
  std::vector<uint8_t> bytes;  // exactly what the driver is handed
  std::string message;         // why not, or a note about trailing bytes
};
// Checks a file's bytes against the capsule's own size before anything reads fields.
Loaded LoadCapsuleBytes(std::vector<uint8_t> file);
Loaded LoadCapsuleFile(const std::string& path);
bool ReadFile(const std::string& path, std::vector<uint8_t>* out, std::string* error);

struct Area {
  uint32_t offset = 0;
  uint32_t size = 0;
  bool is_signed = false;
  std::optional<uint32_t> fid;  // offset of the $FID record inside the area
};
struct Layout {
  std::vector<Area> areas;
};
bool ParseLayout(const std::string& path, Layout* layout, std::string* error);
bool BuildCapsule(const std::vector<uint8_t>& image, const Layout& layout, const EVP_PKEY* root,
                  const EVP_PKEY* signing, const std::string& tag, std::vector<uint8_t>* out, std::string* error);

struct InspectOptions {
  std::optional<simcrypto::Modulus> root_key;  // the platform root key to compare with
  uint64_t max_image_size = 0x400800;
  std::string tag;
};
// Prints the capsule and each check; true when every check passes.
bool Inspect(const std::vector<uint8_t>& capsule, const InspectOptions& options, std::ostream& out);

struct DriverRun {
  bool started = false;
  uint64_t start_status = 0;
  uint64_t status = 0;
  std::string error;
  int crypto_verify = 0, crypto_hash = 0, crypto_get_key = 0;  // calls the crypto service saw
};
// Starts the driver (both copies) with `root_key` in the crypto service's key
// store and calls VerifyCapsule through the installed protocol.
DriverRun VerifyWithDriver(const std::vector<uint8_t>& capsule, const simcrypto::Modulus& root_key,
                           const std::string& driver_path);
std::string DefaultDriverPath();

}  // namespace capsuletool
