// The real ImageWarden image (a .efi, or the driver inside a firmware volume)
// on an emulated x64 processor: loaded twice at different addresses (the
// boot-time copy and the SMRAM copy), with the boot services, the SMM base
// protocol, the SMM system table and the crypto service as trap addresses.
// Handles live in the sim/dxe handle database; the crypto service is the
// sim/crypto one.
//
// The image may be hostile. All guest memory is one arena the host sees at
// the same addresses; every pointer and length the driver hands a service is
// checked to lie in the arena before the host touches it, only the two copies
// are executable, and everything the driver can grow (instructions, pool,
// installed interfaces) is bounded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emu/pe_image.h"
#include "uefi/base.h"

namespace emu {

class GdbStub;

inline constexpr uint64_t kDefaultImageWardenInstructionLimit = 4000000000ull;

struct ImageWardenImage {
  PeImage pe;
  uint32_t smram_data_size = 0;  // writable sections: each copy's module data
};
// A bare PE32+ image or a firmware volume holding the ImageWarden driver.
std::optional<ImageWardenImage> LoadImageWarden(const std::string& path, std::string* error);
// The same from bytes already read; `name` prefixes the messages.
std::optional<ImageWardenImage> LoadImageWardenBytes(const std::vector<uint8_t>& bytes, const std::string& name,
                                                     std::string* error);

struct ImageWardenRun {
  bool started = false;       // both copies ran and the protocol is installed
  bool verified = false;      // VerifyCapsule returned; `status` is its answer
  bool hang = false;          // a limit ended the run (`error` names it and the guest address)
  uint64_t start_status = 0;  // the boot-time copy's entry (Register's status)
  uint64_t status = 0;        // VerifyCapsule
  std::string error;          // why the run did not reach its end
  std::string limit;          // the bound a hang reached ("max-instructions", "host time", ...), when named
  uint64_t instructions = 0;
  int crypto_verify = 0, crypto_hash = 0, crypto_get_key = 0;
};

// Starts both copies with `root_key` (256-byte modulus) in the crypto
// service's key store, then calls VerifyCapsule through the installed
// protocol on a buffer of exactly the capsule, which ends where the driver's
// memory ends (a read past the capsule faults). Never throws: a fault of the
// image, a limit or the host running out of memory is `error`.
// `host_time_limit` (seconds of host CPU time, 0 for none) ends the run as a
// hang naming "host time". With `debugger`, the processor waits for its
// client before the first instruction (gdb_stub.h); `debug_file` is named by
// `monitor images`.
ImageWardenRun VerifyWithImage(const ImageWardenImage& image, const std::vector<uint8_t>& capsule,
                               const std::vector<uint8_t>& root_key,
                               uint64_t instruction_limit = kDefaultImageWardenInstructionLimit,
                               double host_time_limit = 0, GdbStub* debugger = nullptr,
                               const std::string& debug_file = "ImageWarden.debug");

}  // namespace emu
