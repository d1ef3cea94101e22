// Overlap-safe byte move used wherever the driver copies memory.
#pragma once

#include "uefi/base.h"

namespace imagewarden {

VOID MoveBytes(VOID* Destination, const VOID* Source, UINTN Length);

}  // namespace imagewarden
