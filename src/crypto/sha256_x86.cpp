// SHA-256 compression with the x86 SHA extensions. Every function that uses
// them carries its own target attribute, so the rest of the program is built
// for the baseline processor and this code only runs after the CPUID check.
#if defined(__x86_64__)

#include "crypto/sha256_x86.h"

#include <cpuid.h>
#include <immintrin.h>

#define Z1_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))
#define Z1_SHA_INLINE Z1_SHA_TARGET __attribute__((always_inline)) inline

namespace z1::sha256::detail {

namespace {

alignas(16) const uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// The instructions keep the state as two vectors (A,B,E,F) and (C,D,G,H).
struct Packed {
  __m128i abef, cdgh;
};

Z1_SHA_INLINE Packed pack(const State& s) {
  __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&s[0]));
  __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&s[4]));
  abcd = _mm_shuffle_epi32(abcd, 0xB1);  // C D A B (high to low: B A D C)
  efgh = _mm_shuffle_epi32(efgh, 0x1B);  // H G F E
  return {_mm_alignr_epi8(abcd, efgh, 8), _mm_blend_epi16(efgh, abcd, 0xF0)};
}

Z1_SHA_INLINE void unpack(const Packed& p, State& s) {
  __m128i feba = _mm_shuffle_epi32(p.abef, 0x1B);
  __m128i dchg = _mm_shuffle_epi32(p.cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&s[0]), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&s[4]), _mm_alignr_epi8(dchg, feba, 8));
}

// L independent blocks, their instructions interleaved so that the latency
// of one lane's rounds is hidden behind the others.
template <int L>
struct Lanes {
  __m128i abef[L], cdgh[L];
  __m128i w[4][L];  // the message schedule, four words per vector
};

// Rounds 4G .. 4G+3 of every lane, with the message schedule kept four
// words ahead of use.
template <int G, int L>
Z1_SHA_INLINE void group(Lanes<L>& x, const uint8_t* const* blocks) {
  const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * G));
  if constexpr (G < 4) {
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
#pragma GCC unroll 4
    for (int l = 0; l < L; ++l)
      x.w[G][l] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[l] + 16 * G)), swap);
  }
  __m128i m[L];
#pragma GCC unroll 4
  for (int l = 0; l < L; ++l) {
    m[l] = _mm_add_epi32(x.w[G & 3][l], k);
    x.cdgh[l] = _mm_sha256rnds2_epu32(x.cdgh[l], x.abef[l], m[l]);
  }
  if constexpr (G >= 3 && G <= 14) {
#pragma GCC unroll 4
    for (int l = 0; l < L; ++l) {
      __m128i t = _mm_alignr_epi8(x.w[G & 3][l], x.w[(G + 3) & 3][l], 4);
      x.w[(G + 1) & 3][l] = _mm_sha256msg2_epu32(_mm_add_epi32(x.w[(G + 1) & 3][l], t), x.w[G & 3][l]);
    }
  }
#pragma GCC unroll 4
  for (int l = 0; l < L; ++l) {
    m[l] = _mm_shuffle_epi32(m[l], 0x0E);
    x.abef[l] = _mm_sha256rnds2_epu32(x.abef[l], x.cdgh[l], m[l]);
  }
  if constexpr (G >= 1 && G <= 12) {
#pragma GCC unroll 4
    for (int l = 0; l < L; ++l) x.w[(G + 3) & 3][l] = _mm_sha256msg1_epu32(x.w[(G + 3) & 3][l], x.w[G & 3][l]);
  }
}

// All 64 rounds of L lanes; the caller adds the starting state afterwards.
template <int L>
Z1_SHA_INLINE void rounds(Lanes<L>& x, const uint8_t* const* blocks) {
  group<0>(x, blocks);
  group<1>(x, blocks);
  group<2>(x, blocks);
  group<3>(x, blocks);
  group<4>(x, blocks);
  group<5>(x, blocks);
  group<6>(x, blocks);
  group<7>(x, blocks);
  group<8>(x, blocks);
  group<9>(x, blocks);
  group<10>(x, blocks);
  group<11>(x, blocks);
  group<12>(x, blocks);
  group<13>(x, blocks);
  group<14>(x, blocks);
  group<15>(x, blocks);
}

template <int L>
Z1_SHA_TARGET void each_lanes(const Packed& start, const uint8_t* data, State* out) {
  Lanes<L> x;
  const uint8_t* blocks[L];
  for (int l = 0; l < L; ++l) {
    x.abef[l] = start.abef;
    x.cdgh[l] = start.cdgh;
    blocks[l] = data + kBlockBytes * l;
  }
  rounds<L>(x, blocks);
  for (int l = 0; l < L; ++l)
    unpack({_mm_add_epi32(x.abef[l], start.abef), _mm_add_epi32(x.cdgh[l], start.cdgh)}, out[l]);
}

}  // namespace

bool x86_sha_supported() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = (c >> 9) & 1, sse41 = (c >> 19) & 1;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool sha = (b >> 29) & 1;
  return ssse3 && sse41 && sha;
}

Z1_SHA_TARGET void compress_x86_sha(State& state, const uint8_t* data, size_t blocks) {
  Packed p = pack(state);
  for (size_t i = 0; i < blocks; ++i) {
    Lanes<1> x;
    x.abef[0] = p.abef;
    x.cdgh[0] = p.cdgh;
    const uint8_t* block = data + kBlockBytes * i;
    rounds<1>(x, &block);
    p.abef = _mm_add_epi32(p.abef, x.abef[0]);
    p.cdgh = _mm_add_epi32(p.cdgh, x.cdgh[0]);
  }
  unpack(p, state);
}

Z1_SHA_TARGET void compress_each_x86_sha(const State& start, const uint8_t* data, State* out, size_t count) {
  const Packed p = pack(start);
  size_t i = 0;
  for (; i + 2 <= count; i += 2) each_lanes<2>(p, data + kBlockBytes * i, out + i);
  if (i < count) each_lanes<1>(p, data + kBlockBytes * i, out + i);
}

}  // namespace z1::sha256::detail

#endif
