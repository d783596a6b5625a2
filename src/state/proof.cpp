#include "state/proof.h"

#include "crypto/blake3.h"
#include "crypto/hash.h"

namespace z1 {

namespace smt {

namespace {

// Two hashes make exactly one 64-byte block, which is the whole input: one
// compression with the chunk-start, chunk-end and root flags. Calling it
// directly skips the general hashing path's buffering; the tests check the
// result against hash() of the same 64 bytes.
Hash hash_pair(const Domain& domain, const Hash& a, const Hash& b) {
  uint32_t m[16];
  for (int i = 0; i < 8; ++i) {
    m[i] = blake3::detail::load32(a.data() + 4 * i);
    m[i + 8] = blake3::detail::load32(b.data() + 4 * i);
  }
  constexpr uint32_t flags =
      blake3::kDeriveKeyMaterial | blake3::kChunkStart | blake3::kChunkEnd | blake3::kRoot;
  const auto out = blake3::active_compress()(domain.key(), m, 0, blake3::kBlockLen, flags);
  Hash h;
  for (int i = 0; i < 8; ++i) {
    h[4 * i] = static_cast<uint8_t>(out[i]);
    h[4 * i + 1] = static_cast<uint8_t>(out[i] >> 8);
    h[4 * i + 2] = static_cast<uint8_t>(out[i] >> 16);
    h[4 * i + 3] = static_cast<uint8_t>(out[i] >> 24);
  }
  return h;
}

}  // namespace

Hash value_hash(ByteView value) { return hash(domains::kSmtValue, value); }

Hash leaf_hash(const Hash& key, const Hash& value_hash) {
  return hash_pair(domains::kSmtLeaf, key, value_hash);
}

Hash node_hash(const Hash& left, const Hash& right) {
  return hash_pair(domains::kSmtNode, left, right);
}

}  // namespace smt

void encode_to(Writer& w, const Proof& p) {
  w.list(p.siblings, [](Writer& w, const Hash& h) { w.fixed(h); });
  w.optional(p.leaf, [](Writer& w, const ProofLeaf& leaf) {
    w.fixed(leaf.key);
    w.fixed(leaf.value_hash);
  });
}

void decode_from(Reader& r, Proof& p) {
  r.list(p.siblings, [](Reader& r, Hash& h) { h = r.fixed<32>(); });
  r.optional(p.leaf, [](Reader& r, ProofLeaf& leaf) {
    leaf.key = r.fixed<32>();
    leaf.value_hash = r.fixed<32>();
  });
}

bool verify_proof(const Hash& root, const Hash& key, std::optional<ByteView> value,
                  const Proof& proof) {
  const size_t n = proof.siblings.size();
  if (n > kMaxProofSiblings) return false;

  Hash current{};
  if (proof.leaf) {
    const ProofLeaf& leaf = *proof.leaf;
    if (value) {
      if (leaf.key != key || leaf.value_hash != smt::value_hash(*value)) return false;
    } else {
      // Another key's leaf proves absence only if it sits on this key's path.
      if (leaf.key == key) return false;
      for (size_t i = 0; i < n; ++i) {
        if (smt::key_bit(leaf.key, i) != smt::key_bit(key, i)) return false;
      }
    }
    current = smt::leaf_hash(leaf.key, leaf.value_hash);
  } else if (value) {
    return false;
  }

  for (size_t i = n; i-- > 0;) {
    current = smt::key_bit(key, i) ? smt::node_hash(proof.siblings[i], current)
                                   : smt::node_hash(current, proof.siblings[i]);
  }
  return current == root;
}

}  // namespace z1
