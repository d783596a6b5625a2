#include "crypto/blake3.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace z1::blake3 {

static_assert(std::endian::native == std::endian::little, "little-endian hosts only");

// Chaining values of n (1..the kernel's lane count) chunk lanes, and of n
// parent nodes.
using LanesFn = void (*)(const ChunkLane* in, size_t n, Words8* out);
using ParentsFn = void (*)(const ParentLane* in, size_t n, Words8* out);

#if defined(__x86_64__)
void hash_lanes_sse41(const ChunkLane* in, size_t n, Words8* out);
void hash_lanes_avx2(const ChunkLane* in, size_t n, Words8* out);
void hash_lanes_avx512(const ChunkLane* in, size_t n, Words8* out);
void hash_lanes_avx512vl4(const ChunkLane* in, size_t n, Words8* out);
void hash_lanes_avx512vl8(const ChunkLane* in, size_t n, Words8* out);
void parent_lanes_sse41(const ParentLane* in, size_t n, Words8* out);
void parent_lanes_avx2(const ParentLane* in, size_t n, Words8* out);
void parent_lanes_avx512(const ParentLane* in, size_t n, Words8* out);
void parent_lanes_avx512vl4(const ParentLane* in, size_t n, Words8* out);
void parent_lanes_avx512vl8(const ParentLane* in, size_t n, Words8* out);
#endif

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

void hash_lanes_portable(const ChunkLane* in, size_t n, Words8* out) {
  for (size_t j = 0; j < n; ++j) {
    const ChunkLane& c = in[j];
    const size_t blocks = c.len == 0 ? 1 : (c.len + kBlockLen - 1) / kBlockLen;
    Words8 cv = *c.key;
    uint32_t m[16];
    for (size_t blk = 0; blk < blocks; ++blk) {
      const bool last = blk + 1 == blocks;
      const size_t take = last ? c.len - blk * kBlockLen : kBlockLen;
      load_block_rt(c.data + blk * kBlockLen, take, m);
      const uint32_t f = (c.flags & ~kRoot) | (blk == 0 ? kChunkStart : 0) | (last ? kChunkEnd | (c.flags & kRoot) : 0);
      cv = first8(compress(cv, m, c.counter, uint32_t(take), f));
    }
    out[j] = cv;
  }
}

void parent_lanes_portable(const ParentLane* in, size_t n, Words8* out) {
  for (size_t j = 0; j < n; ++j) {
    uint32_t m[16];
    for (int i = 0; i < 8; ++i) {
      m[i] = (*in[j].left)[i];
      m[i + 8] = (*in[j].right)[i];
    }
    out[j] = first8(compress(*in[j].key, m, 0, kBlockLen, in[j].flags | kParent));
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

// Chaining values of any number of lanes, in batches of the widest kernel
// (the last batch through the narrowest that fits).
void chunk_cvs(const ChunkLane* in, size_t n, Words8* out) {
  const Impl& impl = g_impl;
  for (size_t base = 0; base < n;) {
    const size_t m = std::min(impl.max_lanes, n - base);
    LanesFn fn = m > 8 ? impl.w16 : m > 4 ? impl.w8 : impl.w4;
    fn(in + base, m, out + base);
    base += m;
  }
}

void parent_cvs(const ParentLane* in, size_t n, Words8* out) {
  const Impl& impl = g_impl;
  for (size_t base = 0; base < n;) {
    const size_t m = std::min(impl.max_lanes, n - base);
    // A lone parent (a tree's top, mostly) is cheaper as one plain
    // compression than as a vector with one lane in use.
    ParentsFn fn = m > 8 ? impl.p16 : m > 4 ? impl.p8 : m > 1 ? impl.p4 : parent_lanes_portable;
    fn(in + base, m, out + base);
    base += m;
  }
}

// Small arrays on the stack, larger ones on the heap.
template <class T, size_t N>
class Scratch {
 public:
  explicit Scratch(size_t n) {
    if (n > N) heap_.resize(n);
    data_ = n > N ? heap_.data() : local_;
  }
  T* data() { return data_; }
  T& operator[](size_t i) { return data_[i]; }

 private:
  T local_[N];
  std::vector<T> heap_;
  T* data_;
};

}  // namespace

void hash_roots(RootJob* jobs, size_t n) {
  // Every chunk of the many-chunk inputs first (nearly all whole, so they
  // fill the lanes evenly), then the one-chunk inputs, which are their own
  // roots.
  size_t chunks = 0, singles = 0;
  for (size_t k = 0; k < n; ++k) {
    if (jobs[k].len > kChunkLen) {
      chunks += (jobs[k].len + kChunkLen - 1) / kChunkLen;
    } else {
      ++singles;
    }
  }
  Scratch<ChunkLane, 64> lanes(chunks + singles);
  Scratch<Words8, 64> cvs(chunks + singles);
  size_t at = 0;
  for (size_t k = 0; k < n; ++k) {
    const RootJob& job = jobs[k];
    if (job.len <= kChunkLen) continue;
    for (size_t c = 0; c * kChunkLen < job.len; ++c) {
      lanes[at++] = ChunkLane{job.data + c * kChunkLen, std::min(kChunkLen, job.len - c * kChunkLen), c, job.key,
                              job.flags};
    }
  }
  for (size_t k = 0; k < n; ++k) {
    const RootJob& job = jobs[k];
    if (job.len <= kChunkLen) lanes[at++] = ChunkLane{job.data, job.len, 0, job.key, job.flags | kRoot};
  }
  chunk_cvs(lanes.data(), at, cvs.data());

  // The trees, one level at a time across all inputs: adjacent pairs become
  // parents and an odd last value moves up unchanged, which gives the same
  // tree as merging the largest complete subtrees first. A level's last
  // pair is the root.
  size_t pending = 0;  // parents of this level over all inputs
  for (size_t k = 0; k < n; ++k)
    if (jobs[k].len > kChunkLen) pending += (jobs[k].len + kChunkLen - 1) / kChunkLen / 2;
  Scratch<ParentLane, 32> parents(pending);
  Scratch<Words8, 32> made(pending);
  Scratch<size_t, 64> count(n);
  for (size_t k = 0; k < n; ++k) count[k] = jobs[k].len > kChunkLen ? (jobs[k].len + kChunkLen - 1) / kChunkLen : 1;
  for (;;) {
    size_t np = 0;
    for (size_t k = 0, first = 0; k < n; ++k) {
      if (jobs[k].len <= kChunkLen) continue;
      Words8* level = cvs.data() + first;
      first += (jobs[k].len + kChunkLen - 1) / kChunkLen;
      const uint32_t top = count[k] == 2 ? kRoot : 0;
      for (size_t p = 0; p + 1 < count[k]; p += 2)
        parents[np++] = ParentLane{&level[p], &level[p + 1], jobs[k].key, jobs[k].flags | top};
    }
    if (np == 0) break;
    parent_cvs(parents.data(), np, made.data());
    size_t next = 0;
    for (size_t k = 0, first = 0; k < n; ++k) {
      if (jobs[k].len <= kChunkLen) continue;
      Words8* level = cvs.data() + first;
      first += (jobs[k].len + kChunkLen - 1) / kChunkLen;
      const size_t pairs = count[k] / 2;
      for (size_t p = 0; p < pairs; ++p) level[p] = made[next++];
      if (count[k] & 1) level[pairs] = level[count[k] - 1];
      count[k] = pairs + (count[k] & 1);
    }
  }
  for (size_t k = 0, first = 0, single = chunks; k < n; ++k) {
    if (jobs[k].len <= kChunkLen) {
      jobs[k].root = cvs[single++];
    } else {
      jobs[k].root = cvs[first];
      first += (jobs[k].len + kChunkLen - 1) / kChunkLen;
    }
  }
}

namespace {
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
      ChunkLane lanes[kMaxLanes];
      for (size_t j = 0; j < n; ++j) lanes[j] = ChunkLane{data + j * kChunkLen, kChunkLen, chunk_counter_ + j, &key_, flags_};
      chunk_cvs(lanes, n, cvs);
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
  RootJob job{&key, flags, data, len, {}};
  hash_roots(&job, 1);
  root = job.root;
  return true;
}

void hash(const uint8_t* data, size_t len, uint8_t* out, size_t out_len) {
  Hasher h;
  h.update(data, len);
  h.finalize(out, out_len);
}

}  // namespace z1::blake3
