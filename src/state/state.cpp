#include "state/state.h"

#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <sys/mman.h>

#include "crypto/fault.h"

// Representation. The tree is the map "node hash -> node" of the model, but
// stored so that a million keys fit in well under 250 bytes each and a write
// costs one hash per level and no map operations:
//
// - Nodes live in two slab arenas (leaves, inner nodes) and refer to their
//   children by 32-bit references, not by hash. An inner node also keeps
//   the hashes of both children, so walking back up a path to rehash it
//   never touches the sibling nodes. A node's own hash is kept by its parent
//   (the root's by the State).
// - A leaf holds its key and its value; values up to 28 bytes sit inside the
//   leaf, longer ones in one heap block. The value hash is not kept: only
//   proofs and the node map need it, and they recompute it.
// - The values map is a flat hash set of leaf indices looked up by key.
//
// Nodes are updated in place; a node that the model would replace by a new
// one is the same slot with new contents, and a node the model deletes goes
// back to its arena's free list. So the live slots are exactly the nodes of
// the current tree, which nodes() exposes as the model's map.

namespace z1 {

namespace {

// A reference to a child: 0 for an empty subtree, otherwise the arena index
// plus one, with the top bit set for a leaf.
using Ref = uint32_t;
constexpr Ref kEmpty = 0;
constexpr Ref kLeafBit = 0x80000000u;
// Marks a free inner slot; no live reference has this value.
constexpr Ref kDeadRef = 0xFFFFFFFFu;
constexpr uint32_t kMaxNodes = 0x7FFFFFFDu;

bool is_leaf(Ref r) { return (r & kLeafBit) != 0; }
uint32_t index_of(Ref r) { return (r & ~kLeafBit) - 1; }
Ref leaf_ref(uint32_t i) { return (i + 1) | kLeafBit; }
Ref inner_ref(uint32_t i) { return i + 1; }

constexpr size_t kInlineValue = 28;
// Marks a free leaf slot.
constexpr uint32_t kDeadLen = 0xFFFFFFFFu;

struct Leaf {
  Hash key;
  uint32_t len;
  // The value itself when len <= kInlineValue, else a heap pointer.
  uint8_t data[kInlineValue];

  bool dead() const { return len == kDeadLen; }
  bool inline_value() const { return len <= kInlineValue; }
  uint8_t* heap() const {
    uint8_t* p;
    std::memcpy(&p, data, sizeof p);
    return p;
  }
  ByteView value() const {
    return inline_value() ? ByteView(data, len) : ByteView(heap(), len);
  }
  void set_value(ByteView v) {
    if (v.size() >= kDeadLen) fault_stop("state value too large");
    len = static_cast<uint32_t>(v.size());
    if (inline_value()) {
      if (!v.empty()) std::memcpy(data, v.data(), v.size());
    } else {
      uint8_t* p = new uint8_t[v.size()];
      std::memcpy(p, v.data(), v.size());
      std::memcpy(data, &p, sizeof p);
    }
  }
  void replace_value(ByteView v) {
    if (!inline_value() && v.size() == len) {
      std::memcpy(heap(), v.data(), len);
      return;
    }
    free_value();
    set_value(v);
  }
  void free_value() {
    if (!dead() && !inline_value()) delete[] heap();
  }
};
static_assert(sizeof(Leaf) == 64);

// The references come first: a walk down reads only them, from the node's
// first cache line.
struct Inner {
  Ref child[2];
  Hash child_hash[2];

  bool dead() const { return child[0] == kDeadRef && child[1] == kDeadRef; }
};
static_assert(sizeof(Inner) == 72);

// Nodes live in 2 MiB chunks, each one aligned, transparent huge page.
// Walks down the tree touch nodes at random across hundreds of megabytes; with
// 4 KiB pages nearly every step below the cached top levels would also miss
// the TLB. Growth never copies or moves nodes, and never holds twice the
// memory while it happens.
template <class T>
class Arena {
 public:
  static constexpr size_t kChunkBytes = size_t{2} << 20;
  static constexpr uint32_t kPerChunk = kChunkBytes / sizeof(T);

  Arena() = default;
  Arena(const Arena& o) : used_(o.used_), free_(o.free_) {
    for (const auto& c : o.chunks_) {
      chunks_.push_back(new_chunk());
      std::memcpy(static_cast<void*>(chunks_.back().get()), c.get(), sizeof(T) * kPerChunk);
    }
  }
  Arena& operator=(const Arena&) = delete;

  T& operator[](uint32_t i) { return chunks_[i / kPerChunk].get()[i % kPerChunk]; }
  const T& operator[](uint32_t i) const { return chunks_[i / kPerChunk].get()[i % kPerChunk]; }

  uint32_t alloc() {
    if (!free_.empty()) {
      uint32_t i = free_.back();
      free_.pop_back();
      return i;
    }
    if (used_ >= kMaxNodes) fault_stop("state tree full");
    if (used_ / kPerChunk == chunks_.size()) chunks_.push_back(new_chunk());
    return used_++;
  }
  void release(uint32_t i) { free_.push_back(i); }

  // Slots ever handed out (live or free).
  uint32_t used() const { return used_; }
  size_t live() const { return used_ - free_.size(); }

 private:
  struct FreeChunk {
    void operator()(T* p) const { std::free(p); }
  };
  using Chunk = std::unique_ptr<T, FreeChunk>;

  static Chunk new_chunk() {
    void* p = std::aligned_alloc(kChunkBytes, kChunkBytes);
    if (!p) fault_stop("out of memory");
#ifdef MADV_HUGEPAGE
    madvise(p, kChunkBytes, MADV_HUGEPAGE);  // a hint; failure changes nothing
#endif
    return Chunk(static_cast<T*>(p));
  }

  std::vector<Chunk> chunks_;
  uint32_t used_ = 0;
  std::vector<uint32_t> free_;
};

// The values map: leaf indices, hashed and compared by the leaf's key, and
// looked up by a key directly.
struct KeyHash {
  using is_transparent = void;
  const Arena<Leaf>* leaves;
  // Keys are hash outputs, so folding their words together loses nothing;
  // absl's seeded mix on top keeps bucket placement per-process.
  size_t operator()(const Hash& k) const {
    uint64_t w[4];
    std::memcpy(w, k.data(), sizeof w);
    return absl::Hash<uint64_t>{}(w[0] ^ w[1] ^ w[2] ^ w[3]);
  }
  size_t operator()(uint32_t i) const { return (*this)((*leaves)[i].key); }
};
struct KeyEq {
  using is_transparent = void;
  const Arena<Leaf>* leaves;
  bool operator()(uint32_t a, uint32_t b) const { return a == b; }
  bool operator()(uint32_t a, const Hash& k) const { return (*leaves)[a].key == k; }
  bool operator()(const Hash& k, uint32_t a) const { return (*leaves)[a].key == k; }
};
using ValueIndex = absl::flat_hash_set<uint32_t, KeyHash, KeyEq>;

// One inner node on a key's path and the side the path leaves it by.
struct Step {
  uint32_t inner;
  uint8_t side;
};

}  // namespace

struct State::Impl {
  Arena<Leaf> leaves;
  Arena<Inner> inners;
  ValueIndex values{0, KeyHash{&leaves}, KeyEq{&leaves}};
  Hash root{};
  Ref root_ref = kEmpty;

  Impl() = default;
  // The arenas are copied slot for slot, so every index stays valid; the
  // index is rebuilt around the new arena.
  Impl(const Impl& o)
      : leaves(o.leaves),
        inners(o.inners),
        values(o.values.begin(), o.values.end(), o.values.size(), KeyHash{&leaves},
               KeyEq{&leaves}),
        root(o.root),
        root_ref(o.root_ref) {
    for (uint32_t i = 0; i < leaves.used(); ++i) {
      Leaf& l = leaves[i];
      if (!l.dead() && !l.inline_value()) {
        ByteView v(l.heap(), l.len);
        l.set_value(v);
      }
    }
  }
  ~Impl() {
    for (uint32_t i = 0; i < leaves.used(); ++i) leaves[i].free_value();
  }

  const Leaf* find(const Hash& key) const {
    auto it = values.find(key);
    return it == values.end() ? nullptr : &leaves[*it];
  }

  uint32_t new_leaf(const Hash& key, ByteView value) {
    uint32_t i = leaves.alloc();
    Leaf& l = leaves[i];
    l.key = key;
    l.set_value(value);
    return i;
  }
  void drop_leaf(uint32_t i) {
    Leaf& l = leaves[i];
    l.free_value();
    l.len = kDeadLen;
    leaves.release(i);
  }
  uint32_t new_inner(const Hash& h0, Ref c0, const Hash& h1, Ref c1) {
    uint32_t i = inners.alloc();
    Inner& n = inners[i];
    n.child_hash[0] = h0;
    n.child_hash[1] = h1;
    n.child[0] = c0;
    n.child[1] = c1;
    return i;
  }
  void drop_inner(uint32_t i) {
    inners[i].child[0] = kDeadRef;
    inners[i].child[1] = kDeadRef;
    inners.release(i);
  }

  // Follows the key's bits down from the root through inner nodes, filling
  // `path`; returns the reference where the walk left the inner nodes (an
  // empty subtree or a leaf) and the number of steps.
  Ref descend(const Hash& key, Step* path, size_t& n) const {
    Ref r = root_ref;
    n = 0;
    while (r != kEmpty && !is_leaf(r)) {
      uint32_t i = index_of(r);
      const Inner& node = inners[i];
      // The rest of the node is needed on the way back up; fetch it now,
      // while the walk waits for the next node anyway.
      __builtin_prefetch(reinterpret_cast<const char*>(&node) + 64);
      uint8_t side = smt::key_bit(key, n) ? 1 : 0;
      path[n++] = {i, side};
      r = node.child[side];
    }
    return r;
  }

  // Puts (h, r) as the new child at the bottom of the path and rehashes every
  // inner node above it, up to the root.
  void rehash_up(const Step* path, size_t n, Hash h, Ref r) {
    for (size_t j = n; j-- > 0;) {
      Inner& node = inners[path[j].inner];
      node.child_hash[path[j].side] = h;
      node.child[path[j].side] = r;
      h = smt::node_hash(node.child_hash[0], node.child_hash[1]);
      r = inner_ref(path[j].inner);
    }
    root = h;
    root_ref = r;
  }

  // The hash stored for the child at the bottom of the path.
  const Hash& bottom_hash(const Step* path, size_t n) const {
    if (n == 0) return root;
    return inners[path[n - 1].inner].child_hash[path[n - 1].side];
  }

  void set(const Hash& key, ByteView value, std::optional<Bytes>* previous) {
    std::array<Step, 257> path;
    size_t n;
    // The walk itself tells whether the key is present: its path ends at
    // its own leaf exactly when it has a value.
    Ref found = descend(key, path.data(), n);
    if (found != kEmpty && leaves[index_of(found)].key == key) {
      Leaf& leaf = leaves[index_of(found)];
      ByteView old = leaf.value();
      if (previous) previous->emplace(old.begin(), old.end());
      if (old.size() == value.size() && std::equal(old.begin(), old.end(), value.begin())) {
        return;  // same value: same leaf hash, same root
      }
      // Callers only ever hold copies of stored values, so `value` cannot
      // point into the storage replaced here.
      leaf.replace_value(value);
      rehash_up(path.data(), n, smt::leaf_hash(key, smt::value_hash(value)), found);
      return;
    }

    if (previous) previous->reset();
    uint32_t li = new_leaf(key, value);
    if (!values.insert(li).second) fault_stop("state tree node missing");
    Hash h = smt::leaf_hash(key, smt::value_hash(value));
    Ref r = leaf_ref(li);

    if (found != kEmpty) {
      // Another key's leaf holds this subtree: push both down to the first
      // bit where they differ, with one-sided inner nodes above that.
      const Hash other_hash = bottom_hash(path.data(), n);
      const Hash& other_key = leaves[index_of(found)].key;
      size_t split = n;
      while (split < 256 && smt::key_bit(key, split) == smt::key_bit(other_key, split)) ++split;
      if (split == 256) fault_stop("state tree node missing");
      uint32_t bottom = smt::key_bit(key, split) ? new_inner(other_hash, found, h, r)
                                                 : new_inner(h, r, other_hash, found);
      const Inner& b = inners[bottom];
      h = smt::node_hash(b.child_hash[0], b.child_hash[1]);
      r = inner_ref(bottom);
      for (size_t d = split; d-- > n;) {
        uint32_t up = smt::key_bit(key, d) ? new_inner(Hash{}, kEmpty, h, r)
                                           : new_inner(h, r, Hash{}, kEmpty);
        const Inner& u = inners[up];
        h = smt::node_hash(u.child_hash[0], u.child_hash[1]);
        r = inner_ref(up);
      }
    }
    rehash_up(path.data(), n, h, r);
  }

  void erase(const Hash& key, std::optional<Bytes>* previous) {
    auto it = values.find(key);
    if (it == values.end()) {
      if (previous) previous->reset();
      return;
    }
    uint32_t li = *it;
    if (previous) {
      ByteView old = leaves[li].value();
      previous->emplace(old.begin(), old.end());
    }
    values.erase(it);

    std::array<Step, 257> path;
    size_t n;
    Ref found = descend(key, path.data(), n);
    if (found != leaf_ref(li)) fault_stop("state tree node missing");
    drop_leaf(li);

    // Walk back up. Below the first inner node that survives, a lone leaf
    // moves up in place of each inner node left above it alone.
    Hash h{};
    Ref r = kEmpty;
    for (size_t j = n; j-- > 0;) {
      uint32_t i = path[j].inner;
      Inner& node = inners[i];
      node.child_hash[path[j].side] = h;
      node.child[path[j].side] = r;
      Ref c0 = node.child[0], c1 = node.child[1];
      if (c0 == kEmpty && c1 == kEmpty) {
        h = Hash{};
        r = kEmpty;
        drop_inner(i);
      } else if ((c0 == kEmpty || c1 == kEmpty) && is_leaf(c0 | c1)) {
        int side = c0 == kEmpty ? 1 : 0;
        h = node.child_hash[side];
        r = node.child[side];
        drop_inner(i);
      } else {
        h = smt::node_hash(node.child_hash[0], node.child_hash[1]);
        r = inner_ref(i);
      }
    }
    root = h;
    root_ref = r;
  }

  Proof prove(const Hash& key) const {
    Proof p;
    Ref r = root_ref;
    for (size_t d = 0; r != kEmpty; ++d) {
      if (is_leaf(r)) {
        const Leaf& leaf = leaves[index_of(r)];
        p.leaf = ProofLeaf{leaf.key, smt::value_hash(leaf.value())};
        break;
      }
      const Inner& node = inners[index_of(r)];
      int side = smt::key_bit(key, d) ? 1 : 0;
      p.siblings.push_back(node.child_hash[1 - side]);
      r = node.child[side];
    }
    return p;
  }
};

State::State() : impl_(std::make_unique<Impl>()) {}
State::~State() = default;
State::State(const State& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}
State& State::operator=(const State& other) {
  if (this != &other) impl_ = std::make_unique<Impl>(*other.impl_);
  return *this;
}
// A moved-from State is left empty and usable.
State::State(State&& other) noexcept : impl_(std::make_unique<Impl>()) {
  impl_.swap(other.impl_);
}
State& State::operator=(State&& other) noexcept {
  impl_.swap(other.impl_);
  return *this;
}

std::optional<Bytes> State::get(const Hash& key) const {
  const Leaf* leaf = impl_->find(key);
  if (!leaf) return std::nullopt;
  ByteView v = leaf->value();
  return Bytes(v.begin(), v.end());
}

bool State::contains(const Hash& key) const { return impl_->find(key) != nullptr; }

void State::insert(const Hash& key, ByteView value) { impl_->set(key, value, nullptr); }

void State::remove(const Hash& key) { impl_->erase(key, nullptr); }

std::optional<Bytes> State::write(const Hash& key, std::optional<ByteView> value) {
  std::optional<Bytes> previous;
  if (value) {
    impl_->set(key, *value, &previous);
  } else {
    impl_->erase(key, &previous);
  }
  return previous;
}

const Hash& State::root() const { return impl_->root; }

size_t State::len() const { return impl_->values.size(); }

Proof State::prove(const Hash& key) const { return impl_->prove(key); }

std::vector<std::pair<Hash, Node>> State::nodes() const {
  std::vector<std::pair<Hash, Node>> out;
  out.reserve(node_count());
  for (uint32_t i = 0; i < impl_->leaves.used(); ++i) {
    const Leaf& l = impl_->leaves[i];
    if (l.dead()) continue;
    LeafNode node{l.key, smt::value_hash(l.value())};
    out.emplace_back(smt::leaf_hash(node.key, node.value_hash), node);
  }
  for (uint32_t i = 0; i < impl_->inners.used(); ++i) {
    const Inner& n = impl_->inners[i];
    if (n.dead()) continue;
    InnerNode node{n.child_hash[0], n.child_hash[1]};
    out.emplace_back(smt::node_hash(node.left, node.right), node);
  }
  return out;
}

size_t State::node_count() const { return impl_->leaves.live() + impl_->inners.live(); }

}  // namespace z1
