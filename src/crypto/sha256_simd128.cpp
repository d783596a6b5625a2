// SHA-256 compressions of independent blocks, four side by side with
// WebAssembly SIMD: lane j of every 128-bit vector holds block j's word, so
// each i32x4 operation is one step of four compressions. WebAssembly has no
// rotate on vectors; a rotate is two shifts and an or.
#include "crypto/sha256_simd128.h"

#if defined(__wasm_simd128__)

#include <wasm_simd128.h>

#include <cstring>

namespace z1::sha256::detail {

namespace {

inline constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

template <int n>
inline v128_t rotr(v128_t x) {
  return wasm_v128_or(wasm_u32x4_shr(x, n), wasm_i32x4_shl(x, 32 - n));
}

inline v128_t add(v128_t a, v128_t b) { return wasm_i32x4_add(a, b); }
inline v128_t xor3(v128_t a, v128_t b, v128_t c) { return wasm_v128_xor(wasm_v128_xor(a, b), c); }

// Message words arrive big-endian: each block's 16 bytes at a time are
// loaded and their words byte-swapped in one shuffle, then four blocks'
// rows are transposed so that vector i holds word i of every block.
inline v128_t bswap32(v128_t x) { return wasm_i8x16_shuffle(x, x, 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12); }

inline void transpose(v128_t& r0, v128_t& r1, v128_t& r2, v128_t& r3) {
  const v128_t t0 = wasm_i32x4_shuffle(r0, r1, 0, 4, 1, 5);  // a0 b0 a1 b1
  const v128_t t1 = wasm_i32x4_shuffle(r0, r1, 2, 6, 3, 7);  // a2 b2 a3 b3
  const v128_t t2 = wasm_i32x4_shuffle(r2, r3, 0, 4, 1, 5);  // c0 d0 c1 d1
  const v128_t t3 = wasm_i32x4_shuffle(r2, r3, 2, 6, 3, 7);  // c2 d2 c3 d3
  r0 = wasm_i32x4_shuffle(t0, t2, 0, 1, 4, 5);               // a0 b0 c0 d0
  r1 = wasm_i32x4_shuffle(t0, t2, 2, 3, 6, 7);               // a1 b1 c1 d1
  r2 = wasm_i32x4_shuffle(t1, t3, 0, 1, 4, 5);
  r3 = wasm_i32x4_shuffle(t1, t3, 2, 3, 6, 7);
}

void compress4(const State& start, const uint8_t* data, State* out) {
  v128_t w[16];
  for (int q = 0; q < 4; ++q) {
    v128_t r[4];
    for (int j = 0; j < 4; ++j) r[j] = bswap32(wasm_v128_load(data + kBlockBytes * j + 16 * q));
    transpose(r[0], r[1], r[2], r[3]);
    for (int j = 0; j < 4; ++j) w[4 * q + j] = r[j];
  }
  v128_t v[8];
  for (int i = 0; i < 8; ++i) v[i] = wasm_i32x4_splat(static_cast<int32_t>(start[i]));
  for (int r = 0; r < 64; r += 8) {
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
      const int i = r + j;
      v128_t wi;
      if (i < 16) {
        wi = w[i];
      } else {
        const v128_t w15 = w[(i - 15) & 15], w2 = w[(i - 2) & 15];
        const v128_t s0 = xor3(rotr<7>(w15), rotr<18>(w15), wasm_u32x4_shr(w15, 3));
        const v128_t s1 = xor3(rotr<17>(w2), rotr<19>(w2), wasm_u32x4_shr(w2, 10));
        wi = w[i & 15] = add(add(w[i & 15], s0), add(w[(i - 7) & 15], s1));
      }
      v128_t& a = v[(8 - j) & 7];
      v128_t& b = v[(9 - j) & 7];
      v128_t& c = v[(10 - j) & 7];
      v128_t& d = v[(11 - j) & 7];
      v128_t& e = v[(12 - j) & 7];
      v128_t& f = v[(13 - j) & 7];
      v128_t& g = v[(14 - j) & 7];
      v128_t& h = v[(15 - j) & 7];
      // Ch(e, f, g) takes f where e has a one, else g; Maj(a, b, c) is b
      // where a and b agree, else c.
      const v128_t ch = wasm_v128_bitselect(f, g, e);
      const v128_t maj = wasm_v128_bitselect(c, b, wasm_v128_xor(a, b));
      const v128_t t1 = add(add(add(h, xor3(rotr<6>(e), rotr<11>(e), rotr<25>(e))), add(ch, wi)),
                            wasm_i32x4_splat(static_cast<int32_t>(kRound[i])));
      const v128_t t2 = add(xor3(rotr<2>(a), rotr<13>(a), rotr<22>(a)), maj);
      d = add(d, t1);
      h = add(t1, t2);
    }
  }
  // Back from lanes to one state per block.
  for (int i = 0; i < 8; i += 4) {
    v128_t r0 = v[i], r1 = v[i + 1], r2 = v[i + 2], r3 = v[i + 3];
    transpose(r0, r1, r2, r3);
    const v128_t base = wasm_v128_load(start.data() + i);
    const v128_t rows[4] = {r0, r1, r2, r3};
    for (int j = 0; j < 4; ++j) wasm_v128_store(out[j].data() + i, add(rows[j], base));
  }
}

}  // namespace

void compress_each_simd128(const State& start, const uint8_t* data, State* out, size_t count) {
  size_t i = 0;
  for (; i + 4 <= count; i += 4) compress4(start, data + kBlockBytes * i, out + i);
  if (i < count) compress_each_portable(start, data + kBlockBytes * i, out + i, count - i);
}

}  // namespace z1::sha256::detail

#endif
