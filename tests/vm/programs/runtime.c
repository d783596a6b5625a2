/* The few C library functions the compiler may call on its own. */
#include "runtime.h"

/* Shared with put and flush_results; put does not check bounds, so at most 8192 values may be
   collected. */
uint32_t results[8192];
unsigned result_count;

/* Copies byte by byte from the start, so the regions must not overlap. */
void* memcpy(void* dst, const void* src, size_t n) {
  unsigned char* d = dst;
  const unsigned char* s = src;
  while (n--) *d++ = *s++;
  return dst;
}

void* memset(void* dst, int c, size_t n) {
  unsigned char* d = dst;
  while (n--) *d++ = (unsigned char)c;
  return dst;
}

void* memmove(void* dst, const void* src, size_t n) {
  unsigned char* d = dst;
  const unsigned char* s = src;
  /* Copying forward is correct when d < s, since each source byte is read before it is
     overwritten; otherwise the copy runs backward from the end. */
  if (d < s) {
    while (n--) *d++ = *s++;
  } else {
    while (n--) d[n] = s[n];
  }
  return dst;
}

int memcmp(const void* a, const void* b, size_t n) {
  const unsigned char* x = a;
  const unsigned char* y = b;
  for (; n; --n, ++x, ++y) {
    /* Bytes compare as unsigned chars, and their difference gives the sign. */
    if (*x != *y) return *x - *y;
  }
  return 0;
}
