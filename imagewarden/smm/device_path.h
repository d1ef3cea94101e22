// Device-path length, copy and join, and the boot-services pool they allocate from.
#pragma once

#include "uefi/dxe.h"

namespace imagewarden {

UINTN DevicePathLength(const EFI_DEVICE_PATH_PROTOCOL* Path);
EFI_DEVICE_PATH_PROTOCOL* CopyDevicePath(const EFI_DEVICE_PATH_PROTOCOL* Path);
EFI_DEVICE_PATH_PROTOCOL* JoinDevicePaths(const EFI_DEVICE_PATH_PROTOCOL* First,
                                          const EFI_DEVICE_PATH_PROTOCOL* Second);
VOID* AllocateBootPool(UINTN Size);

}  // namespace imagewarden
