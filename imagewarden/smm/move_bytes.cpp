// MoveBytes: downward copy when the destination starts inside the source,
// 8-byte words when the ranges are far enough apart not to overlap within a word.
#include "imagewarden/smm/move_bytes.h"

namespace imagewarden {
namespace {

typedef UINT64 __attribute__((may_alias, aligned(1))) UnalignedWord;

// Four words a step keep the copy of a whole capsule near memory speed. All
// four are read before any is written, so ranges at least 8 bytes apart stay
// correct in either direction.
inline VOID CopyFourWords(UINT8* d, const UINT8* s) {
  const UINT64 w0 = ((const UnalignedWord*)s)[0];
  const UINT64 w1 = ((const UnalignedWord*)s)[1];
  const UINT64 w2 = ((const UnalignedWord*)s)[2];
  const UINT64 w3 = ((const UnalignedWord*)s)[3];
  ((UnalignedWord*)d)[0] = w0;
  ((UnalignedWord*)d)[1] = w1;
  ((UnalignedWord*)d)[2] = w2;
  ((UnalignedWord*)d)[3] = w3;
}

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
      for (; Length >= 32; Length -= 32) {
        d -= 32;
        s -= 32;
        CopyFourWords(d, s);
      }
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
    for (; Length >= 32; Length -= 32, d += 32, s += 32) CopyFourWords(d, s);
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
