// Shared body of the VerifyCapsule fuzz targets: the input is a capsule; it is
// handed over in a heap buffer of exactly its declared size (the calling
// contract: never fewer than 1112 bytes, never fewer than CapsuleImageSize).
// An accepted capsule must have been decided on the driver's copy alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "imagewarden/testing/host_env.h"
#include "imagewarden/verify/capsule.h"
#include "imagewarden/verify/platform_tag.h"
#include "imagewarden/verify/verification_service.h"
#include "imagewarden/verify/verify_capsule.h"

namespace iwfuzz {

// What an accepted capsule must show, worked out from the crypto calls alone:
// every range hashed, every key and signature lies inside the driver's copy,
// which holds the input's bytes; the image hash holds a signed area whose first
// "$FID" word carries PlatformTag wholly inside that area.
inline bool AcceptedOnTheCopy(const uint8_t* input, size_t declared, const iwtest::CountingCrypto& crypto) {
  const uint8_t* copy = imagewarden::Service().CapsuleCopy;
  auto inside = [&](const void* start, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(start);
    return p >= copy && length <= declared && static_cast<size_t>(p - copy) <= declared - length;
  };
  if (copy == nullptr || std::memcmp(copy, input, declared) != 0) return false;
  if (crypto.hashed.size() != 2 || crypto.verified.size() != 2) return false;
  for (const auto& call : crypto.hashed) {
    for (const auto& [start, length] : call) {
      if (!inside(start, length)) return false;
    }
  }
  for (const auto& [key, signature] : crypto.verified) {
    if (!inside(key, imagewarden::kRsaKeySize) || !inside(signature, imagewarden::kRsaSignatureSize)) return false;
  }
  const auto& image = crypto.hashed[1];
  for (size_t r = 0; r + 1 < image.size(); ++r) {  // the last range is the table
    const uint8_t* area = static_cast<const uint8_t*>(image[r].first);
    const size_t length = image[r].second;
    for (size_t at = 0; at + 4 <= length; at += 4) {
      if (std::memcmp(area + at, "$FID", 4) != 0) continue;
      const size_t tag = at + imagewarden::kFidTagOffset;
      return tag + imagewarden::kPlatformTagSize <= length &&
             std::memcmp(area + tag, imagewarden::kPlatformTag, imagewarden::kPlatformTagSize) == 0;
    }
  }
  return false;
}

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
  if (status == EFI_SUCCESS && !AcceptedOnTheCopy(data, declared, env.counting)) __builtin_trap();
  delete[] buffer;
  // Before the tag check passes nothing reaches the crypto service; failures
  // of our own checks are only ever EFI_SECURITY_VIOLATION.
  if (status != EFI_SUCCESS && status != EFI_SECURITY_VIOLATION) __builtin_trap();
  if (env.counting.hash_calls > 2 || env.counting.verify_calls > 2) __builtin_trap();
  return 0;
}

}  // namespace iwfuzz
