#include "crypto/hash.h"

#include <cstring>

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
