// A hostile stand-in for ImageWarden: it starts as the driver does (the
// boot-time copy registers, the SMRAM copy installs CapsuleVerifyProtocol),
// then does what `probe` says, one thing a hostile image can hand the
// firmware per mode. Tests patch `probe` in the built image: its marker is
// followed by the mode and two arguments.
#include "imagewarden/verify/crypto_service.h"
#include "imagewarden/verify/verification_service.h"
#include "uefi/smm.h"

enum : UINT64 {
  kNormal = 0,          // VerifyCapsule answers EFI_SUCCESS
  kWildProtocol = 1,    // the interface installed at address a
  kGetKeyTo = 2,        // GetKey writes the root key to address a
  kHashDigestTo = 3,    // HashData writes its digest to address a
  kHashRange = 4,       // HashData over (a, b)
  kHashCapsule = 5,     // HashData over the capsule and b bytes more
  kAllocatePool = 6,    // AllocatePool(a), its status
  kSmmAllocatePool = 7, // SmmAllocatePool(a), its status
  kRegisterTail = 8,    // Register with the capsule's last 4 bytes as the path
  kRunFromPool = 9,     // copies a loop into pool and calls it
  kCountedLoop = 10,    // a loop of a passes in the image, then EFI_SUCCESS
  kInstallFlood = 11,   // installs interfaces on new handles until refused
  kPoolFlood = 12,      // allocates 16-byte blocks until refused
  kDebugRegister = 13,  // writes a to DR7
  kOddSlots = 14,       // services handed outputs and a GUID at odd addresses
  kHashFlood = 15,      // one HashData over 256 ranges of an 8 MiB block
  kCryptoFlood = 16,    // HashData over 32 bytes until refused
  kSelfModify = 17,     // a loop that stores over its own next instruction
  kDigestToCode = 18,   // HashData writes its digest over ProbeVerify's code
  kFarBranch = 19,      // far CALL or JMP through a register, encoding a (0..6)
};

struct Probe {
  UINT64 marker, mode, a, b;
};
extern "C" volatile Probe probe = {0x45424F5250574948ull, kNormal, 0, 0};  // "HIWPROBE"

namespace {

const EFI_GUID kSmmBaseGuid = EFI_SMM_BASE_PROTOCOL_GUID;
const EFI_GUID kCryptoGuid = CRYPTO_SERVICE_PROTOCOL_GUID;
const EFI_GUID kVerifyGuid = CAPSULE_VERIFY_PROTOCOL_GUID;
const EFI_GUID kRootKeyId = ROOT_KEY_ID_GUID;
const EFI_GUID kSha256 = EFI_HASH_ALGORITHM_SHA256_GUID;
const UINT8 kEndNode[4] = {0x7F, 0xFF, 0x04, 0x00};

EFI_BOOT_SERVICES* gBS;
EFI_SMM_BASE_PROTOCOL* gSmmBase;
EFI_SMM_SYSTEM_TABLE* gSmst;
CryptoServiceProtocol* gCrypto;
UINT8 gKey[256];

EFI_STATUS EFIAPI ProbeVerify(const VOID* capsule);
CapsuleVerifyProtocol gRecord = {ProbeVerify, 0x400800};

EFI_STATUS Hash(const VOID* start, UINTN length, VOID* out) {
  const VOID* starts[1] = {start};
  UINTN lengths[1] = {length};
  return gCrypto->HashData(gCrypto, &kSha256, 1, starts, lengths, out);
}

EFI_STATUS EFIAPI ProbeVerify(const VOID* capsule) {
  const UINT8* c = static_cast<const UINT8*>(capsule);
  UINT32 size = *reinterpret_cast<const UINT32*>(c + 24);
  UINT8 digest[32];
  VOID* block = nullptr;
  switch (probe.mode) {
    case kHashDigestTo: return Hash(c, 32, (VOID*)probe.a);
    case kHashRange: return Hash((const VOID*)probe.a, probe.b, digest);
    case kHashCapsule: return Hash(c, size + probe.b, digest);
    case kAllocatePool: return gBS->AllocatePool(EfiBootServicesData, probe.a, &block);
    case kSmmAllocatePool: return gSmst->SmmAllocatePool(EfiRuntimeServicesData, probe.a, &block);
    case kRegisterTail: {
      EFI_HANDLE h = nullptr;
      return gSmmBase->Register(gSmmBase, (EFI_DEVICE_PATH_PROTOCOL*)(c + size - 4), nullptr, 0, &h, FALSE);
    }
    case kRunFromPool: {
      EFI_STATUS s = gBS->AllocatePool(EfiBootServicesData, 16, &block);
      if (EFI_ERROR(s)) return s;
      volatile UINT8* code = static_cast<volatile UINT8*>(block);
      code[0] = 0x90;  // nop
      code[1] = 0xEB;  // jmp back to the nop
      code[2] = 0xFD;
      return reinterpret_cast<EFI_STATUS(EFIAPI*)()>(block)();
    }
    case kCountedLoop:
      for (volatile UINT64 i = 0; i < probe.a; i = i + 1) {
      }
      return EFI_SUCCESS;
    case kInstallFlood:
      for (;;) {
        EFI_HANDLE h = nullptr;
        EFI_STATUS s = gBS->InstallMultipleProtocolInterfaces(&h, &kRootKeyId, &gRecord, nullptr);
        if (EFI_ERROR(s)) return s;
      }
    case kPoolFlood:
      for (;;) {
        EFI_STATUS s = gBS->AllocatePool(EfiBootServicesData, 16, &block);
        if (EFI_ERROR(s)) return s;
      }
    case kDebugRegister: {
      UINT64 value = probe.a;
      __asm__ volatile("mov %0, %%dr7" : : "r"(value));
      return EFI_SUCCESS;
    }
    case kOddSlots: {
      EFI_STATUS s = gBS->AllocatePool(EfiBootServicesData, 64, &block);
      if (EFI_ERROR(s)) return s;
      UINT8* odd = static_cast<UINT8*>(block);
      const UINT8* guid = reinterpret_cast<const UINT8*>(&kCryptoGuid);
      for (int i = 0; i < 16; ++i) odd[33 + i] = guid[i];
      s = gBS->AllocatePool(EfiBootServicesData, 16, (VOID**)(odd + 1));
      if (EFI_ERROR(s)) return s;
      return gBS->LocateProtocol((const EFI_GUID*)(odd + 33), nullptr, (VOID**)(odd + 17));
    }
    case kHashFlood: {
      const UINTN n = 256;
      EFI_STATUS s = gBS->AllocatePool(EfiBootServicesData, 8u << 20, &block);
      VOID* arrays = nullptr;
      if (!EFI_ERROR(s)) s = gBS->AllocatePool(EfiBootServicesData, 2 * n * 8, &arrays);
      if (EFI_ERROR(s)) return s;
      const VOID** starts = static_cast<const VOID**>(arrays);
      UINTN* lengths = reinterpret_cast<UINTN*>(starts + n);
      for (UINTN i = 0; i < n; ++i) {
        starts[i] = block;
        lengths[i] = 8u << 20;
      }
      return gCrypto->HashData(gCrypto, &kSha256, n, starts, lengths, digest);
    }
    case kCryptoFlood:
      for (;;) {
        EFI_STATUS s = Hash(c, 32, digest);
        if (EFI_ERROR(s)) return s;
      }
    case kSelfModify:
      __asm__ volatile(
          "1: movb $0x90, 2f(%%rip)\n"
          "2: nop\n"
          "jmp 1b\n" ::: "memory");
      return EFI_SUCCESS;
    case kDigestToCode: return Hash(c, 32, (VOID*)(UINTN)&ProbeVerify);
    // FF /3 and FF /5 with a register operand: an invalid encoding the
    // emulator library aborts on while it translates the block.
    case kFarBranch:
      switch (probe.a) {
        case 0: __asm__ volatile(".byte 0xff, 0xd8"); break;
        case 1: __asm__ volatile(".byte 0xff, 0xde"); break;
        case 2: __asm__ volatile(".byte 0xff, 0xe8"); break;
        case 3: __asm__ volatile(".byte 0xff, 0xee"); break;
        case 4: __asm__ volatile(".byte 0x48, 0xff, 0xee"); break;
        case 5: __asm__ volatile(".byte 0x48, 0xff, 0xde"); break;
        case 6: __asm__ volatile(".byte 0x41, 0xff, 0xeb"); break;
      }
      return EFI_SUCCESS;
    default: return EFI_SUCCESS;
  }
}

}  // namespace

extern "C" EFI_STATUS EFIAPI ProbeEntry(EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
  gBS = st->BootServices;
  EFI_STATUS s = gBS->LocateProtocol(&kSmmBaseGuid, nullptr, (VOID**)&gSmmBase);
  if (EFI_ERROR(s)) return s;
  BOOLEAN in_smm = FALSE;
  gSmmBase->InSmm(gSmmBase, &in_smm);
  if (!in_smm) {
    EFI_HANDLE smram = nullptr;
    return gSmmBase->Register(gSmmBase, (EFI_DEVICE_PATH_PROTOCOL*)kEndNode, nullptr, 0, &smram, FALSE);
  }
  s = gSmmBase->GetSmstLocation(gSmmBase, &gSmst);
  if (EFI_ERROR(s)) return s;
  s = gBS->LocateProtocol(&kCryptoGuid, nullptr, (VOID**)&gCrypto);
  if (EFI_ERROR(s)) return s;
  CryptoBlob key = {};
  key.Size = 256;
  key.Data = probe.mode == kGetKeyTo ? (VOID*)probe.a : gKey;
  s = gCrypto->GetKey(gCrypto, &key, &kRootKeyId, 256, 0);
  if (EFI_ERROR(s)) return s;
  VOID* iface = probe.mode == kWildProtocol ? (VOID*)probe.a : &gRecord;
  EFI_HANDLE handle = nullptr;
  return gBS->InstallMultipleProtocolInterfaces(&handle, &kVerifyGuid, iface, nullptr);
}
