// Four whole chunks hashed side by side: each 128-bit register holds one
// state word of four chunks, so the rounds need no shuffles between lanes.
// Chosen at run time only on CPUs that report SSE4.1.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

#include "crypto/blake3.h"

#define Z1_SSE41 __attribute__((target("sse4.1")))

namespace z1::blake3 {

namespace {

Z1_SSE41 inline __m128i add(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
Z1_SSE41 inline __m128i xor_(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }
Z1_SSE41 inline __m128i rot16(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
Z1_SSE41 inline __m128i rot8(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
Z1_SSE41 inline __m128i rot12(__m128i x) {
  return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20));
}
Z1_SSE41 inline __m128i rot7(__m128i x) {
  return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25));
}

Z1_SSE41 inline void g(__m128i* v, int a, int b, int c, int d, __m128i x, __m128i y) {
  v[a] = add(add(v[a], v[b]), x);
  v[d] = rot16(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot12(xor_(v[b], v[c]));
  v[a] = add(add(v[a], v[b]), y);
  v[d] = rot8(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot7(xor_(v[b], v[c]));
}

// Transposes four rows of four words: row i of the result holds word i of
// each input row.
Z1_SSE41 inline void transpose(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3) {
  __m128i a = _mm_unpacklo_epi32(r0, r1), b = _mm_unpackhi_epi32(r0, r1);
  __m128i c = _mm_unpacklo_epi32(r2, r3), d = _mm_unpackhi_epi32(r2, r3);
  r0 = _mm_unpacklo_epi64(a, c);
  r1 = _mm_unpackhi_epi64(a, c);
  r2 = _mm_unpacklo_epi64(b, d);
  r3 = _mm_unpackhi_epi64(b, d);
}

}  // namespace

// Chaining values of `n` (1..4) whole, non-root chunks starting at `input`,
// the first with chunk counter `counter`.
Z1_SSE41 void hash_chunks_sse41(const uint8_t* input, size_t n, const Words8& key,
                                uint64_t counter, uint32_t flags, Words8* out) {
  // Lanes beyond n read a copy of the last chunk; their results are dropped.
  const uint8_t* chunk[4];
  for (size_t j = 0; j < 4; ++j) chunk[j] = input + kChunkLen * (j < n ? j : n - 1);
  __m128i cv[8];
  for (int i = 0; i < 8; ++i) cv[i] = _mm_set1_epi32(static_cast<int>(key[i]));
  const __m128i counter_lo = _mm_setr_epi32(
      static_cast<int>(uint32_t(counter)), static_cast<int>(uint32_t(counter + 1)),
      static_cast<int>(uint32_t(counter + 2)), static_cast<int>(uint32_t(counter + 3)));
  const __m128i counter_hi = _mm_setr_epi32(
      static_cast<int>(uint32_t(counter >> 32)), static_cast<int>(uint32_t((counter + 1) >> 32)),
      static_cast<int>(uint32_t((counter + 2) >> 32)),
      static_cast<int>(uint32_t((counter + 3) >> 32)));
  for (size_t blk = 0; blk < kChunkLen / kBlockLen; ++blk) {
    __m128i m[16];
    for (int q = 0; q < 4; ++q) {
      // Words 4q..4q+3 of this block in each of the four chunks.
      __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk[0] + blk * 64 + 16 * q));
      __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk[1] + blk * 64 + 16 * q));
      __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk[2] + blk * 64 + 16 * q));
      __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk[3] + blk * 64 + 16 * q));
      transpose(r0, r1, r2, r3);
      m[4 * q] = r0;
      m[4 * q + 1] = r1;
      m[4 * q + 2] = r2;
      m[4 * q + 3] = r3;
    }
    uint32_t f = flags | (blk == 0 ? kChunkStart : 0) | (blk == 15 ? kChunkEnd : 0);
    __m128i v[16] = {cv[0],
                     cv[1],
                     cv[2],
                     cv[3],
                     cv[4],
                     cv[5],
                     cv[6],
                     cv[7],
                     _mm_set1_epi32(static_cast<int>(kIV[0])),
                     _mm_set1_epi32(static_cast<int>(kIV[1])),
                     _mm_set1_epi32(static_cast<int>(kIV[2])),
                     _mm_set1_epi32(static_cast<int>(kIV[3])),
                     counter_lo,
                     counter_hi,
                     _mm_set1_epi32(static_cast<int>(kBlockLen)),
                     _mm_set1_epi32(static_cast<int>(f))};
    for (int r = 0; r < 7; ++r) {
      const uint8_t* s = detail::kSchedule[r];
      g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
      g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
      g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
      g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
      g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
      g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
      g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
      g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i) cv[i] = xor_(v[i], v[i + 8]);
  }
  // Back from word-major to chunk-major.
  transpose(cv[0], cv[1], cv[2], cv[3]);
  transpose(cv[4], cv[5], cv[6], cv[7]);
  for (size_t j = 0; j < n; ++j) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out[j].data()), cv[j]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out[j].data() + 4), cv[4 + j]);
  }
}

}  // namespace z1::blake3

#endif  // __x86_64__
