// PlatformTag: the 5-character build setting a capsule's firmware-ID record must carry.
#pragma once

#include "uefi/base.h"

#ifndef IW_PLATFORM_TAG
#error "IW_PLATFORM_TAG is set by the build (5 characters)"
#endif

namespace imagewarden {

inline constexpr CHAR8 kPlatformTag[] = IW_PLATFORM_TAG;
static_assert(sizeof(kPlatformTag) == 5 + 1, "PlatformTag is exactly 5 characters");

}  // namespace imagewarden
