#include "crypto/merkle.h"

#include <vector>

#include "crypto/hash.h"

namespace z1 {

Hash list_root(std::span<const Hash> items) {
  if (items.empty()) return Hash{};
  // Each level is hashed side by side (hash_many): a leaf and a node are
  // one compression each, and a block's thousand transactions make about
  // two thousand of them per list.
  std::vector<HashInput> inputs;
  inputs.reserve(items.size());
  for (const Hash& item : items) inputs.push_back(HashInput{&domains::kListLeaf, item});
  std::vector<Hash> level(items.size()), next;
  hash_many(inputs, level.data());
  while (level.size() > 1) {
    // A node hashes its two children as they lie side by side (64 bytes),
    // which is what hash_pair does.
    inputs.clear();
    for (size_t i = 0; i + 1 < level.size(); i += 2)
      inputs.push_back(HashInput{&domains::kListNode, ByteView(level[i].data(), 2 * level[i].size())});
    next.resize(inputs.size() + level.size() % 2);
    hash_many(inputs, next.data());
    if (level.size() % 2 == 1) next.back() = level.back();
    level.swap(next);
  }
  return level[0];
}

}  // namespace z1
