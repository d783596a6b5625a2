/* What the explorer's test contracts share: the ECALL wrapper, the host call
   numbers they use and little-endian helpers. Freestanding RV32IM code. */
typedef unsigned char u8;
typedef unsigned int u32;
typedef unsigned long long u64;

enum {
  kReturn = 0,
  kRevert = 1,
  kInput = 2,
  kStorageRead = 3,
  kStorageWrite = 4,
  kCaller = 5,
  kValue = 7,
  kTransfer = 8,
  kEvent = 9,
  kBlock = 11,
  kInitFlag = 13,
};
enum { kAbsent = 0xFFFFFFFFu };

static inline u32 host3(u32 number, u32 a0, u32 a1, u32 a2) {
  register u32 r0 __asm__("a0") = a0;
  register u32 r1 __asm__("a1") = a1;
  register u32 r2 __asm__("a2") = a2;
  register u32 r7 __asm__("a7") = number;
  __asm__ volatile("ecall" : "+r"(r0) : "r"(r1), "r"(r2), "r"(r7) : "memory");
  return r0;
}

static inline u32 addr(const void* p) { return (u32)p; }

__attribute__((noreturn)) static inline void finish(const void* data, u32 length) {
  host3(kReturn, addr(data), length, 0);
  __builtin_unreachable();
}

__attribute__((noreturn)) static inline void fail_with(const char* text, u32 length) {
  host3(kRevert, addr(text), length, 0);
  __builtin_unreachable();
}
#define FAIL(text) fail_with(text, sizeof(text) - 1)

/* The compiler may emit calls to these for block copies and clears. */
void* memset(void* dst, int c, unsigned long n) {
  u8* d = dst;
  while (n--) *d++ = (u8)c;
  return dst;
}
void* memcpy(void* dst, const void* src, unsigned long n) {
  u8* d = dst;
  const u8* s = src;
  while (n--) *d++ = *s++;
  return dst;
}

static inline u64 get64(const u8* p) {
  u64 v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

static inline void put64(u8* p, u64 v) {
  for (int i = 0; i < 8; ++i) p[i] = (u8)(v >> (8 * i));
}
