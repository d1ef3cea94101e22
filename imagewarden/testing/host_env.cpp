// The shared host environment for statically linked driver tests.
#include "imagewarden/testing/host_env.h"

#include <cstdio>
#include <cstdlib>

#include "imagewarden/smm/driver_entry.h"
#include "imagewarden/testing/capsule_builder.h"
#include "imagewarden/verify/verification_service.h"

namespace iwtest {

// Puts a counting wrapper between the driver and the real crypto service, and builds the one
// environment that tests share. The protocol table points at static functions, which find their
// object through This, record the call, then return a requested status or forward to the real
// service. Counters and failure settings persist between tests until Reset.
CountingCrypto::CountingCrypto(simcrypto::CryptoService& real) : real_(real) {
  instance_.protocol.VerifySignature = Verify;
  instance_.protocol.Reserved = nullptr;
  instance_.protocol.HashData = Hash;
  instance_.protocol.GetKey = GetKey;
  instance_.self = this;
}

// Drops requested failures and the before_hash hook as well as the counts, so call it before
// setting those up.
void CountingCrypto::Reset() {
  hash_calls = verify_calls = get_key_calls = 0;
  fail_hash_at = fail_verify_at = 0;
  hash_failure = EFI_DEVICE_ERROR;
  verify_result = EFI_ACCESS_DENIED;
  accept_all_signatures = false;
  hashed.clear();
  verified.clear();
  before_hash = nullptr;
}

// The cast holds only while protocol is the first member of Instance, where both share one
// address.
CountingCrypto* CountingCrypto::Self(CryptoServiceProtocol* This) { return reinterpret_cast<Instance*>(This)->self; }

EFI_STATUS EFIAPI CountingCrypto::Verify(CryptoServiceProtocol* This, CryptoBlob* Key, CryptoBlob* Digest,
                                         const VOID* Signature, UINTN Length, UINT32 Flags) {
  CountingCrypto* self = Self(This);
  self->verify_calls++;
  self->verified.emplace_back(Key ? Key->Data : nullptr, Signature);
  // The count is raised before this test, so 1 means the first call and 0 never matches. A
  // requested failure wins over accept_all_signatures.
  if (self->verify_calls == self->fail_verify_at) return self->verify_result;
  if (self->accept_all_signatures) return EFI_SUCCESS;
  CryptoServiceProtocol* real = self->real_.Protocol();
  return real->VerifySignature(real, Key, Digest, Signature, Length, Flags);
}

EFI_STATUS EFIAPI CountingCrypto::Hash(CryptoServiceProtocol* This, const EFI_GUID* Algorithm, UINTN Count,
                                       const VOID* const* Starts, const UINTN* Lengths, VOID* Output) {
  CountingCrypto* self = Self(This);
  self->hash_calls++;
  // Ranges are recorded as addresses and lengths, not contents, and before the failure test, so a
  // failing call is listed too.
  auto& ranges = self->hashed.emplace_back();
  for (UINTN i = 0; i < Count; ++i) ranges.emplace_back(Starts[i], Lengths[i]);
  if (self->before_hash) self->before_hash(self->hash_calls);
  if (self->hash_calls == self->fail_hash_at) return self->hash_failure;
  CryptoServiceProtocol* real = self->real_.Protocol();
  return real->HashData(real, Algorithm, Count, Starts, Lengths, Output);
}

EFI_STATUS EFIAPI CountingCrypto::GetKey(CryptoServiceProtocol* This, CryptoBlob* Key, const EFI_GUID* Id,
                                         UINTN Length, UINT32 Flags) {
  CountingCrypto* self = Self(This);
  self->get_key_calls++;
  CryptoServiceProtocol* real = self->real_.Protocol();
  return real->GetKey(real, Key, Id, Length, Flags);
}

HostEnvironment& Env() {
  // Never deleted, so the returned reference stays valid until the process ends.
  static HostEnvironment* env = [] {
    auto* e = new HostEnvironment;
    // The same modulus that Sign writes at 600 by default, so the capsule's root key matches the
    // stored one.
    e->crypto.StoreRootKey(TestKeys().root_modulus);
    static constexpr EFI_GUID kCryptoGuid = CRYPTO_SERVICE_PROTOCOL_GUID;
    EFI_HANDLE crypto_handle = nullptr;
    // The wrapper is what gets installed under the GUID, so calls made through it are counted.
    e->dxe.Install(&crypto_handle, kCryptoGuid, e->counting.Protocol());
    e->dxe.InstallSmmBase();
    e->image = e->dxe.CreateImageHandle(e->dxe.FilePathBytes());
    imagewarden::CaptureSystemTables(e->image, e->dxe.SystemTable());
    // SMM mode is on only around the start call and is switched off before the status is looked
    // at.
    e->dxe.SetInSmm(true);
    EFI_STATUS status =
        imagewarden::SmmDriverStart(e->image, e->dxe.SystemTable(), imagewarden::StartVerificationService);
    e->dxe.SetInSmm(false);
    if (EFI_ERROR(status)) {
      std::fprintf(stderr, "test environment: service start failed (0x%llx)\n", (unsigned long long)status);
      std::abort();
    }
    // Clears whatever the start itself recorded, so the first test counts from zero.
    e->counting.Reset();
    return e;
  }();
  return *env;
}

}  // namespace iwtest
