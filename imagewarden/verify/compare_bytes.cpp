// CompareBytes: 8 bytes at a time, aligning first when both ranges share a
// misalignment; a differing word is resolved byte by byte.
#include "imagewarden/verify/compare_bytes.h"

namespace imagewarden {
namespace {

typedef UINT64 __attribute__((may_alias, aligned(1))) UnalignedWord;

INT64 ByteDifference(const UINT8* a, const UINT8* b) { return (INT64)(INT8)*a - (INT64)(INT8)*b; }

}  // namespace

INT64 CompareBytes(const VOID* First, const VOID* Second, UINTN Length) {
  const UINT8* a = (const UINT8*)First;
  const UINT8* b = (const UINT8*)Second;
  if (Length >= 8) {
    UINTN misalign = (UINTN)a & 7;
    if (misalign != 0 && misalign == ((UINTN)b & 7)) {
      for (UINTN head = 8 - misalign; head > 0; --head, ++a, ++b, --Length) {
        if (*a != *b) return ByteDifference(a, b);
      }
    }
    while (Length >= 8) {
      if (*(const UnalignedWord*)a != *(const UnalignedWord*)b) break;  // resolved below
      a += 8;
      b += 8;
      Length -= 8;
    }
  }
  for (; Length > 0; ++a, ++b, --Length) {
    if (*a != *b) return ByteDifference(a, b);
  }
  return 0;
}

}  // namespace imagewarden
