// Proofs that a key holds a value, or holds nothing, under a state root.
//
// The state tree is a binary sparse Merkle tree over the 256 bits of the key
// (bit 0 is the top bit of byte 0; at depth d, bit d = 0 goes left). It hashes
//   value hash: hash of the value bytes under "l1.smt.value.v1"
//   leaf:       hash of key ‖ value hash under "l1.smt.leaf.v1"
//   inner:      hash of left ‖ right under "l1.smt.node.v1"
// and an empty subtree is 32 zero bytes.
//
// Verification needs nothing but this header and the hashing in crypto, so a
// light client (the browser wallet module) can link it alone.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "crypto/bytes.h"
#include "crypto/encoding.h"

namespace z1 {

namespace smt {

// Bit i of the key, most significant bit of byte 0 first.
inline bool key_bit(const Hash& key, size_t i) {
  return (key[i >> 3] >> (7 - (i & 7))) & 1;
}

Hash value_hash(ByteView value);
Hash leaf_hash(const Hash& key, const Hash& value_hash);
Hash node_hash(const Hash& left, const Hash& right);

}  // namespace smt

// The leaf a proof's path ended at. Its key may differ from the key asked
// about: that is how absence is shown when another key sits on the path.
struct ProofLeaf {
  Hash key{};
  Hash value_hash{};
  bool operator==(const ProofLeaf&) const = default;
};

struct Proof {
  // Sibling hashes along the key's path, the sibling at depth 0 first.
  std::vector<Hash> siblings;
  // Absent when the path ended at an empty subtree.
  std::optional<ProofLeaf> leaf;
  bool operator==(const Proof&) const = default;
};

// A path never has more inner nodes than the key has bits.
inline constexpr size_t kMaxProofSiblings = 256;

// u32 sibling count, the siblings, then the optional (key, value hash).
void encode_to(Writer& w, const Proof& p);
void decode_from(Reader& r, Proof& p);

// With a value: does `key` hold exactly `value` under `root`? With none: does
// `key` hold nothing under `root`? Any malformed proof gives false.
bool verify_proof(const Hash& root, const Hash& key, std::optional<ByteView> value,
                  const Proof& proof);

}  // namespace z1
