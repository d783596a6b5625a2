/*
 * Implements the Keccak-f[1600] permutation and the sponges built on it. The portable permutation
 * runs two rounds per step between the caller's state and a scratch array. The four- and eight-way
 * forms either call a vector kernel chosen by a cached CPU check or de-interleave each state and
 * run the portable permutation on it. Sponge, Shake4 and Shake8 XOR input into the rate bytes,
 * pad, and read output from those bytes. For Sponge, pos_ and squeezing_ carry the position across
 * absorb, finalize and squeeze calls. Shake4 and Shake8 need absorb_once before squeeze_blocks.
 */
#include "crypto/keccak.h"

#include <bit>
#include <cstring>

#include "crypto/keccak_tables.h"

namespace z1::keccak {
namespace {

using tables::kRho;
using tables::kRoundConstants;

// Reads 8 bytes as a little-endian lane on any host; on big-endian hosts p[0] is shifted in last
// and so ends up as the least significant byte.
inline uint64_t load64(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  } else {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
  }
}

inline void store64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, 8);
  } else {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
  }
}

// State byte pos is byte pos % 8 of lane pos / 8, counted from the low end; e.g. pos 13 is lane 1,
// shift 40.
inline void xor_byte(State& s, size_t pos, uint8_t b) {
  s[pos / 8] ^= uint64_t(b) << (8 * (pos % 8));
}

inline uint8_t get_byte(const State& s, size_t pos) { return uint8_t(s[pos / 8] >> (8 * (pos % 8))); }

// XORs len bytes into the state starting at byte offset pos.
void xor_bytes(State& s, size_t pos, const uint8_t* in, size_t len) {
  // Single bytes until pos reaches a lane boundary, then whole lanes, then the tail; e.g. pos 5,
  // len 12 gives 3 single bytes, one lane at bytes 8..15, then 1 byte.
  while (len > 0 && pos % 8 != 0) {
    xor_byte(s, pos++, *in++);
    --len;
  }
  for (; len >= 8; len -= 8, pos += 8, in += 8) s[pos / 8] ^= load64(in);
  while (len > 0) {
    xor_byte(s, pos++, *in++);
    --len;
  }
}

void read_bytes(const State& s, size_t pos, uint8_t* out, size_t len) {
  while (len > 0 && pos % 8 != 0) {
    *out++ = get_byte(s, pos++);
    --len;
  }
  for (; len >= 8; len -= 8, pos += 8, out += 8) store64(out, s[pos / 8]);
  while (len > 0) {
    *out++ = get_byte(s, pos++);
    --len;
  }
}

bool detect_avx2() {
#if defined(__x86_64__)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

bool detect_avx512vl() {
#if defined(__x86_64__)
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
#else
  return false;
#endif
}



}  // namespace

namespace {

// One round from `a` into `e`, one output plane at a time: theta's column
// effect, rho and pi give the plane's five lanes, chi combines them. Only a
// handful of values are live at once, so the state can stay in memory (two
// alternating arrays) without spilling registers. Lane (x, y) of the output
// comes from lane (x + 3y mod 5, x) of the input.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__)
// Also compiled for CPUs with BMI (one-instruction and-not, flag-free
// rotates); the better copy is picked when the program loads.
#define Z1_KECCAK_CLONES __attribute__((target_clones("arch=haswell", "default")))
#else
#define Z1_KECCAK_CLONES
#endif

// `a` and `e` must be distinct arrays, because output planes are written while later planes still
// read `a`. c holds the column parities and d the theta term. For y = 1, x = 1: sx = 4 and src =
// 9, so b[1] comes from lane (4, 1). Chi uses only b, and iota touches only e[0].
[[gnu::always_inline]] inline void round_into(const uint64_t* a, uint64_t* e, uint64_t rc) {
  uint64_t c[5], d[5];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 5
  for (int y = 0; y < 5; ++y) {
    uint64_t b[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      const int sx = (x + 3 * y) % 5;
      const int src = sx + 5 * x;
      b[x] = std::rotl(a[src] ^ d[sx], int(kRho[size_t(src)]));
    }
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) e[x + 5 * y] = b[x] ^ (~b[(x + 1) % 5] & b[(x + 2) % 5]);
  }
  e[0] ^= rc;
}

}  // namespace

Z1_KECCAK_CLONES void permute_portable(State& st) {
  uint64_t e[25];
  uint64_t* a = st.data();
#pragma GCC unroll 2
  // Twelve pairs of rounds, a to e and then e back to a, so after 24 rounds the result is already
  // in `st` and needs no copy.
  for (int round = 0; round < 24; round += 2) {
    round_into(a, e, kRoundConstants[size_t(round)]);
    round_into(e, a, kRoundConstants[size_t(round) + 1]);
  }
}

void permute4_portable(State4& s) {
  for (int j = 0; j < 4; ++j) {
    State one;
    // State j's lane i sits at 4 * i + j, so this gathers one state, permutes it and scatters it
    // back.
    for (int i = 0; i < 25; ++i) one[i] = s.lanes[4 * i + j];
    permute_portable(one);
    for (int i = 0; i < 25; ++i) s.lanes[4 * i + j] = one[i];
  }
}

// Function-local statics: correct even when called from another file's
// static initialisation.
bool has_avx2() {
  // A function-local static is initialised once, even with concurrent callers, so the CPU is
  // queried only on the first call.
  static const bool yes = detect_avx2();
  return yes;
}

bool has_avx512vl() {
  static const bool yes = detect_avx512vl();
  return yes;
}

// A single state has an AVX-512 path only; without it the portable permutation is used, even when
// AVX2 is present.
void permute(State& s) {
#if defined(__x86_64__)
  if (has_avx512vl()) {
    permute_avx512(s);
    return;
  }
#endif
  permute_portable(s);
}

// Prefers AVX-512VL, then AVX2, then four portable permutations.
void permute4(State4& s) {
#if defined(__x86_64__)
  if (has_avx512vl()) {
    permute4_avx512vl(s);
    return;
  }
  if (has_avx2()) {
    permute4_avx2(s);
    return;
  }
#endif
  permute4_portable(s);
}

void permute8_portable(State8& s) {
  for (int j = 0; j < 8; ++j) {
    State one;
    for (int i = 0; i < 25; ++i) one[i] = s.lanes[8 * i + j];
    permute_portable(one);
    for (int i = 0; i < 25; ++i) s.lanes[8 * i + j] = one[i];
  }
}

void permute8(State8& s) {
#if defined(__x86_64__)
  if (has_avx512vl()) {
    permute8_avx512(s);
    return;
  }
#endif
  permute8_portable(s);
}

template <size_t Rate, uint8_t Pad>
Sponge<Rate, Pad>::~Sponge() {
  // The state may hold secret input, so it is wiped before the memory is released.
  secure_wipe(s_.data(), sizeof(s_));
}

template <size_t Rate, uint8_t Pad>
void Sponge<Rate, Pad>::absorb(const uint8_t* data, size_t len) {
  while (len > 0) {
    // Takes the smaller of the room left in the block and the remaining input.
    size_t take = Rate - pos_ < len ? Rate - pos_ : len;
    xor_bytes(s_, pos_, data, take);
    pos_ += take;
    data += take;
    len -= take;
    // Permutes as soon as a block fills, even at the end of input, so pos_ stays below Rate and
    // finalize can pad inside the block. E.g. absorbing exactly 136 bytes at rate 136 leaves pos_
    // = 0.
    if (pos_ == Rate) {
      permute(s_);
      pos_ = 0;
    }
  }
}

template <size_t Rate, uint8_t Pad>
void Sponge<Rate, Pad>::finalize() {
  // Calling finalize again does nothing, so repeated squeezes pad only once.
  if (squeezing_) return;
  xor_byte(s_, pos_, Pad);
  // When pos_ is Rate - 1, both XORs hit the same byte, which becomes Pad ^ 0x80.
  xor_byte(s_, Rate - 1, 0x80);
  permute(s_);
  pos_ = 0;
  squeezing_ = true;
}

template <size_t Rate, uint8_t Pad>
void Sponge<Rate, Pad>::squeeze(uint8_t* out, size_t len) {
  finalize();
  while (len > 0) {
    // Permutes only when more output is wanted, so squeezing exactly Rate bytes costs no extra
    // permutation.
    if (pos_ == Rate) {
      permute(s_);
      pos_ = 0;
    }
    size_t take = Rate - pos_ < len ? Rate - pos_ : len;
    read_bytes(s_, pos_, out, take);
    pos_ += take;
    out += take;
    len -= take;
  }
}

template <size_t Rate, uint8_t Pad>
void Sponge<Rate, Pad>::squeeze_blocks(uint8_t* out, size_t blocks) {
  finalize();
  for (size_t b = 0; b < blocks; ++b) {
    if (pos_ == Rate) permute(s_);
    read_bytes(s_, 0, out + b * Rate, Rate);
    pos_ = Rate;
  }
}

// The template is defined in this file, so only these four rate and pad pairs can be linked.
template class Sponge<168, 0x1F>;
template class Sponge<136, 0x1F>;
template class Sponge<136, 0x06>;
template class Sponge<72, 0x06>;

void shake128(uint8_t* out, size_t out_len, ByteView in) {
  Shake128 h;
  h.absorb(in);
  h.squeeze(out, out_len);
}

void shake256(uint8_t* out, size_t out_len, ByteView in) {
  Shake256 h;
  h.absorb(in);
  h.squeeze(out, out_len);
}

std::array<uint8_t, 32> sha3_256(ByteView in) {
  Sha3_256 h;
  h.absorb(in);
  std::array<uint8_t, 32> out;
  h.squeeze(out.data(), out.size());
  return out;
}

std::array<uint8_t, 64> sha3_512(ByteView in) {
  Sha3_512 h;
  h.absorb(in);
  std::array<uint8_t, 64> out;
  h.squeeze(out.data(), out.size());
  return out;
}

template <size_t Rate>
Shake4<Rate>::~Shake4() {
  secure_wipe(s_.lanes, sizeof(s_.lanes));
}

template <size_t Rate>
void Shake4<Rate>::absorb_once(const uint8_t* const in[4], size_t len) {
  // Zeroing the state first lets one object absorb again. All four inputs must have at least len
  // bytes.
  std::memset(s_.lanes, 0, sizeof(s_.lanes));
  size_t off = 0;
  // off never exceeds len, so len - off cannot wrap.
  for (; len - off >= Rate; off += Rate) {
    for (size_t i = 0; i < Rate / 8; ++i)
      for (int j = 0; j < 4; ++j) s_.lanes[4 * i + j] ^= load64(in[j] + off + 8 * i);
    permute4(s_);
  }
  // rest is below Rate, so block[rest] is in range. E.g. len 200 at rate 168 gives one full block,
  // then rest 32: 0x1F at byte 32 and 0x80 at byte 167. The padded block is XORed in here but only
  // permuted by squeeze_blocks.
  const size_t rest = len - off;
  for (int j = 0; j < 4; ++j) {
    uint8_t block[Rate] = {};
    std::memcpy(block, in[j] + off, rest);
    block[rest] ^= 0x1F;
    block[Rate - 1] ^= 0x80;
    for (size_t i = 0; i < Rate / 8; ++i) s_.lanes[4 * i + j] ^= load64(block + 8 * i);
    secure_wipe(block, sizeof(block));
  }
}

template <size_t Rate>
void Shake4<Rate>::squeeze_blocks(uint8_t* const out[4], size_t blocks) {
  for (size_t b = 0; b < blocks; ++b) {
    // Permuting before each read makes the first block include the padded final input block.
    permute4(s_);
    for (size_t i = 0; i < Rate / 8; ++i)
      for (int j = 0; j < 4; ++j) store64(out[j] + b * Rate + 8 * i, s_.lanes[4 * i + j]);
  }
}

template class Shake4<168>;
template class Shake4<136>;

template <size_t Rate>
Shake8<Rate>::~Shake8() {
  secure_wipe(s_.lanes, sizeof(s_.lanes));
}

template <size_t Rate>
void Shake8<Rate>::absorb_once(const uint8_t* const in[8], size_t len) {
  // Same steps as the Shake4 version, with eight states at lane index 8 * i + j.
  std::memset(s_.lanes, 0, sizeof(s_.lanes));
  size_t off = 0;
  for (; len - off >= Rate; off += Rate) {
    for (size_t i = 0; i < Rate / 8; ++i)
      for (int j = 0; j < 8; ++j) s_.lanes[8 * i + j] ^= load64(in[j] + off + 8 * i);
    permute8(s_);
  }
  const size_t rest = len - off;
  for (int j = 0; j < 8; ++j) {
    uint8_t block[Rate] = {};
    std::memcpy(block, in[j] + off, rest);
    block[rest] ^= 0x1F;
    block[Rate - 1] ^= 0x80;
    for (size_t i = 0; i < Rate / 8; ++i) s_.lanes[8 * i + j] ^= load64(block + 8 * i);
    secure_wipe(block, sizeof(block));
  }
}

template <size_t Rate>
void Shake8<Rate>::squeeze_blocks(uint8_t* const out[8], size_t blocks) {
  for (size_t b = 0; b < blocks; ++b) {
    permute8(s_);
    for (size_t i = 0; i < Rate / 8; ++i)
      for (int j = 0; j < 8; ++j) store64(out[j] + b * Rate + 8 * i, s_.lanes[8 * i + j]);
  }
}

template class Shake8<168>;
template class Shake8<136>;

}  // namespace z1::keccak
