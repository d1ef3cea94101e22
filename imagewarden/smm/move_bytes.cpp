// MoveBytes: downward copy when the destination starts inside the source,
// 8-byte words when the ranges are far enough apart not to overlap within a word.
#include "imagewarden/smm/move_bytes.h"

namespace imagewarden {
namespace {

typedef UINT64 __attribute__((may_alias, aligned(1))) UnalignedWord;

}  // namespace

VOID MoveBytes(VOID* Destination, const VOID* Source, UINTN Length) {
  UINT8* d = (UINT8*)Destination;
  const UINT8* s = (const UINT8*)Source;
  if (Length == 0 || d == s) return;
  UINTN du = (UINTN)d;
  UINTN su = (UINTN)s;
  UINTN distance = du > su ? du - su : su - du;
  BOOLEAN words = Length >= 8 && distance >= 8;
  if (du > su && du - su <= Length) {
    // Destination begins inside the source: copy from the last byte down.
    d += Length;
    s += Length;
    if (words && ((UINTN)d & 7) == ((UINTN)s & 7)) {
      while (((UINTN)d & 7) != 0 && Length > 0) {
        *--d = *--s;
        --Length;
      }
    }
    if (words) {
      for (; Length >= 8; Length -= 8) {
        d -= 8;
        s -= 8;
        *(UnalignedWord*)d = *(const UnalignedWord*)s;
      }
    }
    while (Length > 0) {
      *--d = *--s;
      --Length;
    }
    return;
  }
  if (words && ((UINTN)d & 7) == ((UINTN)s & 7)) {
    while (((UINTN)d & 7) != 0 && Length > 0) {
      *d++ = *s++;
      --Length;
    }
  }
  if (words) {
    for (; Length >= 8; Length -= 8, d += 8, s += 8) {
      *(UnalignedWord*)d = *(const UnalignedWord*)s;
    }
  }
  while (Length > 0) {
    *d++ = *s++;
    --Length;
  }
}

}  // namespace imagewarden
