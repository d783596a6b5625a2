// The transaction pool: transactions waiting for a block, each admitted only
// if it would pass against the committed state after everything already
// waiting from the same sender. Also the transaction feed other nodes poll
// and the relay queue the relay thread empties.
//
// Per sender the pool keeps what checks need (the policy that will be in
// force, the next nonce, the units already promised), so admission never
// walks the waiting list. Signature checks are the cost of admission: a
// verdict, once reached for a (transaction, witness, policy), is remembered,
// so re-checking the pool after a block verifies nothing twice, and a caller
// may verify before taking the node lock and pass the verdict in.
//
// TxPool and TxFeed are part of the node state, used under the node lock.
// RelayQueue is the one structure shared without it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/chain.h"
#include "core/transaction.h"
#include "crypto/bytes.h"
#include "crypto/policy.h"
#include "crypto/result.h"
#include "node/memory_budget.h"

namespace z1 {

// Counts; the byte bounds (kPoolBytesLimit, kFeedBytesLimit) are shares of
// the node's memory budget (node/memory_budget.h).
inline constexpr size_t kPoolLimit = 20'000;
inline constexpr size_t kFeedLimit = 20'000;
// Most entry bytes (each with its 4-byte length) in one feed page: well under
// the 8 MiB a peer's client accepts, so every page can be taken.
inline constexpr uint64_t kFeedPageBytes = 4'194'304;

struct PoolError {
  enum class Kind { TooLarge, PoolFull, Tx } kind = Kind::Tx;
  TxError tx;  // Kind::Tx only

  PoolError() = default;
  PoolError(Kind k) : kind(k) {}
  PoolError(TxError e) : kind(Kind::Tx), tx(e) {}
  PoolError(TxError::Kind k) : kind(Kind::Tx), tx(k) {}
  std::string message() const;
  bool operator==(const PoolError&) const = default;
};

// A witness checked against a policy, possibly before the node lock was
// taken: the verdict holds for exactly that (body, witness, policy).
struct WitnessVerdict {
  AuthPolicy policy;
  bool ok = false;
};

// Verifies `tx`'s witness against `policy` (safe on any thread when
// `verifier` is).
WitnessVerdict verify_witness(const Transaction& tx, const AuthPolicy& policy,
                              SignatureVerifier& verifier = plain_verifier());

class TxPool {
 public:
  explicit TxPool(size_t limit = kPoolLimit) : limit_(limit) {}

  // Signature checks go through `verifier` (the plain one unless set); it
  // must outlive the pool.
  void use_verifier(SignatureVerifier& verifier) { verifier_ = &verifier; }

  // Admission, checks in order; on refusal the pool is unchanged. `verdict`,
  // when given, stands in for the signature check if it is for the policy
  // in force.
  Result<Hash, PoolError> offer(const Transaction& tx, const Chain& chain,
                                const std::optional<WitnessVerdict>& verdict = std::nullopt);

  // (next nonce, key count) of `address` counting waiting transactions.
  std::pair<uint64_t, size_t> next_account_state(const Address& address, const Chain& chain) const;
  // The policy a transaction from `address` would be checked against now
  // (the pending one, else the registered one), if any.
  std::optional<AuthPolicy> known_policy(const Address& address, const Chain& chain) const;

  size_t pending_count() const { return waiting_.size(); }
  uint64_t size_bytes() const { return size_; }
  const std::vector<Transaction>& waiting() const { return waiting_; }
  bool contains(const Hash& id) const;

  // After a block: every waiting transaction offered again, in order.
  void recheck(const Chain& chain);
  void remove(const std::vector<Hash>& ids);
  std::vector<Transaction> take_for_block(size_t max) const;

 private:
  struct Sender {
    AuthPolicy policy;
    uint64_t next_nonce = 0;
    uint64_t committed = 0;
  };
  struct Waiting {
    Hash id{};
    uint64_t size = 0;
  };
  bool verdict_for(const Transaction& tx, const Hash& id, const AuthPolicy& policy,
                   const std::optional<WitnessVerdict>& verdict);
  void remember(const Hash& key);

  SignatureVerifier* verifier_ = &plain_verifier();

  size_t limit_;
  std::vector<Transaction> waiting_;
  std::vector<Waiting> meta_;  // parallel to waiting_
  absl::flat_hash_map<Address, Sender> senders_;
  uint64_t size_ = 0;
  // Keys of (transaction id, witness hash, policy address) whose witness
  // verified, oldest first for eviction.
  absl::flat_hash_set<Hash> verified_;
  std::deque<Hash> verified_order_;
};

// Transactions this node admitted through its intake, in order, for peers
// to poll by position. Positions only grow.
class TxFeed {
 public:
  void push(Bytes bytes);
  // (next position, entries from `from` on): whole entries, as many as fit
  // in `max_bytes` (at least one), and the position after the last of them.
  std::pair<uint64_t, std::vector<Bytes>> page(uint64_t from, uint64_t max_bytes = kFeedPageBytes) const;
  uint64_t dropped() const { return dropped_; }
  size_t size() const { return entries_.size(); }
  uint64_t held_bytes() const { return held_bytes_; }

 private:
  std::deque<Bytes> entries_;
  uint64_t held_bytes_ = 0;
  uint64_t dropped_ = 0;
};

// An encoded transaction to relay, and the index of the peer it came from
// (it is not sent back there); none for one submitted to this node.
struct RelayEntry {
  Bytes bytes;
  std::optional<size_t> from;
};

// First-in-first-out queue of transactions to relay: many HTTP workers and
// peer threads put, the relay's dispatcher takes and hands each entry at
// once to the peers' own bounded queues (node/runtime/relay.h), so this
// one never holds more than a moment's worth.
class RelayQueue {
 public:
  void put(Bytes bytes, std::optional<size_t> from = std::nullopt);
  RelayEntry take();  // waits while empty
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<RelayEntry> items_;
};

}  // namespace z1
