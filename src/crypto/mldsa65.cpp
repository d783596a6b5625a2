#include "crypto/mldsa65.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "crypto/declassify.h"
#include "crypto/fault.h"
#include "crypto/keccak.h"
#include "crypto/mldsa65_internal.h"

namespace z1::mldsa65 {
namespace detail {
namespace {

// ---------------------------------------------------------------------------
// Portable kernels.

void ntt_portable(int32_t a[kN]) {
  unsigned m = 0;
  for (unsigned len = 128; len >= 1; len >>= 1) {
    for (unsigned start = 0; start < kN; start += 2 * len) {
      const int64_t z = kZetas[++m];
      for (unsigned j = start; j < start + len; ++j) {
        const int32_t t = montgomery_reduce(z * a[j + len]);
        a[j + len] = a[j] - t;
        a[j] = a[j] + t;
      }
    }
  }
}

void invntt_portable(int32_t a[kN]) {
  unsigned m = kN;
  for (unsigned len = 1; len < kN; len <<= 1) {
    for (unsigned start = 0; start < kN; start += 2 * len) {
      const int64_t z = -int64_t(kZetas[--m]);
      for (unsigned j = start; j < start + len; ++j) {
        const int32_t t = a[j];
        a[j] = t + a[j + len];
        a[j + len] = montgomery_reduce(z * (t - a[j + len]));
      }
    }
  }
  for (int j = 0; j < kN; ++j) a[j] = montgomery_reduce(int64_t(kInvNttFactor) * a[j]);
}

void dot_portable(int32_t out[kN], const int32_t* const a[], const int32_t* const b[], size_t n) {
  for (int j = 0; j < kN; ++j) {
    int64_t acc = 0;
    for (size_t i = 0; i < n; ++i) acc += int64_t(a[i][j]) * b[i][j];
    out[j] = montgomery_reduce(acc);
  }
}

constexpr Kernels kPortable = {ntt_portable, invntt_portable, dot_portable, rej_uniform_portable,
                               rej_eta_portable};

std::atomic<bool> g_force_portable{false};

}  // namespace

const Kernels& portable_kernels() { return kPortable; }

// Each candidate is written and the count advanced only when it is accepted,
// so there is no branch on the sample.
size_t rej_uniform_portable(int32_t a[kN], size_t ctr, const uint8_t* buf, size_t len) {
  for (size_t pos = 0; ctr < kN && pos + 3 <= len; pos += 3) {
    const uint32_t t = uint32_t(buf[pos]) | uint32_t(buf[pos + 1]) << 8 | uint32_t(buf[pos + 2] & 0x7F) << 16;
    a[ctr] = int32_t(t);
    ctr += t < uint32_t(kQ);
  }
  return ctr;
}

const Kernels& kernels() {
  // Only x86-64 has the AVX2 kernels; elsewhere (wasm32 among them) the file
  // that holds them need not be compiled at all.
#if defined(__x86_64__)
  if (!g_force_portable.load(std::memory_order_relaxed))
    if (const Kernels* k = avx2_kernels()) return *k;
#endif
  return kPortable;
}

void force_portable(bool on) { g_force_portable.store(on, std::memory_order_relaxed); }
bool portable_forced() { return g_force_portable.load(std::memory_order_relaxed); }

namespace {

inline Decomposed decompose_inline(int32_t r) {
  // r1 = floor((r + gamma2 - 1) / (2 gamma2)) in 32-bit arithmetic, which
  // vectorises: 2 gamma2 = 512 * 1023, and for u < 2^15 the quotient
  // floor(u / 1023) is (u * 32801) >> 25 exactly (32801 = ceil(2^25 / 1023)).
  static_assert(2 * kGamma2 == 512 * 1023);
  const int32_t x = r + kGamma2 - 1;
  int32_t r1 = ((x >> 9) * 32801) >> 25;
  int32_t r0 = r - r1 * 2 * kGamma2;
  // r - r0 = q - 1 gives r1 = 16, which folds to r1 = 0 with r0 one less.
  const int32_t top = (15 - r1) >> 31;  // all ones when r1 = 16
  r1 &= ~top;
  r0 += top;
  return {r1, r0};
}

}  // namespace

Decomposed decompose(int32_t r) { return decompose_inline(r); }

namespace {

// ---------------------------------------------------------------------------
// Coefficient helpers. All branch-free.

// A representative of a mod q in about (-q, q), for |a| < 2^31 - 2^22.
inline int32_t reduce32(int32_t a) {
  const int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}
inline int32_t caddq(int32_t a) { return a + ((a >> 31) & kQ); }
// Representative in [0, q).
inline int32_t freeze(int32_t a) { return caddq(reduce32(a)); }
// From [0, q) to (-(q-1)/2, (q-1)/2].
inline int32_t center(int32_t a) { return a - ((((kQ - 1) / 2) - a) >> 31 & kQ); }

// Loops over whole vectors of coefficients (n a multiple of 8). Written as
// blocks of eight independent lanes so that the compiler vectorises them; on
// x86_64 Linux they are also compiled for AVX2 and the better copy is picked
// when the program loads. The results are the same either way.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__)
#define Z1_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define Z1_VECTOR_CLONES
#endif

// True when some |a[i]| >= bound (inputs centered). Looks at every
// coefficient, so the time does not depend on where a large one is.
Z1_VECTOR_CLONES bool exceeds(const int32_t* __restrict a, size_t n, int32_t bound) {
  uint32_t bad[8] = {};
  for (size_t i = 0; i < n; i += 8)
#pragma GCC unroll 8
    for (size_t k = 0; k < 8; ++k) {
      const int32_t m = a[i + k] >> 31;
      const int32_t abs = (a[i + k] ^ m) - m;
      bad[k] |= uint32_t(bound - 1 - abs) >> 31;
    }
  uint32_t any = 0;
  for (uint32_t b : bad) any |= b;
  return any != 0;
}

// w <- w mod q in [0, q) (from (-q, q)); w1 <- HighBits(w).
Z1_VECTOR_CLONES void high_bits(int32_t* __restrict w, int32_t* __restrict w1, size_t n) {
  for (size_t i = 0; i < n; i += 8)
#pragma GCC unroll 8
    for (size_t k = 0; k < 8; ++k) {
      const int32_t v = caddq(w[i + k]);
      w[i + k] = v;
      w1[i + k] = decompose_inline(v).r1;
    }
}

// z <- the centered representative of z + y.
Z1_VECTOR_CLONES void add_centered(int32_t* __restrict z, const int32_t* __restrict y, size_t n) {
  for (size_t i = 0; i < n; i += 8)
#pragma GCC unroll 8
    for (size_t k = 0; k < 8; ++k) z[i + k] = center(freeze(z[i + k] + y[i + k]));
}

// a <- its centered representative.
Z1_VECTOR_CLONES void make_centered(int32_t* __restrict a, size_t n) {
  for (size_t i = 0; i < n; i += 8)
#pragma GCC unroll 8
    for (size_t k = 0; k < 8; ++k) a[i + k] = center(freeze(a[i + k]));
}

// r <- (w - r) mod q in [0, q); true when some |LowBits(r)| >= gamma2 - beta.
Z1_VECTOR_CLONES bool subtract_low_bits_exceed(int32_t* __restrict r, const int32_t* __restrict w, size_t n) {
  uint32_t bad[8] = {};
  for (size_t i = 0; i < n; i += 8)
#pragma GCC unroll 8
    for (size_t k = 0; k < 8; ++k) {
      const int32_t v = freeze(w[i + k] - r[i + k]);
      r[i + k] = v;
      const int32_t r0 = decompose_inline(v).r0;
      const int32_t m = r0 >> 31;
      bad[k] |= uint32_t(kGamma2 - kBeta - 1 - ((r0 ^ m) - m)) >> 31;
    }
  uint32_t any = 0;
  for (uint32_t b : bad) any |= b;
  return any != 0;
}

// h <- 1 where adding h (c t0, centered) to r changes the high bits, else 0
// (MakeHint); returns the number of ones.
Z1_VECTOR_CLONES int32_t make_hints(int32_t* __restrict h, const int32_t* __restrict r, size_t n) {
  int32_t count[8] = {};
  for (size_t i = 0; i < n; i += 8)
#pragma GCC unroll 8
    for (size_t k = 0; k < 8; ++k) {
      const int32_t diff = decompose_inline(freeze(r[i + k] + h[i + k])).r1 ^ decompose_inline(r[i + k]).r1;
      const int32_t hint = int32_t(uint32_t(diff | -diff) >> 31);
      h[i + k] = hint;
      count[k] += hint;
    }
  int32_t total = 0;
  for (int32_t c : count) total += c;
  return total;
}

// w <- UseHint(h, w) for w in (-q, q) (taken mod q first): the high bits,
// moved one step round the 16 classes where the hint is set, towards the
// side the low bits lie on.
Z1_VECTOR_CLONES void use_hints(int32_t* __restrict w, const uint8_t* __restrict h) {
  for (size_t i = 0; i < size_t(kN); i += 8)
#pragma GCC unroll 8
    for (size_t k = 0; k < 8; ++k) {
      const Decomposed d = decompose_inline(caddq(w[i + k]));
      const int32_t hint = h[i + k];
      // +1 when r0 > 0, else -1; zero without a hint.
      const int32_t step = hint * (1 - 2 * int32_t(uint32_t(-d.r0) >> 31 ^ 1));
      w[i + k] = (d.r1 + step) & 15;
    }
}

// ---------------------------------------------------------------------------
// Bit packing: little-endian bit order, each value in `Bits` bits. Eight
// values fill exactly `Bits` bytes, so the work is done in groups of eight
// whose shifts the compiler resolves at compile time.

template <int Bits, class F>
void pack(uint8_t* out, const int32_t* a, F to_field) {
  for (int g = 0; g < kN / 8; ++g, out += Bits, a += 8) {
    uint64_t acc = 0;
    int have = 0, pos = 0;
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
      acc |= uint64_t(uint32_t(to_field(a[k]))) << have;
      have += Bits;
#pragma GCC unroll 4
      for (; have >= 8; have -= 8, acc >>= 8) out[pos++] = uint8_t(acc);
    }
  }
}

template <int Bits, class F>
void unpack(int32_t* a, const uint8_t* in, F from_field) {
  constexpr uint32_t kMask = (uint32_t(1) << Bits) - 1;
  for (int g = 0; g < kN / 8; ++g, in += Bits, a += 8) {
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
      const int first = k * Bits / 8, shift = k * Bits % 8;
      uint32_t v = 0;
#pragma GCC unroll 4
      for (int b = 0; b < 4; ++b)
        if (first + b < Bits) v |= uint32_t(in[first + b]) << (8 * b);
      a[k] = from_field(int32_t((v >> shift) & kMask));
    }
  }
}

constexpr size_t kT1PolyBytes = 320;  // 10 bits per coefficient
constexpr size_t kEtaPolyBytes = 128;  // 4 bits
constexpr size_t kT0PolyBytes = 416;  // 13 bits
constexpr size_t kZPolyBytes = 640;   // 20 bits
constexpr size_t kW1PolyBytes = 128;  // 4 bits
static_assert(32 + kK * kT1PolyBytes == kPublicKeyBytes);
static_assert(128 + (kL + kK) * kEtaPolyBytes + kK * kT0PolyBytes == kSecretKeyBytes);
static_assert(kCTildeBytes + kL * kZPolyBytes + kOmega + kK == kSignatureBytes);

// ---------------------------------------------------------------------------
// Sampling.

inline bool use_x4() { return keccak::has_avx2() && !portable_forced(); }

}  // namespace

// Coefficients in [-eta, eta] from half-bytes below 9 (eta = 4), low half
// first. Branch-free while two more coefficients fit.
size_t rej_eta_portable(int32_t* a, size_t ctr, const uint8_t* buf, size_t len) {
  size_t pos = 0;
  // Which half-bytes are accepted says nothing about the accepted values
  // (each is uniform on 0..8 whatever the pattern), so the pattern, and with
  // it the count and the write positions, may be public.
  for (; ctr + 2 <= kN && pos < len; ++pos) {
    const uint32_t lo = buf[pos] & 15, hi = buf[pos] >> 4;
    a[ctr] = kEta - int32_t(lo);
    ctr += ct::declassify(lo < 9);
    a[ctr] = kEta - int32_t(hi);
    ctr += ct::declassify(hi < 9);
  }
  for (; ctr < kN && pos < len; ++pos) {
    const int32_t lo = buf[pos] & 15, hi = buf[pos] >> 4;
    if (ct::declassify(lo < 9)) a[ctr++] = kEta - lo;
    if (ct::declassify(hi < 9) && ctr < kN) a[ctr++] = kEta - hi;
  }
  return ctr;
}

namespace {

// W polynomials at a time with a W-way XOF (`Xof`), the spare lanes of the
// last group working on a copy of its last seed into a scratch polynomial.
template <size_t Rate, size_t W, class Xof, class Rej>
void sample_polys_wide(int32_t* const out[], const uint8_t* const seeds[], size_t seed_len, size_t count,
                       size_t first_blocks, Rej rej) {
  constexpr size_t kMaxFirst = 5;
  alignas(64) uint8_t buf[W][kMaxFirst * Rate];
  alignas(64) int32_t scratch[kN];
  for (size_t base = 0; base < count; base += W) {
    const uint8_t* in[W];
    int32_t* dst[W];
    uint8_t* bufs[W];
    for (size_t j = 0; j < W; ++j) {
      const size_t i = base + j < count ? base + j : count - 1;
      in[j] = seeds[i];
      dst[j] = base + j < count ? out[base + j] : scratch;
      bufs[j] = buf[j];
    }
    Xof x;
    x.absorb_once(in, seed_len);
    x.squeeze_blocks(bufs, first_blocks);
    size_t ctr[W];
    bool more = false;
    for (size_t j = 0; j < W; ++j) {
      ctr[j] = rej(dst[j], 0, buf[j], first_blocks * Rate);
      more |= ctr[j] < kN;
    }
    while (more) {
      x.squeeze_blocks(bufs, 1);
      more = false;
      for (size_t j = 0; j < W; ++j) {
        ctr[j] = rej(dst[j], ctr[j], buf[j], Rate);
        more |= ctr[j] < kN;
      }
    }
  }
  secure_wipe(buf, sizeof(buf));
  secure_wipe(scratch, sizeof(scratch));
}

inline bool use_x8() { return keccak::has_avx512vl() && !portable_forced(); }

// SHAKE256 of n inputs of one length `len`, the first `out_len` (at most
// one block, 136) bytes of each: eight side by side with AVX-512, four
// with AVX2, a lone last one (and everything on the portable path) alone.
// A short batch repeats its last input in the unused lanes.
void shake256_many(const uint8_t* const in[], size_t len, size_t n, uint8_t* const out[], size_t out_len) {
  for (size_t i = 0; i < n;) {
    const size_t rest = n - i;
    if (rest == 1 || !use_x4()) {
      keccak::shake256(out[i], out_len, ByteView(in[i], len));
      ++i;
      continue;
    }
    const size_t width = use_x8() && rest > 4 ? 8 : 4;
    const size_t m = std::min(width, rest);
    const uint8_t* lanes[8];
    alignas(8) uint8_t block[8][136];
    uint8_t* dst[8];
    for (size_t j = 0; j < width; ++j) {
      lanes[j] = in[i + std::min(j, m - 1)];
      dst[j] = block[j];
    }
    if (width == 8) {
      keccak::Shake256x8 x;
      x.absorb_once(lanes, len);
      x.squeeze_blocks(dst, 1);
    } else {
      keccak::Shake256x4 x;
      x.absorb_once(lanes, len);
      x.squeeze_blocks(dst, 1);
    }
    for (size_t j = 0; j < m; ++j) std::memcpy(out[i + j], block[j], out_len);
    i += m;
  }
}

// Fills `count` polynomials by rejection sampling, polynomial i from the
// XOF over seeds[i] (all of length seed_len). `Rej` consumes whole blocks;
// both rates are multiples of the 3-byte and 1-byte sample sizes, so a
// block boundary never splits a sample. Eight at a time with AVX-512, four
// with AVX2, else one by one.
template <size_t Rate, class Rej>
void sample_polys(int32_t* const out[], const uint8_t* const seeds[], size_t seed_len, size_t count,
                  size_t first_blocks, Rej rej) {
  using One = keccak::Sponge<Rate, 0x1F>;
  constexpr size_t kMaxFirst = 5;
  if (use_x8() && count > 4) {
    sample_polys_wide<Rate, 8, keccak::Shake8<Rate>>(out, seeds, seed_len, count, first_blocks, rej);
  } else if (use_x4()) {
    sample_polys_wide<Rate, 4, keccak::Shake4<Rate>>(out, seeds, seed_len, count, first_blocks, rej);
  } else {
    alignas(32) uint8_t buf[kMaxFirst * Rate];
    for (size_t i = 0; i < count; ++i) {
      One h;
      h.absorb(seeds[i], seed_len);
      h.squeeze_blocks(buf, first_blocks);
      size_t ctr = rej(out[i], 0, buf, first_blocks * Rate);
      while (ctr < kN) {
        h.squeeze_blocks(buf, 1);
        ctr = rej(out[i], ctr, buf, Rate);
      }
    }
    secure_wipe(buf, sizeof(buf));
  }
}

// A-hat[r][s] from rho || s || r (SHAKE128), already in NTT form.
void expand_a(int32_t a[kK][kL][kN], const uint8_t rho[32]) {
  uint8_t seeds[kK * kL][34];
  const uint8_t* seed_ptrs[kK * kL];
  int32_t* outs[kK * kL];
  for (int r = 0; r < kK; ++r)
    for (int s = 0; s < kL; ++s) {
      const int i = r * kL + s;
      std::memcpy(seeds[i], rho, 32);
      seeds[i][32] = uint8_t(s);
      seeds[i][33] = uint8_t(r);
      seed_ptrs[i] = seeds[i];
      outs[i] = a[r][s];
    }
  // 5 blocks of 168 bytes give 280 candidates, nearly always enough for 256.
  sample_polys<168>(outs, seed_ptrs, 34, kK * kL, 5, kernels().rej_uniform);
}

// s1 (l polynomials) and s2 (k polynomials) from rho' || counter (SHAKE256).
void expand_s(int32_t s1[kL][kN], int32_t s2[kK][kN], const uint8_t rho_prime[64]) {
  uint8_t seeds[kL + kK][66];
  const uint8_t* seed_ptrs[kL + kK];
  int32_t* outs[kL + kK];
  for (int r = 0; r < kL + kK; ++r) {
    std::memcpy(seeds[r], rho_prime, 64);
    seeds[r][64] = uint8_t(r);
    seeds[r][65] = uint8_t(r >> 8);
    seed_ptrs[r] = seeds[r];
    outs[r] = r < kL ? s1[r] : s2[r - kL];
  }
  // 2 blocks give 544 half-bytes; 256 acceptances at 9/16 need ~455.
  sample_polys<136>(outs, seed_ptrs, 66, kL + kK, 2, kernels().rej_eta);
  secure_wipe(seeds, sizeof(seeds));
}

// The mask polynomials of ExpandMask(rho'', kappa): polynomial r of attempt
// kappa comes from SHAKE256(rho'' || kappa + r), 20-bit values v giving the
// coefficients gamma1 - v. Each attempt takes the next kL nonces, so the
// stream is produced four polynomials at a time (one four-way SHAKE256)
// ahead of need, with the surplus carried to the next attempt. Without the
// four-way form each polynomial is made on its own.
class MaskStream {
 public:
  explicit MaskStream(const uint8_t rho_pp[64]) { std::memcpy(seed_, rho_pp, 64); }
  MaskStream(const MaskStream&) = delete;
  MaskStream& operator=(const MaskStream&) = delete;
  ~MaskStream() {
    secure_wipe(seed_, sizeof(seed_));
    secure_wipe(ready_, sizeof(ready_));
  }

  // The next attempt's kL polynomials.
  void next(int32_t y[kL][kN]) {
    if (!use_x4()) {
      for (int r = 0; r < kL; ++r) make_one(y[r], next_nonce_++);
      return;
    }
    while (count_ < kL) make_four();
    std::memcpy(y, ready_, sizeof(int32_t) * kL * kN);
    count_ -= kL;
    std::memmove(ready_, ready_ + kL, sizeof(int32_t) * kN * size_t(count_));
  }

 private:
  static constexpr size_t kBlocks = (kZPolyBytes + 135) / 136;  // 5

  void seed_for(uint8_t out[66], uint32_t nonce) const {
    std::memcpy(out, seed_, 64);
    out[64] = uint8_t(nonce);
    out[65] = uint8_t(nonce >> 8);
  }

  static void unpack_mask(int32_t* y, const uint8_t* buf) {
    unpack<20>(y, buf, [](int32_t v) { return kGamma1 - v; });
  }

  void make_one(int32_t* y, uint32_t nonce) {
    alignas(32) uint8_t in[66];
    alignas(32) uint8_t buf[kBlocks * 136];
    seed_for(in, nonce);
    keccak::Shake256 h;
    h.absorb(in, sizeof(in));
    h.squeeze_blocks(buf, kBlocks);
    unpack_mask(y, buf);
    secure_wipe(in, sizeof(in));
    secure_wipe(buf, sizeof(buf));
  }

  void make_four() {
    alignas(32) uint8_t in[4][66];
    alignas(32) uint8_t buf[4][kBlocks * 136];
    for (int j = 0; j < 4; ++j) seed_for(in[j], next_nonce_ + uint32_t(j));
    next_nonce_ += 4;
    keccak::Shake256x4 x;
    const uint8_t* ins[4] = {in[0], in[1], in[2], in[3]};
    uint8_t* outs[4] = {buf[0], buf[1], buf[2], buf[3]};
    x.absorb_once(ins, 66);
    x.squeeze_blocks(outs, kBlocks);
    for (int j = 0; j < 4; ++j) unpack_mask(ready_[count_ + j], buf[j]);
    count_ += 4;
    secure_wipe(in, sizeof(in));
    secure_wipe(buf, sizeof(buf));
  }

  uint8_t seed_[64];
  uint32_t next_nonce_ = 0;
  int count_ = 0;  // polynomials ready, at most kL - 1 + 4
  alignas(32) int32_t ready_[kL + 3][kN];
};

// c = SampleInBall(c-tilde): tau coefficients +-1, the rest 0. The challenge
// is public once a signature is released, and the challenge of a rejected
// attempt may be revealed without harm, so the data-dependent indices here
// are acceptable.
//
// The sampling over the stream SHAKE256(c-tilde), given its first 136-byte
// block; `more` refills the block, or returns false when the caller has
// no more of the stream.
template <class More>
bool sample_in_ball_over(int32_t c[kN], uint8_t block[136], More more) {
  uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= uint64_t(block[i]) << (8 * i);
  size_t pos = 8;
  std::memset(c, 0, kN * sizeof(int32_t));
  for (int i = kN - kTau; i < kN; ++i) {
    int j;
    do {
      if (pos == 136) {
        if (!more(block)) return false;
        pos = 0;
      }
      j = block[pos++];
    } while (j > i);
    c[i] = c[j];
    c[j] = 1 - 2 * int32_t(signs & 1);
    signs >>= 1;
  }
  return true;
}

// From the stream's first block only (computed side by side for several
// signatures); false if it does not suffice, which is rare.
bool sample_in_ball_from(int32_t c[kN], const uint8_t first[136]) {
  uint8_t block[136];
  std::memcpy(block, first, sizeof block);
  return sample_in_ball_over(c, block, [](uint8_t*) { return false; });
}

void sample_in_ball(int32_t c[kN], const uint8_t ctilde[kCTildeBytes]) {
  keccak::Shake256 h;
  h.absorb(ctilde, kCTildeBytes);
  uint8_t block[136];
  h.squeeze(block, sizeof(block));
  sample_in_ball_over(c, block, [&](uint8_t* b) {
    h.squeeze(b, 136);
    return true;
  });
}

// ---------------------------------------------------------------------------
// Encodings.

void pack_t1(uint8_t* out, const int32_t* t1) { pack<10>(out, t1, [](int32_t v) { return v; }); }
void unpack_t1(int32_t* t1, const uint8_t* in) { unpack<10>(t1, in, [](int32_t v) { return v; }); }
void pack_eta(uint8_t* out, const int32_t* s) { pack<4>(out, s, [](int32_t v) { return kEta - v; }); }
void pack_t0(uint8_t* out, const int32_t* t0) {
  pack<13>(out, t0, [](int32_t v) { return (1 << (kD - 1)) - v; });
}
void pack_z(uint8_t* out, const int32_t* z) { pack<20>(out, z, [](int32_t v) { return kGamma1 - v; }); }
void unpack_z(int32_t* z, const uint8_t* in) { unpack<20>(z, in, [](int32_t v) { return kGamma1 - v; }); }
void pack_w1(uint8_t* out, const int32_t* w1) { pack<4>(out, w1, [](int32_t v) { return v; }); }

// HintBitUnpack: false when the encoding is not the unique one (indices not
// strictly increasing within a polynomial, counts decreasing or above omega,
// or non-zero padding).
bool unpack_hints(uint8_t h[kK][kN], const uint8_t* y) {
  std::memset(h, 0, sizeof(uint8_t) * kK * kN);
  int index = 0;
  for (int i = 0; i < kK; ++i) {
    const int limit = y[kOmega + i];
    if (limit < index || limit > kOmega) return false;
    const int first = index;
    for (; index < limit; ++index) {
      if (index > first && y[index - 1] >= y[index]) return false;
      h[i][y[index]] = 1;
    }
  }
  for (int i = index; i < kOmega; ++i)
    if (y[i] != 0) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Work areas, kept off the stack (they are large for small stacks such as
// wasm's) and wiped when done.

template <class T>
class Wiped {
 public:
  // Not zero-filled: every field is written before it is read.
  Wiped() : p_(new T) {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { secure_wipe(p_.get(), sizeof(T)); }
  T* operator->() { return p_.get(); }
  T& operator*() { return *p_; }

 private:
  std::unique_ptr<T> p_;
};

void absorb_message(keccak::Shake256& h, ByteView message, ByteView context) {
  h.absorb_byte(0);  // pure (not pre-hashed) mode
  h.absorb_byte(uint8_t(context.size()));
  h.absorb(context);
  h.absorb(message);
}

}  // namespace

struct SecretAccess {
  struct KeygenWork {
    alignas(32) int32_t s1[kL][kN];
    alignas(32) int32_t s2[kK][kN];
    alignas(32) int32_t t[kK][kN];
    alignas(32) int32_t t1[kK][kN];
    uint8_t expanded[128];
  };

  static KeyPair keygen(const std::array<uint8_t, 32>& xi) {
    const Kernels& kern = kernels();
    std::unique_ptr<ExpandedSecret> sk(new ExpandedSecret);
    Wiped<KeygenWork> w;

    uint8_t seed[34];
    std::memcpy(seed, xi.data(), 32);
    seed[32] = uint8_t(kK);
    seed[33] = uint8_t(kL);
    keccak::shake256(w->expanded, sizeof(w->expanded), ByteView(seed, sizeof(seed)));
    secure_wipe(seed, sizeof(seed));
    // rho is the first part of the public key.
    ct::declassify(w->expanded, 32);
    const uint8_t* rho = w->expanded;
    const uint8_t* rho_prime = w->expanded + 32;
    const uint8_t* key = w->expanded + 96;
    std::memcpy(sk->rho_.data(), rho, 32);
    std::memcpy(sk->key_.data(), key, 32);

    expand_a(sk->a_, rho);
    expand_s(w->s1, w->s2, rho_prime);

    for (int i = 0; i < kL; ++i) to_ntt(kern, sk->s1_[i], w->s1[i]);
    for (int i = 0; i < kK; ++i) to_ntt(kern, sk->s2_[i], w->s2[i]);

    // t = A s1 + s2, then split into t1 (public) and t0.
    Bytes pk(kPublicKeyBytes);
    std::memcpy(pk.data(), rho, 32);
    for (int i = 0; i < kK; ++i) {
      const int32_t* a_row[kL];
      const int32_t* s1_hat[kL];
      for (int j = 0; j < kL; ++j) {
        a_row[j] = sk->a_[i][j];
        s1_hat[j] = sk->s1_[j];
      }
      kern.dot(w->t[i], a_row, s1_hat, kL);
      kern.invntt(w->t[i]);
      for (int j = 0; j < kN; ++j) {
        const int32_t t = freeze(w->t[i][j] + w->s2[i][j]);
        const int32_t t1 = (t + (1 << (kD - 1)) - 1) >> kD;  // Power2Round
        w->t1[i][j] = t1;
        w->t[i][j] = t - (t1 << kD);  // t0 in (-2^12, 2^12]
      }
      pack_t1(pk.data() + 32 + i * kT1PolyBytes, w->t1[i]);
      to_ntt(kern, sk->t0_[i], w->t[i]);
    }
    // The public key is published.
    ct::declassify(pk.data(), pk.size());
    keccak::shake256(sk->tr_.data(), sk->tr_.size(), pk);
    return KeyPair{std::move(pk), std::move(sk)};
  }

  struct SignWork {
    alignas(32) int32_t y[kL][kN];
    alignas(32) int32_t y_hat[kL][kN];
    alignas(32) int32_t w[kK][kN];
    alignas(32) int32_t w1[kK][kN];
    alignas(32) int32_t z[kL][kN];
    alignas(32) int32_t r[kK][kN];   // w - c s2, in [0, q)
    alignas(32) int32_t ct0[kK][kN];
    alignas(32) int32_t c[kN];
    alignas(32) int32_t c_hat[kN];
    uint8_t mu[64];
    uint8_t rho_pp[64];
    uint8_t ctilde[kCTildeBytes];
    uint8_t w1_packed[kK * kW1PolyBytes];
  };

  static Bytes sign(const ExpandedSecret& sk, ByteView message, ByteView context,
                    const std::array<uint8_t, 32>& rnd) {
    // The length goes into M' as one byte; a longer context is a caller bug,
    // and an empty result could be mistaken for a signature.
    if (context.size() > kMaxContextBytes) fault_stop("ml-dsa context too long");
    const Kernels& kern = kernels();
    Wiped<SignWork> w;
    {
      keccak::Shake256 h;
      h.absorb(sk.tr_.data(), sk.tr_.size());
      absorb_message(h, message, context);
      h.squeeze(w->mu, sizeof(w->mu));
    }
    {
      keccak::Shake256 h;
      h.absorb(sk.key_.data(), sk.key_.size());
      h.absorb(rnd.data(), rnd.size());
      h.absorb(w->mu, sizeof(w->mu));
      h.squeeze(w->rho_pp, sizeof(w->rho_pp));
    }

    MaskStream masks(w->rho_pp);
    for (;;) {
      masks.next(w->y);
      std::memcpy(w->y_hat, w->y, sizeof(w->y));
      for (int i = 0; i < kL; ++i) kern.ntt(w->y_hat[i]);

      // w = A y; w1 = HighBits(w).
      for (int i = 0; i < kK; ++i) {
        const int32_t* a_row[kL];
        const int32_t* y_hat[kL];
        for (int j = 0; j < kL; ++j) {
          a_row[j] = sk.a_[i][j];
          y_hat[j] = w->y_hat[j];
        }
        kern.dot(w->w[i], a_row, y_hat, kL);
        kern.invntt(w->w[i]);
      }
      high_bits(&w->w[0][0], &w->w1[0][0], kK * kN);
      for (int i = 0; i < kK; ++i) pack_w1(w->w1_packed + i * kW1PolyBytes, w->w1[i]);
      {
        keccak::Shake256 h;
        h.absorb(w->mu, sizeof(w->mu));
        h.absorb(w->w1_packed, sizeof(w->w1_packed));
        h.squeeze(w->ctilde, sizeof(w->ctilde));
      }
      // The accepted challenge is in the signature; a rejected one is a hash
      // of w1 that gives no handle on y or the key (see the header).
      ct::declassify(w->ctilde, sizeof(w->ctilde));
      sample_in_ball(w->c, w->ctilde);
      std::memcpy(w->c_hat, w->c, sizeof(w->c));
      kern.ntt(w->c_hat);

      // z = y + c s1, which must stay below gamma1 - beta.
      for (int i = 0; i < kL; ++i) product(kern, w->z[i], w->c_hat, sk.s1_[i]);
      add_centered(&w->z[0][0], &w->y[0][0], kL * kN);
      // Each check's outcome is public: only whether an attempt was
      // rejected, not by how much or where.
      if (ct::declassify(exceeds(&w->z[0][0], kL * kN, kGamma1 - kBeta))) continue;

      // r = w - c s2, whose low bits must stay below gamma2 - beta.
      for (int i = 0; i < kK; ++i) product(kern, w->r[i], w->c_hat, sk.s2_[i]);
      if (ct::declassify(subtract_low_bits_exceed(&w->r[0][0], &w->w[0][0], kK * kN))) continue;

      // c t0 must stay below gamma2; the hints say where adding it back
      // changes the high bits (computed in place of c t0).
      for (int i = 0; i < kK; ++i) product(kern, w->ct0[i], w->c_hat, sk.t0_[i]);
      make_centered(&w->ct0[0][0], kK * kN);
      if (ct::declassify(exceeds(&w->ct0[0][0], kK * kN, kGamma2))) continue;
      const int32_t hint_count = make_hints(&w->ct0[0][0], &w->r[0][0], kK * kN);
      if (ct::declassify(hint_count > kOmega)) continue;
      // The attempt is accepted, and the hint bits go out in the signature.
      ct::declassify(w->ct0, sizeof(w->ct0));

      Bytes sig(kSignatureBytes, 0);
      std::memcpy(sig.data(), w->ctilde, kCTildeBytes);
      for (int i = 0; i < kL; ++i) pack_z(sig.data() + kCTildeBytes + i * kZPolyBytes, w->z[i]);
      // The hints are part of the released signature; encoding them may branch.
      uint8_t* hints = sig.data() + kCTildeBytes + kL * kZPolyBytes;
      int index = 0;
      for (int i = 0; i < kK; ++i) {
        for (int j = 0; j < kN; ++j)
          if (w->ct0[i][j]) hints[index++] = uint8_t(j);
        hints[kOmega + i] = uint8_t(index);
      }
      return sig;
    }
  }

  static Bytes encode(const ExpandedSecret& sk) {
    const Kernels& kern = kernels();
    Bytes out(kSecretKeyBytes);
    uint8_t* p = out.data();
    std::memcpy(p, sk.rho_.data(), 32);
    std::memcpy(p + 32, sk.key_.data(), 32);
    std::memcpy(p + 64, sk.tr_.data(), 64);
    p += 128;
    alignas(32) int32_t poly[kN];
    for (int i = 0; i < kL; ++i, p += kEtaPolyBytes) {
      from_ntt(kern, poly, sk.s1_[i]);
      pack_eta(p, poly);
    }
    for (int i = 0; i < kK; ++i, p += kEtaPolyBytes) {
      from_ntt(kern, poly, sk.s2_[i]);
      pack_eta(p, poly);
    }
    for (int i = 0; i < kK; ++i, p += kT0PolyBytes) {
      from_ntt(kern, poly, sk.t0_[i]);
      pack_t0(p, poly);
    }
    secure_wipe(poly, sizeof(poly));
    return out;
  }

  static void wipe(ExpandedSecret& sk) {
    secure_wipe(sk.rho_.data(), sk.rho_.size());
    secure_wipe(sk.key_.data(), sk.key_.size());
    secure_wipe(sk.tr_.data(), sk.tr_.size());
    secure_wipe(sk.s1_, sizeof(sk.s1_));
    secure_wipe(sk.s2_, sizeof(sk.s2_));
    secure_wipe(sk.t0_, sizeof(sk.t0_));
    // a_ is not wiped: it is expanded from rho, which the public key shows.
  }

 private:
  // NTT form with coefficients in [0, q), from a polynomial with |a| < q.
  static void to_ntt(const Kernels& kern, int32_t out[kN], const int32_t in[kN]) {
    std::memcpy(out, in, kN * sizeof(int32_t));
    kern.ntt(out);
    for (int j = 0; j < kN; ++j) out[j] = freeze(out[j]);
  }

  // Back from NTT form to centered coefficients.
  static void from_ntt(const Kernels& kern, int32_t out[kN], const int32_t in[kN]) {
    std::memcpy(out, in, kN * sizeof(int32_t));
    kern.invntt(out);  // leaves a factor 2^32
    for (int j = 0; j < kN; ++j) out[j] = center(freeze(montgomery_reduce(out[j])));
  }

  // out = a * b (both NTT form), back in normal form, in (-q, q).
  static void product(const Kernels& kern, int32_t out[kN], const int32_t a[kN], const int32_t b[kN]) {
    const int32_t* pa[1] = {a};
    const int32_t* pb[1] = {b};
    kern.dot(out, pa, pb, 1);
    kern.invntt(out);
  }
};

}  // namespace detail

using namespace detail;

ExpandedSecret::~ExpandedSecret() { SecretAccess::wipe(*this); }

KeyPair keygen_internal(const std::array<uint8_t, 32>& xi) { return SecretAccess::keygen(xi); }

Bytes sign(const ExpandedSecret& sk, ByteView message, ByteView context, const std::array<uint8_t, 32>& rnd) {
  return SecretAccess::sign(sk, message, context, rnd);
}

Bytes encode_secret_key(const ExpandedSecret& sk) { return SecretAccess::encode(sk); }

namespace detail {

struct VerifyAccess {
  static std::unique_ptr<PreparedPublicKey> make() {
    return std::unique_ptr<PreparedPublicKey>(new PreparedPublicKey);  // filled before any read
  }

  static void prepare(PreparedPublicKey& pk, const uint8_t* public_key) {
    std::array<uint8_t, 64> tr;
    keccak::shake256(tr.data(), tr.size(), ByteView(public_key, kPublicKeyBytes));
    prepare_with(pk, public_key, tr);
  }

  // prepare() with tr = H(public_key, 64) already computed.
  static void prepare_with(PreparedPublicKey& pk, const uint8_t* public_key, const std::array<uint8_t, 64>& tr) {
    const Kernels& kern = kernels();
    pk.tr_ = tr;
    expand_a(pk.a_, public_key);
    for (int i = 0; i < kK; ++i) {
      unpack_t1(pk.t1_[i], public_key + 32 + i * kT1PolyBytes);
      for (int j = 0; j < kN; ++j) pk.t1_[i][j] <<= kD;
      kern.ntt(pk.t1_[i]);
    }
  }

  static bool verify(const PreparedPublicKey& pk, ByteView message, ByteView context, ByteView signature) {
    const PreparedInput one{&pk, message, signature};
    bool ok = false;
    verify_batch(&one, 1, context, &ok);
    return ok;
  }

  // verify() of n signatures, each against its prepared key, under one
  // context; ok[k] for the k-th. The arithmetic is per signature, the
  // SHAKE256 work of all of them (mu, the challenge's stream, the final
  // check value) goes side by side.
  static void verify_batch(const PreparedInput* in, size_t n, ByteView context, bool* ok) {
    const Kernels& kern = kernels();
    // About 12 KiB per signature, every field written before it is read.
    struct Work {
      alignas(32) int32_t z_hat[kL][kN];
      alignas(32) int32_t neg_c_hat[kN];
      alignas(32) int32_t w[kN];
      alignas(32) uint8_t hints[kK][kN];
      uint8_t check_in[64 + kK * kW1PolyBytes];  // mu, then w1 packed
      uint8_t stream[136];                       // the challenge's first block
      uint8_t ctilde2[kCTildeBytes];
      Bytes mu_in;  // tr || M'
    };
    // Left uninitialised (default-initialised): each field is written before use.
    std::unique_ptr<Work[]> work(new Work[n]);
    std::vector<size_t> live;
    for (size_t k = 0; k < n; ++k) {
      ok[k] = false;
      const ByteView sig = in[k].signature;
      if (sig.size() != kSignatureBytes || context.size() > kMaxContextBytes) continue;
      Work& wk = work[k];
      for (int i = 0; i < kL; ++i) unpack_z(wk.z_hat[i], sig.data() + kCTildeBytes + i * kZPolyBytes);
      if (exceeds(&wk.z_hat[0][0], kL * kN, kGamma1 - kBeta)) continue;
      if (!unpack_hints(wk.hints, sig.data() + kCTildeBytes + kL * kZPolyBytes)) continue;
      live.push_back(k);
    }
    if (live.empty()) return;

    // mu = H(tr || 0 || len(ctx) || ctx || M, 64), side by side for the
    // inputs of one length (messages are nearly always 32-byte digests).
    for (size_t k : live) {
      Bytes& m = work[k].mu_in;
      m.reserve(64 + 2 + context.size() + in[k].message.size());
      m.insert(m.end(), in[k].key->tr_.begin(), in[k].key->tr_.end());
      m.push_back(0);  // pure (not pre-hashed) mode
      m.push_back(uint8_t(context.size()));
      m.insert(m.end(), context.begin(), context.end());
      m.insert(m.end(), in[k].message.begin(), in[k].message.end());
    }
    std::vector<const uint8_t*> srcs;
    std::vector<uint8_t*> dsts;
    std::vector<bool> done(n, false);
    for (size_t a = 0; a < live.size(); ++a) {
      if (done[live[a]]) continue;
      const size_t len = work[live[a]].mu_in.size();
      srcs.clear();
      dsts.clear();
      for (size_t b = a; b < live.size(); ++b) {
        if (done[live[b]] || work[live[b]].mu_in.size() != len) continue;
        done[live[b]] = true;
        srcs.push_back(work[live[b]].mu_in.data());
        dsts.push_back(work[live[b]].check_in);
      }
      shake256_many(srcs.data(), len, srcs.size(), dsts.data(), 64);
    }

    // The challenge c from c-tilde.
    srcs.clear();
    dsts.clear();
    for (size_t k : live) {
      srcs.push_back(in[k].signature.data());
      dsts.push_back(work[k].stream);
    }
    shake256_many(srcs.data(), kCTildeBytes, live.size(), dsts.data(), sizeof(Work::stream));

    for (size_t k : live) {
      Work& wk = work[k];
      for (int i = 0; i < kL; ++i) kern.ntt(wk.z_hat[i]);
      // One block nearly always suffices; otherwise the stream is read on.
      if (!sample_in_ball_from(wk.neg_c_hat, wk.stream)) sample_in_ball(wk.neg_c_hat, in[k].signature.data());
      kern.ntt(wk.neg_c_hat);
      for (int j = 0; j < kN; ++j) wk.neg_c_hat[j] = -wk.neg_c_hat[j];

      // w' = A z - c t1 2^d, then w1' = UseHint(h, w').
      const PreparedPublicKey& pk = *in[k].key;
      for (int i = 0; i < kK; ++i) {
        const int32_t* lhs[kL + 1];
        const int32_t* rhs[kL + 1];
        for (int j = 0; j < kL; ++j) {
          lhs[j] = pk.a_[i][j];
          rhs[j] = wk.z_hat[j];
        }
        lhs[kL] = wk.neg_c_hat;
        rhs[kL] = pk.t1_[i];
        kern.dot(wk.w, lhs, rhs, kL + 1);
        kern.invntt(wk.w);
        use_hints(wk.w, wk.hints[i]);
        pack_w1(wk.check_in + 64 + i * kW1PolyBytes, wk.w);
      }
    }

    // c-tilde' = H(mu || w1, 48) must equal the signature's c-tilde.
    srcs.clear();
    dsts.clear();
    for (size_t k : live) {
      srcs.push_back(work[k].check_in);
      dsts.push_back(work[k].ctilde2);
    }
    shake256_many(srcs.data(), sizeof(Work::check_in), live.size(), dsts.data(), kCTildeBytes);
    for (size_t k : live) ok[k] = std::memcmp(in[k].signature.data(), work[k].ctilde2, kCTildeBytes) == 0;
  }
};

}  // namespace detail

std::unique_ptr<PreparedPublicKey> prepare_public_key(ByteView public_key) {
  if (public_key.size() != kPublicKeyBytes) return nullptr;
  std::unique_ptr<PreparedPublicKey> pk = VerifyAccess::make();
  VerifyAccess::prepare(*pk, public_key.data());
  return pk;
}

namespace {

// tr = H(pk, 64) of n keys of kPublicKeyBytes each, side by side.
void public_key_hashes(const uint8_t* const keys[], size_t n, std::array<uint8_t, 64>* out) {
  std::vector<uint8_t*> dst(n);
  for (size_t i = 0; i < n; ++i) dst[i] = out[i].data();
  shake256_many(keys, kPublicKeyBytes, n, dst.data(), 64);
}

}  // namespace

std::vector<std::unique_ptr<PreparedPublicKey>> prepare_public_keys(std::span<const ByteView> public_keys) {
  std::vector<const uint8_t*> good;
  for (ByteView k : public_keys)
    if (k.size() == kPublicKeyBytes) good.push_back(k.data());
  std::vector<std::array<uint8_t, 64>> tr(good.size());
  public_key_hashes(good.data(), good.size(), tr.data());
  std::vector<std::unique_ptr<PreparedPublicKey>> out(public_keys.size());
  for (size_t i = 0, g = 0; i < public_keys.size(); ++i) {
    if (public_keys[i].size() != kPublicKeyBytes) continue;
    out[i] = VerifyAccess::make();
    VerifyAccess::prepare_with(*out[i], public_keys[i].data(), tr[g++]);
  }
  return out;
}

void verify_many(std::span<const VerifyInput> inputs, ByteView context, bool* ok) {
  std::vector<size_t> formed;
  std::vector<const uint8_t*> keys;
  for (size_t i = 0; i < inputs.size(); ++i) {
    ok[i] = false;
    if (inputs[i].public_key.size() == kPublicKeyBytes && inputs[i].signature.size() == kSignatureBytes &&
        context.size() <= kMaxContextBytes) {
      formed.push_back(i);
      keys.push_back(inputs[i].public_key.data());
    }
  }
  if (formed.empty()) return;
  std::vector<std::array<uint8_t, 64>> tr(formed.size());
  public_key_hashes(keys.data(), keys.size(), tr.data());
  // Eight expanded keys (about 37 KiB each, on the heap) reused batch
  // after batch.
  constexpr size_t kBatch = 8;
  std::unique_ptr<PreparedPublicKey> pk[kBatch];
  for (size_t base = 0; base < formed.size(); base += kBatch) {
    const size_t m = std::min(kBatch, formed.size() - base);
    PreparedInput batch[kBatch];
    bool batch_ok[kBatch];
    for (size_t j = 0; j < m; ++j) {
      if (!pk[j]) pk[j] = VerifyAccess::make();
      const VerifyInput& one = inputs[formed[base + j]];
      VerifyAccess::prepare_with(*pk[j], one.public_key.data(), tr[base + j]);
      batch[j] = PreparedInput{pk[j].get(), one.message, one.signature};
    }
    VerifyAccess::verify_batch(batch, m, context, batch_ok);
    for (size_t j = 0; j < m; ++j) ok[formed[base + j]] = batch_ok[j];
  }
}

void verify_prepared_many(std::span<const PreparedInput> inputs, ByteView context, bool* ok) {
  VerifyAccess::verify_batch(inputs.data(), inputs.size(), context, ok);
}

bool verify_prepared(const PreparedPublicKey& public_key, ByteView message, ByteView context, ByteView signature) {
  return VerifyAccess::verify(public_key, message, context, signature);
}

bool verify(ByteView public_key, ByteView message, ByteView context, ByteView signature) {
  if (public_key.size() != kPublicKeyBytes || signature.size() != kSignatureBytes ||
      context.size() > kMaxContextBytes)
    return false;
  // The expanded key is about 37 KiB: on the heap, as small stacks (wasm's)
  // would not hold it.
  auto pk = prepare_public_key(public_key);
  return VerifyAccess::verify(*pk, message, context, signature);
}

}  // namespace z1::mldsa65
