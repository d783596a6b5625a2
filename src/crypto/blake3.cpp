#include "crypto/blake3.h"

#include <algorithm>
#include <cstring>

namespace z1::blake3 {

static_assert(std::endian::native == std::endian::little, "little-endian hosts only");

// Chaining values of n whole, non-root chunks, the first with chunk counter
// `counter`. Implementations take at most kMaxBatch chunks per call.
using ChunksFn = void (*)(const uint8_t* input, size_t n, const Words8& key, uint64_t counter,
                          uint32_t flags, Words8* out);

#if defined(__x86_64__)
void hash_chunks_sse41(const uint8_t* input, size_t n, const Words8& key, uint64_t counter,
                       uint32_t flags, Words8* out);
#endif

namespace {

constexpr size_t kMaxBatch = 4;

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

void hash_chunks_portable(const uint8_t* input, size_t n, const Words8& key, uint64_t counter,
                          uint32_t flags, Words8* out) {
  for (size_t j = 0; j < n; ++j) {
    Words8 cv = key;
    uint32_t m[16];
    for (size_t blk = 0; blk < kChunkLen / kBlockLen; ++blk) {
      load_block_rt(input + j * kChunkLen + blk * kBlockLen, kBlockLen, m);
      uint32_t f = flags | (blk == 0 ? kChunkStart : 0) | (blk == 15 ? kChunkEnd : 0);
      cv = first8(compress(cv, m, counter + j, kBlockLen, f));
    }
    out[j] = cv;
  }
}

struct Impl {
  const char* name;
  ChunksFn fn;
};

Impl detect() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("sse4.1")) return {"sse41", hash_chunks_sse41};
#endif
  return {"portable", hash_chunks_portable};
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

}  // namespace

const char* active_name() { return g_impl.name; }

bool select_implementation(std::string_view name) {
  if (name == "portable") {
    g_impl = {"portable", hash_chunks_portable};
    return true;
  }
#if defined(__x86_64__)
  if (name == "sse41" && __builtin_cpu_supports("sse4.1")) {
    g_impl = {"sse41", hash_chunks_sse41};
    return true;
  }
#endif
  return false;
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
      size_t n = std::min(kMaxBatch, (len - 1) / kChunkLen);
      Words8 cvs[kMaxBatch];
      g_impl.fn(data, n, key_, chunk_counter_, flags_, cvs);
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

void hash(const uint8_t* data, size_t len, uint8_t* out, size_t out_len) {
  Hasher h;
  h.update(data, len);
  h.finalize(out, out_len);
}

}  // namespace z1::blake3
