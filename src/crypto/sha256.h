// SHA-256 (FIPS 180-4), one-shot and incremental, with HMAC-SHA-256
// (RFC 2104) and MGF1-SHA-256 (RFC 8017) built on it.
//
// The compression function has a portable implementation that is always
// compiled and, on x86-64, an implementation using the SHA extensions that
// is chosen at run time when the processor has them. Both are exposed so the
// tests can hold one against the other.
//
// SLH-DSA hashes millions of independent single blocks that all start from
// the same state (the state after a public seed block), so there is a batch
// entry point for exactly that shape: `compress_each`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/bytes.h"

namespace z1::sha256 {

inline constexpr size_t kDigestBytes = 32;
inline constexpr size_t kBlockBytes = 64;

using State = std::array<uint32_t, 8>;
using Digest = std::array<uint8_t, kDigestBytes>;

inline constexpr State kInitialState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Runs the compression function over `blocks` consecutive 64-byte blocks.
void compress(State& state, const uint8_t* data, size_t blocks);

// For each i < count: out[i] = compression of the 64-byte block
// data[64 i .. 64 i + 64) starting from `start`. The blocks are independent,
// which lets the accelerated code work on several at once.
void compress_each(const State& start, const uint8_t* data, State* out, size_t count);

// The individual implementations, for tests and benchmarks.
void compress_portable(State& state, const uint8_t* data, size_t blocks);
void compress_each_portable(const State& start, const uint8_t* data, State* out, size_t count);
// True when this processor has an accelerated implementation and it is in use.
bool accelerated();
// Only valid when accelerated() is true.
void compress_accelerated(State& state, const uint8_t* data, size_t blocks);
void compress_each_accelerated(const State& start, const uint8_t* data, State* out, size_t count);

// Writes the first `n` (at most 32) bytes of the big-endian form of a state.
void store_state(const State& state, uint8_t* out, size_t n);

// Incremental SHA-256.
class Hasher {
 public:
  Hasher() = default;
  // Continues from a state reached after `bytes_so_far` bytes (a multiple of
  // 64), e.g. a precomputed state after a fixed first block.
  Hasher(const State& state, uint64_t bytes_so_far) : state_(state), total_(bytes_so_far) {}
  ~Hasher();
  Hasher(const Hasher&) = default;
  Hasher& operator=(const Hasher&) = default;

  Hasher& update(ByteView data);
  Hasher& update(const uint8_t* data, size_t n) { return update(ByteView(data, n)); }
  Digest finalize();  // the hasher is spent afterwards
  const State& state() const { return state_; }

 private:
  State state_ = kInitialState;
  uint64_t total_ = 0;
  uint8_t buf_[kBlockBytes] = {};
  size_t buf_len_ = 0;
};

Digest hash(ByteView data);

// Incremental HMAC-SHA-256. The key may be of any length.
class Hmac {
 public:
  explicit Hmac(ByteView key);
  ~Hmac();
  Hmac& update(ByteView data) {
    inner_.update(data);
    return *this;
  }
  Digest finalize();  // the object is spent afterwards

 private:
  Hasher inner_, outer_;
};

Digest hmac(ByteView key, ByteView data);

// MGF1 with SHA-256: fills out[0..n) from `seed`.
void mgf1(ByteView seed, uint8_t* out, size_t n);
Bytes mgf1(ByteView seed, size_t n);

}  // namespace z1::sha256
