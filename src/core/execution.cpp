#include "core/execution.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <thread>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "core/account.h"
#include "crypto/fault.h"

namespace z1 {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

bool witness_verifies(const AuthPolicy& policy, const TxBody& body, const Witness& witness,
                      SignatureVerifier& verifier = plain_verifier()) {
  const Hash message = body.sighash();
  return verify(policy, message, witness.sigs, verifier);
}

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > kU64Max / a) return kU64Max;
  return a * b;
}

class InlinePool final : public WorkerPool {
 public:
  void for_each(size_t n, const std::function<void(size_t)>& fn) override {
    for (size_t i = 0; i < n; ++i) fn(i);
  }
};

class ArenaPool final : public WorkerPool {
 public:
  explicit ArenaPool(int threads) : arena_(threads) {}
  void for_each(size_t n, const std::function<void(size_t)>& fn) override {
    if (n == 0) return;
    if (n == 1) {
      fn(0);
      return;
    }
    // One item per task: every item is a signature check or more, far
    // heavier than the scheduling.
    arena_.execute([&] {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 1), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t i = r.begin(); i != r.end(); ++i) fn(i);
      });
    });
  }
  size_t concurrency() const override { return size_t(arena_.max_concurrency()); }

 private:
  tbb::task_arena arena_;
};

}  // namespace

Result<AuthPolicy, TxError> policy_in_force(const std::optional<AuthPolicy>& known, const Address& from,
                                            const Witness& witness) {
  if (known) {
    if (witness.policy) return Err{TxError::Kind::UnexpectedReveal};
    return *known;
  }
  if (!witness.policy) return Err{TxError::Kind::PolicyNotRevealed};
  if (!validate(*witness.policy).ok() || address(*witness.policy) != from) {
    return Err{TxError::Kind::BadReveal};
  }
  return *witness.policy;
}

BlockState::BlockState(const State& committed, uint64_t height, uint64_t time_ms, uint32_t version)
    : overlay_(committed, Overlay::Block{height, time_ms, version}) {}

void BlockState::credit(const Address& owner, uint64_t amount) {
  Account account = overlay_.account(owner);
  if (account.balance > kU64Max - amount) fault_stop("supply fits in u64");
  account.balance += amount;
  overlay_.set_account(owner, std::move(account));
}

StateWrites BlockState::writes(const State::ParallelFor* each) const {
  StateWrites out = overlay_.writes(each);
  if (registry_) {
    const Hash& key = registry_key();
    auto pos = std::lower_bound(out.begin(), out.end(), key,
                                [](const auto& w, const Hash& k) { return w.first < k; });
    if (pos != out.end() && pos->first == key) {
      pos->second = encode(*registry_);
    } else {
      out.emplace(pos, key, encode(*registry_));
    }
  }
  return out;
}

namespace {

// The sender's account in the committed state, and the policy in force for
// the witness, or nothing.
std::optional<AuthPolicy> committed_policy(const Chain& chain, const TxBody& body, const Witness& witness) {
  auto stored = chain.state.get(account_key(body.from));
  std::optional<ByteView> view;
  if (stored) view = ByteView(*stored);
  const Account sender = account_from_stored(view);
  auto policy = policy_in_force(sender.policy, body.from, witness);
  if (!policy.ok()) return std::nullopt;
  return std::move(policy).value();
}

}  // namespace

std::optional<AuthPolicy> check_tx(const Chain& chain, const TxBody& body, const Witness& witness) {
  auto policy = committed_policy(chain, body, witness);
  if (!policy || !witness_verifies(*policy, body, witness)) return std::nullopt;
  return policy;
}

Result<Receipt, TxError> execute_tx(const Chain& chain, BlockState& state, BlockContext& ctx,
                                    const TxBody& body, const Witness& witness, uint64_t size,
                                    const std::optional<AuthPolicy>& preverified) {
  // 1-3: the cheap limits, before any state is read.
  if (body.chain_id != chain.chain_id) return Err{TxError::Kind::ChainId};
  if (size > kMaxTxSize) return Err{TxError::Kind::TooLarge};
  if (ctx.bytes_used > kMaxBlockBytes || size > kMaxBlockBytes - ctx.bytes_used) {
    return Err{TxError::Kind::BlockFull};
  }

  Overlay& overlay = state.overlay();
  // 4: the policy in force. A reveal that pre-verification already checked
  // against the address (the sender had no policy at the tip, and still has
  // none) is taken as it stands rather than hashed a second time.
  Account sender = overlay.account(body.from);
  const bool reveal_checked =
      !sender.policy && witness.policy && preverified && *preverified == *witness.policy;
  auto policy = reveal_checked ? Result<AuthPolicy, TxError>(*witness.policy)
                               : policy_in_force(sender.policy, body.from, witness);
  if (!policy.ok()) return Err{policy.error()};

  // 5: signatures, unless pre-verification already saw this very policy.
  if (!(preverified && *preverified == *policy) && !witness_verifies(*policy, body, witness)) {
    return Err{TxError::Kind::BadSignature};
  }

  // 6-8: nonce, the size fee and its payment.
  if (body.nonce != sender.nonce) return Err{TxError::nonce(sender.nonce, body.nonce)};
  const uint64_t size_fee = size * kFeePerByte;
  if (size_fee > body.max_fee) return Err{TxError::fee_too_low(size_fee, body.max_fee)};
  if (sender.balance < size_fee) return Err{TxError::Kind::InsufficientBalance};
  sender.balance -= size_fee;
  if (sender.nonce == kU64Max) fault_stop("nonce fits in u64");
  sender.nonce += 1;
  sender.policy = std::move(policy).value();

  // From here on the overlay may be written; any failure undoes to here.
  const size_t mark = overlay.mark();
  auto fail = [&](TxError e) -> Result<Receipt, TxError> {
    overlay.undo_to(mark);
    return Err{e};
  };

  Receipt receipt = plain_receipt();
  uint64_t gas_fee = 0;
  uint64_t block_gas = ctx.gas_used;
  std::optional<Registry> new_registry;

  // 9: the action.
  const Action& action = body.action;
  if (const auto* t = action.get<Action::Transfer>()) {
    if (sender.balance < t->amount) return fail(TxError::Kind::InsufficientBalance);
    if (t->to != body.from) {
      sender.balance -= t->amount;
      Account recipient = overlay.account(t->to);
      if (recipient.balance > kU64Max - t->amount) return fail(TxError::Kind::Overflow);
      recipient.balance += t->amount;
      overlay.set_account(t->to, std::move(recipient));
    }
  } else if (const auto* p = action.get<Action::SetPolicy>()) {
    if (!validate(p->policy).ok()) return fail(TxError::Kind::BadNewPolicy);
    sender.policy = p->policy;
  } else if (action.get<Action::Stake>() || action.get<Action::Unstake>() ||
             action.get<Action::Unjail>()) {
    const StakingContext staking{chain.params.staking(), ctx.height, ctx.time_ms, chain.chain_id};
    auto outcome = apply_staking_action(state.registry(chain.registry), staking, body.from, action);
    if (!outcome.ok()) return fail(outcome.error());
    if (sender.balance < outcome->debit) return fail(TxError::Kind::InsufficientBalance);
    sender.balance -= outcome->debit;
    new_registry = std::move(outcome->registry);
  } else {
    // 10: contract actions. The unspent part of max_fee buys gas.
    const uint64_t gas_limit = std::min(saturating_mul(body.max_fee - size_fee, kGasPerUnit), kTxGasLimit);
    if (block_gas > kBlockGasLimit || gas_limit > kBlockGasLimit - block_gas) {
      return fail(TxError::Kind::BlockFull);
    }
    const uint64_t reserve = ceil_div(gas_limit, kGasPerUnit);
    if (sender.balance < reserve) return fail(TxError::Kind::InsufficientBalance);
    sender.balance -= reserve;
    const uint64_t gas_before = block_gas;
    block_gas += gas_limit;
    // The contract sees the reduced balance and the new nonce.
    overlay.set_account(body.from, sender);
    receipt = run_contract_action(overlay, body.from, body.nonce, action, gas_limit);
    gas_fee = ceil_div(receipt.gas_used, kGasPerUnit);
    // The contract may have moved the sender's coins: start again from what
    // the overlay holds now.
    sender = overlay.account(body.from);
    if (sender.balance > kU64Max - reserve) fault_stop("supply fits in u64");
    sender.balance = sender.balance + reserve - gas_fee;
    // Version 3 counts only the gas burnt; version 2 keeps the whole limit.
    if (ctx.version >= 3) block_gas = gas_before + receipt.gas_used;
  }

  // 11: the sender, written before the proposer so that a proposer sending
  // a transaction is credited on top of its new balance.
  overlay.set_account(body.from, std::move(sender));

  // 12: the fees to the proposer.
  const uint64_t fees = size_fee + gas_fee;
  Account proposer = overlay.account(ctx.proposer);
  if (proposer.balance > kU64Max - fees) return fail(TxError::Kind::Overflow);
  proposer.balance += fees;
  overlay.set_account(ctx.proposer, std::move(proposer));

  // 13: settle.
  if (new_registry) state.set_registry(std::move(*new_registry));
  overlay.forget_journal();
  ctx.bytes_used += size;
  ctx.gas_used = block_gas;
  return receipt;
}

WorkerPool& inline_pool() {
  static InlinePool pool;
  return pool;
}

std::unique_ptr<WorkerPool> make_thread_pool(size_t threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  const int n = static_cast<int>(std::min<size_t>(threads, 1024));
  return std::make_unique<ArenaPool>(n);
}

Preverifier::Preverifier(const Chain& chain, std::span<const TxBody> bodies, std::span<const Witness> witnesses,
                         WorkerPool& pool, SignatureVerifier& verifier)
    : bodies_(bodies), witnesses_(witnesses), verifier_(verifier), stored_(bodies.size()), out_(bodies.size()) {
  if (bodies.size() != witnesses.size()) fault_stop("preverify bodies and witnesses");
  // The tree is read on this thread only, and that read is all that
  // happens here: the key hashes before it, and the decoding, the check of
  // a revealed policy against its address and the signature checks after
  // it (nearly all the work) are spread out.
  const size_t n = bodies.size();
  std::vector<Hash> keys(n);
  pool.for_each(n, [&](size_t i) { keys[i] = account_key(bodies[i].from); });
  for (size_t i = 0; i < n; ++i) stored_[i] = chain.state.view(keys[i]);
}

void Preverifier::check_group(size_t g) {
  // The group's signature checks go to the verifier together: one that
  // hashes what it checks does so side by side.
  const size_t first = g * kGroup, count = std::min(kGroup, bodies_.size() - first);
  std::optional<AuthPolicy> policies[kGroup];
  Hash messages[kGroup];
  size_t begin[kGroup + 1];
  std::vector<SignatureCheck> checks;
  for (size_t k = 0; k < count; ++k) {
    const size_t i = first + k;
    begin[k] = checks.size();
    const Account sender = account_from_stored(stored_[i]);
    auto policy = policy_in_force(sender.policy, bodies_[i].from, witnesses_[i]);
    if (!policy.ok() || !signatures_fit(*policy, witnesses_[i].sigs)) continue;
    policies[k] = std::move(policy).value();
    messages[k] = bodies_[i].sighash();
    for (const IndexedSig& s : witnesses_[i].sigs)
      checks.push_back(SignatureCheck{&policies[k]->keys[s.index], messages[k], &s.signature});
  }
  begin[count] = checks.size();
  std::unique_ptr<bool[]> ok(new bool[checks.size()]);
  verifier_.verify_many(checks, ok.get());
  for (size_t k = 0; k < count; ++k) {
    if (!policies[k]) continue;
    bool all = true;
    for (size_t c = begin[k]; c < begin[k + 1]; ++c) all = all && ok[c];
    if (all) out_[first + k] = std::move(*policies[k]);
  }
}

std::vector<std::optional<AuthPolicy>> preverify(const Chain& chain, std::span<const TxBody> bodies,
                                                 std::span<const Witness> witnesses, WorkerPool& pool,
                                                 SignatureVerifier& verifier) {
  Preverifier checks(chain, bodies, witnesses, pool, verifier);
  pool.for_each(checks.groups(), [&](size_t g) { checks.check_group(g); });
  return checks.take();
}

}  // namespace z1
