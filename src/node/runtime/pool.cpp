/*
 * Admits transactions into the pool. Each is checked against the committed account plus a
 * per-sender summary of what that sender's waiting transactions already promise: next nonce, units
 * committed and the policy that will apply. Verdicts that passed are remembered by a key of
 * transaction id, witness hash and policy address, in a set bounded to kVerifiedKept and evicted
 * oldest first. `recheck` rebuilds the pool by offering every waiting transaction again, and
 * `remove` compacts `waiting_` and `meta_` together. TxFeed is a bounded log addressed by
 * ever-growing positions, and RelayQueue is a mutex-and-condition-variable FIFO.
 */
#include "node/runtime/pool.h"

#include <algorithm>
#include <limits>

#include "core/account.h"
#include "core/execution.h"
#include "core/staking.h"
#include "crypto/hash.h"

namespace z1 {

namespace {

// Remembered witness verdicts; enough for a full pool and a block in flight.
constexpr size_t kVerifiedKept = 2 * kPoolLimit;
constexpr Domain kVerifiedKey{"l1.pool.verified.v1"};

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// When nothing is stored under the account key, account_from_stored receives an empty optional.
Account committed_account(const Chain& chain, const Address& address) {
  auto stored = chain.state.get(account_key(address));
  std::optional<ByteView> view;
  if (stored) view = ByteView(*stored);
  return account_from_stored(view);
}

// Overflow-checked sum; on false, `out` is left untouched. Example: a = kU64Max - 1 and b = 2
// gives a > kU64Max - 2, so it returns false.
bool add(uint64_t a, uint64_t b, uint64_t& out) {
  if (a > kU64Max - b) return false;
  out = a + b;
  return true;
}

}  // namespace

std::string PoolError::message() const {
  switch (kind) {
    case Kind::TooLarge:
      return "transaction is larger than the limit of 128 KB";
    case Kind::PoolFull:
      return "the node has too many transactions waiting; try again shortly";
    case Kind::Tx:
      break;
  }
  // Kind::Tx falls through to the transaction error's own text.
  return tx.message();
}

WitnessVerdict verify_witness(const Transaction& tx, const AuthPolicy& policy, SignatureVerifier& verifier) {
  return WitnessVerdict{policy, verify(policy, tx.body.sighash(), tx.witness.sigs, verifier)};
}

bool TxPool::verdict_for(const Transaction& tx, const Hash& id, const AuthPolicy& policy,
                         const std::optional<WitnessVerdict>& verdict) {
  const Hash key = hash_parts(kVerifiedKey, {ByteView(id), ByteView(witness_hash(tx.witness)),
                                             ByteView(address(policy))});
  // Only successes are remembered, so a failed witness is verified again on every offer.
  if (verified_.contains(key)) return true;
  // A verdict passed in counts only when it was reached for the policy now in force; otherwise the
  // pool's verifier checks the witness here.
  bool ok = (verdict && verdict->policy == policy) ? verdict->ok : verify_witness(tx, policy, *verifier_).ok;
  if (ok) remember(key);
  return ok;
}

void TxPool::remember(const Hash& key) {
  // Made at its full size with the first verdict, so that it never grows
  // (nor rehashes into a table twice its size) while the node runs.
  if (verified_.empty()) verified_.reserve(kVerifiedKept);
  // A key already present is already in the order deque, so nothing changes.
  if (!verified_.insert(key).second) return;
  verified_order_.push_back(key);
  // Evicts from the front until at most kVerifiedKept keys remain, keeping set and deque in step.
  while (verified_order_.size() > kVerifiedKept) {
    verified_.erase(verified_order_.front());
    verified_order_.pop_front();
  }
}

Result<Hash, PoolError> TxPool::offer(const Transaction& tx, const Chain& chain,
                                      const std::optional<WitnessVerdict>& verdict) {
  const TxBody& body = tx.body;
  const uint64_t size = tx.size();
  // 1-2: limits.
  if (size > kMaxTxSize) return Err{PoolError(PoolError::Kind::TooLarge)};
  if (waiting_.size() >= limit_ || size_ + size > kPoolBytesLimit) {
    return Err{PoolError(PoolError::Kind::PoolFull)};
  }
  // 3.
  if (body.chain_id != chain.chain_id) return Err{PoolError(TxError::Kind::ChainId)};
  // 4: what the sender's waiting transactions already promise.
  const Account account = committed_account(chain, body.from);
  auto entry = senders_.find(body.from);
  const bool has_entry = entry != senders_.end();
  // With a sender entry, checks continue from its next nonce and promised units; without one, from
  // the committed nonce with nothing promised.
  const uint64_t expected = has_entry ? entry->second.next_nonce : account.nonce;
  const uint64_t committed = has_entry ? entry->second.committed : 0;
  // A pending sender policy, which may come from a waiting SetPolicy, takes precedence over the
  // registered one.
  std::optional<AuthPolicy> known = has_entry ? std::optional<AuthPolicy>(entry->second.policy) : account.policy;
  // 5.
  auto policy = policy_in_force(known, body.from, tx.witness);
  if (!policy.ok()) return Err{PoolError(policy.error())};
  // 6-7.
  if (body.nonce != expected) return Err{PoolError(TxError::nonce(expected, body.nonce))};
  const uint64_t size_fee = size * kFeePerByte;
  // Example: a 200-byte transaction needs max_fee of at least 200 * kFeePerByte.
  if (body.max_fee < size_fee) return Err{PoolError(TxError::fee_too_low(size_fee, body.max_fee))};
  // 8: what the action needs.
  uint64_t need = 0;
  bool fits = true;
  std::optional<AuthPolicy> new_policy;
  if (auto* t = body.action.get<Action::Transfer>()) {
    need = t->amount;
  } else if (auto* sp = body.action.get<Action::SetPolicy>()) {
    if (!validate(sp->policy).ok()) return Err{PoolError(TxError::Kind::BadNewPolicy)};
    new_policy = sp->policy;
  } else if (body.action.get<Action::Stake>() || body.action.get<Action::Unstake>() ||
             body.action.get<Action::Unjail>()) {
    // The staking action is tried against the registry at the next height, and only whether it
    // succeeds is used here; Stake also reserves its amount.
    StakingContext ctx{chain.params.staking(), chain.tip_height + 1, chain.tip_time, chain.chain_id};
    auto tried = apply_staking_action(chain.registry, ctx, body.from, body.action);
    if (!tried.ok()) return Err{PoolError(tried.error())};
    if (auto* st = body.action.get<Action::Stake>()) need = st->amount;
  } else {
    uint64_t value = 0;
    if (auto* d = body.action.get<Action::Deploy>()) value = d->value;
    if (auto* c = body.action.get<Action::Call>()) value = c->value;
    // For Deploy and Call the whole max_fee is reserved. For example, with size_fee 100, max_fee
    // 150 and value 20, need is 70, and the total below is 100 + committed + 70.
    fits = add(body.max_fee - size_fee, value, need);
  }
  // 9.
  uint64_t total = 0;
  // `total` becomes the sender's new committed figure, so the next transaction from the same
  // sender must fit on top of it; any overflow refuses.
  if (!fits || !add(size_fee, committed, total) || !add(total, need, total) || total > account.balance) {
    return Err{PoolError(TxError::Kind::InsufficientBalance)};
  }
  // 10.
  const Hash id = body.id();
  // The signature is checked last, after the cheap checks.
  if (!verdict_for(tx, id, *policy, verdict)) return Err{PoolError(TxError::Kind::BadSignature)};
  // 11.
  Sender& s = senders_[body.from];
  // After a SetPolicy, later transactions from this sender are checked against the new policy.
  s.policy = new_policy ? *new_policy : *policy;
  s.next_nonce = body.nonce + 1;
  s.committed = total;
  size_ += size;
  waiting_.push_back(tx);
  meta_.push_back(Waiting{id, size});
  return id;
}

std::optional<AuthPolicy> TxPool::known_policy(const Address& address, const Chain& chain) const {
  auto entry = senders_.find(address);
  if (entry != senders_.end()) return entry->second.policy;
  return committed_account(chain, address).policy;
}

std::pair<uint64_t, size_t> TxPool::next_account_state(const Address& address, const Chain& chain) const {
  auto entry = senders_.find(address);
  if (entry != senders_.end()) return {entry->second.next_nonce, entry->second.policy.keys.size()};
  const Account account = committed_account(chain, address);
  return {account.nonce, account.policy ? account.policy->keys.size() : 0};
}

bool TxPool::contains(const Hash& id) const {
  return std::any_of(meta_.begin(), meta_.end(), [&](const Waiting& w) { return w.id == id; });
}

void TxPool::recheck(const Chain& chain) {
  // Offering again in the original order rebuilds the sender entries. Those now refused are
  // dropped silently, and `verified_` is kept, so no witness is verified twice.
  std::vector<Transaction> old = std::move(waiting_);
  waiting_.clear();
  meta_.clear();
  senders_.clear();
  size_ = 0;
  for (const Transaction& tx : old) (void)offer(tx, chain);
}

void TxPool::remove(const std::vector<Hash>& ids) {
  if (ids.empty()) return;
  // A single pass keeps order, moves survivors down and recomputes `size_` from the entries kept.
  absl::flat_hash_set<Hash> drop(ids.begin(), ids.end());
  size_t out = 0;
  size_ = 0;
  for (size_t i = 0; i < waiting_.size(); ++i) {
    if (drop.contains(meta_[i].id)) continue;
    if (out != i) {
      waiting_[out] = std::move(waiting_[i]);
      meta_[out] = meta_[i];
    }
    size_ += meta_[out].size;
    ++out;
  }
  waiting_.resize(out);
  meta_.resize(out);
}

std::vector<Transaction> TxPool::take_for_block(size_t max) const {
  // Returns the oldest n in admission order without removing them.
  size_t n = std::min(max, waiting_.size());
  return std::vector<Transaction>(waiting_.begin(), waiting_.begin() + static_cast<ptrdiff_t>(n));
}

void TxFeed::push(Bytes bytes) {
  held_bytes_ += bytes.size();
  entries_.push_back(std::move(bytes));
  // `dropped_` counts entries removed from the front, so entries_[i] sits at position dropped_ +
  // i.
  while (entries_.size() > kFeedLimit || held_bytes_ > kFeedBytesLimit) {
    held_bytes_ -= entries_.front().size();
    entries_.pop_front();
    ++dropped_;
  }
}

std::pair<uint64_t, std::vector<Bytes>> TxFeed::page(uint64_t from, uint64_t max_bytes) const {
  std::vector<Bytes> out;
  // Example: with dropped_ 10 and from 12, start is 2. A `from` already dropped starts at the
  // oldest held entry, and one past the end gives an empty page.
  const uint64_t start = from <= dropped_ ? 0 : std::min<uint64_t>(from - dropped_, entries_.size());
  uint64_t i = start;
  uint64_t bytes = 0;
  for (; i < entries_.size(); ++i) {
    const uint64_t more = 4 + entries_[i].size();
    // The first entry is always given, even when it alone exceeds max_bytes, so a poller always
    // advances.
    if (i > start && bytes + more > max_bytes) break;
    bytes += more;
    out.push_back(entries_[i]);
  }
  // The poller asks again from just after the last entry it was given.
  return {dropped_ + i, std::move(out)};
}

void RelayQueue::put(Bytes bytes, std::optional<size_t> from) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back(RelayEntry{std::move(bytes), from});
  }
  // Notified after unlocking, so the woken taker does not block on `mu_`.
  cv_.notify_one();
}

RelayEntry RelayQueue::take() {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate guards against spurious wakeups and against another taker emptying the queue
  // first.
  cv_.wait(lock, [&] { return !items_.empty(); });
  RelayEntry out = std::move(items_.front());
  items_.pop_front();
  return out;
}

size_t RelayQueue::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Read under `mu_`, so the figure is consistent with concurrent put and take.
  return items_.size();
}

}  // namespace z1
