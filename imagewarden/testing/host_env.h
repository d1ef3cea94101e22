// One process-wide host environment for tests that link the driver
// statically: a DXE/SMM model, the OpenSSL crypto service behind a counting
// wrapper, the framework's tables captured and the service started.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "imagewarden/verify/crypto_service.h"
#include "sim/crypto/crypto_service.h"
#include "sim/dxe/dxe_system.h"

namespace iwtest {

// Forwards to the real service, counts calls, and fails or accepts on request.
class CountingCrypto {
 public:
  explicit CountingCrypto(simcrypto::CryptoService& real);
  CryptoServiceProtocol* Protocol() { return &instance_.protocol; }
  void Reset();

  int hash_calls = 0;
  int verify_calls = 0;
  int get_key_calls = 0;
  int fail_hash_at = 0;  // 1-based call number that fails; 0: none
  EFI_STATUS hash_failure = EFI_DEVICE_ERROR;
  int fail_verify_at = 0;
  EFI_STATUS verify_result = EFI_ACCESS_DENIED;  // returned by the failing call (may be a warning)
  bool accept_all_signatures = false;
  std::vector<std::vector<std::pair<const void*, size_t>>> hashed;  // ranges of each HashData call
  // Key data and signature of each VerifySignature call.
  std::vector<std::pair<const void*, const void*>> verified;
  // Runs at the start of every HashData call (number, 1-based), before the
  // real service reads the ranges: a test writes the caller's buffer here.
  std::function<void(int)> before_hash;

 private:
  static CountingCrypto* Self(CryptoServiceProtocol* This);
  static EFI_STATUS EFIAPI Verify(CryptoServiceProtocol* This, CryptoBlob* Key, CryptoBlob* Digest,
                                  const VOID* Signature, UINTN Length, UINT32 Flags);
  static EFI_STATUS EFIAPI Hash(CryptoServiceProtocol* This, const EFI_GUID* Algorithm, UINTN Count,
                                const VOID* const* Starts, const UINTN* Lengths, VOID* Output);
  static EFI_STATUS EFIAPI GetKey(CryptoServiceProtocol* This, CryptoBlob* Key, const EFI_GUID* Id,
                                  UINTN Length, UINT32 Flags);
  struct Instance {
    CryptoServiceProtocol protocol;
    CountingCrypto* self;
  };
  Instance instance_;
  simcrypto::CryptoService& real_;
};

struct HostEnvironment {
  simdxe::DxeSystem dxe;
  simcrypto::CryptoService crypto;
  CountingCrypto counting{crypto};
  EFI_HANDLE image = nullptr;
};

// Built on first use: root key = TestKeys().root, the service started in
// SMM through the framework (so it has the SMM system table and its pool).
HostEnvironment& Env();

}  // namespace iwtest
