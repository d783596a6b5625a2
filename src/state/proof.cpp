/*
 * Computes the domain-separated hashes of the sparse Merkle tree, serializes proofs, and checks a
 * proof by rebuilding the root from the leaf up. The leaf hash (or zero for an empty subtree) is
 * folded with each sibling from the deepest up and compared to the root.
 */
#include "state/proof.h"

#include "crypto/hash.h"

namespace z1 {

namespace smt {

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

// Reads fields in exactly the order encode_to writes them.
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
  // Rejects oversized proofs before key_bit could index past the key's 256 bits.
  if (n > kMaxProofSiblings) return false;

  Hash current{};
  if (proof.leaf) {
    const ProofLeaf& leaf = *proof.leaf;
    if (value) {
      if (leaf.key != key || leaf.value_hash != smt::value_hash(*value)) return false;
    } else {
      // Another key's leaf proves absence only if it sits on this key's path.
      if (leaf.key == key) return false;
      // The other leaf must share this key's first n bits.
      for (size_t i = 0; i < n; ++i) {
        if (smt::key_bit(leaf.key, i) != smt::key_bit(key, i)) return false;
      }
    }
    current = smt::leaf_hash(leaf.key, leaf.value_hash);
  } else if (value) {
    // A value was claimed, but the path ended at an empty subtree.
    return false;
  }

  // Deepest sibling first. For example, with n = 2 and key bits 1,0: current = node(current,
  // s[1]), then node(s[0], current).
  for (size_t i = n; i-- > 0;) {
    current = smt::key_bit(key, i) ? smt::node_hash(proof.siblings[i], current)
                                   : smt::node_hash(current, proof.siblings[i]);
  }
  return current == root;
}

}  // namespace z1
