// BLAKE3 (hash, keyed hash and key derivation), one-shot and incremental,
// with extended output. Portable C++; the compression function is constexpr
// so that fixed derivation contexts can be turned into keys at compile time.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto/bytes.h"

namespace z1::blake3 {

using Words8 = std::array<uint32_t, 8>;

inline constexpr Words8 kIV = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                               0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

inline constexpr uint32_t kChunkStart = 1;
inline constexpr uint32_t kChunkEnd = 2;
inline constexpr uint32_t kParent = 4;
inline constexpr uint32_t kRoot = 8;
inline constexpr uint32_t kKeyedHash = 16;
inline constexpr uint32_t kDeriveKeyContext = 32;
inline constexpr uint32_t kDeriveKeyMaterial = 64;

inline constexpr size_t kBlockLen = 64;
inline constexpr size_t kChunkLen = 1024;

namespace detail {

inline constexpr uint8_t kSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

constexpr void g(uint32_t* v, int a, int b, int c, int d, uint32_t x, uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = std::rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = std::rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 7);
}

constexpr uint32_t load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace detail

// The full 16-word output of the compression function.
constexpr std::array<uint32_t, 16> compress(const Words8& cv, const uint32_t m[16], uint64_t counter,
                                            uint32_t block_len, uint32_t flags) {
  uint32_t v[16] = {cv[0],    cv[1],    cv[2],    cv[3],    cv[4],
                    cv[5],    cv[6],    cv[7],    kIV[0],   kIV[1],
                    kIV[2],   kIV[3],   uint32_t(counter), uint32_t(counter >> 32),
                    block_len, flags};
  for (int r = 0; r < 7; ++r) {
    const uint8_t* s = detail::kSchedule[r];
    detail::g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    detail::g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    detail::g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    detail::g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    detail::g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    detail::g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    detail::g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    detail::g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  std::array<uint32_t, 16> out{};
  for (int i = 0; i < 8; ++i) {
    out[i] = v[i] ^ v[i + 8];
    out[i + 8] = v[i + 8] ^ cv[i];
  }
  return out;
}

// Loads a block of up to 64 bytes, zero padded, as 16 little-endian words.
constexpr void load_block(const uint8_t* p, size_t len, uint32_t m[16]) {
  uint8_t buf[64] = {};
  for (size_t i = 0; i < len; ++i) buf[i] = p[i];
  for (int i = 0; i < 16; ++i) m[i] = detail::load32(buf + 4 * i);
}

// Chaining value of a single-chunk input (len <= 1024) whose chunk is also
// the root: the 32-byte result of hashing it with `key` and `flags`.
constexpr Words8 hash_single_chunk(const Words8& key, const uint8_t* data, size_t len,
                                   uint32_t flags) {
  Words8 cv = key;
  uint32_t m[16] = {};
  uint32_t start = kChunkStart;
  while (len > kBlockLen) {
    load_block(data, kBlockLen, m);
    auto o = compress(cv, m, 0, kBlockLen, flags | start);
    for (int i = 0; i < 8; ++i) cv[i] = o[i];
    data += kBlockLen;
    len -= kBlockLen;
    start = 0;
  }
  load_block(data, len, m);
  auto o = compress(cv, m, 0, uint32_t(len), flags | start | kChunkEnd | kRoot);
  for (int i = 0; i < 8; ++i) cv[i] = o[i];
  return cv;
}

// Key of a derivation context, as the derive-key mode computes it first.
// Contexts longer than one chunk are not needed by this system.
constexpr Words8 context_key(std::string_view context) {
  uint8_t buf[kChunkLen] = {};
  size_t n = context.size() < kChunkLen ? context.size() : kChunkLen;
  for (size_t i = 0; i < n; ++i) buf[i] = static_cast<uint8_t>(context[i]);
  return hash_single_chunk(kIV, buf, n, kDeriveKeyContext);
}

// Incremental hasher for any of the three modes.
class Hasher {
 public:
  Hasher() : Hasher(kIV, 0) {}
  Hasher(const Words8& key, uint32_t flags);
  static Hasher keyed(const uint8_t key[32]);
  static Hasher derive_key(std::string_view context);
  // Key-material hasher for a precomputed context key.
  static Hasher derive_key_with(const Words8& context_key) {
    return Hasher(context_key, kDeriveKeyMaterial);
  }

  void update(const uint8_t* data, size_t len);
  void update(ByteView data) { update(data.data(), data.size()); }
  // Writes `len` bytes of output; the hasher may be finalised repeatedly.
  void finalize(uint8_t* out, size_t len) const;
  Hash finalize() const {
    Hash h;
    finalize(h.data(), h.size());
    return h;
  }

 private:
  void push_chunk_cv(Words8 cv, uint64_t total_chunks);
  void finish_chunk();

  Words8 key_;
  uint32_t flags_;
  // Current chunk.
  Words8 cv_;
  uint64_t chunk_counter_ = 0;
  uint8_t block_[kBlockLen];
  uint8_t block_len_ = 0;
  uint8_t blocks_compressed_ = 0;
  // Stack of subtree chaining values, at most one per level.
  Words8 stack_[54];
  uint8_t stack_len_ = 0;
};

// Whole chunks are hashed several at a time where the CPU allows it: 4 with
// SSE4.1, 8 with AVX2, 16 with AVX-512, chosen when the program starts.
// Names the implementation in use ("portable", "sse41", "avx2", "avx512").
const char* active_name();
// Selects an implementation by name, for tests; false if unavailable here.
bool select_implementation(std::string_view name);

// hash_single_chunk for data at run time.
Words8 root_single_chunk(const Words8& key, const uint8_t* data, size_t len, uint32_t flags);

// The 32-byte root of an input of 2 to 64 chunks, all chunks (the final
// partial one included) hashed side by side; false (and nothing written)
// for other lengths.
bool root_many_chunks(const Words8& key, const uint8_t* data, size_t len, uint32_t flags, Words8& root);

// One input of hash_roots.
struct RootJob {
  const Words8* key;  // kIV, a keyed-hash key or a derivation context key
  uint32_t flags;     // the mode's flags: 0, kKeyedHash or kDeriveKeyMaterial
  const uint8_t* data;
  size_t len;
  Words8 root;  // written: the first 32 bytes of the input's output
};
// The 32-byte roots of several inputs at once. The chunks of all of them
// (and, separately, the one-chunk inputs) share the widest kernel, and the
// parents of each tree level go side by side, so inputs of a few chunks
// each cost about what one long input of the same total size would.
void hash_roots(RootJob* jobs, size_t n);

// One lane of the side-by-side kernels: a chunk of a longer input, or the
// whole of a one-chunk input (then `flags` holds kRoot and the lane's value
// is that input's root).
struct ChunkLane {
  const uint8_t* data;  // `len` bytes; nothing past them is read
  size_t len;           // 1..1024, or 0 for an empty one-chunk input
  uint64_t counter;
  const Words8* key;
  uint32_t flags;
};
// A parent node: two child chaining values under a key; `flags` holds the
// mode's flags, plus kRoot for the top of a tree.
struct ParentLane {
  const Words8* left;
  const Words8* right;
  const Words8* key;
  uint32_t flags;
};

// One-shot hash of `data`, writing `out_len` bytes.
void hash(const uint8_t* data, size_t len, uint8_t* out, size_t out_len = 32);

}  // namespace z1::blake3
