// Internals of ML-DSA-65 shared by the portable code, the AVX2 kernels and
// the tests: parameters, Montgomery arithmetic, the NTT twiddle factors and
// the table of arithmetic kernels. Not part of the public interface.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace z1::mldsa65::detail {

inline constexpr int kN = 256;
inline constexpr int32_t kQ = 8380417;
inline constexpr int kK = 6;
inline constexpr int kL = 5;
inline constexpr int kEta = 4;
inline constexpr int kTau = 49;
inline constexpr int32_t kBeta = kTau * kEta;  // 196
inline constexpr int kOmega = 55;
inline constexpr int kD = 13;
inline constexpr int32_t kGamma1 = 1 << 19;
inline constexpr int32_t kGamma2 = (kQ - 1) / 32;  // 261888
inline constexpr size_t kCTildeBytes = 48;         // lambda / 4

// Montgomery arithmetic with R = 2^32.
constexpr uint32_t inverse_mod_2_32(uint32_t a) {
  uint32_t x = a;  // correct to 3 bits for odd a; each step doubles that
  for (int i = 0; i < 5; ++i) x *= 2 - a * x;
  return x;
}
inline constexpr int32_t kQinv = static_cast<int32_t>(inverse_mod_2_32(uint32_t(kQ)));  // q^-1 mod 2^32
static_assert(uint32_t(kQinv) * uint32_t(kQ) == 1u);

// a * 2^-32 mod q, for |a| < 2^31 * q; the result lies in (-q, q).
constexpr int32_t montgomery_reduce(int64_t a) {
  const int32_t t = static_cast<int32_t>(static_cast<uint32_t>(a) * uint32_t(kQinv));
  return static_cast<int32_t>((a - int64_t(t) * kQ) >> 32);
}

constexpr int64_t pow_mod(int64_t b, uint64_t e) {
  int64_t r = 1;
  b %= kQ;
  while (e) {
    if (e & 1) r = r * b % kQ;
    b = b * b % kQ;
    e >>= 1;
  }
  return r;
}

constexpr int32_t centered(int64_t a) {
  int64_t r = ((a % kQ) + kQ) % kQ;
  return static_cast<int32_t>(r > kQ / 2 ? r - kQ : r);
}

// 1753 is the primitive 512th root of unity that FIPS 204 fixes.
inline constexpr int64_t kZeta = 1753;
static_assert(pow_mod(kZeta, 256) == kQ - 1);

constexpr unsigned bitrev8(unsigned m) {
  unsigned r = 0;
  for (int i = 0; i < 8; ++i) r |= ((m >> i) & 1) << (7 - i);
  return r;
}

// kZetas[m] = zeta^bitrev8(m) * 2^32 mod q, centered (so that a Montgomery
// product with it multiplies by zeta^bitrev8(m)).
constexpr std::array<int32_t, 256> make_zetas() {
  std::array<int32_t, 256> z{};
  const int64_t r_mod_q = (int64_t(1) << 32) % kQ;
  for (unsigned m = 0; m < 256; ++m) z[m] = centered(pow_mod(kZeta, bitrev8(m)) * r_mod_q);
  return z;
}
inline constexpr std::array<int32_t, 256> kZetas = make_zetas();

// Final factor of the inverse NTT: 2^64 / 256 mod q, so that a Montgomery
// product with it divides by 256 and leaves one factor 2^32 in place, which
// the Montgomery product before the inverse NTT has taken out.
inline constexpr int32_t kInvNttFactor = centered(pow_mod(pow_mod(2, 64), 1) * pow_mod(256, kQ - 2));
static_assert(kInvNttFactor == 41978);

// Kernels with one exact result on every implementation (bit-identical, not
// merely congruent), so that implementations can be tested against each other.
struct Kernels {
  // Forward NTT in place; input |a| < q gives output |a| < 9q.
  void (*ntt)(int32_t a[kN]);
  // Inverse NTT in place with the result multiplied by 2^32; requires
  // |a| < q, output in (-q, q).
  void (*invntt)(int32_t a[kN]);
  // out = sum_i a[i] * b[i] * 2^-32 coefficient-wise, accumulated exactly in
  // 64 bits and reduced once; requires |sum| < 2^31 q, output in (-q, q).
  void (*dot)(int32_t out[kN], const int32_t* const a[], const int32_t* const b[], size_t n);
  // Uniform rejection sampling for the public matrix: appends to a[ctr..)
  // the 3-byte little-endian groups of buf (top bit dropped) that are below
  // q, until a holds kN; returns the new count. Only for public data: the
  // vector form looks up a table by the acceptance pattern.
  size_t (*rej_uniform)(int32_t a[kN], size_t ctr, const uint8_t* buf, size_t len);
  // Secret sampling for s1 and s2: appends to a[ctr..) eta minus each
  // half-byte of buf (low half first) that is below 9, until a holds kN;
  // returns the new count. Constant-time apart from how far into buf it
  // reads: no branch and no memory address depends on the half-bytes.
  size_t (*rej_eta)(int32_t a[kN], size_t ctr, const uint8_t* buf, size_t len);
};

size_t rej_uniform_portable(int32_t a[kN], size_t ctr, const uint8_t* buf, size_t len);
size_t rej_eta_portable(int32_t a[kN], size_t ctr, const uint8_t* buf, size_t len);

const Kernels& portable_kernels();
// The AVX2 kernels, or null when not compiled in or the CPU lacks AVX2.
const Kernels* avx2_kernels();
// What the scheme uses: AVX2 when available unless portable is forced.
const Kernels& kernels();
// For tests: run everything on the portable kernels (and portable Keccak
// choices in the samplers) regardless of the CPU.
void force_portable(bool on);
bool portable_forced();

// Decomposition of r in [0, q) into r1 * 2 gamma2 + r0 as FIPS 204 defines
// it (the top residue class folds to r1 = 0). Exposed for exhaustive tests.
struct Decomposed {
  int32_t r1;
  int32_t r0;
};
Decomposed decompose(int32_t r);

}  // namespace z1::mldsa65::detail
