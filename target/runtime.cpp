// The few routines a compiler may call on its own in a freestanding image
// (struct copies, zeroed locals, comparisons). Byte loops, built with
// -fno-builtin so they cannot turn back into calls to themselves; the image
// check proves it on the disassembly.
#include <stddef.h>

extern "C" {

void* memset(void* dest, int value, size_t length) {
  volatile unsigned char* d = (volatile unsigned char*)dest;
  while (length--) *d++ = (unsigned char)value;
  return dest;
}

void* memcpy(void* dest, const void* src, size_t length) {
  volatile unsigned char* d = (volatile unsigned char*)dest;
  const unsigned char* s = (const unsigned char*)src;
  while (length--) *d++ = *s++;
  return dest;
}

// Correct for overlap in both directions.
void* memmove(void* dest, const void* src, size_t length) {
  volatile unsigned char* d = (volatile unsigned char*)dest;
  const unsigned char* s = (const unsigned char*)src;
  if (d < s) {
    while (length--) *d++ = *s++;
  } else {
    while (length--) d[length] = s[length];
  }
  return dest;
}

int memcmp(const void* a, const void* b, size_t length) {
  const volatile unsigned char* x = (const volatile unsigned char*)a;
  const volatile unsigned char* y = (const volatile unsigned char*)b;
  for (; length; --length, ++x, ++y) {
    if (*x != *y) return *x < *y ? -1 : 1;
  }
  return 0;
}

}  // extern "C"
