// Device paths: a node sequence {Type, SubType, Length LE16, data} closed by an
// end node. The driver joins its device's path with its file path to name
// itself to the SMM base protocol.
#include "imagewarden/smm/device_path.h"

#include "imagewarden/smm/driver_entry.h"
#include "imagewarden/smm/move_bytes.h"

namespace imagewarden {
namespace {

constexpr UINTN kEndNodeSize = 4;
constexpr UINT8 kEndNode[kEndNodeSize] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};

UINT16 NodeLength(const UINT8* node) { return (UINT16)(node[2] | (node[3] << 8)); }

}  // namespace

UINTN DevicePathLength(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  if (Path == nullptr) return 0;
  const UINT8* node = (const UINT8*)Path;
  UINTN total = 0;
  for (;;) {
    UINT8 type = node[0];
    UINT8 subtype = node[1];
    if ((type == 0x7F || type == 0xFF) && subtype == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return total + kEndNodeSize;  // the end node counts 4 whatever its Length says
    }
    UINT16 length = NodeLength(node);
    if (type == 0 || length == 0) return total;
    total += length;
    node += length;
  }
}

VOID* AllocateBootPool(UINTN Size) {
  const EFI_BOOT_SERVICES* bs = Framework().BootServices;
  if (bs == nullptr) return nullptr;
  VOID* buffer = nullptr;
  if (EFI_ERROR(bs->AllocatePool(EfiBootServicesData, Size, &buffer))) return nullptr;
  return buffer;
}

EFI_DEVICE_PATH_PROTOCOL* CopyDevicePath(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  if (Path == nullptr) return nullptr;
  UINTN length = DevicePathLength(Path);
  VOID* copy = AllocateBootPool(length);
  if (copy == nullptr) return nullptr;
  MoveBytes(copy, Path, length);
  return (EFI_DEVICE_PATH_PROTOCOL*)copy;
}

EFI_DEVICE_PATH_PROTOCOL* JoinDevicePaths(const EFI_DEVICE_PATH_PROTOCOL* First,
                                          const EFI_DEVICE_PATH_PROTOCOL* Second) {
  if (First == nullptr && Second == nullptr) {
    return CopyDevicePath((const EFI_DEVICE_PATH_PROTOCOL*)kEndNode);
  }
  if (First == nullptr) return CopyDevicePath(Second);
  if (Second == nullptr) return CopyDevicePath(First);
  UINTN first = DevicePathLength(First);
  UINTN second = DevicePathLength(Second);
  // A path cut short by a zero-length or type-0 node carries no end node to drop.
  UINTN head = first >= kEndNodeSize ? first - kEndNodeSize : 0;
  UINT8* joined = (UINT8*)AllocateBootPool(head + second);
  if (joined == nullptr) return nullptr;
  MoveBytes(joined, First, head);
  MoveBytes(joined + head, Second, second);
  return (EFI_DEVICE_PATH_PROTOCOL*)joined;
}

}  // namespace imagewarden
