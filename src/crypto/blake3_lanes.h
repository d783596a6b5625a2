// The many-chunk BLAKE3 kernel, written once for any vector width: each
// register holds one state word of `Ops::kLanes` chunks, so the rounds need
// no shuffles between lanes. Included only by the SIMD files, each inside
// its own target options and with its own `Ops` (the vector type, the
// arithmetic, and loading a block of every lane transposed); the anonymous
// namespace gives every such file its own copy. The includers take the
// standard headers below before they open their target options: clang's
// attribute push would give the target to a library function declared
// again inside them after its definition, and rejects that.
//
// Parent nodes of one tree level go side by side the same way.
//
// A lane may hold a partial chunk (the final chunk of an input, or all of
// a one-chunk input): its value is taken after its last block, which is
// compressed with that block's length and the chunk-end flag.
#pragma once

#if defined(__x86_64__)

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

// Chaining values of `n` (1..kLanes) chunk lanes, each with its own input,
// length, counter, key and flags (see ChunkLane): the chunks of several
// inputs go through one call. Each lane stops changing after its last
// block; the others go on, so lanes of similar lengths share calls best.
template <class Ops>
inline void hash_lanes(const ChunkLane* in, size_t n, Words8* out) {
  using V = typename Ops::V;
  constexpr size_t L = Ops::kLanes;
  alignas(64) static constexpr uint8_t kZeroBlock[kBlockLen] = {};
  // A partial last block is read from a zero-padded copy, so nothing past
  // a lane's input is ever read; a lane past its last block reads zeros.
  alignas(64) uint8_t tail[L][kBlockLen];
  alignas(64) uint32_t key_words[8][L], counter_lo[L], counter_hi[L], base_flags[L];
  uint32_t last_len[L], end_flags[L];
  uint32_t ending[kChunkLen / kBlockLen] = {};  // per block: lanes whose last block it is
  const uint8_t* ptr[L];                       // each lane's current block
  size_t stride[L];
  size_t blocks = 1;
  bool one_key = true;
  for (size_t j = 0; j < L; ++j) {
    const ChunkLane& c = in[j < n ? j : n - 1];
    const size_t last_block = c.len == 0 ? 0 : (c.len - 1) / kBlockLen;
    last_len[j] = uint32_t(c.len - last_block * kBlockLen);
    if (last_len[j] < kBlockLen) {
      std::memset(tail[j], 0, kBlockLen);
      if (last_len[j] > 0) std::memcpy(tail[j], c.data + last_block * kBlockLen, last_len[j]);
    }
    ending[last_block] |= 1u << j;
    ptr[j] = last_block == 0 && last_len[j] < kBlockLen ? tail[j] : c.data;
    stride[j] = kBlockLen;
    one_key = one_key && c.key == in[0].key;
    counter_lo[j] = uint32_t(c.counter);
    counter_hi[j] = uint32_t(c.counter >> 32);
    base_flags[j] = c.flags & ~kRoot;
    end_flags[j] = kChunkEnd | (c.flags & kRoot);
    if (j < n) blocks = std::max(blocks, last_block + 1);
  }
  V cv[8];
  if (one_key) {
    for (int i = 0; i < 8; ++i) cv[i] = Ops::set1((*in[0].key)[i]);
  } else {
    for (size_t j = 0; j < L; ++j)
      for (int i = 0; i < 8; ++i) key_words[i][j] = (*in[j < n ? j : n - 1].key)[i];
    for (int i = 0; i < 8; ++i) cv[i] = Ops::load(key_words[i]);
  }
  const V clo = Ops::load(counter_lo), chi = Ops::load(counter_hi);
  const V full_len = Ops::set1(uint32_t(kBlockLen));
  const V middle_flags = Ops::load(base_flags);
  // Mode flags never hold the chunk-start bit, so adding it is an xor.
  const V start_flags = Ops::xor_(middle_flags, Ops::set1(kChunkStart));
  const uint32_t used = n >= 32 ? ~0u : (1u << n) - 1;

  for (size_t blk = 0; blk < blocks; ++blk) {
    alignas(64) uint32_t msg[16][L], lens[L], flags_now[L];
    Ops::store(lens, full_len);
    Ops::store(flags_now, blk == 0 ? start_flags : middle_flags);
    if (blk > 0) {
      for (size_t j = 0; j < L; ++j) ptr[j] += stride[j];
      // Lanes past their last block read zeros from here on.
      for (uint32_t done = ending[blk - 1]; done != 0; done &= done - 1) {
        const int j = __builtin_ctz(done);
        ptr[j] = kZeroBlock;
        stride[j] = 0;
      }
    }
    for (uint32_t last = ending[blk]; last != 0; last &= last - 1) {
      const int j = __builtin_ctz(last);
      if (last_len[j] < kBlockLen) ptr[j] = tail[j];
      lens[j] = last_len[j];
      flags_now[j] |= end_flags[j];
    }
    {
      V m[16];
      Ops::load_block(ptr, 0, m);
      for (int i = 0; i < 16; ++i) Ops::store(msg[i], m[i]);
    }
    // The message goes through memory (msg above): with the sixteen state
    // registers live, the rounds read it as memory operands instead of
    // spilling.
    V v[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
               Ops::set1(kIV[0]), Ops::set1(kIV[1]), Ops::set1(kIV[2]), Ops::set1(kIV[3]),
               clo, chi, Ops::load(lens), Ops::load(flags_now)};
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
    if ((ending[blk] & used) != 0) {
      alignas(64) uint32_t words[8][L];
      for (int i = 0; i < 8; ++i) Ops::store(words[i], cv[i]);
      for (uint32_t last = ending[blk] & used; last != 0; last &= last - 1) {
        const int j = __builtin_ctz(last);
        for (int i = 0; i < 8; ++i) out[j][i] = words[i][j];
      }
    }
  }
}

// Parent nodes side by side: lane j compresses in[j]'s two child values as
// one parent block under its own key and flags; n <= kLanes.
template <class Ops>
inline void parent_lanes(const ParentLane* in, size_t n, Words8* out) {
  using V = typename Ops::V;
  constexpr size_t L = Ops::kLanes;
  alignas(64) uint8_t pair[L][kBlockLen];
  alignas(64) uint32_t key_words[8][L], lane_flags[L];
  const uint8_t* ptr[L];
  bool one_key = true;
  for (size_t j = 0; j < L; ++j) {
    const ParentLane& p = in[j < n ? j : n - 1];
    // Children that already lie side by side are read where they are.
    if (p.right == p.left + 1) {
      ptr[j] = reinterpret_cast<const uint8_t*>(p.left->data());
    } else {
      std::memcpy(pair[j], p.left->data(), 32);
      std::memcpy(pair[j] + 32, p.right->data(), 32);
      ptr[j] = pair[j];
    }
    one_key = one_key && p.key == in[0].key;
    lane_flags[j] = p.flags | kParent;
  }
  if (!one_key) {
    for (size_t j = 0; j < L; ++j)
      for (int i = 0; i < 8; ++i) key_words[i][j] = (*in[j < n ? j : n - 1].key)[i];
  } else {
    for (int i = 0; i < 8; ++i)
      for (size_t j = 0; j < L; ++j) key_words[i][j] = (*in[0].key)[i];
  }
  alignas(64) uint32_t msg[16][L];
  {
    V m[16];
    Ops::load_block(ptr, 0, m);
    for (int i = 0; i < 16; ++i) Ops::store(msg[i], m[i]);
  }
  const V zero = Ops::set1(0);
  V v[16] = {Ops::load(key_words[0]), Ops::load(key_words[1]), Ops::load(key_words[2]), Ops::load(key_words[3]),
             Ops::load(key_words[4]), Ops::load(key_words[5]), Ops::load(key_words[6]), Ops::load(key_words[7]),
             Ops::set1(kIV[0]), Ops::set1(kIV[1]), Ops::set1(kIV[2]), Ops::set1(kIV[3]),
             zero, zero, Ops::set1(uint32_t(kBlockLen)), Ops::load(lane_flags)};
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
