#include "crypto/blake3.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace z1::blake3 {

static_assert(std::endian::native == std::endian::little, "little-endian hosts only");

// Chaining values of n (1..the kernel's lane count) non-root chunks: lane j
// reads 1024 bytes at lane[j] and has chunk counter counter + j; the lanes
// before the last are whole chunks, the last has last_len bytes (1..1024)
// and is readable, zero padded, up to 1024 bytes.
using LanesFn = void (*)(const uint8_t* const lane[], size_t n, size_t last_len, const Words8& key,
                         uint64_t counter, uint32_t flags, Words8* out);

#if defined(__x86_64__)
void hash_lanes_sse41(const uint8_t* const lane[], size_t n, size_t last_len, const Words8& key, uint64_t counter,
                      uint32_t flags, Words8* out);
void hash_lanes_avx2(const uint8_t* const lane[], size_t n, size_t last_len, const Words8& key, uint64_t counter,
                     uint32_t flags, Words8* out);
void hash_lanes_avx512(const uint8_t* const lane[], size_t n, size_t last_len, const Words8& key,
                       uint64_t counter, uint32_t flags, Words8* out);
void hash_lanes_avx512vl4(const uint8_t* const lane[], size_t n, size_t last_len, const Words8& key,
                          uint64_t counter, uint32_t flags, Words8* out);
void hash_lanes_avx512vl8(const uint8_t* const lane[], size_t n, size_t last_len, const Words8& key,
                          uint64_t counter, uint32_t flags, Words8* out);
void parent_lanes_sse41(const uint8_t* in, size_t n, const Words8& key, uint32_t flags, Words8* out);
void parent_lanes_avx2(const uint8_t* in, size_t n, const Words8& key, uint32_t flags, Words8* out);
void parent_lanes_avx512(const uint8_t* in, size_t n, const Words8& key, uint32_t flags, Words8* out);
void parent_lanes_avx512vl4(const uint8_t* in, size_t n, const Words8& key, uint32_t flags, Words8* out);
void parent_lanes_avx512vl8(const uint8_t* in, size_t n, const Words8& key, uint32_t flags, Words8* out);
#endif

// Parent chaining values of n pairs of child values: pair j is the 64 bytes
// at in + 64 j. Same lane limits as LanesFn.
using ParentsFn = void (*)(const uint8_t* in, size_t n, const Words8& key, uint32_t flags, Words8* out);

namespace {

constexpr size_t kMaxLanes = 16;
// One-shot inputs up to this many chunks get all their chunk chaining
// values at once, the final partial chunk included.
constexpr size_t kOneShotChunks = 64;

Words8 first8(const std::array<uint32_t, 16>& o) {
  Words8 cv;
  for (int i = 0; i < 8; ++i) cv[i] = o[i];
  return cv;
}

void load_block_rt(const uint8_t* p, size_t len, uint32_t m[16]) {
  if (len == kBlockLen) {
    std::memcpy(m, p, kBlockLen);
    return;
  }
  // Straight into the words: a byte copy through a second buffer would make
  // the word loads that follow wait on partly forwarded stores.
  std::memset(m, 0, kBlockLen);
  if (len > 0) std::memcpy(m, p, len);
}

void hash_lanes_portable(const uint8_t* const lane[], size_t n, size_t last_len, const Words8& key,
                         uint64_t counter, uint32_t flags, Words8* out) {
  for (size_t j = 0; j < n; ++j) {
    const size_t len = j + 1 == n ? last_len : kChunkLen;
    const size_t blocks = (len + kBlockLen - 1) / kBlockLen;
    Words8 cv = key;
    uint32_t m[16];
    for (size_t blk = 0; blk < blocks; ++blk) {
      const size_t take = blk + 1 == blocks ? len - blk * kBlockLen : kBlockLen;
      load_block_rt(lane[j] + blk * kBlockLen, take, m);
      const uint32_t f = flags | (blk == 0 ? kChunkStart : 0) | (blk + 1 == blocks ? kChunkEnd : 0);
      cv = first8(compress(cv, m, counter + j, uint32_t(take), f));
    }
    out[j] = cv;
  }
}

Words8 parent_cv(const Words8& left, const Words8& right, const Words8& key, uint32_t flags);

void parent_lanes_portable(const uint8_t* in, size_t n, const Words8& key, uint32_t flags, Words8* out) {
  for (size_t j = 0; j < n; ++j) {
    Words8 left, right;
    std::memcpy(left.data(), in + kBlockLen * j, 32);
    std::memcpy(right.data(), in + kBlockLen * j + 32, 32);
    out[j] = parent_cv(left, right, key, flags);
  }
}

// An implementation level: the kernels for up to 4, 8 and 16 lanes (each
// level also uses the narrower kernels below it, the cheapest that fits).
struct Impl {
  const char* name;
  size_t max_lanes;
  LanesFn w4, w8, w16;
  ParentsFn p4, p8, p16;
};

constexpr Impl kPortableImpl = {"portable", 4, hash_lanes_portable, nullptr, nullptr,
                                parent_lanes_portable, nullptr, nullptr};

std::optional<Impl> impl_named(std::string_view name) {
  if (name == "portable") return kPortableImpl;
#if defined(__x86_64__)
  if (!__builtin_cpu_supports("sse4.1")) return std::nullopt;
  if (name == "sse41") return Impl{"sse41", 4, hash_lanes_sse41, nullptr, nullptr, parent_lanes_sse41, nullptr, nullptr};
  if (!__builtin_cpu_supports("avx2")) return std::nullopt;
  if (name == "avx2") {
    return Impl{"avx2", 8, hash_lanes_sse41, hash_lanes_avx2, nullptr, parent_lanes_sse41, parent_lanes_avx2, nullptr};
  }
  if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512vl")) return std::nullopt;
  if (name == "avx512") {
    return Impl{"avx512", 16, hash_lanes_avx512vl4, hash_lanes_avx512vl8, hash_lanes_avx512,
                parent_lanes_avx512vl4, parent_lanes_avx512vl8, parent_lanes_avx512};
  }
#endif
  return std::nullopt;
}

Impl detect() {
  for (const char* name : {"avx512", "avx2", "sse41"})
    if (auto impl = impl_named(name)) return *impl;
  return kPortableImpl;
}

Impl g_impl = detect();

void store_words(const uint32_t* w, size_t n_words, uint8_t* out) {
  for (size_t i = 0; i < n_words; ++i) {
    out[4 * i] = uint8_t(w[i]);
    out[4 * i + 1] = uint8_t(w[i] >> 8);
    out[4 * i + 2] = uint8_t(w[i] >> 16);
    out[4 * i + 3] = uint8_t(w[i] >> 24);
  }
}

Words8 parent_cv(const Words8& left, const Words8& right, const Words8& key, uint32_t flags) {
  uint32_t m[16];
  for (int i = 0; i < 8; ++i) {
    m[i] = left[i];
    m[i + 8] = right[i];
  }
  return first8(compress(key, m, 0, kBlockLen, flags | kParent));
}

// The chunk chaining values for n <= g_impl.max_lanes lanes.
void chunk_cvs(const uint8_t* const lane[], size_t n, size_t last_len, const Words8& key, uint64_t counter,
               uint32_t flags, Words8* out) {
  const Impl& impl = g_impl;
  LanesFn fn = impl.w4;
  if (n > 8) {
    fn = impl.w16;
  } else if (n > 4) {
    fn = impl.w8;
  }
  fn(lane, n, last_len, key, counter, flags, out);
}

// Parents of n pairs (any n), in batches of the widest kernel.
void parent_cvs(const uint8_t* in, size_t n, const Words8& key, uint32_t flags, Words8* out) {
  const Impl& impl = g_impl;
  for (size_t base = 0; base < n;) {
    const size_t m = std::min(impl.max_lanes, n - base);
    ParentsFn fn = m > 8 ? impl.p16 : m > 4 ? impl.p8 : impl.p4;
    fn(in + base * kBlockLen, m, key, flags, out + base);
    base += m;
  }
}

}  // namespace

const char* active_name() { return g_impl.name; }

bool select_implementation(std::string_view name) {
  auto impl = impl_named(name);
  if (!impl) return false;
  g_impl = *impl;
  return true;
}

Words8 root_single_chunk(const Words8& key, const uint8_t* data, size_t len, uint32_t flags) {
  Words8 cv = key;
  uint32_t m[16];
  uint32_t start = kChunkStart;
  while (len > kBlockLen) {
    load_block_rt(data, kBlockLen, m);
    cv = first8(compress(cv, m, 0, kBlockLen, flags | start));
    data += kBlockLen;
    len -= kBlockLen;
    start = 0;
  }
  load_block_rt(data, len, m);
  return first8(compress(cv, m, 0, uint32_t(len), flags | start | kChunkEnd | kRoot));
}

Hasher::Hasher(const Words8& key, uint32_t flags) : key_(key), flags_(flags), cv_(key) {
  std::memset(block_, 0, sizeof block_);
}

Hasher Hasher::keyed(const uint8_t key[32]) {
  Words8 k;
  for (int i = 0; i < 8; ++i) k[i] = detail::load32(key + 4 * i);
  return Hasher(k, kKeyedHash);
}

Hasher Hasher::derive_key(std::string_view context) {
  Hasher ctx(kIV, kDeriveKeyContext);
  ctx.update(as_bytes(context));
  uint8_t key[32];
  ctx.finalize(key, 32);
  Words8 k;
  for (int i = 0; i < 8; ++i) k[i] = detail::load32(key + 4 * i);
  return Hasher(k, kDeriveKeyMaterial);
}

void Hasher::push_chunk_cv(Words8 cv, uint64_t total_chunks) {
  // Merge completed subtrees: one merge per trailing zero bit of the count.
  while ((total_chunks & 1) == 0) {
    cv = parent_cv(stack_[--stack_len_], cv, key_, flags_);
    total_chunks >>= 1;
  }
  stack_[stack_len_++] = cv;
}

void Hasher::finish_chunk() {
  uint32_t m[16];
  load_block_rt(block_, block_len_, m);
  uint32_t start = blocks_compressed_ == 0 ? kChunkStart : 0;
  Words8 cv = first8(compress(cv_, m, chunk_counter_, block_len_, flags_ | start | kChunkEnd));
  push_chunk_cv(cv, chunk_counter_ + 1);
  ++chunk_counter_;
  cv_ = key_;
  block_len_ = 0;
  blocks_compressed_ = 0;
}

void Hasher::update(const uint8_t* data, size_t len) {
  while (len > 0) {
    // A full chunk is finished only once more input arrives, because the
    // last chunk of the whole input must be compressed with the root flag.
    if (blocks_compressed_ * kBlockLen + block_len_ == kChunkLen) finish_chunk();
    if (blocks_compressed_ == 0 && block_len_ == 0 && len > kChunkLen) {
      // Whole chunks with more input after them: several at once.
      const size_t n = std::min(g_impl.max_lanes, (len - 1) / kChunkLen);
      Words8 cvs[kMaxLanes];
      const uint8_t* lanes[kMaxLanes];
      for (size_t j = 0; j < n; ++j) lanes[j] = data + j * kChunkLen;
      chunk_cvs(lanes, n, kChunkLen, key_, chunk_counter_, flags_, cvs);
      for (size_t j = 0; j < n; ++j) {
        push_chunk_cv(cvs[j], chunk_counter_ + 1);
        ++chunk_counter_;
      }
      data += n * kChunkLen;
      len -= n * kChunkLen;
      continue;
    }
    if (block_len_ == kBlockLen) {
      uint32_t m[16];
      load_block_rt(block_, kBlockLen, m);
      uint32_t start = blocks_compressed_ == 0 ? kChunkStart : 0;
      cv_ = first8(compress(cv_, m, chunk_counter_, kBlockLen, flags_ | start));
      ++blocks_compressed_;
      block_len_ = 0;
      continue;
    }
    size_t take = std::min(len, kBlockLen - block_len_);
    std::memcpy(block_ + block_len_, data, take);
    block_len_ = uint8_t(block_len_ + take);
    data += take;
    len -= take;
  }
}

void Hasher::finalize(uint8_t* out, size_t len) const {
  // The root output: either the current chunk's last block, or the top parent.
  uint32_t m[16];
  load_block_rt(block_, block_len_, m);
  Words8 in_cv = cv_;
  uint32_t block_len = block_len_;
  uint64_t counter = chunk_counter_;
  uint32_t flags = flags_ | (blocks_compressed_ == 0 ? kChunkStart : 0) | kChunkEnd;
  for (int i = stack_len_ - 1; i >= 0; --i) {
    Words8 child = first8(compress(in_cv, m, counter, block_len, flags));
    for (int j = 0; j < 8; ++j) {
      m[j] = stack_[i][j];
      m[j + 8] = child[j];
    }
    in_cv = key_;
    block_len = kBlockLen;
    counter = 0;
    flags = flags_ | kParent;
  }
  uint64_t ob = 0;
  while (len > 0) {
    auto o = compress(in_cv, m, ob++, block_len, flags | kRoot);
    uint8_t buf[64];
    store_words(o.data(), 16, buf);
    size_t take = std::min<size_t>(len, 64);
    std::memcpy(out, buf, take);
    out += take;
    len -= take;
  }
}

bool root_many_chunks(const Words8& key, const uint8_t* data, size_t len, uint32_t flags, Words8& root) {
  if (len <= kChunkLen || len > kOneShotChunks * kChunkLen) return false;
  const size_t n = (len + kChunkLen - 1) / kChunkLen;
  const size_t last_len = len - (n - 1) * kChunkLen;
  // The final chunk, when partial, is read from a copy padded to a whole
  // chunk; only its last block's padding is ever used, so only that is zeroed.
  alignas(64) uint8_t padded[kChunkLen];
  const uint8_t* final_chunk = data + (n - 1) * kChunkLen;
  if (last_len < kChunkLen) {
    std::memcpy(padded, final_chunk, last_len);
    const size_t block_end = (last_len + kBlockLen - 1) / kBlockLen * kBlockLen;
    std::memset(padded + last_len, 0, block_end - last_len);
    final_chunk = padded;
  }
  Words8 cvs[kOneShotChunks];
  const Impl& impl = g_impl;
  for (size_t base = 0; base < n;) {
    const size_t m = std::min(impl.max_lanes, n - base);
    const uint8_t* lanes[kMaxLanes];
    for (size_t j = 0; j < m; ++j) lanes[j] = data + (base + j) * kChunkLen;
    const bool has_final = base + m == n;
    if (has_final) lanes[m - 1] = final_chunk;
    chunk_cvs(lanes, m, has_final ? last_len : kChunkLen, key, base, flags, cvs + base);
    base += m;
  }
  // The tree, one level at a time: adjacent pairs become parents side by
  // side and an odd last value moves up unchanged, which gives the same tree
  // as merging the largest complete subtrees first. The last pair is the root.
  size_t count = n;
  while (count > 2) {
    const size_t pairs = count / 2;
    // In place: each batch reads its pairs before writing below them.
    parent_cvs(reinterpret_cast<const uint8_t*>(cvs), pairs, key, flags, cvs);
    if (count & 1) cvs[pairs] = cvs[count - 1];
    count = pairs + (count & 1);
  }
  uint32_t m[16];
  for (int i = 0; i < 8; ++i) {
    m[i] = cvs[0][i];
    m[i + 8] = cvs[1][i];
  }
  root = first8(compress(key, m, 0, kBlockLen, flags | kParent | kRoot));
  return true;
}

void hash(const uint8_t* data, size_t len, uint8_t* out, size_t out_len) {
  Hasher h;
  h.update(data, len);
  h.finalize(out, out_len);
}

}  // namespace z1::blake3
