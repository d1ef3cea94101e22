// Capsule tool: driver runs through the installed protocol.
#include "tools/capsule/driver_run.h"

#include <cstdlib>

#include "imagewarden/verify/verification_service.h"
#include "sim/files/data_files.h"
#include "sim/crypto/crypto_service.h"
#include "sim/dxe/dxe_system.h"
#include "sim/files/words.h"

namespace capsuletool {

// An empty IMAGEWARDEN_DRIVER counts as unset: the second test looks at its first character, and
// the path then falls back to the package library folder.
std::string DefaultDriverPath() {
  if (const char* env = std::getenv("IMAGEWARDEN_DRIVER"); env && *env) return env;
  return (sim::PackageLibDir() / "imagewarden.so").string();
}

DriverRun VerifyWithDriver(const std::vector<uint8_t>& capsule, const simcrypto::Modulus& root_key,
                           const std::string& driver_path) {
  DriverRun run;
  simdxe::DxeSystem dxe;
  simcrypto::CryptoService crypto;
  crypto.StoreRootKey(root_key);
  static constexpr EFI_GUID kCryptoGuid = CRYPTO_SERVICE_PROTOCOL_GUID;
  static constexpr EFI_GUID kVerifyGuid = CAPSULE_VERIFY_PROTOCOL_GUID;
  EFI_HANDLE handle = nullptr;
  // Both installs come before StartDriver, so the crypto protocol and the SMM base are in place
  // while the driver's start-up runs.
  dxe.Install(&handle, kCryptoGuid, crypto.Protocol());
  dxe.InstallSmmBase();
  run.start_status = dxe.StartDriver(driver_path, &run.error);
  auto* protocol = static_cast<CapsuleVerifyProtocol*>(dxe.Find(kVerifyGuid));
  // A message from StartDriver is kept as it is; the next test builds one from the status only
  // when there was none. The protocol pointer may be null until both tests have passed.
  if (!run.error.empty()) return run;
  if (EFI_ERROR(run.start_status) || protocol == nullptr) {
    run.error = "driver start-up failed: " + sim::StatusNameWide(run.start_status);
    return run;
  }
  run.started = true;
  // A buffer of exactly the capsule, as an SMM caller would hold it.
  std::vector<uint8_t> buffer(capsule);
  run.status = protocol->VerifyCapsule(buffer.data());
  // The crypto service is local to this call, so the counts cover this run alone, start-up
  // included.
  run.crypto_verify = crypto.calls().verify;
  run.crypto_hash = crypto.calls().hash;
  run.crypto_get_key = crypto.calls().get_key;
  return run;
}

}  // namespace capsuletool
