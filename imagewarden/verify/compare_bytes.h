// Byte-range comparison used for every GUID, key and tag check.
#pragma once

#include "uefi/base.h"

namespace imagewarden {

// 0 when equal, otherwise first differing bytes as signed 8-bit, first minus second.
INT64 CompareBytes(const VOID* First, const VOID* Second, UINTN Length);

}  // namespace imagewarden
