// Shared body of the VerifyCapsule fuzz targets: the input is a capsule; it is
// handed over in a heap buffer of exactly its declared size (the calling
// contract: never fewer than 1112 bytes, never fewer than CapsuleImageSize).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "imagewarden/testing/host_env.h"
#include "imagewarden/verify/capsule.h"
#include "imagewarden/verify/verification_service.h"
#include "imagewarden/verify/verify_capsule.h"

namespace iwfuzz {

inline int RunVerify(const uint8_t* data, size_t size, bool accept_all_signatures) {
  iwtest::HostEnvironment& env = iwtest::Env();
  if (size < imagewarden::kCapsuleMinimumSize) return 0;
  size_t declared = imagewarden::ReadLe32(data + imagewarden::kCapsuleImageSizeOffset);
  if (declared > size) return 0;  // a short buffer is the loader's to reject
  if (declared < imagewarden::kCapsuleMinimumSize) declared = imagewarden::kCapsuleMinimumSize;
  // The platform's root key is the input's, so inputs signed under any root reach the signatures.
  std::memcpy(imagewarden::Service().RootKey, data + imagewarden::kRootKeyOffset, imagewarden::kRsaKeySize);
  env.counting.Reset();
  env.counting.accept_all_signatures = accept_all_signatures;
  uint8_t* buffer = new uint8_t[declared];
  std::memcpy(buffer, data, declared);
  EFI_STATUS status = imagewarden::InstalledProtocol().VerifyCapsule(buffer);
  delete[] buffer;
  // Before the tag check passes nothing reaches the crypto service; failures
  // of our own checks are only ever EFI_SECURITY_VIOLATION.
  if (status != EFI_SUCCESS && status != EFI_SECURITY_VIOLATION) __builtin_trap();
  if (env.counting.hash_calls > 2 || env.counting.verify_calls > 2) __builtin_trap();
  return 0;
}

}  // namespace iwfuzz
