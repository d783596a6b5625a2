// An independent model of the state tree's hashing for the tests: the bytes
// of every hashed input are laid out by hand, the domains are given as text,
// and the root of a key set is computed straight from the shape rule (a
// subtree with no key is zero, with one key is that key's leaf, otherwise
// the node of its two halves), without any of the tree code.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "crypto/bytes.h"
#include "crypto/hash.h"

namespace z1::test {

inline Hash ref_value_hash(ByteView v) { return hash("l1.smt.value.v1", v); }

inline Hash ref_leaf(const Hash& key, const Hash& value_hash) {
  Bytes b(key.begin(), key.end());
  b.insert(b.end(), value_hash.begin(), value_hash.end());
  return hash("l1.smt.leaf.v1", b);
}

inline Hash ref_node(const Hash& left, const Hash& right) {
  Bytes b(left.begin(), left.end());
  b.insert(b.end(), right.begin(), right.end());
  return hash("l1.smt.node.v1", b);
}

inline bool ref_bit(const Hash& key, size_t i) {
  return ((key[i / 8] >> (7 - i % 8)) & 1) != 0;
}

using Model = std::map<Hash, Bytes>;

inline Hash ref_root_of(const std::vector<const Model::value_type*>& items, size_t depth) {
  if (items.empty()) return Hash{};
  if (items.size() == 1) return ref_leaf(items[0]->first, ref_value_hash(items[0]->second));
  std::vector<const Model::value_type*> left, right;
  for (auto* it : items) (ref_bit(it->first, depth) ? right : left).push_back(it);
  return ref_node(ref_root_of(left, depth + 1), ref_root_of(right, depth + 1));
}

inline Hash ref_root(const Model& m) {
  std::vector<const Model::value_type*> items;
  for (auto& kv : m) items.push_back(&kv);
  return ref_root_of(items, 0);
}

// A key from a bit pattern text such as "10110": those leading bits, the
// rest from `fill`.
inline Hash key_with_prefix(const std::string& bits, uint8_t fill) {
  Hash k;
  k.fill(fill);
  for (size_t i = 0; i < bits.size(); ++i) {
    uint8_t mask = static_cast<uint8_t>(0x80 >> (i % 8));
    if (bits[i] == '1') {
      k[i / 8] |= mask;
    } else {
      k[i / 8] &= static_cast<uint8_t>(~mask);
    }
  }
  return k;
}

}  // namespace z1::test
