// The ledger state: one map from 32-byte keys to byte-string values,
// committed to by the root of a sparse Merkle tree (see state/proof.h for the
// hashing) that can prove membership and absence against that root.
//
// The tree keeps a canonical shape at every moment: a leaf sits at the
// smallest depth where it is alone in its subtree, an inner node exists only
// above two or more keys, and an empty subtree is the zero hash. The root
// therefore depends only on the set of key/value pairs, never on the order
// they were written in. Only the current tree is kept: a replaced or deleted
// node is gone, so proofs are only made against the current root, and a block
// is undone by writing back the previous values that `write` returns.
//
// Writes change the tree at once but leave its hashes to be brought up to
// date by the next root(), prove() or nodes(), so the writes of a block share
// that work. Those calls therefore update internal state even though they
// are const: the owner must serialise every access, reads included (as the
// node lock does). Pure otherwise; iteration order of the internal maps is
// never observable.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "crypto/bytes.h"
#include "state/proof.h"

namespace z1 {

// The two kinds of tree node, by what their hash covers.
struct LeafNode {
  Hash key{};
  Hash value_hash{};
  bool operator==(const LeafNode&) const = default;
};
struct InnerNode {
  Hash left{};
  Hash right{};
  bool operator==(const InnerNode&) const = default;
};
using Node = std::variant<LeafNode, InnerNode>;

class State {
 public:
  State();
  ~State();
  State(const State& other);
  State& operator=(const State& other);
  State(State&& other) noexcept;
  State& operator=(State&& other) noexcept;

  // The value held by `key`, if any.
  std::optional<Bytes> get(const Hash& key) const;
  // The same value seen in place, without a copy: valid until the next
  // write to this state (or its end).
  std::optional<ByteView> view(const Hash& key) const;
  bool contains(const Hash& key) const;

  // Sets the value of `key` (an empty value is a value, not an absence).
  void insert(const Hash& key, ByteView value);
  // Removes the value of `key`; a key without one is left alone.
  void remove(const Hash& key);
  // The one write operation: a value inserts, nothing removes. Returns what
  // the key held before, so the caller can undo the write later by writing
  // that back.
  std::optional<Bytes> write(const Hash& key, std::optional<ByteView> value);

  // Runs fn(0), ..., fn(n - 1), possibly several at once on other threads,
  // and returns when all are done.
  using ParallelFor = std::function<void(size_t n, const std::function<void(size_t)>& fn)>;
  // A key and its value, or no value for a removal.
  using KeyValue = std::pair<Hash, std::optional<Bytes>>;
  // write() of every entry in order; previous[i] is what writes[i].first
  // held before. When the keys are in strictly increasing order (so none
  // repeats), the values that replace existing ones in place are copied
  // out and written on `each`, each to its own leaf; only the tree walks
  // that mark their paths for rehashing, and inserts and removals, stay on
  // the calling thread. Otherwise the writes run one by one.
  std::vector<KeyValue> write_many(std::span<const KeyValue> writes, const ParallelFor& each);

  // Zero when the state is empty.
  const Hash& root() const;

  // Brings the hashes up to date as root() does, spreading the work of a
  // large batch of writes over `each`. The tree is still used by one owner
  // at a time: only this call's own work runs on the other threads.
  void rehash(const ParallelFor& each) const;
  // Number of keys with a value.
  size_t len() const;
  // Calls fn(key, value) for every key with a value, in increasing key
  // order; the views are valid until the next write.
  void for_each(const std::function<void(const Hash&, ByteView)>& fn) const;

  // Proof of the key's value, or of its absence, against root().
  Proof prove(const Hash& key) const;

  // The node map: every node of the current tree, keyed by its own hash.
  // Built by walking the node storage itself (not the tree), so it also
  // shows any node the tree no longer reaches. Costs a hash per node; meant
  // for audits and tests.
  std::vector<std::pair<Hash, Node>> nodes() const;
  size_t node_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace z1
