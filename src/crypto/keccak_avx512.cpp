// Four-way Keccak-f[1600] on 256-bit registers using the AVX-512VL forms of
// rotate (one instruction instead of two shifts and an or) and three-input
// logic (chi's a ^ (~b & c) and theta's three-way xor in one instruction
// each). Same layout as the AVX2 version; chosen at run time when the CPU
// has AVX-512F and AVX-512VL.
#include "crypto/keccak.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <utility>

#include "crypto/keccak_tables.h"

namespace z1::keccak {
namespace {

#define Z1_AVX512VL __attribute__((target("avx2,avx512f,avx512vl")))

// GCC 12's 512-bit intrinsics pass a deliberately undefined register as the
// unused merge source, which its own uninitialised-use check then reports.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Truth-table immediates of vpternlogq for inputs (a, b, c).
constexpr int kXor3 = 0x96;       // a ^ b ^ c
constexpr int kXorAndNot = 0xD2;  // a ^ (~b & c)

template <int N>
Z1_AVX512VL inline __m256i rotl(__m256i x) {
  if constexpr (N == 0)
    return x;
  else
    return _mm256_rol_epi64(x, N);
}

template <size_t I>
Z1_AVX512VL inline void rho_pi(__m256i* b, const __m256i* a, const __m256i* d) {
  b[tables::kPi[I]] = rotl<int(tables::kRho[I])>(_mm256_xor_si256(a[I], d[I % 5]));
}

template <size_t... I>
Z1_AVX512VL inline void rho_pi_all(__m256i* b, const __m256i* a, const __m256i* d, std::index_sequence<I...>) {
  (rho_pi<I>(b, a, d), ...);
}

Z1_AVX512VL inline __m256i xor5(__m256i a, __m256i b, __m256i c, __m256i d, __m256i e) {
  return _mm256_ternarylogic_epi64(_mm256_ternarylogic_epi64(a, b, c, kXor3), d, e, kXor3);
}

Z1_AVX512VL inline void round(__m256i* a, uint64_t rc) {
  const __m256i c0 = xor5(a[0], a[5], a[10], a[15], a[20]);
  const __m256i c1 = xor5(a[1], a[6], a[11], a[16], a[21]);
  const __m256i c2 = xor5(a[2], a[7], a[12], a[17], a[22]);
  const __m256i c3 = xor5(a[3], a[8], a[13], a[18], a[23]);
  const __m256i c4 = xor5(a[4], a[9], a[14], a[19], a[24]);
  const __m256i d[5] = {_mm256_xor_si256(c4, rotl<1>(c1)), _mm256_xor_si256(c0, rotl<1>(c2)),
                        _mm256_xor_si256(c1, rotl<1>(c3)), _mm256_xor_si256(c2, rotl<1>(c4)),
                        _mm256_xor_si256(c3, rotl<1>(c0))};
  __m256i b[25];
  rho_pi_all(b, a, d, std::make_index_sequence<25>{});
  // Unrolled, so that every lane index is a constant and the state stays
  // in registers instead of going through memory each round.
#pragma GCC unroll 5
  for (int y = 0; y < 25; y += 5) {
    const __m256i b0 = b[y], b1 = b[y + 1], b2 = b[y + 2], b3 = b[y + 3], b4 = b[y + 4];
    a[y + 0] = _mm256_ternarylogic_epi64(b0, b1, b2, kXorAndNot);
    a[y + 1] = _mm256_ternarylogic_epi64(b1, b2, b3, kXorAndNot);
    a[y + 2] = _mm256_ternarylogic_epi64(b2, b3, b4, kXorAndNot);
    a[y + 3] = _mm256_ternarylogic_epi64(b3, b4, b0, kXorAndNot);
    a[y + 4] = _mm256_ternarylogic_epi64(b4, b0, b1, kXorAndNot);
  }
  a[0] = _mm256_xor_si256(a[0], _mm256_set1_epi64x(static_cast<long long>(rc)));
}

// The same round on eight states in 512-bit registers.
template <int N>
Z1_AVX512VL inline __m512i rotl8(__m512i x) {
  if constexpr (N == 0)
    return x;
  else
    return _mm512_rol_epi64(x, N);
}

template <size_t I>
Z1_AVX512VL inline void rho_pi8(__m512i* b, const __m512i* a, const __m512i* d) {
  b[tables::kPi[I]] = rotl8<int(tables::kRho[I])>(_mm512_xor_si512(a[I], d[I % 5]));
}

template <size_t... I>
Z1_AVX512VL inline void rho_pi8_all(__m512i* b, const __m512i* a, const __m512i* d, std::index_sequence<I...>) {
  (rho_pi8<I>(b, a, d), ...);
}

Z1_AVX512VL inline __m512i xor5(__m512i a, __m512i b, __m512i c, __m512i d, __m512i e) {
  return _mm512_ternarylogic_epi64(_mm512_ternarylogic_epi64(a, b, c, kXor3), d, e, kXor3);
}

Z1_AVX512VL inline void round8(__m512i* a, uint64_t rc) {
  const __m512i c0 = xor5(a[0], a[5], a[10], a[15], a[20]);
  const __m512i c1 = xor5(a[1], a[6], a[11], a[16], a[21]);
  const __m512i c2 = xor5(a[2], a[7], a[12], a[17], a[22]);
  const __m512i c3 = xor5(a[3], a[8], a[13], a[18], a[23]);
  const __m512i c4 = xor5(a[4], a[9], a[14], a[19], a[24]);
  const __m512i d[5] = {_mm512_xor_si512(c4, rotl8<1>(c1)), _mm512_xor_si512(c0, rotl8<1>(c2)),
                        _mm512_xor_si512(c1, rotl8<1>(c3)), _mm512_xor_si512(c2, rotl8<1>(c4)),
                        _mm512_xor_si512(c3, rotl8<1>(c0))};
  __m512i b[25];
  rho_pi8_all(b, a, d, std::make_index_sequence<25>{});
#pragma GCC unroll 5
  for (int y = 0; y < 25; y += 5) {
    const __m512i b0 = b[y], b1 = b[y + 1], b2 = b[y + 2], b3 = b[y + 3], b4 = b[y + 4];
    a[y + 0] = _mm512_ternarylogic_epi64(b0, b1, b2, kXorAndNot);
    a[y + 1] = _mm512_ternarylogic_epi64(b1, b2, b3, kXorAndNot);
    a[y + 2] = _mm512_ternarylogic_epi64(b2, b3, b4, kXorAndNot);
    a[y + 3] = _mm512_ternarylogic_epi64(b3, b4, b0, kXorAndNot);
    a[y + 4] = _mm512_ternarylogic_epi64(b4, b0, b1, kXorAndNot);
  }
  a[0] = _mm512_xor_si512(a[0], _mm512_set1_epi64(static_cast<long long>(rc)));
}

// One state in five 512-bit registers, plane y = lanes (0..4, y) in
// register y (the top three words are never read). Theta and rho act on
// whole planes. Pi sends plane y to column y of the result, so each plane
// only needs its words reordered to become that column; chi acts along
// rows, which in columns is register against register; a 5x5 transpose of
// the columns gives the planes back for the next round. Most of the work
// is then on whole registers, and the cross-lane moves (two for theta,
// five for pi, fourteen for the transpose) are all the shuffling a round
// needs.
using V = __m512i;

Z1_AVX512VL inline V words(long long w0, long long w1, long long w2, long long w3, long long w4, long long w5 = 0,
                           long long w6 = 0, long long w7 = 0) {
  return _mm512_set_epi64(w7, w6, w5, w4, w3, w2, w1, w0);
}

template <int Y>
Z1_AVX512VL inline V rho_counts() {
  return words(tables::kRho[5 * Y], tables::kRho[5 * Y + 1], tables::kRho[5 * Y + 2], tables::kRho[5 * Y + 3],
               tables::kRho[5 * Y + 4]);
}

// Word y' of column c is word (c + 3y') mod 5 of plane c.
template <int C>
Z1_AVX512VL inline V pi_order() {
  return words(C % 5, (C + 3) % 5, (C + 6) % 5, (C + 9) % 5, (C + 12) % 5);
}

Z1_AVX512VL inline void round1(V p[5], const V rho[5], const V pi[5], uint64_t rc) {
  const V c = _mm512_ternarylogic_epi64(_mm512_ternarylogic_epi64(p[0], p[1], p[2], kXor3), p[3], p[4], kXor3);
  const V c_prev = _mm512_permutexvar_epi64(words(4, 0, 1, 2, 3), c);
  const V c_next = _mm512_permutexvar_epi64(words(1, 2, 3, 4, 0), c);
  const V d = _mm512_xor_si512(c_prev, _mm512_rol_epi64(c_next, 1));
  V col[5];
#pragma GCC unroll 5
  for (int y = 0; y < 5; ++y)
    col[y] = _mm512_permutexvar_epi64(pi[y], _mm512_rolv_epi64(_mm512_xor_si512(p[y], d), rho[y]));
  // chi, column c against columns c + 1 and c + 2; iota on word (0, 0).
  V n[5];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) n[x] = _mm512_ternarylogic_epi64(col[x], col[(x + 1) % 5], col[(x + 2) % 5], kXorAndNot);
  n[0] = _mm512_xor_si512(n[0], _mm512_zextsi128_si512(_mm_cvtsi64_si128(static_cast<long long>(rc))));
  // Transpose: plane y is word y of every column.
  const V a = _mm512_permutex2var_epi64(n[0], words(0, 8, 1, 9, 2, 10, 3, 11), n[1]);
  const V b = _mm512_permutex2var_epi64(n[2], words(0, 8, 1, 9, 2, 10, 3, 11), n[3]);
#pragma GCC unroll 4
  for (int y = 0; y < 4; ++y) {
    const V four = _mm512_permutex2var_epi64(a, words(2 * y, 2 * y + 1, 8 + 2 * y, 9 + 2 * y, 0), b);
    p[y] = _mm512_mask_permutexvar_epi64(four, 0x10, _mm512_set1_epi64(y), n[4]);
  }
  const V e = _mm512_permutex2var_epi64(n[0], words(4, 12, 4, 12, 4), n[1]);
  const V f = _mm512_permutex2var_epi64(n[2], words(4, 12, 4, 12, 4), n[3]);
  const V four = _mm512_permutex2var_epi64(e, words(0, 1, 8, 9, 0), f);
  p[4] = _mm512_mask_permutexvar_epi64(four, 0x10, _mm512_set1_epi64(4), n[4]);
}

}  // namespace

Z1_AVX512VL void permute8_avx512(State8& s) {
  __m512i a[25];
  for (int i = 0; i < 25; ++i) a[i] = _mm512_load_si512(s.lanes + 8 * i);
#pragma GCC unroll 24
  for (int r = 0; r < 24; ++r) round8(a, tables::kRoundConstants[r]);
  for (int i = 0; i < 25; ++i) _mm512_store_si512(s.lanes + 8 * i, a[i]);
}

Z1_AVX512VL void permute_avx512(State& s) {
  V p[5];
  for (int y = 0; y < 5; ++y) p[y] = _mm512_maskz_loadu_epi64(0x1F, s.data() + 5 * y);
  const V rho[5] = {rho_counts<0>(), rho_counts<1>(), rho_counts<2>(), rho_counts<3>(), rho_counts<4>()};
  const V pi[5] = {pi_order<0>(), pi_order<1>(), pi_order<2>(), pi_order<3>(), pi_order<4>()};
#pragma GCC unroll 2
  for (int r = 0; r < 24; ++r) round1(p, rho, pi, tables::kRoundConstants[r]);
  for (int y = 0; y < 5; ++y) _mm512_mask_storeu_epi64(s.data() + 5 * y, 0x1F, p[y]);
}

Z1_AVX512VL void permute4_avx512vl(State4& s) {
  __m256i a[25];
  for (int i = 0; i < 25; ++i) a[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(s.lanes + 4 * i));
#pragma GCC unroll 24
  for (int r = 0; r < 24; ++r) round(a, tables::kRoundConstants[r]);
  for (int i = 0; i < 25; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(s.lanes + 4 * i), a[i]);
}

}  // namespace z1::keccak

#endif  // __x86_64__
