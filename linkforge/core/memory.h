// Memory helpers of the module: zero, copy, unaligned read, GUID compare.
// Plain loops: the module links against no C library.
#pragma once

#include "uefi/base.h"

namespace linkforge {

namespace detail {
inline UINT32 Load32(const VOID* p) {
  UINT32 v;
  __builtin_memcpy(&v, p, 4);
  return v;
}
inline VOID Store32(VOID* p, UINT32 v) { __builtin_memcpy(p, &v, 4); }
}  // namespace detail

// length / 4 zero dwords, then length % 4 zero bytes.
inline VOID* ZeroMemory(VOID* Buffer, UINTN Length) {
  UINT8* p = (UINT8*)Buffer;
  for (UINTN i = 0; i < Length / 4; ++i, p += 4) detail::Store32(p, 0);
  for (UINTN i = 0; i < Length % 4; ++i) *p++ = 0;
  return Buffer;
}

// Forward in dwords unless the source lies below an overlapping destination;
// then byte by byte from the last byte, so both overlap directions are safe.
inline VOID* CopyMemory(VOID* Destination, const VOID* Source, UINTN Length) {
  UINT8* d = (UINT8*)Destination;
  const UINT8* s = (const UINT8*)Source;
  if (Length == 0 || d == s) return Destination;
  if (s >= d || s + Length - 1 < d) {
    for (UINTN i = 0; i < Length / 4; ++i, d += 4, s += 4) detail::Store32(d, detail::Load32(s));
    for (UINTN i = 0; i < Length % 4; ++i) *d++ = *s++;
  } else {
    for (UINTN i = Length; i > 0; --i) d[i - 1] = s[i - 1];
  }
  return Destination;
}

inline UINT64 ReadUnaligned64(const VOID* Address) {
  UINT64 v;
  __builtin_memcpy(&v, Address, 8);
  return v;
}

inline BOOLEAN GuidsEqual(const EFI_GUID* A, const EFI_GUID* B) {
  return ReadUnaligned64(A) == ReadUnaligned64(B) &&
         ReadUnaligned64((const UINT8*)A + 8) == ReadUnaligned64((const UINT8*)B + 8);
}

}  // namespace linkforge
