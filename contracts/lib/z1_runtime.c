/* The little a contract needs besides the host calls: the memory functions
   the compiler emits calls to, and an entry point that cannot fall off the
   end (returning from the entry point would jump to address 0). */
#include "z1_contract.h"

void* memset(void* dst, int c, unsigned long n) {
  uint8_t* d = dst;
  while (n--) *d++ = (uint8_t)c;
  return dst;
}

void* memcpy(void* dst, const void* src, unsigned long n) {
  uint8_t* d = dst;
  const uint8_t* s = src;
  while (n--) *d++ = *s++;
  return dst;
}

void* memmove(void* dst, const void* src, unsigned long n) {
  uint8_t* d = dst;
  const uint8_t* s = src;
  if (d < s) {
    while (n--) *d++ = *s++;
  } else {
    while (n--) d[n] = s[n];
  }
  return dst;
}

int memcmp(const void* a, const void* b, unsigned long n) {
  const uint8_t* x = a;
  const uint8_t* y = b;
  for (; n; --n, ++x, ++y) {
    if (*x != *y) return *x < *y ? -1 : 1;
  }
  return 0;
}

void z1_main(void);

/* Placed first in the image by link.ld. Returning from z1_main ends the run
   successfully with an empty output. */
__attribute__((section(".text.start"), noreturn)) void _start(void) {
  z1_main();
  z1_return(0, 0);
}
