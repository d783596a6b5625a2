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

namespace z1::mldsa65::detail {
namespace {

#define Z1_AVX2 __attribute__((target("avx2")))

// Twiddle factors for the in-register layers, one row of eight lanes per
// register pair p (coefficients 16p .. 16p + 15), laid out as the lanes are.
struct LaneZetas {
  alignas(32) int32_t len4[16][8];
  alignas(32) int32_t len2[16][8];
  alignas(32) int32_t len1[16][8];
};

// Forward: layer len uses zeta index 128 / len + (block number).
constexpr LaneZetas make_forward() {
  LaneZetas t{};
  for (int p = 0; p < 16; ++p)
    for (int lane = 0; lane < 8; ++lane) {
      t.len4[p][lane] = kZetas[32 + 2 * p + lane / 4];
      t.len2[p][lane] = kZetas[64 + 4 * p + lane / 2];
      t.len1[p][lane] = kZetas[128 + 8 * p + lane];
    }
  return t;
}

// Inverse: layer len uses the negated zeta of index 256 / len - 1 - block.
constexpr LaneZetas make_inverse() {
  LaneZetas t{};
  for (int p = 0; p < 16; ++p)
    for (int lane = 0; lane < 8; ++lane) {
      t.len4[p][lane] = -kZetas[63 - (2 * p + lane / 4)];
      t.len2[p][lane] = -kZetas[127 - (4 * p + lane / 2)];
      t.len1[p][lane] = -kZetas[255 - (8 * p + lane)];
    }
  return t;
}

constexpr LaneZetas kForward = make_forward();
constexpr LaneZetas kInverse = make_inverse();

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

Z1_AVX2 inline __m256i mont_mul(__m256i a, __m256i b) {
  const __m256i pe = _mm256_mul_epi32(a, b);
  const __m256i po = _mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
  return reduce_pair(pe, po);
}

// a, b <- a + z b, a - z b
Z1_AVX2 inline void forward_butterfly(__m256i& a, __m256i& b, __m256i z) {
  const __m256i t = mont_mul(b, z);
  b = _mm256_sub_epi32(a, t);
  a = _mm256_add_epi32(a, t);
}

// a, b <- a + b, z (a - b)
Z1_AVX2 inline void inverse_butterfly(__m256i& a, __m256i& b, __m256i z) {
  const __m256i t = a;
  a = _mm256_add_epi32(t, b);
  b = mont_mul(_mm256_sub_epi32(t, b), z);
}

Z1_AVX2 inline __m256i load(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
Z1_AVX2 inline void store(int32_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

Z1_AVX2 void ntt_avx2(int32_t a[kN]) {
  __m256i v[32];
  for (int i = 0; i < 32; ++i) v[i] = load(a + 8 * i);
  // Layers with len = 128 .. 8 coefficients = 16 .. 1 registers.
  for (int l = 16; l >= 1; l >>= 1)
    for (int start = 0, block = 0; start < 32; start += 2 * l, ++block) {
      const __m256i z = _mm256_set1_epi32(kZetas[16 / l + block]);
      for (int j = start; j < start + l; ++j) forward_butterfly(v[j], v[j + l], z);
    }
  // len = 4, 2, 1 inside each register pair (A = coefficients 0..7, B = 8..15).
  for (int p = 0; p < 16; ++p) {
    __m256i x = _mm256_permute2x128_si256(v[2 * p], v[2 * p + 1], 0x20);  // A0-3 | B0-3
    __m256i y = _mm256_permute2x128_si256(v[2 * p], v[2 * p + 1], 0x31);  // A4-7 | B4-7
    forward_butterfly(x, y, load(kForward.len4[p]));
    __m256i x2 = _mm256_unpacklo_epi64(x, y);  // A0 A1 A4 A5 | B0 B1 B4 B5
    __m256i y2 = _mm256_unpackhi_epi64(x, y);  // A2 A3 A6 A7 | B2 B3 B6 B7
    forward_butterfly(x2, y2, load(kForward.len2[p]));
    __m256i even = _mm256_blend_epi32(x2, _mm256_slli_epi64(y2, 32), 0xAA);  // A0 A2 A4 A6 | B...
    __m256i odd = _mm256_blend_epi32(_mm256_srli_epi64(x2, 32), y2, 0xAA);   // A1 A3 A5 A7 | B...
    forward_butterfly(even, odd, load(kForward.len1[p]));
    const __m256i lo = _mm256_unpacklo_epi32(even, odd);  // A0-3 | B0-3
    const __m256i hi = _mm256_unpackhi_epi32(even, odd);  // A4-7 | B4-7
    v[2 * p] = _mm256_permute2x128_si256(lo, hi, 0x20);
    v[2 * p + 1] = _mm256_permute2x128_si256(lo, hi, 0x31);
  }
  for (int i = 0; i < 32; ++i) store(a + 8 * i, v[i]);
}

Z1_AVX2 void invntt_avx2(int32_t a[kN]) {
  __m256i v[32];
  for (int i = 0; i < 32; ++i) v[i] = load(a + 8 * i);
  for (int p = 0; p < 16; ++p) {
    const __m256i lo = _mm256_shuffle_epi32(_mm256_permute2x128_si256(v[2 * p], v[2 * p + 1], 0x20),
                                            _MM_SHUFFLE(3, 1, 2, 0));  // A0 A2 A1 A3 | B...
    const __m256i hi = _mm256_shuffle_epi32(_mm256_permute2x128_si256(v[2 * p], v[2 * p + 1], 0x31),
                                            _MM_SHUFFLE(3, 1, 2, 0));  // A4 A6 A5 A7 | B...
    __m256i even = _mm256_unpacklo_epi64(lo, hi);  // A0 A2 A4 A6 | B...
    __m256i odd = _mm256_unpackhi_epi64(lo, hi);   // A1 A3 A5 A7 | B...
    inverse_butterfly(even, odd, load(kInverse.len1[p]));
    const __m256i q0 = _mm256_unpacklo_epi32(even, odd);  // A0-3 | B0-3
    const __m256i q1 = _mm256_unpackhi_epi32(even, odd);  // A4-7 | B4-7
    __m256i x2 = _mm256_unpacklo_epi64(q0, q1);  // A0 A1 A4 A5 | B...
    __m256i y2 = _mm256_unpackhi_epi64(q0, q1);  // A2 A3 A6 A7 | B...
    inverse_butterfly(x2, y2, load(kInverse.len2[p]));
    __m256i x = _mm256_unpacklo_epi64(x2, y2);  // A0-3 | B0-3
    __m256i y = _mm256_unpackhi_epi64(x2, y2);  // A4-7 | B4-7
    inverse_butterfly(x, y, load(kInverse.len4[p]));
    v[2 * p] = _mm256_permute2x128_si256(x, y, 0x20);
    v[2 * p + 1] = _mm256_permute2x128_si256(x, y, 0x31);
  }
  // Layers with len = 8 .. 128 coefficients = 1 .. 16 registers.
  for (int l = 1; l <= 16; l <<= 1)
    for (int start = 0, block = 0; start < 32; start += 2 * l, ++block) {
      const __m256i z = _mm256_set1_epi32(-kZetas[32 / l - 1 - block]);
      for (int j = start; j < start + l; ++j) inverse_butterfly(v[j], v[j + l], z);
    }
  const __m256i f = _mm256_set1_epi32(kInvNttFactor);
  for (int i = 0; i < 32; ++i) store(a + 8 * i, mont_mul(v[i], f));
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

constexpr Kernels kAvx2 = {ntt_avx2, invntt_avx2, dot_avx2};

}  // namespace

const Kernels* avx2_kernels() { return keccak::has_avx2() ? &kAvx2 : nullptr; }

}  // namespace z1::mldsa65::detail

#else

namespace z1::mldsa65::detail {
const Kernels* avx2_kernels() { return nullptr; }
}  // namespace z1::mldsa65::detail

#endif  // __x86_64__
