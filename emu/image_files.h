// Names of the two images inside the firmware volume and what they depend on.
#pragma once

#include <cstddef>

#include "imagewarden/verify/crypto_service.h"
#include "linkforge/core/policy.h"
#include "uefi/smm.h"

namespace emu {

inline constexpr size_t kMaxImageFile = 16u << 20;

// FFS file names of the two modules.
inline constexpr EFI_GUID kLinkForgeFileGuid = {
    0x9E04B89A, 0x85BE, 0x42F4, {0xAF, 0xA6, 0x2D, 0x6C, 0x6E, 0x1A, 0xEB, 0x86}};
inline constexpr EFI_GUID kImageWardenFileGuid = {
    0xD5896E80, 0x6D49, 0x4BB0, {0x9F, 0xE3, 0x5C, 0xFA, 0x22, 0x77, 0xEC, 0x39}};

inline constexpr EFI_GUID kAgentPolicyGuid = linkforge::kAgentPolicyGuid;
inline constexpr EFI_GUID kSmmBaseGuid = EFI_SMM_BASE_PROTOCOL_GUID;
inline constexpr EFI_GUID kCryptoServiceGuid = CRYPTO_SERVICE_PROTOCOL_GUID;

}  // namespace emu
