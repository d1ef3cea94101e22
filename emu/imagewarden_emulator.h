// The real ImageWarden image (a .efi, or the driver inside a firmware volume)
// on an emulated x64 processor: loaded twice at different addresses (the
// boot-time copy and the SMRAM copy), with the boot services, the SMM base
// protocol, the SMM system table and the crypto service as trap addresses.
// Handles live in the sim/dxe handle database; the crypto service is the
// sim/crypto one. All guest memory is one arena the host sees at the same
// addresses, so service arguments need no copying.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emu/pe_image.h"
#include "uefi/base.h"

namespace emu {

struct ImageWardenImage {
  PeImage pe;
  uint32_t smram_data_size = 0;  // writable sections: each copy's module data
};
std::optional<ImageWardenImage> LoadImageWarden(const std::string& path, std::string* error);

struct ImageWardenRun {
  bool started = false;      // both copies ran and the protocol is installed
  uint64_t start_status = 0;  // the boot-time copy's entry (Register's status)
  uint64_t status = 0;       // VerifyCapsule
  std::string error;
  uint64_t instructions = 0;
  int crypto_verify = 0, crypto_hash = 0, crypto_get_key = 0;
};

// Starts both copies with `root_key` (256-byte modulus) in the crypto
// service's key store, then calls VerifyCapsule through the installed
// protocol on a buffer of exactly the capsule.
ImageWardenRun VerifyWithImage(const ImageWardenImage& image, const std::vector<uint8_t>& capsule,
                               const std::vector<uint8_t>& root_key, uint64_t instruction_limit = 4000000000ull);

}  // namespace emu
