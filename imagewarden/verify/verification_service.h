// CapsuleVerifyProtocol and the in-SMM start of the verification service.
#pragma once

#include "imagewarden/verify/crypto_service.h"
#include "uefi/dxe.h"

#define CAPSULE_VERIFY_PROTOCOL_GUID \
  {0x285E71B4, 0xA07A, 0x468B, {0x9A, 0x92, 0xE4, 0x91, 0x98, 0xE4, 0xB8, 0xBA}}

// Verifies the capsule at Capsule (CapsuleImageSize bytes there). The driver
// takes one copy into SMRAM and decides on that copy alone: what the caller
// flashes must be the bytes it handed over, unchanged since the call, or be
// verified again.
typedef EFI_STATUS(EFIAPI* CAPSULE_VERIFY)(const VOID* Capsule);

struct CapsuleVerifyProtocol {
  CAPSULE_VERIFY VerifyCapsule;
  UINT64 MaxImageSize;
};

namespace imagewarden {

inline constexpr UINT64 kInstalledMaxImageSize = 0x400800;  // 4 MiB + 2 KiB

// Locates the crypto service, fetches RootKey, installs the protocol record.
EFI_STATUS EFIAPI StartVerificationService(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// Module data of the service (one per loaded copy).
struct ServiceState {
  CryptoServiceProtocol* Crypto;
  UINT8 RootKey[256];
  UINT8 DigestBuffer[32];
  UINT8* CapsuleCopy;       // SMRAM pool: the one copy each VerifyCapsule works on
  UINTN CapsuleCopyLength;  // bytes allocated there
};

// Makes the copy buffer hold at least Length bytes. VerifyCapsule asks for
// the installed MaxImageSize on its first capsule (one block, kept and
// reused), and for more only when an SMM holder has raised the limit and a
// capsule needs it. A failed allocation is returned as the pool's status and
// the old block, if any, stays.
EFI_STATUS ReserveCapsuleCopy(UINTN Length);
ServiceState& Service();
// The installed record itself; VerifyCapsule reads MaxImageSize from it at every call.
CapsuleVerifyProtocol& InstalledProtocol();

}  // namespace imagewarden
