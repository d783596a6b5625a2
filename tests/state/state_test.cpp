#include "state/state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "reference.h"

namespace z1 {
namespace {

using test::key_with_prefix;
using test::Model;
using test::ref_leaf;
using test::ref_node;
using test::ref_root;
using test::ref_value_hash;

Bytes bytes_of(std::initializer_list<uint8_t> b) { return Bytes(b); }

// Every stored node is reachable from the root by hash, every reachable
// node is stored, each leaf sits on its key's path, each inner node has at
// least two keys below it (the canonical shape), and the leaves are exactly
// the model's pairs.
void audit_nodes(const State& s, const Model& model) {
  auto listed = s.nodes();
  ASSERT_EQ(listed.size(), s.node_count());
  std::map<Hash, Node> by_hash;
  for (auto& [h, n] : listed) ASSERT_TRUE(by_hash.emplace(h, n).second) << "duplicate node";

  std::set<Hash> reached;
  size_t leaves = 0;
  // Returns the number of keys below `h`.
  std::function<size_t(const Hash&, size_t, const Hash&)> walk =
      [&](const Hash& h, size_t depth, const Hash& path_bits) -> size_t {
    if (h == Hash{}) return 0;
    auto it = by_hash.find(h);
    EXPECT_NE(it, by_hash.end()) << "referenced node not stored at depth " << depth;
    if (it == by_hash.end()) return 0;
    if (!reached.insert(h).second) ADD_FAILURE() << "node reached twice";
    if (auto* leaf = std::get_if<LeafNode>(&it->second)) {
      ++leaves;
      bool on_path = true;
      for (size_t i = 0; i < depth; ++i) {
        on_path = on_path && test::ref_bit(leaf->key, i) == test::ref_bit(path_bits, i);
      }
      EXPECT_TRUE(on_path) << "leaf off its path at depth " << depth;
      auto m = model.find(leaf->key);
      EXPECT_NE(m, model.end()) << "leaf for a key without value";
      if (m != model.end()) {
        EXPECT_EQ(leaf->value_hash, ref_value_hash(m->second));
      }
      return 1;
    }
    auto& inner = std::get<InnerNode>(it->second);
    EXPECT_LT(depth, 256u);
    Hash right_bits = path_bits;
    right_bits[depth / 8] |= static_cast<uint8_t>(0x80 >> (depth % 8));
    size_t below = walk(inner.left, depth + 1, path_bits) + walk(inner.right, depth + 1, right_bits);
    EXPECT_GE(below, 2u) << "inner node above fewer than two keys at depth " << depth;
    return below;
  };
  EXPECT_EQ(walk(s.root(), 0, Hash{}), model.size());
  EXPECT_EQ(reached.size(), by_hash.size()) << "stored nodes the root does not reach";
  EXPECT_EQ(leaves, model.size());
}

Hash random_key(std::mt19937_64& rng) {
  Hash k;
  for (auto& b : k) b = static_cast<uint8_t>(rng());
  return k;
}

Bytes random_value(std::mt19937_64& rng) {
  // Lengths on both sides of the size that is kept inside a leaf.
  Bytes v(rng() % 61);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// ---- Small trees checked against hashes built by hand ----

TEST(StateShape, EmptyTree) {
  State s;
  EXPECT_EQ(s.root(), Hash{});
  EXPECT_EQ(s.len(), 0u);
  EXPECT_EQ(s.node_count(), 0u);
  Hash k = key_with_prefix("1", 0x42);
  EXPECT_EQ(s.get(k), std::nullopt);
  Proof p = s.prove(k);
  EXPECT_TRUE(p.siblings.empty());
  EXPECT_FALSE(p.leaf.has_value());
  EXPECT_TRUE(verify_proof(s.root(), k, std::nullopt, p));
  EXPECT_FALSE(verify_proof(s.root(), k, ByteView(), p));
}

TEST(StateShape, OneKeyIsItsLeaf) {
  State s;
  Hash k = key_with_prefix("0110", 0x5a);
  Bytes v = bytes_of({1, 2, 3});
  s.insert(k, v);
  EXPECT_EQ(s.root(), ref_leaf(k, ref_value_hash(v)));
  EXPECT_EQ(s.len(), 1u);
  Proof p = s.prove(k);
  EXPECT_TRUE(p.siblings.empty());
  ASSERT_TRUE(p.leaf.has_value());
  EXPECT_EQ(p.leaf->key, k);
  EXPECT_EQ(p.leaf->value_hash, ref_value_hash(v));
  EXPECT_TRUE(verify_proof(s.root(), k, ByteView(v), p));

  // The lone leaf is also the root when its value changes.
  Bytes w = bytes_of({4});
  EXPECT_EQ(s.write(k, ByteView(w)), v);
  EXPECT_EQ(s.root(), ref_leaf(k, ref_value_hash(w)));
  EXPECT_EQ(s.node_count(), 1u);
}

TEST(StateShape, TwoKeysSplitAtBitZero) {
  Hash k0 = key_with_prefix("0", 0xff), k1 = key_with_prefix("1", 0x00);
  Bytes v0 = bytes_of({7}), v1 = bytes_of({8, 9});
  Hash expect = ref_node(ref_leaf(k0, ref_value_hash(v0)), ref_leaf(k1, ref_value_hash(v1)));
  State a, b;
  a.insert(k0, v0);
  a.insert(k1, v1);
  b.insert(k1, v1);
  b.insert(k0, v0);
  EXPECT_EQ(a.root(), expect);
  EXPECT_EQ(b.root(), expect);
  EXPECT_EQ(a.node_count(), 3u);
}

// Two keys agreeing in their first five bits: five one-sided inner nodes
// above the node holding both leaves, the path's bits choosing the sides.
TEST(StateShape, SharedPrefixChainAndCollapse) {
  const std::string prefix = "10110";
  Hash ka = key_with_prefix(prefix + "0", 0x3c), kb = key_with_prefix(prefix + "1", 0xc3);
  Bytes va(40, 0xaa), vb = bytes_of({0xbb});  // one value kept outside the leaf
  Hash la = ref_leaf(ka, ref_value_hash(va)), lb = ref_leaf(kb, ref_value_hash(vb));

  Hash expect = ref_node(la, lb);
  for (size_t d = prefix.size(); d-- > 0;) {
    expect = prefix[d] == '1' ? ref_node(Hash{}, expect) : ref_node(expect, Hash{});
  }
  State s;
  s.insert(ka, va);
  Hash before = s.root();
  s.insert(kb, vb);
  EXPECT_EQ(s.root(), expect);
  EXPECT_EQ(s.node_count(), 2u + 6u);

  Proof p = s.prove(kb);
  ASSERT_EQ(p.siblings.size(), 6u);
  for (size_t d = 0; d < 5; ++d) EXPECT_EQ(p.siblings[d], Hash{}) << d;
  EXPECT_EQ(p.siblings[5], la);

  // A key leaving the shared path at depth 2 ends at an empty subtree.
  Hash off = key_with_prefix("11", 0x00);
  Proof q = s.prove(off);
  EXPECT_EQ(q.siblings.size(), 2u);
  EXPECT_FALSE(q.leaf.has_value());
  EXPECT_TRUE(verify_proof(s.root(), off, std::nullopt, q));

  s.remove(kb);
  EXPECT_EQ(s.root(), la);
  EXPECT_EQ(s.root(), before);
  EXPECT_EQ(s.node_count(), 1u);
  s.remove(ka);
  EXPECT_EQ(s.root(), Hash{});
  EXPECT_EQ(s.node_count(), 0u);
}

// Three keys: a leaf moves up past a one-sided node when its neighbour goes.
TEST(StateShape, LeafMovesUpOnRemove) {
  Hash k0 = key_with_prefix("000", 1), k1 = key_with_prefix("001", 2), k2 = key_with_prefix("1", 3);
  Bytes v = bytes_of({5});
  State s;
  for (auto& k : {k0, k1, k2}) s.insert(k, v);
  Hash l0 = ref_leaf(k0, ref_value_hash(v)), l1 = ref_leaf(k1, ref_value_hash(v)),
       l2 = ref_leaf(k2, ref_value_hash(v));
  EXPECT_EQ(s.root(), ref_node(ref_node(ref_node(l0, l1), Hash{}), l2));
  s.remove(k1);
  EXPECT_EQ(s.root(), ref_node(l0, l2));
  EXPECT_EQ(s.node_count(), 3u);
}

TEST(StateShape, EmptyValueIsAValue) {
  State s;
  Hash k = key_with_prefix("", 0x11);
  EXPECT_EQ(s.write(k, ByteView()), std::nullopt);
  EXPECT_EQ(s.len(), 1u);
  EXPECT_EQ(s.get(k), Bytes{});
  EXPECT_EQ(s.root(), ref_leaf(k, ref_value_hash({})));
  EXPECT_EQ(s.write(k, std::nullopt), Bytes{});
  EXPECT_EQ(s.len(), 0u);
  EXPECT_EQ(s.root(), Hash{});
}

TEST(StateWrite, SameValueAndValueSizes) {
  State s;
  Hash k = key_with_prefix("0", 0x77);
  s.insert(key_with_prefix("1", 0x10), bytes_of({1}));
  // Values grow and shrink across the size kept inside a leaf.
  for (size_t len : {0, 5, 28, 29, 100, 100, 3, 64, 28}) {
    Bytes v(len, static_cast<uint8_t>(len + 1));
    s.insert(k, v);
    Hash after = s.root();
    EXPECT_EQ(s.get(k), v);
    Model m{{k, v}, {key_with_prefix("1", 0x10), bytes_of({1})}};
    EXPECT_EQ(after, ref_root(m)) << len;
    EXPECT_EQ(s.write(k, ByteView(v)), v);
    EXPECT_EQ(s.root(), after) << "same value changed the root";
  }
}

TEST(StateWrite, RemoveAbsentDoesNothing) {
  State s;
  s.insert(key_with_prefix("0", 1), bytes_of({1}));
  Hash root = s.root();
  s.remove(key_with_prefix("1", 1));
  EXPECT_EQ(s.write(key_with_prefix("01", 1), std::nullopt), std::nullopt);
  EXPECT_EQ(s.root(), root);
  EXPECT_EQ(s.len(), 1u);
}

// ---- Properties over random operations ----

TEST(StateProperty, RandomWritesMatchModel) {
  std::mt19937_64 rng(20240611);
  State s;
  Model model;
  std::vector<Hash> known;
  for (int op = 0; op < 6000; ++op) {
    Hash key;
    int pick = static_cast<int>(rng() % 10);
    if (known.empty() || pick < 4) {
      key = random_key(rng);
      // Some keys share a long prefix with a known one, for deep paths.
      if (!known.empty() && pick == 0) {
        key = known[rng() % known.size()];
        // Mostly near the top; now and then near the very bottom, which
        // makes chains of up to 255 one-sided nodes.
        size_t bit = rng() % 16 == 0 ? 200 + rng() % 56 : 3 + rng() % 40;
        key[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
      }
      known.push_back(key);
    } else {
      key = known[rng() % known.size()];
    }
    std::optional<Bytes> value;
    if (rng() % 3 != 0) value = random_value(rng);
    if (pick == 9 && model.count(key)) value = model[key];  // same value again

    std::optional<Bytes> expected_prev;
    if (auto it = model.find(key); it != model.end()) expected_prev = it->second;
    std::optional<ByteView> arg;
    if (value) arg = ByteView(*value);
    // In even phases the root is read around every write, in odd ones only
    // at the checkpoints, so that hashing falls behind by hundreds of writes.
    const bool eager = (op / 1000) % 2 == 0;
    Hash root_before = eager ? s.root() : Hash{};
    ASSERT_EQ(s.write(key, arg), expected_prev) << "op " << op;
    if (value) {
      model[key] = *value;
    } else {
      model.erase(key);
    }
    if (eager && expected_prev == value) {
      EXPECT_EQ(s.root(), root_before);
    }
    ASSERT_EQ(s.len(), model.size());
    ASSERT_EQ(s.get(key), value);
    if (op % 200 == 199) {
      ASSERT_EQ(s.root(), ref_root(model)) << "op " << op;
      audit_nodes(s, model);
    }
  }
  EXPECT_EQ(s.root(), ref_root(model));
  audit_nodes(s, model);
  for (auto& k : known) {
    auto it = model.find(k);
    EXPECT_EQ(s.get(k), it == model.end() ? std::nullopt : std::optional<Bytes>(it->second));
  }
}

// Hashing spread over threads (here a real second thread per split, up to
// eight at once) gives the reference root after blocks of writes of every
// size, leaves the tree fully hashed (proofs and a later plain root agree),
// and later writes are hashed again from there.
TEST(StateProperty, RehashOnThreadsMatchesReference) {
  std::atomic<int> running{0};
  std::atomic<int> forked{0};
  const State::ParallelFor each = [&](size_t n, const std::function<void(size_t)>& fn) {
    if (n == 2 && running.fetch_add(1) < 8) {
      ++forked;
      std::thread other([&] { fn(1); });
      fn(0);
      other.join();
      --running;
      return;
    }
    if (n == 2) --running;
    for (size_t i = 0; i < n; ++i) fn(i);
  };
  std::mt19937_64 rng(99);
  State s;
  Model model;
  std::vector<Hash> known;
  for (int block : {1, 2, 7, 300, 3000, 40}) {
    for (int i = 0; i < block; ++i) {
      Hash key = known.empty() || rng() % 3 ? random_key(rng) : known[rng() % known.size()];
      known.push_back(key);
      if (rng() % 5 == 0 && model.count(key)) {
        s.write(key, std::nullopt);
        model.erase(key);
      } else {
        Bytes v = random_value(rng);
        if (rng() % 4 == 0) v.resize(2000, 0x5A);  // the size of an account with its policy
        s.write(key, ByteView(v));
        model[key] = v;
      }
    }
    s.rehash(each);
    const Hash expected = ref_root(model);
    ASSERT_EQ(s.root(), expected) << "block of " << block;
    const Hash probe = known[rng() % known.size()];
    const auto value = s.get(probe);
    std::optional<ByteView> view;
    if (value) view = ByteView(*value);
    EXPECT_TRUE(verify_proof(s.root(), probe, view, s.prove(probe)));
  }
  EXPECT_GT(forked.load(), 20);  // the splits really ran on other threads
  audit_nodes(s, model);
}

// write_many gives what write() one by one gives: the same previous values,
// root and nodes, for blocks mixing in-place replacements (same size, new
// size, same value), inserts next to replaced leaves, removals of present
// and absent keys; with the replacements really on two threads, and with
// keys out of order or repeated (written one by one).
TEST(StateProperty, WriteManyMatchesWritesOneByOne) {
  std::atomic<int> threaded{0};
  const State::ParallelFor two_threads = [&](size_t n, const std::function<void(size_t)>& fn) {
    std::thread odd([&] {
      for (size_t i = 1; i < n; i += 2) fn(i);
    });
    for (size_t i = 0; i < n; i += 2) fn(i);
    odd.join();
    if (n > 1) ++threaded;
  };
  std::mt19937_64 rng(2024);
  State many, one;
  Model model;
  std::vector<Hash> known;
  for (int block : {0, 1, 5, 200, 3000, 60}) {
    std::map<Hash, std::optional<Bytes>> batch;
    for (int i = 0; i < block; ++i) {
      const bool old_key = !known.empty() && rng() % 4 != 0;
      Hash key = old_key ? known[rng() % known.size()] : random_key(rng);
      // Keys next to an existing one split its leaf while it is replaced.
      if (old_key && rng() % 8 == 0) key[31] ^= 1;
      known.push_back(key);
      std::optional<Bytes> value;
      switch (rng() % 6) {
        case 0: break;  // a removal (of a present or an absent key)
        case 1: {
          auto it = model.find(key);
          if (it != model.end()) value = it->second;  // the same value again
          break;
        }
        case 2: value = Bytes(2000, static_cast<uint8_t>(rng())); break;  // account-sized
        default: value = random_value(rng);
      }
      batch[key] = value;
    }
    std::vector<State::KeyValue> writes(batch.begin(), batch.end());
    if (block == 60) {
      // Out of order and one key twice: the one-by-one path.
      std::shuffle(writes.begin(), writes.end(), rng);
      writes.push_back({writes.front().first, Bytes{9}});
    }
    const auto previous = many.write_many(writes, two_threads);
    ASSERT_EQ(previous.size(), writes.size());
    for (size_t i = 0; i < writes.size(); ++i) {
      const auto& [key, value] = writes[i];
      std::optional<ByteView> view;
      if (value) view = ByteView(*value);
      EXPECT_EQ(previous[i].first, key);
      EXPECT_EQ(previous[i].second, one.write(key, view)) << "block of " << block << ", write " << i;
      if (value) {
        model[key] = *value;
      } else {
        model.erase(key);
      }
    }
    many.rehash(two_threads);
    ASSERT_EQ(many.root(), one.root()) << "block of " << block;
    ASSERT_EQ(many.root(), ref_root(model)) << "block of " << block;
  }
  EXPECT_GT(threaded.load(), 3);
  audit_nodes(many, model);
}

TEST(StateProperty, OrderIndependentAndRemovalRestores) {
  std::mt19937_64 rng(7);
  std::vector<std::pair<Hash, Bytes>> items;
  for (int i = 0; i < 1500; ++i) items.emplace_back(random_key(rng), random_value(rng));
  // A few clustered keys so that chains of one-sided nodes appear.
  for (int i = 0; i < 20; ++i) {
    Hash k = items[0].first;
    k[31] ^= static_cast<uint8_t>(i + 1);
    items.emplace_back(k, random_value(rng));
  }
  Model model(items.begin(), items.end());
  const Hash expect = ref_root(model);

  Hash first{};
  for (int round = 0; round < 3; ++round) {
    std::shuffle(items.begin(), items.end(), rng);
    State s;
    for (auto& [k, v] : items) s.insert(k, v);
    EXPECT_EQ(s.root(), expect) << "round " << round;
    if (round == 0) {
      first = s.root();
      audit_nodes(s, model);
    }

    // Insert then remove any key: the previous root comes back exactly.
    size_t nodes_before = s.node_count();
    for (int i = 0; i < 200; ++i) {
      Hash before = s.root();
      Hash k = random_key(rng);
      if (i % 2 == 0) {
        k = items[rng() % items.size()].first;
        k[31] ^= 1;  // a close neighbour: deepest possible split
      }
      if (model.count(k)) continue;
      s.insert(k, random_value(rng));
      if (i % 4 < 2) {  // otherwise nothing is hashed in between
        EXPECT_NE(s.root(), before);
      }
      s.remove(k);
      ASSERT_EQ(s.root(), before) << i;
      ASSERT_EQ(s.node_count(), nodes_before);
    }
    // Removing everything in another order empties the tree.
    if (round == 2) {
      std::shuffle(items.begin(), items.end(), rng);
      for (auto& [k, v] : items) s.remove(k);
      EXPECT_EQ(s.root(), Hash{});
      EXPECT_EQ(s.node_count(), 0u);
      EXPECT_EQ(s.len(), 0u);
    }
  }
  EXPECT_EQ(first, expect);
}

TEST(StateProperty, ProofsForPresentAndAbsentKeys) {
  std::mt19937_64 rng(99);
  State s;
  Model model;
  for (int i = 0; i < 600; ++i) {
    Hash k = random_key(rng);
    Bytes v = random_value(rng);
    model[k] = v;
    s.insert(k, v);
  }
  // A second state gives a different root to check against.
  State other = s;
  other.insert(random_key(rng), bytes_of({1}));
  ASSERT_NE(other.root(), s.root());

  for (auto& [k, v] : model) {
    Proof p = s.prove(k);
    ASSERT_TRUE(verify_proof(s.root(), k, ByteView(v), p));
    EXPECT_FALSE(verify_proof(other.root(), k, ByteView(v), p));
    EXPECT_FALSE(verify_proof(s.root(), k, std::nullopt, p));
    Bytes changed = v;
    if (changed.empty()) {
      changed.push_back(0);
    } else {
      changed[rng() % changed.size()] ^= 1;
    }
    EXPECT_FALSE(verify_proof(s.root(), k, ByteView(changed), p));
  }

  size_t by_leaf = 0, by_empty = 0;
  for (int i = 0; i < 600; ++i) {
    Hash k = random_key(rng);
    if (i % 3 == 0) {
      // Next to a present key, so the path often ends at that key's leaf.
      k = std::next(model.begin(), static_cast<long>(rng() % model.size()))->first;
      k[31] ^= static_cast<uint8_t>(1 + rng() % 255);
    }
    if (model.count(k)) continue;
    Proof p = s.prove(k);
    (p.leaf ? by_leaf : by_empty)++;
    ASSERT_TRUE(verify_proof(s.root(), k, std::nullopt, p));
    EXPECT_FALSE(verify_proof(other.root(), k, std::nullopt, p));
    EXPECT_FALSE(verify_proof(s.root(), k, ByteView(bytes_of({1})), p));
    if (p.leaf) {
      // The other key's leaf is no proof of absence for that key itself.
      EXPECT_FALSE(verify_proof(s.root(), p.leaf->key, std::nullopt, p));
    }
  }
  // Both kinds of absence proof were exercised.
  EXPECT_GT(by_leaf, 50u);
  EXPECT_GT(by_empty, 50u);
}

TEST(StateCopy, CopiesAreIndependent) {
  std::mt19937_64 rng(3);
  State a;
  Model model;
  for (int i = 0; i < 300; ++i) {
    Hash k = random_key(rng);
    // Every tenth key splits from the previous one deep down, so that the
    // copy also carries long chains of inner nodes.
    if (i % 10 == 9) {
      k = std::prev(model.end())->first;
      k[30] ^= 0x10;
    }
    Bytes v = random_value(rng);
    model[k] = v;
    a.insert(k, v);
  }
  State b = a;
  EXPECT_EQ(b.root(), a.root());
  EXPECT_EQ(b.len(), a.len());
  audit_nodes(b, model);
  for (auto& [k, v] : model) EXPECT_EQ(b.get(k), v);

  // Changing the copy leaves the original alone, values kept outside the
  // leaves included.
  Hash root_a = a.root();
  for (auto& [k, v] : model) b.write(k, Bytes(50, 0xee));
  EXPECT_EQ(a.root(), root_a);
  for (auto& [k, v] : model) EXPECT_EQ(a.get(k), v);

  State c = std::move(b);
  EXPECT_NE(c.root(), root_a);
  EXPECT_EQ(b.len(), 0u);  // a moved-from state is empty and usable
  b.insert(model.begin()->first, model.begin()->second);
  EXPECT_EQ(b.len(), 1u);
  a = c;
  EXPECT_EQ(a.root(), c.root());
}

}  // namespace
}  // namespace z1
