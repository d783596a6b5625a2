/* Typical compiled code: loops over arrays of every element width, a
   table-driven CRC-32, a sieve, matrix products, 64-bit arithmetic (partly
   through libgcc), a switch lowered to a jump table, calls through function
   pointers and struct copies. */
#include "runtime.h"

/* Holds one 32-bit entry per byte value and must be filled by crc_init before crc32 runs; main
   calls crc_init first. */
static uint32_t crc_table[256];
static void crc_init(void) {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    /* Each of the eight steps shifts right and XORs in the reflected CRC-32 polynomial when the
       bit shifted out was 1. */
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    crc_table[i] = c;
  }
}
/* Reflected CRC-32 that consumes one byte per table lookup, indexed by the low byte of the running
   value XOR the input byte. n = 0 returns 0, because the all-ones start value is inverted straight
   back. */
static uint32_t crc32(const uint8_t* p, unsigned n) {
  uint32_t c = 0xFFFFFFFFu;
  while (n--) c = crc_table[(c ^ *p++) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

static uint8_t sieve[20000];
/* Sieve of Eratosthenes over [0, n), returning how many primes lie below n; n must not exceed
   20000, the size of sieve. For n = 10 the result is 4 (2, 3, 5, 7). */
static uint32_t count_primes(unsigned n) {
  for (unsigned i = 0; i < n; ++i) sieve[i] = 1;
  sieve[0] = sieve[1] = 0;
  /* Testing i * i < n is enough because any composite below n has a factor whose square is below
     n. Crossing out starts at i * i because smaller multiples were already cleared by smaller
     factors. */
  for (unsigned i = 2; i * i < n; ++i)
    if (sieve[i])
      for (unsigned j = i * i; j < n; j += i) sieve[j] = 0;
  uint32_t count = 0;
  for (unsigned i = 0; i < n; ++i) count += sieve[i];
  return count;
}

#define N 12
static int32_t ma[N][N], mb[N][N], mc[N][N];
/* Computes mc = ma × mb for the fixed N×N size: each entry is row i of ma dotted with column j of
   mb. */
static void matmul(void) {
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j) {
      int32_t s = 0;
      for (int k = 0; k < N; ++k) s += ma[i][k] * mb[k][j];
      mc[i][j] = s;
    }
}

/* v % 11 selects one of the cases 0 to 10, and 10 takes the default path, returning v unchanged.
   For example, v = 22 lands in case 0 and returns 66. */
static uint32_t classify(uint32_t v) {
  switch (v % 11) {
    case 0: return v * 3;
    case 1: return v ^ 0x5A5A;
    case 2: return v >> 3;
    case 3: return v + 1000;
    case 4: return ~v;
    case 5: return v * v;
    case 6: return v / 7;
    case 7: return v % 13;
    case 8: return v << 5;
    case 9: return (uint32_t)(-(int32_t)v);
    default: return v;
  }
}

typedef uint32_t (*binop)(uint32_t, uint32_t);
static uint32_t op_add(uint32_t a, uint32_t b) { return a + b; }
static uint32_t op_mul(uint32_t a, uint32_t b) { return a * b; }
/* Rotates left by b mod 32. Masking the right shift with 31 keeps b = 0 from shifting by 32; b = 0
   gives (a << 0) | (a >> 0) = a. */
static uint32_t op_rot(uint32_t a, uint32_t b) { return (a << (b & 31)) | (a >> ((32 - b) & 31)); }
static uint32_t op_div(uint32_t a, uint32_t b) { return b ? a / b : 0; }
/* main indexes this with i & 3, so the four operations run in turn. */
static const binop ops[] = {op_add, op_mul, op_rot, op_div};

struct record {
  int8_t small;
  uint8_t usmall;
  int16_t half;
  uint16_t uhalf;
  int32_t word;
  uint64_t wide;
};

static struct record records[16];
static int8_t bytes_s[64];
static int16_t halves_s[64];
static uint16_t halves_u[64];

int main(void) {
  crc_init();
  /* sizeof text - 1 leaves the terminating NUL out of the checksum. */
  static const char text[] = "The quick brown fox jumps over the lazy dog";
  put(crc32((const uint8_t*)text, sizeof text - 1));
  put(count_primes(20000));

  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j) {
      /* (i*7 + j*13) % 19 is never negative, so entries range from -9 to 9. */
      ma[i][j] = (i * 7 + j * 13) % 19 - 9;
      /* i*5 - j*3 can be negative, and C's % truncates toward zero, so the remainder lies in
         -22..22 and entries lie in 978..1022. */
      mb[i][j] = (i * 5 - j * 3) % 23 + 1000;
    }
  matmul();
  /* Prints one entry per row, at column (i*5) % N; row 1 gives column 5 and row 3 gives column 3. */
  for (int i = 0; i < N; ++i) put((uint32_t)mc[i][(i * 5) % N]);

  uint32_t acc = 0;
  /* The multiplier spreads consecutive v across the 32-bit range before classification. acc * 17
     chains the results, so their order affects the final value. */
  for (uint32_t v = 0; v < 200; ++v) acc = acc * 17 + classify(v * 2654435761u);
  put(acc);

  uint32_t x = 0x12345678;
  for (int i = 0; i < 64; ++i) {
    x = ops[i & 3](x, (uint32_t)i * 0x9E3779B9u + 1);
    put(x);
  }

  /* 64-bit arithmetic, including division and shifts through libgcc. */
  uint64_t a = 0xFEDCBA9876543210ull, b = 0x0123456789ABCDEFull;
  int64_t sa = -0x7654321012345678ll;
  for (int i = 0; i < 8; ++i) {
    uint64_t p = a * b + (uint64_t)i;
    put((uint32_t)p);
    put((uint32_t)(p >> 32));
    /* The OR with 1 keeps the divisor nonzero whatever the shift leaves. */
    uint64_t q = a / (b >> (i * 4) | 1);
    put((uint32_t)q);
    put((uint32_t)(q >> 32));
    /* The modulus is at least 7, so it is never zero. */
    put((uint32_t)(a % (uint64_t)(i * 1000 + 7)));
    /* i - 4 is zero only at i = 4, where 3 is used instead, so the divisor ranges over -4..3
       without zero. */
    int64_t sq = sa / (int64_t)(i - 4 == 0 ? 3 : i - 4);
    put((uint32_t)sq);
    put((uint32_t)((uint64_t)sq >> 32));
    /* Shift counts reach at most 49 here and 63 below, so all stay under 64. */
    put((uint32_t)(sa >> (i * 7)));
    put((uint32_t)(a >> (i * 9)));
    put((uint32_t)((a << (i * 9)) >> 32));
    /* Feeding the product back gives each iteration a different a. */
    a = p ^ (a >> 3);
  }

  /* Element widths: sign- and zero-extending loads, narrow stores, struct copies. */
  for (int i = 0; i < 64; ++i) {
    /* The cast keeps the low 8 bits as a signed byte: i = 63 gives 2231, whose low byte 183 is
       stored as -73. */
    bytes_s[i] = (int8_t)(i * 37 - 100);
    halves_s[i] = (int16_t)(i * 4099 - 70000);
    halves_u[i] = (uint16_t)(i * 60013);
  }
  int32_t sum8 = 0, sum16 = 0;
  uint32_t sumu16 = 0;
  for (int i = 0; i < 64; ++i) {
    sum8 += bytes_s[i];
    sum16 += halves_s[i];
    sumu16 += halves_u[i];
  }
  put((uint32_t)sum8);
  put((uint32_t)sum16);
  put(sumu16);
  for (int i = 0; i < 16; ++i) {
    /* 250 + i exceeds 255 from i = 6 on, which wraps to 0. */
    struct record r = {(int8_t)(-i * 9), (uint8_t)(250 + i), (int16_t)(-i * 3001), (uint16_t)(65000 + i),
                       -i * 100003, 0x0102030405060708ull * (uint64_t)(i + 1)};
    /* Stored in reverse, so records[0] holds the i = 15 values. */
    records[15 - i] = r;
  }
  struct record copy[16];
  for (int i = 0; i < 16; ++i) copy[i] = records[i];
  put(crc32((const uint8_t*)copy, sizeof copy));
  for (int i = 0; i < 16; ++i) put((uint32_t)(copy[i].small + copy[i].usmall + copy[i].half + copy[i].uhalf));

  /* Must come last: results only leave the program through emit. */
  flush_results();
  return 0;
}
