#include "node/runtime/driver.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <variant>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/staking.h"
#include "crypto/fault.h"
#include "node/store/checkpoint.h"
#include "node/store/crash_point.h"
#include "node/store/derived_db.h"

namespace z1 {

namespace {

Instant deadline_for(const NodeState& node, uint32_t round, Phase phase) {
  return node.clock->now() + std::chrono::milliseconds(timeout_ms(round, phase));
}

// Adds every entry of `extra` whose validator is not yet in `commit`, then
// orders the signatures by validator index.
void merge_signatures(Commit& commit, const std::vector<CommitSig>& extra) {
  for (const CommitSig& e : extra) {
    bool present = std::any_of(commit.sigs.begin(), commit.sigs.end(),
                               [&](const CommitSig& c) { return c.validator == e.validator; });
    if (!present) commit.sigs.push_back(e);
  }
  std::sort(commit.sigs.begin(), commit.sigs.end(),
            [](const CommitSig& a, const CommitSig& b) { return a.validator < b.validator; });
}

// The registry as it stood before the newest block, proved against the
// state root of the block before it (`parent`): the newest block's writes
// are undone for a moment, the proof is taken, and they are done again.
// `replaced` is what those writes replaced.
ParentRegistry parent_registry(State& state, const Header& parent, const StateWrites& replaced) {
  const State::ParallelFor serial = [](size_t n, const std::function<void(size_t)>& fn) {
    for (size_t i = 0; i < n; ++i) fn(i);
  };
  const Hash after = state.root();
  const StateWrites redo = commit_writes(state, replaced, serial);
  if (state.root() != parent.state_root) fault_stop("the state before a block is its parent's");
  auto registry = state.get(registry_key());
  if (!registry) fault_stop("registry is always in the state");
  ParentRegistry out{parent, std::move(*registry), state.prove(registry_key())};
  commit_writes(state, redo, serial);
  if (state.root() != after) fault_stop("a block's writes are done again");
  return out;
}

// Every `checkpoint_every` blocks, and no more often than every
// `checkpoint_min_ms` of chain time, the state goes to the derived database
// so that the next start replays only the blocks after it. The state is
// encoded here, as it stands at this block; the database's writer stores it
// after the block's index rows, in a transaction of its own, so a crash
// before its commit leaves the previous two checkpoints as they were.
// `parent` is the header of the block before the newest, and `replaced`
// what the newest block's writes replaced.
void write_checkpoint_if_due(NodeState& node, const std::optional<Header>& parent, const StateWrites& replaced) {
  Chain& c = node.chain;
  if (!node.derived || c.tip_height < node.last_checkpoint_height + node.checkpoint_every) return;
  if (c.tip_time < node.last_checkpoint_time + node.checkpoint_min_ms) return;
  std::optional<ParentRegistry> registry;
  if (c.tip_height > 1) {
    if (!parent) return;  // not known here: the next block's checkpoint
    registry = parent_registry(c.state, *parent, replaced);
  }
  node.derived->write_checkpoint(StoredCheckpoint{c.tip_height, c.tip_hash, encode_checkpoint(c, registry)});
  node.last_checkpoint_height = c.tip_height;
  node.last_checkpoint_time = c.tip_time;
}

// The tip's registry proved against its state root, and the previous tip's
// kept as the parent's (when it was the block just before).
void advance_light_state(NodeState& node, const Header& header) {
  std::optional<LightState> before = std::move(node.light_tip);
  if (before && before->header.height + 1 == header.height) {
    node.light_parent = std::move(before);
  } else {
    node.light_parent.reset();
  }
  node.light_tip = light_state(node.chain.state, header);
}

// Step 5 of the commit: counts, observers (the index writes the block's rows
// and receipts), the newest-block record.
void index_block(NodeState& node, const Block& block, const Commit& commit, const ValidatorSet& set,
                 const StateWrites& replaced) {
  node.tx_count += block.bodies.size();
  const Chain& c = node.chain;
  const uint64_t h = block.header.height;
  const BlockIndexEntry record = node.block_log.entry(h).value_or(BlockIndexEntry{});
  advance_light_state(node, block.header);
  const CommittedBlock committed{
      block, commit, set, c.receipts, c.tip_tx_ids, c.tip_tx_sizes, record, &node.light_tip->registry};
  for (BlockObserver* o : node.observers) o->on_block(committed);
  std::optional<Header> parent;
  if (node.last) parent = node.last->header;
  node.last = LastBlock{block.header, commit, set};
  node.recent_block_times.push_back(block.header.time_ms);
  if (node.recent_block_times.size() > kRecentBlockTimes) node.recent_block_times.pop_front();
  write_checkpoint_if_due(node, parent, replaced);
}

// The commit step's time, and each transaction posted here: how long it
// waited for this block.
void record_commit(NodeState& node, const Block& block, std::chrono::steady_clock::time_point started) {
  NodeMetrics& m = node.metrics;
  m.commit_step.observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  ++m.blocks_committed;
  m.transactions_committed += block.bodies.size();
  if (m.submissions.size() != 0) {
    const Instant now = node.clock->now();
    for (const TxBody& body : block.bodies) {
      if (auto taken = m.submissions.committed(body.id())) {
        m.submit_to_commit.observe(std::chrono::duration<double>(now - *taken).count());
      }
    }
  }
}

std::optional<uint32_t> proposal_round(const Message& m) {
  if (m.is_vote()) return std::nullopt;
  return m.round();
}

}  // namespace

void announce(NodeState& node) {
  node.news.fetch_add(1);
  node.news.notify_all();
}

LightState light_state(const State& state, const Header& header) {
  auto registry = state.get(registry_key());
  if (!registry) fault_stop("registry is always in the state");
  return LightState{header, ProvedRegistry{std::move(*registry), state.prove(registry_key())}};
}

bool is_validator(const NodeState& node) {
  for (const Validator& v : node.chain.validators.validators)
    if (v.policy == node.signer.policy) return true;
  return false;
}

ConsensusCallbacks engine_callbacks(NodeState& node) {
  NodeState* n = &node;
  return ConsensusCallbacks{
      [n] { return build_proposal(*n); },
      [n](const Block& block) { return check_block(n->chain, block, *n->workers, n->signatures).ok(); },
  };
}

Block build_proposal(NodeState& node) {
  std::vector<Transaction> txs = node.pool.take_for_block(node.chain.params.max_block_txs);
  Commit last_commit = node.last ? node.last->commit : Commit{};
  BuiltBlock built = build_block(node.chain, txs, node.evidence, last_commit, node.validator_address,
                                 node.clock->wall_ms(), *node.workers, node.signatures);
  if (!built.left_out.empty()) {
    // A transaction that found the block full did nothing wrong: it stays
    // for the next block, and so do its sender's later ones, which fail
    // here only for the nonce it left unused. Dropping them would lose
    // every transaction past the first full block of a busy sender.
    absl::flat_hash_map<Hash, const Address*> sender_of;
    sender_of.reserve(txs.size());
    for (const Transaction& tx : txs) sender_of.emplace(tx.body.id(), &tx.body.from);
    absl::flat_hash_set<Address> deferred;
    std::vector<Hash> ids;
    ids.reserve(built.left_out.size());
    for (const LeftOut& l : built.left_out) {
      auto it = sender_of.find(l.id);
      const Address* from = it == sender_of.end() ? nullptr : it->second;
      if (from && (l.error.kind == TxError::Kind::BlockFull || deferred.contains(*from))) {
        deferred.insert(*from);
        continue;
      }
      ids.push_back(l.id);
    }
    if (!ids.empty()) {
      node.pool.remove(ids);
      node.pool.recheck(node.chain);
    }
  }
  return std::move(built.block);
}

void start_height(NodeState& node) {
  if (node.engine.active()) return;
  ValidatorSet set = node.chain.validators;
  Outputs outs = node.engine.start_height(node.chain.tip_height + 1, std::move(set), engine_callbacks(node));
  process_outputs(node, outs);
}

void process_outputs(NodeState& node, const Outputs& outputs) {
  for (const Output& out : outputs) {
    if (auto* send = std::get_if<output::Send>(&out)) {
      Writer w(1024);
      encode_to(w, send->message);
      Bytes bytes = w.take();
      append_vote_bytes(node.vote_log, bytes);
      crash_point(CrashPoint::AfterVoteFlush);
      node.messages.push_back(LoggedMessage{std::move(bytes), std::nullopt, true, proposal_round(send->message)});
      announce(node);
    } else if (auto* t = std::get_if<output::Timeout>(&out)) {
      node.timers.push_back(Timer{deadline_for(node, t->round, t->phase), t->height, t->round, t->phase});
    } else if (auto* d = std::get_if<output::Decided>(&out)) {
      auto done = commit_block(node, d->block, d->commit);
      if (!done.ok()) fault_stop("a decided block must apply: " + done.error());
      return;  // outputs after a decision belong to a finished height
    } else if (auto* e = std::get_if<output::Evidence>(&out)) {
      take_evidence(node, e->evidence);
    }
  }
}

void tick(NodeState& node) {
  Instant now = node.clock->now();
  for (;;) {
    auto due = std::find_if(node.timers.begin(), node.timers.end(),
                            [&](const Timer& t) { return t.deadline <= now; });
    if (due == node.timers.end()) break;
    Timer t = *due;
    *due = node.timers.back();
    node.timers.pop_back();
    Outputs outs = node.engine.on_timeout(t.height, t.round, t.phase);
    process_outputs(node, outs);
    now = node.clock->now();
  }
  if (node.pool.pending_count() == 0 && node.evidence.empty()) return;
  if (now - node.last_block_time < kStartDelay) return;
  start_height(node);
}

std::optional<std::string> replay_block(NodeState& node, const Block& block, const Commit& commit) {
  ValidatorSet set = node.chain.validators;
  StateWrites replaced;
  auto applied = apply_block(node.chain, block, commit, *node.workers, node.signatures, &replaced);
  if (!applied.ok()) return applied.error().message();
  index_block(node, block, commit, set, replaced);
  node.history.block_joined(std::move(replaced));
  return std::nullopt;
}

Result<Unit, std::string> commit_block(NodeState& node, const Block& block, const Commit& offered) {
  const auto started = std::chrono::steady_clock::now();
  // 1-2.
  ValidatorSet set = node.chain.validators;
  StateWrites replaced;
  auto applied = apply_block(node.chain, block, offered, *node.workers, node.signatures, &replaced);
  if (!applied.ok()) return Err{applied.error().message()};
  // 3: complete the commit with what this node saw and signed.
  const uint64_t height = block.header.height;
  const Hash hash = node.chain.tip_hash;
  Commit commit = offered;
  std::vector<CommitSig> extra;
  if (height == node.engine.height()) extra = node.engine.commit_signatures(commit.round, hash);
  if (auto mine = node.engine.sign_commit(height, set, commit, hash)) {
    extra.push_back(CommitSig{mine->second, std::move(mine->first)});
  }
  merge_signatures(commit, extra);
  // 4.
  append_block(node.block_log, block, commit);
  crash_point(CrashPoint::AfterBlockFlush);
  // 5.
  index_block(node, block, commit, set, replaced);
  node.history.block_joined(std::move(replaced));
  // 6.
  node.pool.recheck(node.chain);
  // 7.
  node.last_block_time = node.clock->now();
  // 8.
  const Chain& c = node.chain;
  std::erase_if(node.evidence, [&](const Evidence& e) {
    return !check_evidence(c.registry, c.params.staking(), c.chain_id, c.tip_height, c.tip_time, e).ok();
  });
  // 9.
  node.engine.stop();
  node.messages.clear();
  node.timers.clear();
  announce(node);
  // 10.
  reset_vote_log(node.vote_log);
  record_commit(node, block, started);
  return Unit{};
}

void take_messages(NodeState& node, const std::vector<Bytes>& messages, std::optional<size_t> origin) {
  for (const Bytes& bytes : messages) {
    auto decoded = decode_exact<Message>(bytes);
    if (!decoded.ok()) continue;
    const Message& m = decoded.value();
    const uint64_t n = node.chain.tip_height;
    if (m.height() == n) {
      // Late precommits for the newest block still strengthen its commit.
      if (!m.is_vote()) continue;
      const Vote& v = m.vote();
      if (v.step != Step::Precommit || !v.block || *v.block != node.chain.tip_hash) continue;
      improve_last_commit(node, n, Commit{v.round, {CommitSig{v.validator, v.sigs}}});
      continue;
    }
    if (m.height() != n + 1) continue;
    if (!node.engine.active()) {
      if (!verify_message(node.chain.chain_id, node.chain.validators, n + 1, m, node.signatures)) continue;
      start_height(node);
    }
    if (!node.engine.active() || node.engine.height() != n + 1) continue;
    auto [accepted, outs] = node.engine.handle_message(m);
    if (accepted) {
      node.messages.push_back(LoggedMessage{bytes, origin, false, proposal_round(m)});
      announce(node);
    }
    process_outputs(node, outs);
  }
}

std::pair<std::vector<Bytes>, uint64_t> messages_for(const NodeState& node, uint64_t height, uint64_t from,
                                                     std::optional<size_t> excluded,
                                                     std::span<const uint32_t> held_proposals, bool own_proposals) {
  if (height != node.chain.tip_height + 1) return {{}, 0};
  std::vector<Bytes> out;
  for (size_t i = static_cast<size_t>(std::min<uint64_t>(from, node.messages.size())); i < node.messages.size(); ++i) {
    const LoggedMessage& m = node.messages[i];
    if (excluded && m.peer == excluded) continue;
    if (m.proposal_round && std::find(held_proposals.begin(), held_proposals.end(), *m.proposal_round) !=
                                held_proposals.end()) {
      // Kept in its place as an empty item, which every reader skips, so
      // that the positions the asker counts stay those of the log.
      out.emplace_back();
      continue;
    }
    // The asker counts positions, so it asks again from here next time.
    if (own_proposals && m.proposal_round && !m.own) break;
    out.push_back(m.bytes);
  }
  return {std::move(out), node.messages.size()};
}

std::pair<std::vector<Bytes>, uint64_t> messages_to_push(const NodeState& node, uint64_t height, uint64_t from,
                                                         size_t peer) {
  if (height != node.chain.tip_height + 1) return {{}, 0};
  std::vector<Bytes> out;
  for (size_t i = static_cast<size_t>(std::min<uint64_t>(from, node.messages.size())); i < node.messages.size(); ++i) {
    const LoggedMessage& m = node.messages[i];
    if (m.peer == peer) continue;
    if (m.proposal_round && !m.own) continue;
    out.push_back(m.bytes);
  }
  return {std::move(out), node.messages.size()};
}

std::vector<uint32_t> held_proposal_rounds(const NodeState& node) {
  std::vector<uint32_t> rounds;
  for (const LoggedMessage& m : node.messages)
    if (m.proposal_round) rounds.push_back(*m.proposal_round);
  return rounds;
}

void improve_last_commit(NodeState& node, uint64_t height, const Commit& offered) {
  if (!node.last || height != node.last->header.height || height != node.chain.tip_height) return;
  const Commit& held = node.last->commit;
  Commit candidate = offered;
  if (offered.round == held.round) {
    candidate = held;
    merge_signatures(candidate, offered.sigs);
  }
  if (candidate.sigs.size() <= held.sigs.size()) return;
  if (!verify_commit(node.last->set, node.chain.chain_id, height, node.chain.tip_hash, candidate, node.signatures)) return;
  node.last->commit = std::move(candidate);
}

void take_evidence(NodeState& node, const Evidence& evidence) {
  if (node.evidence.size() >= kEvidenceHeld) return;
  for (const Evidence& e : node.evidence)
    if (e.validator == evidence.validator) return;
  const Chain& c = node.chain;
  if (!check_evidence(c.registry, c.params.staking(), c.chain_id, c.tip_height, c.tip_time, evidence).ok()) {
    return;
  }
  std::cout << "Validator " << to_hex(evidence.validator) << " signed two ways; proof recorded for the next block."
            << std::endl;
  node.evidence.push_back(evidence);
}

Result<uint64_t, std::string> take_block_bytes(NodeState& node, ByteView bytes) {
  auto decoded = decode_block_payload(bytes);
  if (!decoded.ok()) return Err{std::string("block is not readable")};
  auto done = commit_block(node, decoded->first, decoded->second);
  if (!done.ok()) return Err{done.error()};
  return node.chain.tip_height;
}

Result<Hash, std::string> relay_offer(NodeState& node, ByteView bytes, const std::optional<WitnessVerdict>& verdict) {
  auto tx = decode_exact<Transaction>(bytes);
  if (!tx.ok()) return Err{std::string("Transaction is not readable")};
  auto id = node.pool.offer(tx.value(), node.chain, verdict);
  if (!id.ok()) return Err{id.error().message()};
  node.feed.push(Bytes(bytes.begin(), bytes.end()));
  return id.value();
}

}  // namespace z1
