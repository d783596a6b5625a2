// The working state that transactions and contracts write into: a view of
// the committed state tree in which every write is held in memory, together
// with a journal of the values each write replaced.
//
// One overlay serves a whole block. Accounts and raw keys (contract code and
// storage) are read from the committed tree on first touch and cached; an
// absent key reads as the empty account or as no value. Writes stay here
// until the owner lists them with `writes()` and commits them to the tree,
// or drops the overlay. Nothing is ever written to the committed tree.
//
// Undo: `mark()` is the journal length; `undo_to(mark)` replays the journal
// backwards to it and restores accounts, raw keys and the event list
// exactly as they were at the mark. A failing contract frame and a failing
// transaction are both undone this way. `forget_journal()` settles what was
// done so far (no undo can reach before it) and keeps the journal small
// between transactions.
//
// Pure and single-threaded. The committed state (or the source read in its
// place) must outlive the overlay and must answer for one unchanging state
// while the overlay is in use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <map>
#include <utility>
#include <variant>
#include <vector>

#include "core/account.h"
#include "crypto/bytes.h"
#include "crypto/encoding.h"
#include "state/state.h"

namespace z1 {

class ExecutionObserver;

// One event a contract emitted: the emitting contract and its bytes.
struct Event {
  Address contract{};
  Bytes data;
  bool operator==(const Event&) const = default;
};

// Encoding: contract, then data as a byte string.
void encode_to(Writer& w, const Event& e);
void decode_from(Reader& r, Event& e);

// State keys of a contract's code and of one of its storage slots.
Hash code_key(const Address& contract);
Hash storage_key(const Address& contract, const Hash& slot);

// Where an overlay can read committed values from instead of a State it
// holds directly: anything that answers `get` for one unchanging state, such
// as a view of the state at an earlier block while the tree moves on.
class StateSource {
 public:
  virtual ~StateSource() = default;
  virtual std::optional<Bytes> get(const Hash& key) const = 0;
};

class Overlay {
 public:
  // What contracts may learn about the block they run in.
  struct Block {
    uint64_t height = 0;
    uint64_t time_ms = 0;
    uint32_t version = 0;
  };

  // One final write: a key and the value to store, or nothing to remove it.
  using Write = std::pair<Hash, std::optional<Bytes>>;

  Overlay(const State& committed, Block block);
  Overlay(const StateSource& committed, Block block);
  // Moves but never copies: two overlays sharing one history could commit
  // the same writes twice.
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;
  Overlay(Overlay&&) = default;
  Overlay& operator=(Overlay&&) = default;

  const Block& block() const { return block_; }

  // Someone watching the contracts run on this overlay (the local runner,
  // a query's failure detail), or nobody. Not owned; watching changes
  // nothing that runs.
  ExecutionObserver* observer() const { return observer_; }
  void set_observer(ExecutionObserver* observer) { observer_ = observer; }

  // The account of `address` (the empty account when the tree has none).
  // The reference stays valid until the next write or undo.
  const Account& account(const Address& address);
  void set_account(const Address& address, Account account);

  // A raw key other than an account key: its value, or nothing. The
  // reference stays valid until the next write or undo.
  const std::optional<Bytes>& value(const Hash& key);
  // Nothing removes the key.
  void set_value(const Hash& key, std::optional<Bytes> value);

  const std::optional<Bytes>& code(const Address& contract) { return value(code_key(contract)); }
  void set_code(const Address& contract, Bytes program);
  const std::optional<Bytes>& storage(const Address& contract, const Hash& slot) {
    return value(storage_key(contract, slot));
  }
  void set_storage(const Address& contract, const Hash& slot, std::optional<Bytes> value);

  // Events emitted and not yet taken, in emission order.
  const std::vector<Event>& events() const { return events_; }
  void emit(Event event);
  // Removes and returns the events from index `from` on. Not journaled: the
  // owner takes an action's events once the action is settled.
  std::vector<Event> take_events(size_t from = 0);

  size_t mark() const { return journal_.size(); }
  void undo_to(size_t mark);
  void forget_journal() { journal_.clear(); }

  // Every key written since the overlay was made, with its final value
  // (accounts in their stored form under account_key), sorted by key. Given
  // `each`, the accounts are encoded and their keys hashed on it.
  std::vector<Write> writes(const State::ParallelFor* each = nullptr) const;

 private:
  struct AccountEntry {
    Account account;
    bool written = false;
  };
  struct ValueEntry {
    std::optional<Bytes> value;
    bool written = false;
  };
  // What a journal entry restores: the cache entry as it was before the
  // write (nothing: the key was not cached), or the event count.
  struct AccountUndo {
    Address address;
    std::optional<AccountEntry> previous;
  };
  struct ValueUndo {
    Hash key;
    std::optional<ValueEntry> previous;
  };
  struct EventUndo {
    size_t count_before;
  };
  using JournalEntry = std::variant<AccountUndo, ValueUndo, EventUndo>;

  AccountEntry& account_entry(const Address& address);
  ValueEntry& value_entry(const Hash& key);
  std::optional<Bytes> committed_value(const Hash& key) const {
    return source_ ? source_->get(key) : committed_->get(key);
  }

  // Exactly one of the two is set.
  const State* committed_ = nullptr;
  const StateSource* source_ = nullptr;
  Block block_;
  ExecutionObserver* observer_ = nullptr;
  // Ordered maps: contracts name the addresses they touch, so a fixed
  // bucket hash could be steered into collisions; a tree cannot.
  std::map<Address, AccountEntry> accounts_;
  std::map<Hash, ValueEntry> values_;
  std::vector<Event> events_;
  std::vector<JournalEntry> journal_;
};

}  // namespace z1
