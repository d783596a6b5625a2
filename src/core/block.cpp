/*
 * Encodes blocks, computes the header's commitments, and runs the three ways a block meets the
 * chain. validate_and_execute is the shared core: it applies the rules in order, executes the
 * transactions into a BlockState, then commits the writes to the tree and compares the state root.
 * check_block then undoes those writes, apply_block keeps them and moves the tip fields, and
 * build_block executes candidates the same way but commits and undoes at once, only to learn the
 * root. Transaction signature checks run in groups on the pool while one pool task executes
 * transactions in order.
 */
#include "core/block.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "crypto/fault.h"
#include "crypto/hash.h"
#include "crypto/merkle.h"

namespace z1 {

// Field order must match decode_from exactly, since neither side writes tags or lengths beyond
// what each list carries.
void encode_to(Writer& w, const Block& b) {
  encode_to(w, b.header);
  encode_to(w, b.last_commit);
  w.list(b.evidence, [](Writer& w, const Evidence& e) { encode_to(w, e); });
  w.list(b.bodies, [](Writer& w, const TxBody& body) { encode_to(w, body); });
  w.list(b.witnesses, [](Writer& w, const Witness& wit) { encode_to(w, wit); });
}

void decode_from(Reader& r, Block& b) {
  decode_from(r, b.header);
  decode_from(r, b.last_commit);
  r.list(b.evidence, [](Reader& r, Evidence& e) { decode_from(r, e); });
  r.list(b.bodies, [](Reader& r, TxBody& body) { decode_from(r, body); });
  r.list(b.witnesses, [](Reader& r, Witness& wit) { decode_from(r, wit); });
}

Hash last_commit_hash(const Commit& commit) { return hash(domains::kBlockLastCommit, encode(commit)); }

// Hashed serially, in block order; list_root depends on that order, so reordering evidence changes
// the root.
Hash evidence_root(std::span<const Evidence> evidence) {
  std::vector<Hash> items;
  items.reserve(evidence.size());
  for (const Evidence& e : evidence) items.push_back(evidence_hash(e));
  return list_root(items);
}

// Slots are sized up front so that each pool task writes only its own index, with no locking.
Hash tx_root(std::span<const TxBody> bodies, WorkerPool& pool) {
  std::vector<Hash> items(bodies.size());
  pool.for_each(bodies.size(), [&](size_t i) { items[i] = bodies[i].id(); });
  return list_root(items);
}

// Witnesses are kilobytes each: their hashes are worth spreading over the pool.
Hash witness_root(std::span<const Witness> witnesses, WorkerPool& pool) {
  std::vector<Hash> items(witnesses.size());
  pool.for_each(witnesses.size(), [&](size_t i) { items[i] = witness_hash(witnesses[i]); });
  return list_root(items);
}

// Uses the inline pool for both roots; && stops at the first mismatch, so a count mismatch costs
// no hashing.
bool block_consistent(const Block& block) {
  const Header& h = block.header;
  return block.bodies.size() == block.witnesses.size() &&
         h.last_commit_hash == last_commit_hash(block.last_commit) &&
         h.evidence_root == evidence_root(block.evidence) && h.tx_root == tx_root(block.bodies) &&
         h.witness_root == witness_root(block.witnesses);
}

// Each factory sets only the fields that message() reads for its kind.
BlockError BlockError::bad_version(uint32_t version) {
  BlockError e(Kind::Version);
  e.version = version;
  return e;
}

BlockError BlockError::height(uint64_t tip, uint64_t got) {
  BlockError e(Kind::Height);
  e.tip = tip;
  e.got = got;
  return e;
}

BlockError BlockError::evidence(uint64_t index, std::string reason) {
  BlockError e(Kind::Evidence);
  e.index = index;
  e.reason = std::move(reason);
  return e;
}

BlockError BlockError::shape(uint64_t bodies, uint64_t witnesses) {
  BlockError e(Kind::Shape);
  e.bodies = bodies;
  e.witnesses = witnesses;
  return e;
}

BlockError BlockError::tx(uint64_t index, TxError error) {
  BlockError e(Kind::Tx);
  e.index = index;
  e.tx_error = error;
  return e;
}

// Every Kind has its case; the final return is reached only for a value outside the enum. For
// example, height(5, 7) reads "height 7 does not extend tip height 5".
std::string BlockError::message() const {
  switch (kind) {
    case Kind::Version:
      return "block uses protocol version " + std::to_string(version) +
             ", which this software does not implement";
    case Kind::ChainId:
      return "wrong chain id";
    case Kind::Height:
      return "height " + std::to_string(got) + " does not extend tip height " + std::to_string(tip);
    case Kind::Parent:
      return "parent hash does not match the tip";
    case Kind::Timestamp:
      return "timestamp does not advance";
    case Kind::Proposer:
      return "proposer is not a validator";
    case Kind::Commit:
      return "block is not signed by more than two-thirds of the validators";
    case Kind::LastCommit:
      return "the signatures carried for the previous block are not valid";
    case Kind::Evidence:
      return "evidence " + std::to_string(index) + " invalid: " + reason;
    case Kind::TooLarge:
      return "too many transactions or pieces of evidence";
    case Kind::Shape:
      return "block has " + std::to_string(bodies) + " bodies but " + std::to_string(witnesses) +
             " witnesses";
    case Kind::TxRoot:
      return "transaction root mismatch";
    case Kind::WitnessRoot:
      return "witness root mismatch";
    case Kind::Tx:
      return "transaction " + std::to_string(index) + " invalid: " + tx_error.message();
    case Kind::StateRoot:
      return "state root mismatch";
  }
  return "";
}

namespace {

// A block that validated and executed: its writes are in the state tree,
// `previous` undoes them.
struct Executed {
  // What each written key held before the block, in commit_writes order, so a caller can undo or
  // keep the block.
  StateWrites previous;
  std::vector<Receipt> receipts;
  std::vector<Hash> ids;
  std::vector<uint64_t> sizes;
};

// Linear scan that derives each validator's address from its policy and compares it with `who`.
bool is_validator(const ValidatorSet& set, const Address& who) {
  return std::any_of(set.validators.begin(), set.validators.end(),
                     [&](const Validator& v) { return address(v.policy) == who; });
}

StakingContext staking_context(const Chain& chain, uint64_t height, uint64_t time_ms) {
  return StakingContext{chain.params.staking(), height, time_ms, chain.chain_id};
}

// Starts the block's working state with the per-block staking work done:
// the registry rotated, released, counted and punished, the payouts
// credited.
void start_block(BlockState& state, BeginBlockOutcome begun) {
  // Payouts are credited and the registry is set before forget_journal is called, so the call
  // comes after every per-block staking write.
  for (const Payout& p : begun.payouts) state.credit(p.owner, p.amount);
  state.set_registry(std::move(begun.registry));
  state.overlay().forget_journal();
}

// The receipts root of the block, kept under its fixed key for every block.
void write_receipts_root(BlockState& state, const std::vector<Receipt>& receipts, WorkerPool& pool) {
  // Written for every block, including one with no receipts, and always under the same key, so the
  // state holds only the newest block's receipts root.
  std::vector<Hash> hashes(receipts.size());
  pool.for_each(receipts.size(), [&](size_t i) { hashes[i] = receipt_hash(receipts[i]); });
  const Hash root = list_root(hashes);
  state.overlay().set_value(receipts_key(), Bytes(root.begin(), root.end()));
}

// The state tree's hashing spread over the pool.
State::ParallelFor over(WorkerPool& pool) {
  // Captures the pool by reference: the returned function must not be called after the pool is
  // gone.
  return [&pool](size_t n, const std::function<void(size_t)>& fn) { pool.for_each(n, fn); };
}

// Each transaction of a block encoded once, on the pool, a few at a time
// so that their hashing goes side by side: its id, its witness hash and
// its encoded size.
struct TxDigests {
  std::vector<Hash> ids;
  std::vector<Hash> witness_hashes;
  std::vector<uint64_t> sizes;
};

// Groups of 8 over the bodies: n = 19 gives 3 groups, the last one starting at 16 with 3
// transactions. Each group writes only its own slots. With n = 0 no group runs and all three
// vectors are empty.
TxDigests tx_digests(const Block& block, WorkerPool& pool) {
  const size_t n = block.bodies.size();
  TxDigests d{std::vector<Hash>(n), std::vector<Hash>(n), std::vector<uint64_t>(n)};
  constexpr size_t kGroup = 8;
  pool.for_each((n + kGroup - 1) / kGroup, [&](size_t g) {
    const size_t first = g * kGroup, count = std::min(kGroup, n - first);
    TxDigest some[kGroup];
    tx_digest_many(std::span<const TxBody>(block.bodies).subspan(first, count),
                   std::span<const Witness>(block.witnesses).subspan(first, count), some);
    for (size_t k = 0; k < count; ++k) {
      d.ids[first + k] = some[k].id;
      d.witness_hashes[first + k] = some[k].witness_hash;
      d.sizes[first + k] = some[k].size;
    }
  });
  return d;
}

// Validation and execution of `block` against the tip, in rule order; the
// first failure wins. On success the block's writes are in the state tree
// and the root is the header's; on failure the chain is as it was.
Result<Executed, BlockError> validate_and_execute(Chain& chain, const Block& block, WorkerPool& pool,
                                                  SignatureVerifier& verifier) {
  const Header& h = block.header;
  // The version may stay or rise up to kMaxVersion but never fall: a chain at version 3 refuses a
  // version 2 block.
  if (h.version > kMaxVersion || h.version < chain.version) return Err{BlockError::bad_version(h.version)};
  if (h.chain_id != chain.chain_id) return Err{BlockError(BlockError::Kind::ChainId)};
  // The max check comes first so that tip_height + 1 cannot wrap to 0.
  if (chain.tip_height == std::numeric_limits<uint64_t>::max() || h.height != chain.tip_height + 1) {
    return Err{BlockError::height(chain.tip_height, h.height)};
  }
  if (h.parent != chain.tip_hash) return Err{BlockError(BlockError::Kind::Parent)};
  // Time must strictly advance; an equal timestamp is refused.
  if (h.time_ms <= chain.tip_time) return Err{BlockError(BlockError::Kind::Timestamp)};
  if (!is_validator(chain.validators, h.proposer)) return Err{BlockError(BlockError::Kind::Proposer)};

  // The carried commit: block 1 carries the empty one.
  bool last_commit_ok;
  // The carried commit is checked against the set that signed the tip, at the tip's height and
  // hash; either way its hash must also match the header's.
  if (chain.tip_height > 0) {
    last_commit_ok = verify_commit(chain.previous_validators, chain.chain_id, chain.tip_height, chain.tip_hash,
                                   block.last_commit, verifier);
  } else {
    last_commit_ok = block.last_commit.sigs.empty() && block.last_commit.round == 0;
  }
  if (!last_commit_ok || last_commit_hash(block.last_commit) != h.last_commit_hash) {
    return Err{BlockError(BlockError::Kind::LastCommit)};
  }

  // Counts are checked before any hashing, so an oversized block is refused cheaply.
  if (block.evidence.size() > kMaxBlockEvidence || block.bodies.size() > chain.params.max_block_txs) {
    return Err{BlockError(BlockError::Kind::TooLarge)};
  }
  if (evidence_root(block.evidence) != h.evidence_root) {
    // An evidence root mismatch is reported as an Evidence error with index 0.
    return Err{BlockError::evidence(0, "evidence root mismatch")};
  }
  // Must precede tx_digests, which indexes witnesses by body position.
  if (block.bodies.size() != block.witnesses.size()) {
    return Err{BlockError::shape(block.bodies.size(), block.witnesses.size())};
  }
  // Each transaction is encoded once; the ids and witness hashes give the two roots, and the sizes
  // are passed to execute_tx.
  TxDigests digests = tx_digests(block, pool);
  // The two roots side by side; compared in rule order afterwards.
  Hash roots[2];
  // Both roots are computed in parallel but compared tx root first, so the error follows rule
  // order.
  pool.for_each(2, [&](size_t k) { roots[k] = list_root(k == 0 ? digests.ids : digests.witness_hashes); });
  if (roots[0] != h.tx_root) return Err{BlockError(BlockError::Kind::TxRoot)};
  if (roots[1] != h.witness_root) return Err{BlockError(BlockError::Kind::WitnessRoot)};

  BlockState state(chain.state, h.height, h.time_ms, h.version);
  // Strict mode: evidence that does not apply refuses the block, reported with that record's
  // index.
  auto begun = begin_block(chain.registry, staking_context(chain, h.height, h.time_ms), chain.previous_validators,
                           block.last_commit, block.evidence, /*strict=*/true);
  if (!begun.ok()) {
    return Err{BlockError::evidence(begun.error().index, std::string(message(begun.error().reason)))};
  }
  start_block(state, std::move(begun).value());

  // Signatures against the tip state, a group of transactions at a time,
  // while the transactions already checked are executed in order: one
  // part per pool thread; the first to start takes the execution and
  // checks groups whenever the next transaction's group is not done yet,
  // the others only check groups.
  // Every group is checked once, by whoever claims it first (in order), so
  // when the pool runs the parts one after the other the first one simply
  // does all of it.
  Preverifier checks(chain, block.bodies, block.witnesses, pool, verifier);
  const size_t groups = checks.groups();
  std::atomic<size_t> next_group{0};
  // One flag per group, all false before any pool task reads them.
  std::unique_ptr<std::atomic<bool>[]> group_done(new std::atomic<bool>[groups]);
  for (size_t g = 0; g < groups; ++g) group_done[g].store(false, std::memory_order_relaxed);
  std::atomic<bool> executor_taken{false}, stop{false};
  // fetch_add hands out groups in increasing order, each exactly once; returns false once every
  // group has been claimed. The release store pairs with the executor's acquire load, so the
  // executor sees the finished check results.
  auto check_next = [&]() {
    const size_t g = next_group.fetch_add(1, std::memory_order_relaxed);
    if (g >= groups) return false;
    checks.check_group(g);
    group_done[g].store(true, std::memory_order_release);
    return true;
  };

  BlockContext ctx{h.proposer, 0, h.height, h.time_ms, 0, h.version};
  std::vector<Receipt> receipts;
  receipts.reserve(block.bodies.size());
  std::optional<BlockError> failed;
  // At least one part even with a concurrency of 0; exchange makes exactly one part the executor,
  // and the others only check groups until all are claimed or execution stops.
  pool.for_each(std::max<size_t>(1, pool.concurrency()), [&](size_t) {
    if (executor_taken.exchange(true)) {
      while (!stop.load(std::memory_order_relaxed) && check_next()) {
      }
      return;
    }
    // Before transaction i runs, its group must be done; the executor checks the next unclaimed
    // group itself, and yields when all are claimed but some are still being checked elsewhere.
    for (size_t i = 0; i < block.bodies.size(); ++i) {
      const size_t g = i / Preverifier::kGroup;
      while (!group_done[g].load(std::memory_order_acquire)) {
        if (!check_next()) std::this_thread::yield();  // being checked elsewhere
      }
      auto receipt = execute_tx(chain, state, ctx, block.bodies[i], block.witnesses[i], digests.sizes[i],
                                checks.result(i));
      // The first failing transaction ends execution. `failed` and `receipts` are written only by
      // the executor and read after for_each returns.
      if (!receipt.ok()) {
        failed = BlockError::tx(i, receipt.error());
        break;
      }
      receipts.push_back(std::move(receipt).value());
    }
    // Set on success and on failure, so checkers stop claiming groups that are no longer needed.
    stop.store(true, std::memory_order_relaxed);
  });
  // Only the BlockState has been written so far, so the tree is untouched.
  if (failed) return Err{*failed};
  // Written before the writes are collected, so the receipts root is part of the state root.
  write_receipts_root(state, receipts, pool);

  // The only step that touches the tree; undone on a root mismatch.
  const State::ParallelFor each = over(pool);
  // Commit, rehash, compare: on a mismatch the saved previous values restore the tree.
  const StateWrites writes = state.writes(&each);
  StateWrites previous = commit_writes(chain.state, writes, each);
  chain.state.rehash(each);
  if (chain.state.root() != h.state_root) {
    undo_writes(chain.state, previous);
    return Err{BlockError(BlockError::Kind::StateRoot)};
  }
  return Executed{std::move(previous), std::move(receipts), std::move(digests.ids), std::move(digests.sizes)};
}

}  // namespace

// The block's own commit is not checked here, only the carried last commit.
Result<Unit, BlockError> check_block(Chain& chain, const Block& block, WorkerPool& pool,
                                     SignatureVerifier& verifier) {
  auto executed = validate_and_execute(chain, block, pool, verifier);
  if (!executed.ok()) return Err{executed.error()};
  undo_writes(chain.state, executed->previous);
  return Unit{};
}

Result<Unit, BlockError> apply_block(Chain& chain, const Block& block, const Commit& commit, WorkerPool& pool,
                                     SignatureVerifier& verifier, StateWrites* replaced) {
  const Hash hash = block_hash(block.header);
  // The commit is checked against the current validator set, the set of the next height, before
  // any execution work.
  if (!verify_commit(chain.validators, chain.chain_id, block.header.height, hash, commit, verifier)) {
    return Err{BlockError(BlockError::Kind::Commit)};
  }
  auto executed = validate_and_execute(chain, block, pool, verifier);
  if (!executed.ok()) return Err{executed.error()};

  // Tip fields change only after validation succeeded and the writes are in the tree.
  chain.receipts = std::move(executed->receipts);
  chain.tip_tx_ids = std::move(executed->ids);
  chain.tip_tx_sizes = std::move(executed->sizes);
  if (replaced) *replaced = std::move(executed->previous);
  chain.tip_hash = hash;
  chain.tip_height = block.header.height;
  chain.tip_time = block.header.time_ms;
  chain.version = block.header.version;
  // The registry is read back from the state, and the validator set is derived from it, so both
  // follow what the block wrote. The old set becomes the one that signed the new tip.
  chain.registry = stored_registry(chain.state);
  chain.previous_validators = std::move(chain.validators);
  chain.validators = validator_set(chain.registry);
  return Unit{};
}

BuiltBlock build_block(Chain& chain, std::span<const Transaction> candidates, std::span<const Evidence> evidence,
                       const Commit& last_commit, const Address& proposer, uint64_t now_ms, WorkerPool& pool,
                       SignatureVerifier& verifier) {
  constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
  const uint64_t height = chain.tip_height + 1;
  // Time is at least one past the tip, saturating at the maximum: with tip_time 1000 and now_ms
  // 900 it is 1001.
  const uint64_t time_ms = std::max(now_ms, chain.tip_time == kU64Max ? kU64Max : chain.tip_time + 1);
  const StakingContext staking = staking_context(chain, height, time_ms);

  // Evidence: every record that applies, up to the block's limit. Records
  // only ever stop applying as others apply, so cutting the list just
  // before the first record past the limit keeps exactly the first 16.
  std::vector<Evidence> offered(evidence.begin(), evidence.end());
  // Lenient mode learns which offered records apply; a failure here is a fault stop.
  auto begun = begin_block(chain.registry, staking, chain.previous_validators, last_commit, offered, false);
  if (!begun.ok()) fault_stop("lenient mode does not fail");
  if (begun->applied.size() > kMaxBlockEvidence) {
    size_t matched = 0;
    size_t cut = 0;
    // Walks the offered records, matching the applied ones in order, and stops at the 17th match.
    // matched never passes 16 before that point, and applied holds more than 16 records, so
    // applied[matched] stays in range. For example, with 20 applied records the list is cut just
    // before the 17th, and begin_block then runs again on the shorter list.
    for (; cut < offered.size(); ++cut) {
      if (offered[cut] == begun->applied[matched] && ++matched > kMaxBlockEvidence) break;
    }
    offered.resize(cut);
    begun = begin_block(chain.registry, staking, chain.previous_validators, last_commit, offered, false);
    if (!begun.ok()) fault_stop("lenient mode does not fail");
    if (begun->applied.size() > kMaxBlockEvidence) fault_stop("evidence within the block limit");
  }

  BuiltBlock built;
  Block& block = built.block;
  block.last_commit = last_commit;
  // Only the records that applied go into the block, not every one offered.
  block.evidence = begun->applied;

  BlockState state(chain.state, height, time_ms, kBuildVersion);
  start_block(state, std::move(begun).value());

  std::vector<TxBody> bodies;
  std::vector<Witness> witnesses;
  bodies.reserve(candidates.size());
  witnesses.reserve(candidates.size());
  for (const Transaction& t : candidates) {
    bodies.push_back(t.body);
    witnesses.push_back(t.witness);
  }
  // Every candidate is checked up front, including those later dropped by the transaction limit.
  const auto checked = preverify(chain, bodies, witnesses, pool, verifier);

  BlockContext ctx{proposer, 0, height, time_ms, 0, kBuildVersion};
  // Candidates after the limit is reached are neither kept nor reported in left_out.
  for (size_t i = 0; i < candidates.size() && block.bodies.size() < chain.params.max_block_txs; ++i) {
    // With no precomputed digests, the size comes from tx_size.
    auto receipt = execute_tx(chain, state, ctx, bodies[i], witnesses[i], tx_size(bodies[i], witnesses[i]),
                              checked[i]);
    if (!receipt.ok()) {
      built.left_out.push_back(LeftOut{bodies[i].id(), receipt.error()});
      continue;
    }
    block.bodies.push_back(std::move(bodies[i]));
    block.witnesses.push_back(std::move(witnesses[i]));
    built.receipts.push_back(std::move(receipt).value());
  }
  write_receipts_root(state, built.receipts, pool);

  // The new root, read by committing and undoing at once.
  const State::ParallelFor each = over(pool);
  // The root is read by committing, rehashing and undoing at once, so the tree is unchanged on
  // return.
  const StateWrites writes = state.writes(&each);
  const StateWrites previous = commit_writes(chain.state, writes, each);
  chain.state.rehash(each);
  const Hash state_root = chain.state.root();
  undo_writes(chain.state, previous);

  // Filled last, because the roots depend on the final bodies, witnesses and evidence.
  Header& h = block.header;
  h.version = kBuildVersion;
  h.chain_id = chain.chain_id;
  h.height = height;
  h.parent = chain.tip_hash;
  h.time_ms = time_ms;
  h.proposer = proposer;
  h.last_commit_hash = last_commit_hash(last_commit);
  h.evidence_root = evidence_root(block.evidence);
  h.tx_root = tx_root(block.bodies, pool);
  h.witness_root = witness_root(block.witnesses, pool);
  h.state_root = state_root;
  return built;
}

}  // namespace z1
