// Running the real driver on a capsule in the host DXE/SMM model.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/crypto/rsa_keys.h"

namespace capsuletool {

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
