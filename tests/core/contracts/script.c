/* A scriptable contract for the host's tests: its input is a list of
   commands run in order, after which it returns everything the commands
   appended to its output (host call 0). Integers are u32 little-endian.

     0x01 address length bytes...   copy the bytes into memory at address
     0x02 a7 a0 a1 a2 a3 a4 a5      ECALL with these registers; append the
                                    value left in a0 (u32)
     0x03 address length            append that much memory to the output
     0x04 count <command>           run the following command count times

   Addresses are absolute: memory from 0x80000 to 0xDFFFF is free for the
   tests. An unknown command ends the run with a bad instruction. The
   output buffer lives at 0xE0000 and holds up to 64 KiB. */

typedef unsigned char u8;
typedef unsigned int u32;

#define OUTPUT ((u8*)0xE0000)
#define INPUT ((u8*)0xF0000)
#define INPUT_CAPACITY 0xF000

static u32 out_len;

static u32 host(u32 a7, u32 a0, u32 a1, u32 a2, u32 a3, u32 a4, u32 a5) {
  register u32 r0 __asm__("a0") = a0;
  register u32 r1 __asm__("a1") = a1;
  register u32 r2 __asm__("a2") = a2;
  register u32 r3 __asm__("a3") = a3;
  register u32 r4 __asm__("a4") = a4;
  register u32 r5 __asm__("a5") = a5;
  register u32 r7 __asm__("a7") = a7;
  __asm__ volatile("ecall" : "+r"(r0) : "r"(r1), "r"(r2), "r"(r3), "r"(r4), "r"(r5), "r"(r7) : "memory");
  return r0;
}

static u32 word(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }

static void append(const u8* data, u32 n) {
  for (u32 i = 0; i < n; ++i) OUTPUT[out_len++] = data[i];
}

/* Runs the command at p; returns where the next one starts. */
static const u8* run(const u8* p) {
  switch (*p) {
    case 1: {
      u8* dst = (u8*)word(p + 1);
      u32 n = word(p + 5);
      for (u32 i = 0; i < n; ++i) dst[i] = p[9 + i];
      return p + 9 + n;
    }
    case 2: {
      u32 r = host(word(p + 1), word(p + 5), word(p + 9), word(p + 13), word(p + 17), word(p + 21), word(p + 25));
      u8 le[4] = {(u8)r, (u8)(r >> 8), (u8)(r >> 16), (u8)(r >> 24)};
      append(le, 4);
      return p + 29;
    }
    case 3:
      append((const u8*)word(p + 1), word(p + 5));
      return p + 9;
    case 4: {
      u32 count = word(p + 1);
      const u8* next = p + 5;
      for (u32 i = 0; i < count; ++i) next = run(p + 5);
      return next;
    }
    default:
      __asm__ volatile(".word 0xffffffff");
      return p;
  }
}

__attribute__((section(".text.start"), noreturn)) void _start(void) {
  u32 n = host(2, (u32)INPUT, INPUT_CAPACITY, 0, 0, 0, 0);
  const u8* p = INPUT;
  const u8* end = INPUT + n;
  while (p < end) p = run(p);
  host(0, (u32)OUTPUT, out_len, 0, 0, 0, 0);
  __builtin_unreachable();
}
