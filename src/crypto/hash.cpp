#include "crypto/hash.h"

#include <cstring>
#include <vector>

namespace z1 {

namespace {

Hash words_to_hash(const blake3::Words8& w) {
  Hash h;
  std::memcpy(h.data(), w.data(), h.size());  // little-endian host
  return h;
}

}  // namespace

Hash hash(const Domain& domain, ByteView data) {
  if (data.size() <= blake3::kChunkLen) {
    // One chunk, which is also the root: no hasher state needed.
    return words_to_hash(blake3::root_single_chunk(domain.key(), data.data(), data.size(),
                                                   blake3::kDeriveKeyMaterial));
  }
  blake3::Words8 root;
  if (blake3::root_many_chunks(domain.key(), data.data(), data.size(), blake3::kDeriveKeyMaterial, root)) {
    return words_to_hash(root);
  }
  auto h = blake3::Hasher::derive_key_with(domain.key());
  h.update(data);
  return h.finalize();
}

void hash_many(std::span<const HashInput> inputs, Hash* out) {
  constexpr size_t kLocal = 32;
  blake3::RootJob local[kLocal];
  std::vector<blake3::RootJob> heap;
  blake3::RootJob* jobs = local;
  if (inputs.size() > kLocal) {
    heap.resize(inputs.size());
    jobs = heap.data();
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    jobs[i] = blake3::RootJob{&inputs[i].domain->key(), blake3::kDeriveKeyMaterial, inputs[i].data.data(),
                              inputs[i].data.size(), {}};
  }
  blake3::hash_roots(jobs, inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) out[i] = words_to_hash(jobs[i].root);
}

Hash hash_pair(const Domain& domain, const Hash& left, const Hash& right) {
  uint32_t m[16];
  std::memcpy(m, left.data(), 32);
  std::memcpy(m + 8, right.data(), 32);
  constexpr uint32_t flags =
      blake3::kDeriveKeyMaterial | blake3::kChunkStart | blake3::kChunkEnd | blake3::kRoot;
  auto out = blake3::compress(domain.key(), m, 0, blake3::kBlockLen, flags);
  Hash h;
  std::memcpy(h.data(), out.data(), 32);
  return h;
}

Hash hash_parts(const Domain& domain, std::span<const ByteView> parts) {
  // Parts that end inside a chunk leave the streaming hasher compressing
  // that chunk one block at a time; joined, the input is hashed whole
  // chunks side by side, about twice as fast for a few kilobytes (a public
  // key with its signature) once the copy is paid. Past kJoinMax, the
  // stream's own whole-chunk path dominates and no second copy is held.
  constexpr size_t kJoinMax = 64 * blake3::kChunkLen;
  size_t total = 0;
  for (ByteView p : parts) total += p.size();
  if (parts.size() > 1 && total > blake3::kChunkLen && total <= kJoinMax) {
    Bytes joined;
    joined.reserve(total);
    for (ByteView p : parts) joined.insert(joined.end(), p.begin(), p.end());
    return hash(domain, joined);
  }
  auto h = blake3::Hasher::derive_key_with(domain.key());
  for (ByteView p : parts) h.update(p);
  return h.finalize();
}

Hash hash_parts(const Domain& domain, std::initializer_list<ByteView> parts) {
  return hash_parts(domain, std::span<const ByteView>(parts.begin(), parts.size()));
}

Hash hash(std::string_view domain, ByteView data) {
  auto h = blake3::Hasher::derive_key(domain);
  h.update(data);
  return h.finalize();
}

}  // namespace z1
