#include "crypto/merkle.h"

#include <vector>

#include "crypto/hash.h"

namespace z1 {

Hash list_root(std::span<const Hash> items) {
  if (items.empty()) return Hash{};
  std::vector<Hash> level;
  level.reserve(items.size());
  for (const Hash& item : items) level.push_back(hash(domains::kListLeaf, item));
  while (level.size() > 1) {
    size_t out = 0;
    for (size_t i = 0; i + 1 < level.size(); i += 2)
      level[out++] = hash_pair(domains::kListNode, level[i], level[i + 1]);
    if (level.size() % 2 == 1) level[out++] = level.back();
    level.resize(out);
  }
  return level[0];
}

}  // namespace z1
