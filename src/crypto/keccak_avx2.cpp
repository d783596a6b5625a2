// Four-way Keccak-f[1600] with AVX2: each 256-bit register holds the same
// lane of four independent states. Compiled only for x86_64; the function
// carries its own target attribute so the rest of the program needs no AVX2
// and the caller checks the CPU first.
#include "crypto/keccak.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <utility>

#include "crypto/keccak_tables.h"

namespace z1::keccak {
namespace {

#define Z1_AVX2 __attribute__((target("avx2")))

template <int N>
Z1_AVX2 inline __m256i rotl(__m256i x) {
  if constexpr (N == 0) {
    return x;
  } else if constexpr (N == 8) {
    const __m256i m = _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14, 7, 0, 1,
                                       2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14);
    return _mm256_shuffle_epi8(x, m);
  } else if constexpr (N == 56) {
    const __m256i m = _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8, 1, 2, 3,
                                       4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8);
    return _mm256_shuffle_epi8(x, m);
  } else {
    return _mm256_or_si256(_mm256_slli_epi64(x, N), _mm256_srli_epi64(x, 64 - N));
  }
}

// Theta's column effect, then rho and pi for lane I: lane (x, y) is
// rotated into (y, 2x + 3y).
template <size_t I>
Z1_AVX2 inline void rho_pi(__m256i* b, const __m256i* a, const __m256i* d) {
  b[tables::kPi[I]] = rotl<int(tables::kRho[I])>(_mm256_xor_si256(a[I], d[I % 5]));
}

template <size_t... I>
Z1_AVX2 inline void rho_pi_all(__m256i* b, const __m256i* a, const __m256i* d,
                               std::index_sequence<I...>) {
  (rho_pi<I>(b, a, d), ...);
}

// One round. Lane (x, y) is a[x + 5y]. Theta, rho and pi together, then
// chi and iota.
Z1_AVX2 inline void round(__m256i* a, uint64_t rc) {
  __m256i c0 = _mm256_xor_si256(_mm256_xor_si256(a[0], a[5]), _mm256_xor_si256(a[10], _mm256_xor_si256(a[15], a[20])));
  __m256i c1 = _mm256_xor_si256(_mm256_xor_si256(a[1], a[6]), _mm256_xor_si256(a[11], _mm256_xor_si256(a[16], a[21])));
  __m256i c2 = _mm256_xor_si256(_mm256_xor_si256(a[2], a[7]), _mm256_xor_si256(a[12], _mm256_xor_si256(a[17], a[22])));
  __m256i c3 = _mm256_xor_si256(_mm256_xor_si256(a[3], a[8]), _mm256_xor_si256(a[13], _mm256_xor_si256(a[18], a[23])));
  __m256i c4 = _mm256_xor_si256(_mm256_xor_si256(a[4], a[9]), _mm256_xor_si256(a[14], _mm256_xor_si256(a[19], a[24])));
  const __m256i d[5] = {_mm256_xor_si256(c4, rotl<1>(c1)), _mm256_xor_si256(c0, rotl<1>(c2)),
                        _mm256_xor_si256(c1, rotl<1>(c3)), _mm256_xor_si256(c2, rotl<1>(c4)),
                        _mm256_xor_si256(c3, rotl<1>(c0))};
  __m256i b[25];
  rho_pi_all(b, a, d, std::make_index_sequence<25>{});

  // Unrolled, so that every lane index is a constant and the state is not
  // sent through memory each round as an array.
#pragma GCC unroll 5
  for (int y = 0; y < 25; y += 5) {
    const __m256i b0 = b[y], b1 = b[y + 1], b2 = b[y + 2], b3 = b[y + 3], b4 = b[y + 4];
    a[y + 0] = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
    a[y + 1] = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
    a[y + 2] = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
    a[y + 3] = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
    a[y + 4] = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
  }
  a[0] = _mm256_xor_si256(a[0], _mm256_set1_epi64x(static_cast<long long>(rc)));
}

}  // namespace

Z1_AVX2 void permute4_avx2(State4& s) {
  __m256i a[25];
  for (int i = 0; i < 25; ++i) a[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(s.lanes + 4 * i));
#pragma GCC unroll 24
  for (int r = 0; r < 24; ++r) round(a, tables::kRoundConstants[r]);
  for (int i = 0; i < 25; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(s.lanes + 4 * i), a[i]);
}

}  // namespace z1::keccak

#endif  // __x86_64__
