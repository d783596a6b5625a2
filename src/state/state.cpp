#include "state/state.h"

#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "crypto/fault.h"
#include "crypto/hash.h"

// Representation. The tree is the map "node hash -> node" of the model,
// stored so that a million keys take well under 250 bytes each and a write
// waits for memory as little as possible:
//
// - Nodes live in slab arenas and refer to their children by 32-bit
//   references, not by hash. An inner node is split in two parallel arrays:
//   its two child references (8 bytes), which is all a walk down the tree
//   reads, so the walk stays in cache far deeper than whole nodes would; and
//   its two child hashes (one 64-byte line), which the walk only prefetches,
//   all of them at once, for the rehashing that follows. A node's own hash
//   is kept by its parent (the root's by the State).
// - A leaf (one 64-byte line) holds its key and its value; values up to 28
//   bytes sit inside the leaf, longer ones in one heap block. The value hash
//   is not kept: hashing and proofs recompute it.
// - The values map is a flat hash set of leaf indices looked up by key.
//
// Nodes are updated in place; a node that the model would replace by a new
// one is the same slot with new contents, and a node the model deletes goes
// back to its arena's free list. So the live slots are exactly the nodes of
// the current tree, which nodes() exposes as the model's map.
//
// Hashes are brought up to date lazily. A write changes the tree's shape at
// once but only marks the references along its path as stale; the next call
// that needs a hash (root, prove, nodes) rehashes every stale node once,
// bottom-up. The result is the same as rehashing after every write, but the
// writes of one block share the rehashing of the top of the tree. Stale
// references always form a connected set hanging from the root: a reference
// is only marked together with everything above it.

namespace z1 {

namespace {

// A reference to a child: 0 for an empty subtree, otherwise the arena index
// plus one, with the top bit set for a leaf. The next bit marks the hash kept
// for this child as stale; an empty subtree's hash (zero) is never stale.
using Ref = uint32_t;
constexpr Ref kEmpty = 0;
constexpr Ref kLeafBit = 0x80000000u;
constexpr Ref kStaleBit = 0x40000000u;
constexpr Ref kIndexMask = 0x3FFFFFFFu;
// Marks a free inner slot; no live reference has this value.
constexpr Ref kDeadRef = 0xFFFFFFFFu;
// Inner nodes above kUpperDepth take indices below kLowerBase (see Banded).
constexpr uint32_t kLowerBase = 0x20000000u;
constexpr uint32_t kMaxNodes = kLowerBase - 2;
// The top 16 levels hold at most 65,535 inner nodes: 512 KiB of links.
constexpr size_t kUpperDepth = 16;

bool is_leaf(Ref r) { return (r & kLeafBit) != 0; }
bool is_stale(Ref r) { return (r & kStaleBit) != 0; }
bool is_empty(Ref r) { return (r & kIndexMask) == 0; }
uint32_t index_of(Ref r) { return (r & kIndexMask) - 1; }
Ref leaf_ref(uint32_t i) { return (i + 1) | kLeafBit; }
Ref inner_ref(uint32_t i) { return i + 1; }
Ref without_stale(Ref r) { return r & ~kStaleBit; }

constexpr size_t kInlineValue = 28;
// Marks a free leaf slot.
constexpr uint32_t kDeadLen = 0xFFFFFFFFu;

// Hash refreshes split into two tasks at most this deep: up to 2^8 tasks,
// enough for any core count here while each still covers a sizeable part
// of a block's writes.
constexpr size_t kParallelDepth = 8;

struct alignas(64) Leaf {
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

struct Links {
  Ref child[2];
  bool dead() const { return child[0] == kDeadRef && child[1] == kDeadRef; }
};
static_assert(sizeof(Links) == 8);

struct alignas(64) ChildHashes {
  Hash child[2];
};
static_assert(sizeof(ChildHashes) == 64);

// Slots in 2 MiB chunks, each aligned and marked for transparent huge pages:
// the walks touch nodes at random across hundreds of megabytes, and with
// 4 KiB pages nearly every step below the cached top of the tree would also
// miss the TLB. Growth never copies or moves slots, and never holds twice
// the memory while it happens.
template <class T>
class Arena {
 public:
  static constexpr size_t kChunkBytes = size_t{2} << 20;
  static constexpr uint32_t kPerChunk = kChunkBytes / sizeof(T);

  Arena() = default;
  Arena(const Arena& o) : used_(o.used_), free_(o.free_) {
    for (T* c : o.chunks_) {
      chunks_.push_back(new_chunk());
      std::memcpy(static_cast<void*>(chunks_.back()), c, sizeof(T) * kPerChunk);
    }
  }
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    for (T* c : chunks_) free_chunk(c);
  }

  T& operator[](uint32_t i) { return chunks_[i / kPerChunk][i % kPerChunk]; }
  const T& operator[](uint32_t i) const { return chunks_[i / kPerChunk][i % kPerChunk]; }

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
  static T* new_chunk() {
#if defined(__linux__)
    // Map one chunk too many and trim it to an aligned chunk.
    const size_t len = 2 * kChunkBytes;
    void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) fault_stop("out of memory");
    const uintptr_t start = reinterpret_cast<uintptr_t>(p);
    const uintptr_t aligned = (start + kChunkBytes - 1) & ~uintptr_t{kChunkBytes - 1};
    const size_t head = aligned - start;
    if (head > 0) munmap(p, head);
    if (len - head > kChunkBytes) {
      munmap(reinterpret_cast<void*>(aligned + kChunkBytes), len - head - kChunkBytes);
    }
    void* chunk = reinterpret_cast<void*>(aligned);
    madvise(chunk, kChunkBytes, MADV_HUGEPAGE);  // a hint; refusal changes nothing
    return static_cast<T*>(chunk);
#else
    void* p = std::aligned_alloc(kChunkBytes, kChunkBytes);
    if (!p) fault_stop("out of memory");
    return static_cast<T*>(p);
#endif
  }
  static void free_chunk(T* c) {
#if defined(__linux__)
    munmap(c, kChunkBytes);
#else
    std::free(c);
#endif
  }

  std::vector<T*> chunks_;
  uint32_t used_ = 0;
  std::vector<uint32_t> free_;
};

// Inner nodes in two bands by depth, which never changes for an inner node.
// Every walk passes through the few nodes near the root; kept apart, their
// links fill whole cache lines and stay cached, instead of being spread one
// per line among the far more numerous nodes near the leaves.
template <class T>
class Banded {
 public:
  T& operator[](uint32_t i) { return i < kLowerBase ? upper_[i] : lower_[i - kLowerBase]; }
  const T& operator[](uint32_t i) const {
    return i < kLowerBase ? upper_[i] : lower_[i - kLowerBase];
  }
  uint32_t alloc(size_t depth) {
    return depth < kUpperDepth ? upper_.alloc() : kLowerBase + lower_.alloc();
  }
  void release(uint32_t i) {
    if (i < kLowerBase) {
      upper_.release(i);
    } else {
      lower_.release(i - kLowerBase);
    }
  }
  size_t live() const { return upper_.live() + lower_.live(); }
  // Calls f(i) for every index ever handed out.
  template <class F>
  void for_each_index(F&& f) const {
    for (uint32_t i = 0; i < upper_.used(); ++i) f(i);
    for (uint32_t i = 0; i < lower_.used(); ++i) f(kLowerBase + i);
  }

 private:
  Arena<T> upper_, lower_;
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
using Path = std::array<Step, 256>;

}  // namespace

struct State::Impl {
  Arena<Leaf> leaves;
  // Inner node i is links[i] and hashes[i]; the two arenas are always
  // allocated and released together.
  Banded<Links> links;
  Banded<ChildHashes> hashes;
  ValueIndex values{0, KeyHash{&leaves}, KeyEq{&leaves}};
  Hash root{};
  Ref root_ref = kEmpty;

  Impl() = default;
  // The arenas are copied slot for slot, so every index stays valid; the
  // index is rebuilt around the new arena.
  Impl(const Impl& o)
      : leaves(o.leaves),
        links(o.links),
        hashes(o.hashes),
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
  // The child hashes of a new node are filled in when it is rehashed, except
  // for a child that keeps its hash (`h0` or `h1` with a fresh reference).
  uint32_t new_inner(size_t depth, Ref c0, const Hash& h0, Ref c1, const Hash& h1) {
    uint32_t i = links.alloc(depth);
    if (hashes.alloc(depth) != i) fault_stop("state tree node missing");
    links[i].child[0] = c0;
    links[i].child[1] = c1;
    hashes[i].child[0] = h0;
    hashes[i].child[1] = h1;
    return i;
  }
  void drop_inner(uint32_t i) {
    links[i].child[0] = kDeadRef;
    links[i].child[1] = kDeadRef;
    links.release(i);
    hashes.release(i);
  }

  // Follows the key's bits down from the root through inner nodes, filling
  // `path`; returns the reference where the walk left the inner nodes (an
  // empty subtree or a leaf) and the number of steps.
  Ref descend(const Hash& key, Path& path, size_t& n) const {
    Ref r = root_ref;
    n = 0;
    while (!is_empty(r) && !is_leaf(r)) {
      uint32_t i = index_of(r);
      // Rehashing the path will need these; start every fetch now so that
      // they overlap with each other and with the rest of the walk.
      __builtin_prefetch(&hashes[i], 1);
      uint8_t side = smt::key_bit(key, n) ? 1 : 0;
      path[n++] = {i, side};
      r = links[i].child[side];
    }
    return r;
  }

  // Marks the references to the path's first `n` inner nodes stale, from
  // the bottom up, stopping where they already are (everything above a
  // stale reference is stale).
  void mark_stale(const Path& path, size_t n) {
    for (size_t j = n; j-- > 1;) {
      Ref& c = links[path[j - 1].inner].child[path[j - 1].side];
      if (is_stale(c)) return;
      c |= kStaleBit;
    }
    if (n > 0) root_ref |= kStaleBit;
  }

  // Puts `r`, its hash to be computed, as the child at the bottom of the
  // path.
  void attach(const Path& path, size_t n, Ref r) {
    if (n == 0) {
      root_ref = r | kStaleBit;
      return;
    }
    links[path[n - 1].inner].child[path[n - 1].side] = r | kStaleBit;
    mark_stale(path, n);
  }

  void set(const Hash& key, ByteView value, std::optional<Bytes>* previous) {
    Path path;
    size_t n;
    // The walk itself tells whether the key is present: its path ends at
    // its own leaf exactly when it has a value.
    Ref found = descend(key, path, n);
    if (!is_empty(found) && leaves[index_of(found)].key == key) {
      Leaf& leaf = leaves[index_of(found)];
      ByteView old = leaf.value();
      if (previous) previous->emplace(old.begin(), old.end());
      if (old.size() == value.size() && std::equal(old.begin(), old.end(), value.begin())) {
        return;  // same value: same leaf hash, same root
      }
      // Callers only ever hold copies of stored values, so `value` cannot
      // point into the storage replaced here.
      leaf.replace_value(value);
      attach(path, n, found);
      return;
    }

    if (previous) previous->reset();
    uint32_t li = new_leaf(key, value);
    if (!values.insert(li).second) fault_stop("state tree node missing");
    Ref r = leaf_ref(li) | kStaleBit;

    if (!is_empty(found)) {
      // Another key's leaf holds this subtree: push both down to the first
      // bit where they differ, with one-sided inner nodes above that. The
      // other leaf keeps its reference and hash, stale or not.
      const Hash other_hash = n == 0 ? root : hashes[path[n - 1].inner].child[path[n - 1].side];
      const Hash& other_key = leaves[index_of(found)].key;
      size_t split = n;
      while (split < 256 && smt::key_bit(key, split) == smt::key_bit(other_key, split)) ++split;
      if (split == 256) fault_stop("state tree node missing");
      uint32_t bottom = smt::key_bit(key, split)
                            ? new_inner(split, found, other_hash, r, Hash{})
                            : new_inner(split, r, Hash{}, found, other_hash);
      r = inner_ref(bottom) | kStaleBit;
      for (size_t d = split; d-- > n;) {
        uint32_t up = smt::key_bit(key, d) ? new_inner(d, kEmpty, Hash{}, r, Hash{})
                                           : new_inner(d, r, Hash{}, kEmpty, Hash{});
        r = inner_ref(up) | kStaleBit;
      }
    }
    attach(path, n, r);
  }

  // Marks the path to the key's leaf for rehashing, after its value was
  // replaced in place.
  void touch(const Hash& key) {
    Path path;
    size_t n;
    const Ref found = descend(key, path, n);
    attach(path, n, found);
  }

  // What write() does for each entry, with the in-place replacements done
  // on `each` first (keys must be distinct). A replaced value only changes
  // its own leaf, and no other write moves or frees a leaf before the walks
  // that follow, so the replacements can go side by side; the walks then
  // go in order with the inserts and removals, which reshape the tree.
  void write_many(std::span<const State::KeyValue> writes, std::vector<State::KeyValue>& previous,
                  const State::ParallelFor& each) {
    enum : uint8_t { kNotInPlace, kUnchanged, kReplaced };
    std::vector<uint8_t> kind(writes.size(), kNotInPlace);
    constexpr size_t kGroup = 32;
    each((writes.size() + kGroup - 1) / kGroup, [&](size_t g) {
      const size_t end = std::min(writes.size(), (g + 1) * kGroup);
      for (size_t i = g * kGroup; i < end; ++i) {
        const auto& [key, value] = writes[i];
        previous[i].first = key;
        if (!value) continue;
        const auto it = values.find(key);
        if (it == values.end()) continue;
        Leaf& leaf = leaves[*it];
        const ByteView old = leaf.value();
        previous[i].second.emplace(old.begin(), old.end());
        if (old.size() == value->size() && std::equal(old.begin(), old.end(), value->begin())) {
          kind[i] = kUnchanged;
          continue;
        }
        leaf.replace_value(*value);
        kind[i] = kReplaced;
      }
    });
    for (size_t i = 0; i < writes.size(); ++i) {
      const auto& [key, value] = writes[i];
      if (kind[i] == kReplaced) {
        touch(key);
      } else if (kind[i] == kNotInPlace) {
        if (value) {
          set(key, *value, &previous[i].second);
        } else {
          erase(key, &previous[i].second);
        }
      }
    }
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

    Path path;
    size_t n;
    Ref found = descend(key, path, n);
    if (without_stale(found) != leaf_ref(li)) fault_stop("state tree node missing");
    drop_leaf(li);

    // Walk back up. Below the first inner node that survives, a lone leaf
    // moves up in place of each inner node left above it alone, taking its
    // hash (stale or not) along.
    Hash h{};
    Ref r = kEmpty;
    for (size_t j = n; j-- > 0;) {
      const uint32_t i = path[j].inner;
      Links& l = links[i];
      ChildHashes& hs = hashes[i];
      l.child[path[j].side] = r;
      hs.child[path[j].side] = h;
      const Ref c0 = l.child[0], c1 = l.child[1];
      if (is_empty(c0) && is_empty(c1)) {
        h = Hash{};
        r = kEmpty;
        drop_inner(i);
      } else if ((is_empty(c0) || is_empty(c1)) && is_leaf(c0 | c1)) {
        const int side = is_empty(c0) ? 1 : 0;
        h = hs.child[side];
        r = l.child[side];
        drop_inner(i);
      } else {
        // This node stays; its hash and those above it change.
        mark_stale(path, j + 1);
        return;
      }
    }
    root = h;
    root_ref = r;
  }

  // Recomputes the hash `h` kept for the child `r` if it is stale, and
  // everything stale below it. Given `each`, nodes near the root whose two
  // sides are both stale have the sides hashed side by side: they are
  // disjoint parts of the storage, and after a block of thousands of writes
  // there are thousands of leaf hashes (some over kilobyte values) and ten
  // times as many inner ones to do.
  void refresh(Ref& r, Hash& h, const State::ParallelFor* each = nullptr, size_t depth = 0) {
    if (!is_stale(r)) return;
    r = without_stale(r);
    if (is_leaf(r)) {
      if (each) return;  // hashed ahead by hash_stale_leaves
      const Leaf& leaf = leaves[index_of(r)];
      h = smt::leaf_hash(leaf.key, smt::value_hash(leaf.value()));
      return;
    }
    const uint32_t i = index_of(r);
    Links& l = links[i];
    ChildHashes& hs = hashes[i];
    for (Ref c : l.child) {
      if (!is_stale(c)) continue;
      if (is_leaf(c)) {
        __builtin_prefetch(&leaves[index_of(c)]);
      } else {
        __builtin_prefetch(&hashes[index_of(c)], 1);
      }
    }
    if (each && depth < kParallelDepth && is_stale(l.child[0]) && is_stale(l.child[1])) {
      (*each)(2, [&](size_t side) { refresh(l.child[side], hs.child[side], each, depth + 1); });
    } else {
      refresh(l.child[0], hs.child[0], each, depth + 1);
      refresh(l.child[1], hs.child[1], each, depth + 1);
    }
    h = smt::node_hash(hs.child[0], hs.child[1]);
  }
  void refresh(const State::ParallelFor* each = nullptr) {
    if (each) hash_stale_leaves(*each);
    refresh(root_ref, root, each);
  }

  // A stale leaf and the slot its hash goes to.
  struct StaleLeaf {
    uint32_t leaf;
    Hash* slot;
  };

  // The stale leaves under `r` (whose hash lives in `h`), in key order;
  // the two sides of nodes near the root are walked side by side, as in
  // refresh.
  void collect_stale(Ref r, Hash& h, std::vector<StaleLeaf>& out, const State::ParallelFor& each, size_t depth) {
    if (!is_stale(r)) return;
    r = without_stale(r);
    if (is_leaf(r)) {
      out.push_back(StaleLeaf{index_of(r), &h});
      return;
    }
    const uint32_t i = index_of(r);
    Links& l = links[i];
    ChildHashes& hs = hashes[i];
    if (depth < kParallelDepth && is_stale(l.child[0]) && is_stale(l.child[1])) {
      std::vector<StaleLeaf> right;
      each(2, [&](size_t side) {
        collect_stale(l.child[side], hs.child[side], side == 0 ? out : right, each, depth + 1);
      });
      out.insert(out.end(), right.begin(), right.end());
    } else {
      collect_stale(l.child[0], hs.child[0], out, each, depth + 1);
      collect_stale(l.child[1], hs.child[1], out, each, depth + 1);
    }
  }

  // The hashes of all stale leaves, ahead of the inner nodes: their values
  // (accounts holding a key are two chunks) go through BLAKE3 sixteen at a
  // time, which one by one would be most of a rehash after a busy block.
  void hash_stale_leaves(const State::ParallelFor& each) {
    std::vector<StaleLeaf> stale;
    collect_stale(root_ref, root, stale, each, 0);
    constexpr size_t kGroup = 16;
    each((stale.size() + kGroup - 1) / kGroup, [&](size_t g) {
      const size_t first = g * kGroup, count = std::min(kGroup, stale.size() - first);
      HashInput in[kGroup];
      Hash value_hashes[kGroup];
      for (size_t k = 0; k < count; ++k)
        in[k] = HashInput{&domains::kSmtValue, leaves[stale[first + k].leaf].value()};
      hash_many(std::span<const HashInput>(in, count), value_hashes);
      for (size_t k = 0; k < count; ++k) {
        const StaleLeaf& s = stale[first + k];
        *s.slot = smt::leaf_hash(leaves[s.leaf].key, value_hashes[k]);
      }
    });
  }

  Proof prove(const Hash& key) const {
    Proof p;
    Ref r = root_ref;
    for (size_t d = 0; !is_empty(r); ++d) {
      if (is_leaf(r)) {
        const Leaf& leaf = leaves[index_of(r)];
        p.leaf = ProofLeaf{leaf.key, smt::value_hash(leaf.value())};
        break;
      }
      const uint32_t i = index_of(r);
      const int side = smt::key_bit(key, d) ? 1 : 0;
      p.siblings.push_back(hashes[i].child[1 - side]);
      r = links[i].child[side];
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

std::optional<ByteView> State::view(const Hash& key) const {
  const Leaf* leaf = impl_->find(key);
  if (!leaf) return std::nullopt;
  return leaf->value();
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

std::vector<State::KeyValue> State::write_many(std::span<const KeyValue> writes, const ParallelFor& each) {
  std::vector<KeyValue> previous(writes.size());
  bool distinct = true;
  for (size_t i = 1; i < writes.size() && distinct; ++i) distinct = writes[i - 1].first < writes[i].first;
  if (distinct) {
    impl_->write_many(writes, previous, each);
    return previous;
  }
  for (size_t i = 0; i < writes.size(); ++i) {
    std::optional<ByteView> value;
    if (writes[i].second) value = ByteView(*writes[i].second);
    previous[i] = {writes[i].first, write(writes[i].first, value)};
  }
  return previous;
}

void State::rehash(const ParallelFor& each) const { impl_->refresh(&each); }

const Hash& State::root() const {
  impl_->refresh();
  return impl_->root;
}

size_t State::len() const { return impl_->values.size(); }

void State::for_each(const std::function<void(const Hash&, ByteView)>& fn) const {
  std::vector<uint32_t> order(impl_->values.begin(), impl_->values.end());
  const auto& leaves = impl_->leaves;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return leaves[a].key < leaves[b].key; });
  for (uint32_t i : order) fn(leaves[i].key, leaves[i].value());
}

Proof State::prove(const Hash& key) const {
  impl_->refresh();
  return impl_->prove(key);
}

std::vector<std::pair<Hash, Node>> State::nodes() const {
  impl_->refresh();
  std::vector<std::pair<Hash, Node>> out;
  out.reserve(node_count());
  for (uint32_t i = 0; i < impl_->leaves.used(); ++i) {
    const Leaf& l = impl_->leaves[i];
    if (l.dead()) continue;
    LeafNode node{l.key, smt::value_hash(l.value())};
    out.emplace_back(smt::leaf_hash(node.key, node.value_hash), node);
  }
  impl_->links.for_each_index([&](uint32_t i) {
    if (impl_->links[i].dead()) return;
    const ChildHashes& hs = impl_->hashes[i];
    InnerNode node{hs.child[0], hs.child[1]};
    out.emplace_back(smt::node_hash(node.left, node.right), node);
  });
  return out;
}

size_t State::node_count() const { return impl_->leaves.live() + impl_->links.live(); }

}  // namespace z1
