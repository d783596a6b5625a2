/* A contract that costs whoever calls it as much as it may: a call spins
   until its gas runs out. Deployment returns at once, so it is cheap to set
   up. Two inputs do something else, for the tests that need them:
     0x01  emits 64 small events (each [0x01, 7 bytes of the call's block
           height]) and returns: fills the explorer with one contract's
           events;
     0x02  returns the 4 bytes "pong" at once: a cheap read for a client that
           only wants an answer.
   Freestanding RV32IM code. */
typedef unsigned char u8;
typedef unsigned int u32;

enum { kReturn = 0, kInput = 2, kEvent = 9, kBlock = 11, kInitFlag = 13 };

static inline u32 host3(u32 number, u32 a0, u32 a1, u32 a2) {
  register u32 r0 __asm__("a0") = a0;
  register u32 r1 __asm__("a1") = a1;
  register u32 r2 __asm__("a2") = a2;
  register u32 r7 __asm__("a7") = number;
  __asm__ volatile("ecall" : "+r"(r0) : "r"(r1), "r"(r2), "r"(r7) : "memory");
  return r0;
}

static u8 input[8];
static u8 block[16];
static u8 event[8];
static const u8 pong[4] = {'p', 'o', 'n', 'g'};

void _start(void) {
  if (host3(kInitFlag, 0, 0, 0) == 1) host3(kReturn, 0, 0, 0);
  u32 length = host3(kInput, (u32)input, sizeof input, 0);
  if (length >= 1 && input[0] == 0x02) host3(kReturn, (u32)pong, sizeof pong, 0);
  if (length >= 1 && input[0] == 0x01) {
    host3(kBlock, (u32)block, 0, 0);
    event[0] = 0x01;
    for (int i = 1; i < 8; ++i) event[i] = block[i - 1];
    for (int i = 0; i < 64; ++i) host3(kEvent, (u32)event, sizeof event, 0);
    host3(kReturn, 0, 0, 0);
  }
  for (volatile u32 n = 0;; ++n) {
  }
}
