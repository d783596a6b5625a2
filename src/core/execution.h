// Transaction execution: one transaction applied to the working state of a
// block being checked or built. It finds the policy in force for the sender,
// checks the witness, nonce and fee limit, takes the fees, performs the
// action (transfers and key changes here, staking through core/staking.h,
// contracts through core/contracts.h) and pays the fees to the proposer.
//
// A transaction either succeeds as a whole and yields a receipt, or fails
// with a `TxError` and leaves the `BlockState` and `BlockContext` exactly as
// they were: a failed transaction consumes no nonce and pays no fee.
//
// `check_tx` is the light, pure part (the witness against the committed
// state) that runs ahead of execution for all of a block's transactions,
// their signature checks spread over a `WorkerPool` (`preverify`); its
// answers let `execute_tx` skip signatures it already saw.
// Everything else here is single-threaded and touches no clock, disk or lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/chain.h"
#include "core/contracts.h"
#include "core/host_overlay.h"
#include "core/staking.h"
#include "core/transaction.h"
#include "crypto/bytes.h"
#include "crypto/policy.h"
#include "crypto/result.h"

namespace z1 {

// Fees and limits (wallets are shown these too).
inline constexpr uint64_t kFeePerByte = 1;             // units per byte of transaction size
inline constexpr uint64_t kGasPerUnit = 1'000;         // gas bought by one unit
inline constexpr uint64_t kTxGasLimit = 5'000'000;     // gas one transaction may use
inline constexpr uint64_t kBlockGasLimit = 50'000'000; // gas one block may count
inline constexpr uint64_t kMaxBlockBytes = 4'194'304;  // sum of transaction sizes in a block
// kMaxTxSize (131,072 bytes) is in core/transaction.h.

// One per block; every successful transaction advances it.
struct BlockContext {
  Address proposer{};       // receives all fees
  uint64_t bytes_used = 0;  // sizes of the transactions executed so far
  uint64_t height = 0;
  uint64_t time_ms = 0;
  uint64_t gas_used = 0;    // gas counted against the block so far
  uint32_t version = 0;     // the block's protocol version
};

// The working state of one block: accounts cached on first touch and every
// write with its journal (the contract host's overlay, which contracts see
// directly), plus the block's copy of the registry once anything changed it.
// Nothing reaches the state tree until the owner commits `writes()`.
class BlockState {
 public:
  // `committed` must outlive this and must not change meanwhile.
  BlockState(const State& committed, uint64_t height, uint64_t time_ms, uint32_t version);

  Overlay& overlay() { return overlay_; }
  const Account& account(const Address& address) { return overlay_.account(address); }

  // The block's registry if something changed it, else `committed`.
  const Registry& registry(const Registry& committed) const {
    return registry_ ? *registry_ : committed;
  }
  const std::optional<Registry>& changed_registry() const { return registry_; }
  void set_registry(Registry registry) { registry_ = std::move(registry); }

  // Adds `amount` to the balance of `owner`. Only for coins that already
  // exist elsewhere (released stake), so an overflow is a fault stop
  // ("supply fits in u64").
  void credit(const Address& owner, uint64_t amount);

  // Everything to write to the state tree, sorted by key with the registry
  // (when changed) in its place: accounts in stored form (the empty account
  // removes its key), contract code and storage, other raw keys.
  StateWrites writes(const State::ParallelFor* each = nullptr) const;

 private:
  Overlay overlay_;
  std::optional<Registry> registry_;
};

// Executes one transaction (body and witness of encoded length `size`)
// against the committed `chain` and the block's working state. `preverified`
// is what `check_tx` answered for it, if it ran; when it equals the policy in
// force, the signatures are not checked again. On success the receipt; on
// failure the first error of the execution steps, with `state` and `ctx`
// unchanged (accounts read on the way may stay cached, unchanged).
Result<Receipt, TxError> execute_tx(const Chain& chain, BlockState& state, BlockContext& ctx,
                                    const TxBody& body, const Witness& witness, uint64_t size,
                                    const std::optional<AuthPolicy>& preverified);

// The policy that must have signed a sender's transaction: the known one
// (registered, or pending in a pool), or the one the witness reveals when
// none is known yet; a reveal next to a known policy is refused.
Result<AuthPolicy, TxError> policy_in_force(const std::optional<AuthPolicy>& known, const Address& from,
                                            const Witness& witness);

// The witness check alone, against the committed state only: the policy in
// force for the sender if the witness satisfies it, else nothing. Checks no
// nonce, fee, balance or action.
std::optional<AuthPolicy> check_tx(const Chain& chain, const TxBody& body, const Witness& witness);

// Runs fn(i) for every i in [0, n) and returns when all calls are done; the
// calls may run at once on several threads. The pure ledger code takes a
// pool from its caller and never starts threads of its own.
class WorkerPool {
 public:
  virtual ~WorkerPool() = default;
  virtual void for_each(size_t n, const std::function<void(size_t)>& fn) = 0;
  // How many calls may run at once (the caller's thread included).
  virtual size_t concurrency() const { return 1; }
};

// Runs everything on the calling thread, in index order.
WorkerPool& inline_pool();
// A pool of `threads` workers (0: one per core); the caller's thread helps.
std::unique_ptr<WorkerPool> make_thread_pool(size_t threads = 0);

// `check_tx` for every transaction, the signature checks spread over the
// pool; result i belongs to bodies[i] and witnesses[i] (of equal length).
// `chain` must not change meanwhile.
// Signatures go through `verifier`, which may be called from the pool's
// threads at once.
std::vector<std::optional<AuthPolicy>> preverify(const Chain& chain, std::span<const TxBody> bodies,
                                                 std::span<const Witness> witnesses, WorkerPool& pool,
                                                 SignatureVerifier& verifier = plain_verifier());

// preverify in pieces, for callers that execute transactions while later
// ones are still being checked. The constructor finds the senders' accounts
// (on the calling thread: the tree's reads are not made for concurrent
// use); then each group of consecutive transactions is checked once, by
// any thread, its results written to result(i) for its transactions only.
// The accounts are seen in place in the tree, which must not be written
// until the last group is checked.
class Preverifier {
 public:
  static constexpr size_t kGroup = 8;  // transactions per group

  Preverifier(const Chain& chain, std::span<const TxBody> bodies, std::span<const Witness> witnesses,
              WorkerPool& pool, SignatureVerifier& verifier);
  size_t groups() const { return (bodies_.size() + kGroup - 1) / kGroup; }
  void check_group(size_t g);
  std::optional<AuthPolicy>& result(size_t i) { return out_[i]; }
  std::vector<std::optional<AuthPolicy>> take() { return std::move(out_); }

 private:
  std::span<const TxBody> bodies_;
  std::span<const Witness> witnesses_;
  SignatureVerifier& verifier_;
  std::vector<std::optional<ByteView>> stored_;  // in the tree: no writes meanwhile
  std::vector<std::optional<AuthPolicy>> out_;
};

}  // namespace z1
