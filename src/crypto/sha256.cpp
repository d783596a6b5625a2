/*
 * Implements SHA-256, HMAC-SHA-256 and MGF1 on top of a block compression function chosen once, at
 * first use. dispatch builds a static table that selects x86 SHA instructions when the CPU reports
 * them, a WebAssembly SIMD batch kernel for compress_each in SIMD builds, and the portable code
 * otherwise. compress and compress_each go through that table, while the _portable functions
 * always run the portable code. Hasher buffers input into blocks, counts total bytes for the
 * length field and pads in finalize. Hmac keeps one Hasher primed with the inner pad and one with
 * the outer pad, and mgf1 copies a seeded Hasher for each counter.
 */
#include "crypto/sha256.h"

#include <bit>
#include <cstring>

#include "crypto/sha256_simd128.h"
#include "crypto/sha256_x86.h"

namespace z1::sha256 {

namespace {

// One constant per round, added into t1 at round i.
inline constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

inline uint32_t load_be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Writes v most significant byte first: p[7] gets the low byte, then v shifts right for p[6] and
// on down to p[0].
inline void store_be64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = uint8_t(v);
    v >>= 8;
  }
}

inline uint32_t big_sigma0(uint32_t x) { return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22); }
inline uint32_t big_sigma1(uint32_t x) { return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25); }
inline uint32_t small_sigma0(uint32_t x) { return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3); }
inline uint32_t small_sigma1(uint32_t x) { return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10); }

// One block. The eight working variables rotate through the array index
// rather than being moved, so the compiler keeps them in registers.
void compress_block_portable(uint32_t s[8], const uint8_t* block) {
  uint32_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = load_be32(block + 4 * i);
  uint32_t v[8];
  for (int i = 0; i < 8; ++i) v[i] = s[i];
  // Rounds go in groups of 8 so that j, not i, picks the register roles. After 8 rounds the roles
  // are back where they began, which lets the inner loop unroll with fixed indices.
  for (int r = 0; r < 64; r += 8) {
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
      const int i = r + j;
      uint32_t wi;
      if (i < 16) {
        wi = w[i];
      } else {
        // The message schedule lives in a 16-word ring. w[i & 15] still holds w[i-16], so adding
        // the other three terms turns it into w[i] in place; for i = 16 this reads w[14], w[9] and
        // w[1] and overwrites w[0].
        wi = w[i & 15] += small_sigma1(w[(i - 2) & 15]) + w[(i - 7) & 15] + small_sigma0(w[(i - 15) & 15]);
      }
      // Roles are renamed instead of shifting values. At j = 0, a is v[0] and h is v[7]; at j = 1,
      // a is v[7], which the last round set to t1 + t2, and e is v[3], the old d plus t1.
      uint32_t& a = v[(8 - j) & 7];
      uint32_t& b = v[(9 - j) & 7];
      uint32_t& c = v[(10 - j) & 7];
      uint32_t& d = v[(11 - j) & 7];
      uint32_t& e = v[(12 - j) & 7];
      uint32_t& f = v[(13 - j) & 7];
      uint32_t& g = v[(14 - j) & 7];
      uint32_t& h = v[(15 - j) & 7];
      uint32_t t1 = h + big_sigma1(e) + ((e & f) ^ (~e & g)) + kRound[i] + wi;
      uint32_t t2 = big_sigma0(a) + ((a & b) ^ (a & c) ^ (b & c));
      d += t1;
      h = t1 + t2;
    }
  }
  // Feed-forward into the chaining state; 64 rounds is a multiple of 8, so v is back in a..h
  // order.
  for (int i = 0; i < 8; ++i) s[i] += v[i];
}

struct Dispatch {
  bool accelerated = false;
  void (*compress)(State&, const uint8_t*, size_t) = compress_portable;
  void (*compress_each)(const State&, const uint8_t*, State*, size_t) = compress_each_portable;
};

const Dispatch& dispatch() {
  // The static local is initialized once, on the first call, even when callers run concurrently.
  static const Dispatch d = [] {
    Dispatch r;
#if defined(__x86_64__)
    // accelerated becomes true only on this path; the WebAssembly build changes compress_each but
    // leaves it false.
    if (detail::x86_sha_supported()) {
      r.accelerated = true;
      r.compress = detail::compress_x86_sha;
      r.compress_each = detail::compress_each_x86_sha;
    }
#elif defined(__wasm_simd128__)
    // A module built with SIMD runs only where the engine has it, so there
    // is nothing to detect; single-block hashing keeps the portable path.
    r.compress_each = detail::compress_each_simd128;
#endif
    return r;
  }();
  return d;
}

}  // namespace

void compress_portable(State& state, const uint8_t* data, size_t blocks) {
  for (size_t i = 0; i < blocks; ++i) compress_block_portable(state.data(), data + kBlockBytes * i);
}

void compress_each_portable(const State& start, const uint8_t* data, State* out, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    out[i] = start;
    compress_block_portable(out[i].data(), data + kBlockBytes * i);
  }
}

bool accelerated() { return dispatch().accelerated; }

void compress_accelerated(State& state, const uint8_t* data, size_t blocks) {
  dispatch().compress(state, data, blocks);
}

void compress_each_accelerated(const State& start, const uint8_t* data, State* out, size_t count) {
  dispatch().compress_each(start, data, out, count);
}

void compress(State& state, const uint8_t* data, size_t blocks) { dispatch().compress(state, data, blocks); }

void compress_each(const State& start, const uint8_t* data, State* out, size_t count) {
  dispatch().compress_each(start, data, out, count);
}

void store_state(const State& state, uint8_t* out, size_t n) {
  // Serializes the words big-endian: byte i comes from word i / 4 at shift 24 - 8(i % 4). n may
  // stop mid-word, e.g. n = 30 keeps words 0..6 and the top two bytes of word 7.
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t(state[i / 4] >> (24 - 8 * (i % 4)));
}

// A hasher may hold key material (HMAC) or secret input in its buffer.
Hasher::~Hasher() {
  secure_wipe(state_.data(), sizeof state_);
  secure_wipe(buf_, sizeof buf_);
}

Hasher& Hasher::update(ByteView data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  if (n == 0) return *this;  // an empty view may carry a null pointer
  total_ += n;
  // A partial block is topped up first; if the input does not complete it, the call returns with
  // the bytes still buffered.
  if (buf_len_ > 0) {
    size_t take = std::min(n, kBlockBytes - buf_len_);
    std::memcpy(buf_ + buf_len_, p, take);
    buf_len_ += take;
    p += take;
    n -= take;
    if (buf_len_ < kBlockBytes) return *this;
    compress(state_, buf_, 1);
    buf_len_ = 0;
  }
  // Whole blocks are compressed straight from the caller's memory without passing through buf_.
  if (n >= kBlockBytes) {
    size_t whole = n / kBlockBytes;
    compress(state_, p, whole);
    p += whole * kBlockBytes;
    n -= whole * kBlockBytes;
  }
  // buf_ is empty here, because a partial block either returned above or was flushed, so the tail
  // of less than one block starts at offset 0.
  if (n > 0) {
    std::memcpy(buf_, p, n);
    buf_len_ = n;
  }
  return *this;
}

Digest Hasher::finalize() {
  const uint64_t bits = total_ * 8;
  // update never leaves a full block in buf_, so there is always room for the 0x80 marker.
  buf_[buf_len_++] = 0x80;
  // The 8-byte length must fit after the marker. With 56 bytes buffered the marker makes 57, so
  // that block is zero-filled and compressed and the length goes in a fresh block; with 55 bytes
  // buffered it fits exactly.
  if (buf_len_ > kBlockBytes - 8) {
    std::memset(buf_ + buf_len_, 0, kBlockBytes - buf_len_);
    compress(state_, buf_, 1);
    buf_len_ = 0;
  }
  std::memset(buf_ + buf_len_, 0, kBlockBytes - 8 - buf_len_);
  store_be64(buf_ + kBlockBytes - 8, bits);
  compress(state_, buf_, 1);
  buf_len_ = 0;
  Digest out;
  store_state(state_, out.data(), kDigestBytes);
  return out;
}

Digest hash(ByteView data) { return Hasher().update(data).finalize(); }

Hmac::Hmac(ByteView key) {
  uint8_t k[kBlockBytes] = {};
  // A key longer than a block is hashed first; a shorter one is zero-padded to a full block.
  if (key.size() > kBlockBytes) {
    Digest d = hash(key);
    std::memcpy(k, d.data(), d.size());
    secure_wipe(d.data(), d.size());
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t pad[kBlockBytes];
  for (size_t i = 0; i < kBlockBytes; ++i) pad[i] = k[i] ^ 0x36;
  // Each Hasher takes exactly one padded block now, so the message and the inner digest start on a
  // block boundary.
  inner_.update(ByteView(pad, kBlockBytes));
  for (size_t i = 0; i < kBlockBytes; ++i) pad[i] = k[i] ^ 0x5c;
  outer_.update(ByteView(pad, kBlockBytes));
  secure_wipe(pad, sizeof pad);
  secure_wipe(k, sizeof k);
}

Hmac::~Hmac() = default;

Digest Hmac::finalize() {
  Digest inner = inner_.finalize();
  // The outer hash covers the outer pad followed by the inner digest.
  Digest out = outer_.update(inner).finalize();
  secure_wipe(inner.data(), inner.size());
  return out;
}

Digest hmac(ByteView key, ByteView data) { return Hmac(key).update(data).finalize(); }

void mgf1(ByteView seed, uint8_t* out, size_t n) {
  Hasher seeded;
  seeded.update(seed);
  // The counter is 4 bytes big-endian and each step yields one digest, the last one truncated: n =
  // 40 takes 32 bytes at counter 0 and 8 at counter 1.
  for (uint32_t counter = 0; n > 0; ++counter) {
    const uint8_t c[4] = {uint8_t(counter >> 24), uint8_t(counter >> 16), uint8_t(counter >> 8),
                          uint8_t(counter)};
    // Copying the seeded Hasher avoids hashing the seed again for every counter.
    Hasher h = seeded;
    Digest d = h.update(ByteView(c, 4)).finalize();
    size_t take = std::min(n, d.size());
    std::memcpy(out, d.data(), take);
    out += take;
    n -= take;
  }
}

Bytes mgf1(ByteView seed, size_t n) {
  Bytes out(n);
  mgf1(seed, out.data(), n);
  return out;
}

}  // namespace z1::sha256
