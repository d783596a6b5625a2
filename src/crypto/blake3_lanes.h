// The many-chunk BLAKE3 kernel, written once for any vector width: each
// register holds one state word of `Ops::kLanes` chunks, so the rounds need
// no shuffles between lanes. Included only by the SIMD files, each inside
// its own target options and with its own `Ops` (the vector type, the
// arithmetic, and loading a block of every lane transposed); the anonymous
// namespace gives every such file its own copy.
//
// Parent nodes of one tree level go side by side the same way.
//
// The last lane may hold a partial chunk (the final chunk of a one-shot
// input): its state stops changing after its last block, which is
// compressed with that block's length and the chunk-end flag.
#pragma once

#if defined(__x86_64__)

#include <cstddef>
#include <cstdint>

#include "crypto/blake3.h"

namespace z1::blake3 {
namespace {

template <class Ops>
[[gnu::always_inline]] inline void lanes_g(typename Ops::V* v, int a, int b, int c, int d, typename Ops::V x, typename Ops::V y) {
  v[a] = Ops::add(Ops::add(v[a], v[b]), x);
  v[d] = Ops::rot16(Ops::xor_(v[d], v[a]));
  v[c] = Ops::add(v[c], v[d]);
  v[b] = Ops::rot12(Ops::xor_(v[b], v[c]));
  v[a] = Ops::add(Ops::add(v[a], v[b]), y);
  v[d] = Ops::rot8(Ops::xor_(v[d], v[a]));
  v[c] = Ops::add(v[c], v[d]);
  v[b] = Ops::rot7(Ops::xor_(v[b], v[c]));
}

// Chaining values of `n` (1..kLanes) non-root chunks; lane j reads 1024
// bytes at lane[j] and has chunk counter counter + j. Lanes before the last
// are whole chunks; the last has `last_len` bytes (1..1024) and lane[n - 1]
// must still be readable (zero padded) up to 1024 bytes.
template <class Ops>
inline void hash_lanes(const uint8_t* const lane[], size_t n, size_t last_len, const Words8& key, uint64_t counter,
                       uint32_t flags, Words8* out) {
  using V = typename Ops::V;
  constexpr size_t L = Ops::kLanes;
  const uint8_t* ptr[L];
  for (size_t j = 0; j < L; ++j) ptr[j] = lane[j < n ? j : n - 1];
  const size_t last_block = (last_len - 1) / kBlockLen;  // of lane n - 1
  const uint32_t last_block_len = uint32_t(last_len - last_block * kBlockLen);

  alignas(64) uint32_t counter_lo[L], counter_hi[L], block_len[L], lane_flags[L];
  for (size_t j = 0; j < L; ++j) {
    counter_lo[j] = uint32_t(counter + j);
    counter_hi[j] = uint32_t((counter + j) >> 32);
  }
  V cv[8];
  for (int i = 0; i < 8; ++i) cv[i] = Ops::set1(key[i]);
  alignas(64) uint32_t frozen[8][L];  // the last lane's state after its last block
  const V clo = Ops::load(counter_lo), chi = Ops::load(counter_hi);

  for (size_t blk = 0; blk < kChunkLen / kBlockLen; ++blk) {
    // The message goes through memory: with the sixteen state registers
    // live, the rounds read it as memory operands instead of spilling.
    alignas(64) uint32_t msg[16][L];
    {
      V m[16];
      Ops::load_block(ptr, blk * kBlockLen, m);
      for (int i = 0; i < 16; ++i) Ops::store(msg[i], m[i]);
    }
    const uint32_t f = flags | (blk == 0 ? kChunkStart : 0) | (blk == 15 ? kChunkEnd : 0);
    for (size_t j = 0; j < L; ++j) {
      block_len[j] = uint32_t(kBlockLen);
      lane_flags[j] = f;
    }
    if (blk == last_block) {
      block_len[n - 1] = last_block_len;
      lane_flags[n - 1] |= kChunkEnd;
    }
    V v[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
               Ops::set1(kIV[0]), Ops::set1(kIV[1]), Ops::set1(kIV[2]), Ops::set1(kIV[3]),
               clo, chi, Ops::load(block_len), Ops::load(lane_flags)};
    // Unrolled, so that every state and message index is a constant and
    // the state stays in registers.
#pragma GCC unroll 7
    for (int r = 0; r < 7; ++r) {
      const uint8_t* s = detail::kSchedule[r];
      lanes_g<Ops>(v, 0, 4, 8, 12, Ops::load(msg[s[0]]), Ops::load(msg[s[1]]));
      lanes_g<Ops>(v, 1, 5, 9, 13, Ops::load(msg[s[2]]), Ops::load(msg[s[3]]));
      lanes_g<Ops>(v, 2, 6, 10, 14, Ops::load(msg[s[4]]), Ops::load(msg[s[5]]));
      lanes_g<Ops>(v, 3, 7, 11, 15, Ops::load(msg[s[6]]), Ops::load(msg[s[7]]));
      lanes_g<Ops>(v, 0, 5, 10, 15, Ops::load(msg[s[8]]), Ops::load(msg[s[9]]));
      lanes_g<Ops>(v, 1, 6, 11, 12, Ops::load(msg[s[10]]), Ops::load(msg[s[11]]));
      lanes_g<Ops>(v, 2, 7, 8, 13, Ops::load(msg[s[12]]), Ops::load(msg[s[13]]));
      lanes_g<Ops>(v, 3, 4, 9, 14, Ops::load(msg[s[14]]), Ops::load(msg[s[15]]));
    }
    for (int i = 0; i < 8; ++i) cv[i] = Ops::xor_(v[i], v[i + 8]);
    if (blk == last_block && last_block != 15) {
      for (int i = 0; i < 8; ++i) Ops::store(frozen[i], cv[i]);
      // Only the whole chunks need the remaining blocks.
      if (n == 1) break;
    }
  }
  alignas(64) uint32_t words[8][L];
  for (int i = 0; i < 8; ++i) Ops::store(words[i], cv[i]);
  for (size_t j = 0; j < n; ++j)
    for (int i = 0; i < 8; ++i) out[j][i] = words[i][j];
  if (last_block != 15)
    for (int i = 0; i < 8; ++i) out[n - 1][i] = frozen[i][n - 1];
}

// Parent nodes side by side: lane j compresses the 64 bytes at
// in + 64 j (two child chaining values) as one parent block; n <= kLanes.
template <class Ops>
inline void parent_lanes(const uint8_t* in, size_t n, const Words8& key, uint32_t flags, Words8* out) {
  using V = typename Ops::V;
  constexpr size_t L = Ops::kLanes;
  const uint8_t* ptr[L];
  for (size_t j = 0; j < L; ++j) ptr[j] = in + kBlockLen * (j < n ? j : n - 1);
  alignas(64) uint32_t msg[16][L];
  {
    V m[16];
    Ops::load_block(ptr, 0, m);
    for (int i = 0; i < 16; ++i) Ops::store(msg[i], m[i]);
  }
  const V zero = Ops::set1(0);
  V v[16] = {Ops::set1(key[0]), Ops::set1(key[1]), Ops::set1(key[2]), Ops::set1(key[3]),
             Ops::set1(key[4]), Ops::set1(key[5]), Ops::set1(key[6]), Ops::set1(key[7]),
             Ops::set1(kIV[0]), Ops::set1(kIV[1]), Ops::set1(kIV[2]), Ops::set1(kIV[3]),
             zero, zero, Ops::set1(uint32_t(kBlockLen)), Ops::set1(flags | kParent)};
#pragma GCC unroll 7
  for (int r = 0; r < 7; ++r) {
    const uint8_t* s = detail::kSchedule[r];
    lanes_g<Ops>(v, 0, 4, 8, 12, Ops::load(msg[s[0]]), Ops::load(msg[s[1]]));
    lanes_g<Ops>(v, 1, 5, 9, 13, Ops::load(msg[s[2]]), Ops::load(msg[s[3]]));
    lanes_g<Ops>(v, 2, 6, 10, 14, Ops::load(msg[s[4]]), Ops::load(msg[s[5]]));
    lanes_g<Ops>(v, 3, 7, 11, 15, Ops::load(msg[s[6]]), Ops::load(msg[s[7]]));
    lanes_g<Ops>(v, 0, 5, 10, 15, Ops::load(msg[s[8]]), Ops::load(msg[s[9]]));
    lanes_g<Ops>(v, 1, 6, 11, 12, Ops::load(msg[s[10]]), Ops::load(msg[s[11]]));
    lanes_g<Ops>(v, 2, 7, 8, 13, Ops::load(msg[s[12]]), Ops::load(msg[s[13]]));
    lanes_g<Ops>(v, 3, 4, 9, 14, Ops::load(msg[s[14]]), Ops::load(msg[s[15]]));
  }
  alignas(64) uint32_t words[8][L];
  for (int i = 0; i < 8; ++i) Ops::store(words[i], Ops::xor_(v[i], v[i + 8]));
  for (size_t j = 0; j < n; ++j)
    for (int i = 0; i < 8; ++i) out[j][i] = words[i][j];
}

}  // namespace
}  // namespace z1::blake3

#endif  // __x86_64__
