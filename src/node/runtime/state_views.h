// Views of the ledger state as it was at one block, for work that runs
// without the node lock while the chain moves on: read-only contract calls.
//
// The tree itself is only ever current (old versions are not kept), so a
// view remembers the block it was taken at and, from then on, the chain
// keeps what each later block's writes replaced. A view reads a key by
// looking through those replaced values, oldest block first, and falls back
// to the current tree when no later block wrote the key: that is exactly the
// value the key held at the view's block.
//
// Taking a view costs a pointer copy. Each read takes the node lock for a
// map look-up and a copy of one value, never more; the lock is not held
// between reads, so a long read-only call costs the chain no lock time. The
// replaced values of a block are kept only while some view older than that
// block is alive; with no view about, committing a block keeps nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/chain.h"
#include "core/host_overlay.h"

namespace z1 {

struct NodeState;

// What one block's writes replaced, once that block joined the chain, and
// the same for the block after it. Written under the node lock, read under
// it.
struct StateChanges {
  StateWrites replaced;  // ascending keys, each once
  std::shared_ptr<StateChanges> next;  // null while this is the newest
};

// Kept in the node state; used under the node lock.
class StateHistory {
 public:
  StateHistory();
  // A block's writes reached the tree: `replaced` holds each written key
  // with its value before the block (as apply_block gives it).
  void block_joined(StateWrites replaced);
  // Where a view of the state as it is now starts reading.
  std::shared_ptr<const StateChanges> now() const { return open_; }

 private:
  std::shared_ptr<StateChanges> open_;
};

// The state as it was when the view was taken, with the block context a
// read-only call sees there. Reads take the node lock, so the view must not
// be read while the caller holds it.
class StateView final : public StateSource {
 public:
  // Under the node lock: the state as it is now.
  static StateView take(NodeState& node);

  std::optional<Bytes> get(const Hash& key) const override;
  uint64_t height() const { return height_; }
  uint64_t time_ms() const { return time_ms_; }

 private:
  NodeState* node_ = nullptr;
  std::shared_ptr<const StateChanges> from_;
  uint64_t height_ = 0;
  uint64_t time_ms_ = 0;
};

}  // namespace z1
