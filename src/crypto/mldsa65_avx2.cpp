// AVX2 versions of the ML-DSA-65 arithmetic kernels. They perform exactly the
// same operations as the portable kernels (the same Montgomery reductions on
// the same values), only eight coefficients at a time, so their results are
// bit-identical and the tests compare the two directly.
//
// Coefficients stay in natural order in memory. The first five NTT layers
// pair whole registers; the last three pair coefficients inside a register
// pair, which is regrouped with shuffles before each of them and put back in
// order at the end.
#include "crypto/keccak.h"
#include "crypto/mldsa65_internal.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <array>

namespace z1::mldsa65::detail {
namespace {

#define Z1_AVX2 __attribute__((target("avx2")))

// A twiddle factor with its product by q^-1 mod 2^32, which gives the
// Montgomery quotient straight from the multiplicand.
struct Twiddle {
  int32_t z;
  int32_t zq;
};
constexpr Twiddle twiddle(int32_t z) { return {z, int32_t(uint32_t(z) * uint32_t(kQinv))}; }

// Twiddle factors for the in-register layers, one row of eight lanes per
// register pair p (coefficients 16p .. 16p + 15), laid out as the lanes are.
struct LaneZetas {
  alignas(32) int32_t len4[16][8];
  alignas(32) int32_t len4q[16][8];
  alignas(32) int32_t len2[16][8];
  alignas(32) int32_t len2q[16][8];
  alignas(32) int32_t len1[16][8];
  alignas(32) int32_t len1q[16][8];
};

// Forward: layer len uses zeta index 128 / len + (block number).
constexpr LaneZetas make_forward() {
  LaneZetas t{};
  for (int p = 0; p < 16; ++p)
    for (int lane = 0; lane < 8; ++lane) {
      const Twiddle a = twiddle(kZetas[32 + 2 * p + lane / 4]);
      const Twiddle b = twiddle(kZetas[64 + 4 * p + lane / 2]);
      const Twiddle c = twiddle(kZetas[128 + 8 * p + lane]);
      t.len4[p][lane] = a.z, t.len4q[p][lane] = a.zq;
      t.len2[p][lane] = b.z, t.len2q[p][lane] = b.zq;
      t.len1[p][lane] = c.z, t.len1q[p][lane] = c.zq;
    }
  return t;
}

// Inverse: layer len uses the negated zeta of index 256 / len - 1 - block.
constexpr LaneZetas make_inverse() {
  LaneZetas t{};
  for (int p = 0; p < 16; ++p)
    for (int lane = 0; lane < 8; ++lane) {
      const Twiddle a = twiddle(-kZetas[63 - (2 * p + lane / 4)]);
      const Twiddle b = twiddle(-kZetas[127 - (4 * p + lane / 2)]);
      const Twiddle c = twiddle(-kZetas[255 - (8 * p + lane)]);
      t.len4[p][lane] = a.z, t.len4q[p][lane] = a.zq;
      t.len2[p][lane] = b.z, t.len2q[p][lane] = b.zq;
      t.len1[p][lane] = c.z, t.len1q[p][lane] = c.zq;
    }
  return t;
}

constexpr LaneZetas kForward = make_forward();
constexpr LaneZetas kInverse = make_inverse();

// Whole-register layers: twiddle m of the forward transform, and the negated
// twiddle m of the inverse one.
constexpr std::array<Twiddle, 32> make_register_twiddles(bool inverse) {
  std::array<Twiddle, 32> t{};
  for (int m = 1; m < 32; ++m) t[m] = twiddle(inverse ? -kZetas[m] : kZetas[m]);
  return t;
}
constexpr std::array<Twiddle, 32> kForwardReg = make_register_twiddles(false);
constexpr std::array<Twiddle, 32> kInverseReg = make_register_twiddles(true);

// The odd 32-bit lanes moved down into the even positions.
Z1_AVX2 inline __m256i odd_lanes(__m256i a) {
  return _mm256_castps_si256(_mm256_movehdup_ps(_mm256_castsi256_ps(a)));
}

// Montgomery reduction of 64-bit values: even lanes' products in `pe`,
// odd lanes' in `po`; returns eight 32-bit results as montgomery_reduce
// computes them.
Z1_AVX2 inline __m256i reduce_pair(__m256i pe, __m256i po) {
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i qinv = _mm256_set1_epi32(kQinv);
  const __m256i te = _mm256_mul_epi32(_mm256_mul_epi32(pe, qinv), q);  // t * q, t = lo32(p) * qinv
  const __m256i to = _mm256_mul_epi32(_mm256_mul_epi32(po, qinv), q);
  const __m256i re = _mm256_sub_epi64(pe, te);  // low halves are zero, results in the high halves
  const __m256i ro = _mm256_sub_epi64(po, to);
  return _mm256_blend_epi32(_mm256_srli_epi64(re, 32), ro, 0xAA);
}

// montgomery_reduce(a * z) lane by lane, with zq = z * q^-1 mod 2^32 given:
// the quotient t = lo32(a * zq) equals lo32(lo32(a * z) * q^-1).
Z1_AVX2 inline __m256i mul_twiddle(__m256i a, __m256i z, __m256i zq) {
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i ao = odd_lanes(a);
  const __m256i pe = _mm256_mul_epi32(a, z);
  const __m256i po = _mm256_mul_epi32(ao, odd_lanes(z));
  const __m256i te = _mm256_mul_epi32(_mm256_mul_epi32(a, zq), q);
  const __m256i to = _mm256_mul_epi32(_mm256_mul_epi32(ao, odd_lanes(zq)), q);
  const __m256i re = _mm256_sub_epi64(pe, te);
  const __m256i ro = _mm256_sub_epi64(po, to);
  return _mm256_blend_epi32(_mm256_srli_epi64(re, 32), ro, 0xAA);
}

struct Tw {
  __m256i z, zq;
};

Z1_AVX2 inline Tw broadcast(const Twiddle& t) { return {_mm256_set1_epi32(t.z), _mm256_set1_epi32(t.zq)}; }

Z1_AVX2 inline __m256i load(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
Z1_AVX2 inline void store(int32_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
Z1_AVX2 inline Tw lanes(const int32_t* z, const int32_t* zq) { return {load(z), load(zq)}; }

// a, b <- a + z b, a - z b
Z1_AVX2 inline void forward_butterfly(__m256i& a, __m256i& b, const Tw& z) {
  const __m256i t = mul_twiddle(b, z.z, z.zq);
  b = _mm256_sub_epi32(a, t);
  a = _mm256_add_epi32(a, t);
}

// a, b <- a + b, z (a - b)
Z1_AVX2 inline void inverse_butterfly(__m256i& a, __m256i& b, const Tw& z) {
  const __m256i t = a;
  a = _mm256_add_epi32(t, b);
  b = mul_twiddle(_mm256_sub_epi32(t, b), z.z, z.zq);
}

// The three in-register layers (len 4, 2, 1) of one register pair.
Z1_AVX2 inline void forward_pair(__m256i& va, __m256i& vb, int p) {
  __m256i x = _mm256_permute2x128_si256(va, vb, 0x20);  // A0-3 | B0-3
  __m256i y = _mm256_permute2x128_si256(va, vb, 0x31);  // A4-7 | B4-7
  forward_butterfly(x, y, lanes(kForward.len4[p], kForward.len4q[p]));
  __m256i x2 = _mm256_unpacklo_epi64(x, y);  // A0 A1 A4 A5 | B0 B1 B4 B5
  __m256i y2 = _mm256_unpackhi_epi64(x, y);  // A2 A3 A6 A7 | B2 B3 B6 B7
  forward_butterfly(x2, y2, lanes(kForward.len2[p], kForward.len2q[p]));
  __m256i even = _mm256_blend_epi32(x2, _mm256_slli_epi64(y2, 32), 0xAA);  // A0 A2 A4 A6 | B...
  __m256i odd = _mm256_blend_epi32(_mm256_srli_epi64(x2, 32), y2, 0xAA);   // A1 A3 A5 A7 | B...
  forward_butterfly(even, odd, lanes(kForward.len1[p], kForward.len1q[p]));
  const __m256i lo = _mm256_unpacklo_epi32(even, odd);  // A0-3 | B0-3
  const __m256i hi = _mm256_unpackhi_epi32(even, odd);  // A4-7 | B4-7
  va = _mm256_permute2x128_si256(lo, hi, 0x20);
  vb = _mm256_permute2x128_si256(lo, hi, 0x31);
}

Z1_AVX2 inline void inverse_pair(__m256i& va, __m256i& vb, int p) {
  const __m256i lo = _mm256_shuffle_epi32(_mm256_permute2x128_si256(va, vb, 0x20),
                                          _MM_SHUFFLE(3, 1, 2, 0));  // A0 A2 A1 A3 | B...
  const __m256i hi = _mm256_shuffle_epi32(_mm256_permute2x128_si256(va, vb, 0x31),
                                          _MM_SHUFFLE(3, 1, 2, 0));  // A4 A6 A5 A7 | B...
  __m256i even = _mm256_unpacklo_epi64(lo, hi);  // A0 A2 A4 A6 | B...
  __m256i odd = _mm256_unpackhi_epi64(lo, hi);   // A1 A3 A5 A7 | B...
  inverse_butterfly(even, odd, lanes(kInverse.len1[p], kInverse.len1q[p]));
  const __m256i q0 = _mm256_unpacklo_epi32(even, odd);  // A0-3 | B0-3
  const __m256i q1 = _mm256_unpackhi_epi32(even, odd);  // A4-7 | B4-7
  __m256i x2 = _mm256_unpacklo_epi64(q0, q1);  // A0 A1 A4 A5 | B...
  __m256i y2 = _mm256_unpackhi_epi64(q0, q1);  // A2 A3 A6 A7 | B...
  inverse_butterfly(x2, y2, lanes(kInverse.len2[p], kInverse.len2q[p]));
  __m256i x = _mm256_unpacklo_epi64(x2, y2);  // A0-3 | B0-3
  __m256i y = _mm256_unpackhi_epi64(x2, y2);  // A4-7 | B4-7
  inverse_butterfly(x, y, lanes(kInverse.len4[p], kInverse.len4q[p]));
  va = _mm256_permute2x128_si256(x, y, 0x20);
  vb = _mm256_permute2x128_si256(x, y, 0x31);
}

// Two passes, each keeping its registers live: the first over the eight
// registers o, o + 4, ..., o + 28 (layers len = 128, 64, 32), the second over
// four neighbouring registers (len = 16, 8, then the in-register layers).
Z1_AVX2 void ntt_avx2(int32_t a[kN]) {
  const auto& t = kForwardReg;
  for (int o = 0; o < 4; ++o) {
    __m256i r0 = load(a + 8 * o), r1 = load(a + 8 * (o + 4)), r2 = load(a + 8 * (o + 8)),
            r3 = load(a + 8 * (o + 12)), r4 = load(a + 8 * (o + 16)), r5 = load(a + 8 * (o + 20)),
            r6 = load(a + 8 * (o + 24)), r7 = load(a + 8 * (o + 28));
    const Tw z1 = broadcast(t[1]);
    forward_butterfly(r0, r4, z1);
    forward_butterfly(r1, r5, z1);
    forward_butterfly(r2, r6, z1);
    forward_butterfly(r3, r7, z1);
    const Tw z2 = broadcast(t[2]), z3 = broadcast(t[3]);
    forward_butterfly(r0, r2, z2);
    forward_butterfly(r1, r3, z2);
    forward_butterfly(r4, r6, z3);
    forward_butterfly(r5, r7, z3);
    forward_butterfly(r0, r1, broadcast(t[4]));
    forward_butterfly(r2, r3, broadcast(t[5]));
    forward_butterfly(r4, r5, broadcast(t[6]));
    forward_butterfly(r6, r7, broadcast(t[7]));
    store(a + 8 * o, r0), store(a + 8 * (o + 4), r1), store(a + 8 * (o + 8), r2);
    store(a + 8 * (o + 12), r3), store(a + 8 * (o + 16), r4), store(a + 8 * (o + 20), r5);
    store(a + 8 * (o + 24), r6), store(a + 8 * (o + 28), r7);
  }
  for (int g = 0; g < 8; ++g) {
    int32_t* p = a + 32 * g;
    __m256i r0 = load(p), r1 = load(p + 8), r2 = load(p + 16), r3 = load(p + 24);
    const Tw z = broadcast(t[8 + g]);
    forward_butterfly(r0, r2, z);
    forward_butterfly(r1, r3, z);
    forward_butterfly(r0, r1, broadcast(t[16 + 2 * g]));
    forward_butterfly(r2, r3, broadcast(t[17 + 2 * g]));
    forward_pair(r0, r1, 2 * g);
    forward_pair(r2, r3, 2 * g + 1);
    store(p, r0), store(p + 8, r1), store(p + 16, r2), store(p + 24, r3);
  }
}

Z1_AVX2 void invntt_avx2(int32_t a[kN]) {
  const auto& t = kInverseReg;
  for (int g = 0; g < 8; ++g) {
    int32_t* p = a + 32 * g;
    __m256i r0 = load(p), r1 = load(p + 8), r2 = load(p + 16), r3 = load(p + 24);
    inverse_pair(r0, r1, 2 * g);
    inverse_pair(r2, r3, 2 * g + 1);
    // len 8: block b (one register each side) uses twiddle 31 - b.
    inverse_butterfly(r0, r1, broadcast(t[31 - 2 * g]));
    inverse_butterfly(r2, r3, broadcast(t[30 - 2 * g]));
    // len 16: twiddle 15 - g.
    const Tw z = broadcast(t[15 - g]);
    inverse_butterfly(r0, r2, z);
    inverse_butterfly(r1, r3, z);
    store(p, r0), store(p + 8, r1), store(p + 16, r2), store(p + 24, r3);
  }
  const Tw f = broadcast(twiddle(kInvNttFactor));
  for (int o = 0; o < 4; ++o) {
    __m256i r0 = load(a + 8 * o), r1 = load(a + 8 * (o + 4)), r2 = load(a + 8 * (o + 8)),
            r3 = load(a + 8 * (o + 12)), r4 = load(a + 8 * (o + 16)), r5 = load(a + 8 * (o + 20)),
            r6 = load(a + 8 * (o + 24)), r7 = load(a + 8 * (o + 28));
    // len 32: twiddles 7, 6, 5, 4 for blocks 0..3.
    inverse_butterfly(r0, r1, broadcast(t[7]));
    inverse_butterfly(r2, r3, broadcast(t[6]));
    inverse_butterfly(r4, r5, broadcast(t[5]));
    inverse_butterfly(r6, r7, broadcast(t[4]));
    const Tw z3 = broadcast(t[3]), z2 = broadcast(t[2]);
    inverse_butterfly(r0, r2, z3);
    inverse_butterfly(r1, r3, z3);
    inverse_butterfly(r4, r6, z2);
    inverse_butterfly(r5, r7, z2);
    const Tw z1 = broadcast(t[1]);
    inverse_butterfly(r0, r4, z1);
    inverse_butterfly(r1, r5, z1);
    inverse_butterfly(r2, r6, z1);
    inverse_butterfly(r3, r7, z1);
    store(a + 8 * o, mul_twiddle(r0, f.z, f.zq)), store(a + 8 * (o + 4), mul_twiddle(r1, f.z, f.zq));
    store(a + 8 * (o + 8), mul_twiddle(r2, f.z, f.zq)), store(a + 8 * (o + 12), mul_twiddle(r3, f.z, f.zq));
    store(a + 8 * (o + 16), mul_twiddle(r4, f.z, f.zq)), store(a + 8 * (o + 20), mul_twiddle(r5, f.z, f.zq));
    store(a + 8 * (o + 24), mul_twiddle(r6, f.z, f.zq)), store(a + 8 * (o + 28), mul_twiddle(r7, f.z, f.zq));
  }
}

Z1_AVX2 void dot_avx2(int32_t out[kN], const int32_t* const a[], const int32_t* const b[], size_t n) {
  for (int j = 0; j < kN; j += 8) {
    __m256i even = _mm256_setzero_si256();
    __m256i odd = _mm256_setzero_si256();
    for (size_t i = 0; i < n; ++i) {
      const __m256i x = load(a[i] + j);
      const __m256i y = load(b[i] + j);
      even = _mm256_add_epi64(even, _mm256_mul_epi32(x, y));
      odd = _mm256_add_epi64(odd, _mm256_mul_epi32(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(y, 32)));
    }
    store(out + j, reduce_pair(even, odd));
  }
}

// For each 8-bit acceptance mask, the positions of its set bits in order:
// the permutation that packs the accepted lanes to the front.
struct CompressTable {
  alignas(8) uint8_t idx[256][8];
};
constexpr CompressTable make_compress() {
  CompressTable t{};
  for (int m = 0; m < 256; ++m) {
    int k = 0;
    for (int i = 0; i < 8; ++i)
      if (m >> i & 1) t.idx[m][k++] = uint8_t(i);
  }
  return t;
}
constexpr CompressTable kCompress = make_compress();

// Eight candidates per step from 24 bytes: the bytes are spread to one
// candidate per 32-bit lane, masked to 23 bits, compared with q, and the
// accepted lanes packed to the front and stored (the stores may write up to
// eight lanes, so the vector loop stops while fewer than eight are missing).
Z1_AVX2 size_t rej_uniform_avx2(int32_t a[kN], size_t ctr, const uint8_t* buf, size_t len) {
  const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                          4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
  const __m256i low23 = _mm256_set1_epi32(0x7FFFFF);
  const __m256i q = _mm256_set1_epi32(kQ);
  size_t pos = 0;
  for (; ctr + 8 <= kN && pos + 32 <= len; pos += 24) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + pos));
    v = _mm256_permute4x64_epi64(v, 0x94);  // bytes 0-15 | 8-23
    v = _mm256_and_si256(_mm256_shuffle_epi8(v, spread), low23);
    const int mask = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(q, v)));
    const __m256i perm =
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(kCompress.idx[mask])));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + ctr), _mm256_permutevar8x32_epi32(v, perm));
    ctr += size_t(__builtin_popcount(unsigned(mask)));
  }
  return rej_uniform_portable(a, ctr, buf + pos, len - pos);
}

// GCC 12's 512-bit intrinsics pass a deliberately undefined register as the
// unused merge source, which its own uninitialised-use check then reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Sixteen half-bytes per step from 8 bytes, in order (low half first), one
// per 32-bit lane; those below 9 become eta minus the value and are packed
// to the front inside the register (a compress, not a table lookup, since
// the data is secret) and stored whole, so the vector loop stops while
// fewer than sixteen are missing. Needs AVX-512F.
__attribute__((target("avx2,avx512f"))) size_t rej_eta_avx512(int32_t a[kN], size_t ctr, const uint8_t* buf,
                                                             size_t len) {
  const __m128i low4 = _mm_set1_epi8(0x0F);
  const __m512i nine = _mm512_set1_epi32(9);
  const __m512i eta = _mm512_set1_epi32(kEta);
  size_t pos = 0;
  for (; ctr + 16 <= kN && pos + 8 <= len; pos += 8) {
    const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(buf + pos));
    const __m128i lo = _mm_and_si128(x, low4);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(x, 4), low4);
    const __m512i v = _mm512_cvtepu8_epi32(_mm_unpacklo_epi8(lo, hi));
    const __mmask16 keep = _mm512_cmplt_epu32_mask(v, nine);
    const __m512i packed = _mm512_maskz_compress_epi32(keep, _mm512_sub_epi32(eta, v));
    _mm512_storeu_si512(a + ctr, packed);
    ctr += size_t(__builtin_popcount(unsigned(keep)));
  }
  return rej_eta_portable(a, ctr, buf + pos, len - pos);
}

#pragma GCC diagnostic pop

constexpr Kernels kAvx2 = {ntt_avx2, invntt_avx2, dot_avx2, rej_uniform_avx2, rej_eta_portable};
constexpr Kernels kAvx2Avx512 = {ntt_avx2, invntt_avx2, dot_avx2, rej_uniform_avx2, rej_eta_avx512};

}  // namespace

const Kernels* avx2_kernels() {
  if (!keccak::has_avx2()) return nullptr;
  return keccak::has_avx512vl() ? &kAvx2Avx512 : &kAvx2;
}

}  // namespace z1::mldsa65::detail

#else

namespace z1::mldsa65::detail {
const Kernels* avx2_kernels() { return nullptr; }
}  // namespace z1::mldsa65::detail

#endif  // __x86_64__
