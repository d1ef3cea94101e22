// Names of the two images inside the firmware volume and what they depend on.
#pragma once

#include <cstddef>

#include "sim/files/guid_text.h"
#include "uefi/base.h"

namespace emu {

inline constexpr size_t kMaxImageFile = 16u << 20;

// FFS file names of the two modules.
inline constexpr EFI_GUID kLinkForgeFileGuid = {
    0x9E04B89A, 0x85BE, 0x42F4, {0xAF, 0xA6, 0x2D, 0x6C, 0x6E, 0x1A, 0xEB, 0x86}};
inline constexpr EFI_GUID kImageWardenFileGuid = {
    0xD5896E80, 0x6D49, 0x4BB0, {0x9F, 0xE3, 0x5C, 0xFA, 0x22, 0x77, 0xEC, 0x39}};

// What the dispatchers must have before each runs (the two module families'
// headers do not mix, so the GUIDs are spelled here; each emulator holds its
// own to the module's definition with a static_assert).
inline constexpr EFI_GUID kAgentPolicyGuid = {
    0x150CE416, 0xEE63, 0x46B6, {0x8B, 0xA3, 0x73, 0x22, 0xBB, 0xE0, 0x46, 0x37}};
inline constexpr EFI_GUID kSmmBaseGuid = {
    0x1390954D, 0xDA95, 0x4227, {0x93, 0x28, 0x72, 0x82, 0xC2, 0x17, 0xDA, 0xA8}};
inline constexpr EFI_GUID kCryptoServiceGuid = {
    0x91ABC830, 0x16FC, 0x4D9E, {0xA1, 0x89, 0x5F, 0xC8, 0xBB, 0x41, 0x14, 0x02}};

}  // namespace emu
