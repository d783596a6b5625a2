// BLAKE3 compression with the state held as four 128-bit rows and the
// message schedule done by AVX2 permutes, which keep it off the critical
// path. Chosen at run time only on CPUs that report AVX2.
#if defined(__x86_64__)

#include <immintrin.h>

#include "crypto/blake3.h"

namespace z1::blake3 {

namespace {

// For each round: 32-bit lane indices (mod 8) and source-half masks that
// gather the round's message words as [x-col | y-col] and [x-diag | y-diag].
struct RoundPerm {
  alignas(32) int32_t idx_a[8];
  alignas(32) int32_t hi_a[8];
  alignas(32) int32_t idx_b[8];
  alignas(32) int32_t hi_b[8];
};

constexpr RoundPerm make_perm(int r) {
  RoundPerm p{};
  const uint8_t* s = detail::kSchedule[r];
  // Column step: x = s0,s2,s4,s6; y = s1,s3,s5,s7. Diagonal: s8.. likewise.
  for (int i = 0; i < 4; ++i) {
    int xa = s[2 * i], ya = s[2 * i + 1], xb = s[8 + 2 * i], yb = s[9 + 2 * i];
    p.idx_a[i] = xa & 7;
    p.hi_a[i] = xa >= 8 ? -1 : 0;
    p.idx_a[4 + i] = ya & 7;
    p.hi_a[4 + i] = ya >= 8 ? -1 : 0;
    p.idx_b[i] = xb & 7;
    p.hi_b[i] = xb >= 8 ? -1 : 0;
    p.idx_b[4 + i] = yb & 7;
    p.hi_b[4 + i] = yb >= 8 ? -1 : 0;
  }
  return p;
}

constexpr RoundPerm kPerm[7] = {make_perm(0), make_perm(1), make_perm(2), make_perm(3),
                                make_perm(4), make_perm(5), make_perm(6)};

__attribute__((target("avx2"))) inline __m256i gather(__m256i lo, __m256i hi, const int32_t* idx,
                                                      const int32_t* mask) {
  __m256i i = _mm256_load_si256(reinterpret_cast<const __m256i*>(idx));
  __m256i k = _mm256_load_si256(reinterpret_cast<const __m256i*>(mask));
  return _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(lo, i), _mm256_permutevar8x32_epi32(hi, i),
                            k);
}

__attribute__((target("avx2"))) inline __m128i rotr16(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
__attribute__((target("avx2"))) inline __m128i rotr8(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
__attribute__((target("avx2"))) inline __m128i rotr12(__m128i x) {
  return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20));
}
__attribute__((target("avx2"))) inline __m128i rotr7(__m128i x) {
  return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25));
}

__attribute__((target("avx2"))) inline void g4(__m128i& a, __m128i& b, __m128i& c, __m128i& d,
                                               __m128i mx, __m128i my) {
  a = _mm_add_epi32(_mm_add_epi32(a, b), mx);
  d = rotr16(_mm_xor_si128(d, a));
  c = _mm_add_epi32(c, d);
  b = rotr12(_mm_xor_si128(b, c));
  a = _mm_add_epi32(_mm_add_epi32(a, b), my);
  d = rotr8(_mm_xor_si128(d, a));
  c = _mm_add_epi32(c, d);
  b = rotr7(_mm_xor_si128(b, c));
}

}  // namespace

__attribute__((target("avx2"))) std::array<uint32_t, 16> compress_avx2(const Words8& cv,
                                                                        const uint32_t m[16],
                                                                        uint64_t counter,
                                                                        uint32_t block_len,
                                                                        uint32_t flags) {
  const __m128i cv0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv.data()));
  const __m128i cv1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv.data() + 4));
  __m128i a = cv0, b = cv1;
  __m128i c = _mm_setr_epi32(int(kIV[0]), int(kIV[1]), int(kIV[2]), int(kIV[3]));
  __m128i d = _mm_setr_epi32(int(uint32_t(counter)), int(uint32_t(counter >> 32)), int(block_len),
                             int(flags));
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + 8));
  for (int r = 0; r < 7; ++r) {
    const RoundPerm& p = kPerm[r];
    __m256i ma = gather(lo, hi, p.idx_a, p.hi_a);
    __m256i mb = gather(lo, hi, p.idx_b, p.hi_b);
    g4(a, b, c, d, _mm256_castsi256_si128(ma), _mm256_extracti128_si256(ma, 1));
    // Diagonalise: row i rotated left by i lanes.
    b = _mm_shuffle_epi32(b, 0x39);
    c = _mm_shuffle_epi32(c, 0x4E);
    d = _mm_shuffle_epi32(d, 0x93);
    g4(a, b, c, d, _mm256_castsi256_si128(mb), _mm256_extracti128_si256(mb, 1));
    b = _mm_shuffle_epi32(b, 0x93);
    c = _mm_shuffle_epi32(c, 0x4E);
    d = _mm_shuffle_epi32(d, 0x39);
  }
  std::array<uint32_t, 16> out;
  __m128i* o = reinterpret_cast<__m128i*>(out.data());
  _mm_storeu_si128(o, _mm_xor_si128(a, c));
  _mm_storeu_si128(o + 1, _mm_xor_si128(b, d));
  _mm_storeu_si128(o + 2, _mm_xor_si128(c, cv0));
  _mm_storeu_si128(o + 3, _mm_xor_si128(d, cv1));
  return out;
}

}  // namespace z1::blake3

#endif  // __x86_64__
