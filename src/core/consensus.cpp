/*
 * Encodes proposals, votes and messages for the wire, checks a message without any state, and runs
 * one node's round-based consensus through ConsensusState. start_height, resume, handle_message
 * and on_timeout each feed one event in. The receive functions record proposals and votes per
 * round in rounds_ and candidate blocks in blocks_. advance() then re-evaluates decision, round
 * skip, prevote, lock and time-outs until nothing changes. Results build up in outputs_, which
 * each public call swaps out, so a call returns only what it produced. round_, my_step_ (0 before
 * prevoting, 1 after prevoting, 2 after precommitting), locked_ and valid_ are shared by all these
 * steps, and reset must run before any of them.
 */
#include "core/consensus.h"

#include <algorithm>
#include <limits>

#include "crypto/fault.h"
#include "crypto/hash.h"

namespace z1 {

namespace {

// Proposals and votes more than this many rounds past the current round are refused, which bounds
// how many RoundState entries incoming messages can create. verify_message has no current round,
// so it applies the bound to the round number itself.
constexpr uint32_t kRoundWindow = 100;
// Caps how many different votes one validator may have recorded for one step of one round, so a
// validator that keeps changing its vote cannot grow the lists without limit.
constexpr size_t kMaxVotesPerValidator = 64;

// Clamps at the u32 maximum instead of wrapping. For example, a = 4294967290 and b = 100 gives
// 4294967295, so neither the round window nor the next round can wrap around to a low round.
uint32_t saturating_add(uint32_t a, uint32_t b) {
  return a > std::numeric_limits<uint32_t>::max() - b ? std::numeric_limits<uint32_t>::max()
                                                       : a + b;
}

// The presence of the hash goes through Writer::optional and the hash is written as fixed bytes;
// decode_opt_hash must read it back in the same way.
void encode_opt_hash(Writer& w, const std::optional<Hash>& h) {
  w.optional(h, [](Writer& w, const Hash& v) { w.fixed(v); });
}
void decode_opt_hash(Reader& r, std::optional<Hash>& h) {
  r.optional(h, [](Reader& r, Hash& v) { v = r.fixed<32>(); });
}

// Packs one side of a double-vote evidence pair; receive_vote builds the two sides from the first
// recorded vote and from the new conflicting one.
EvidenceVote evidence_vote(Step step, uint64_t height, uint32_t round,
                           const std::optional<Hash>& block, const std::vector<IndexedSig>& sigs) {
  return EvidenceVote{step, height, round, block, sigs};
}

}  // namespace

uint64_t Message::height() const {
  return is_vote() ? vote().height : proposal().height;
}
uint32_t Message::round() const { return is_vote() ? vote().round : proposal().round; }

// The field order here is the wire format, and decode_from(Reader&, Vote&) must read the fields in
// exactly this order.
void encode_to(Writer& w, const Vote& v) {
  encode_to(w, v.step);
  w.u64(v.height);
  w.u32(v.round);
  encode_opt_hash(w, v.block);
  w.u16(v.validator);
  encode_to(w, v.sigs);
}

void decode_from(Reader& r, Vote& v) {
  decode_from(r, v.step);
  v.height = r.u64();
  v.round = r.u32();
  decode_opt_hash(r, v.block);
  v.validator = r.u16();
  decode_from(r, v.sigs);
}

// pol_round is written as an optional u32 between the round and the block; decode_from(Reader&,
// Proposal&) mirrors this order field by field.
void encode_to(Writer& w, const Proposal& p) {
  w.u64(p.height);
  w.u32(p.round);
  w.optional(p.pol_round, [](Writer& w, uint32_t v) { w.u32(v); });
  encode_to(w, p.block);
  w.u16(p.proposer);
  encode_to(w, p.sigs);
}

void decode_from(Reader& r, Proposal& p) {
  p.height = r.u64();
  p.round = r.u32();
  r.optional(p.pol_round, [](Reader& r, uint32_t& v) { v = r.u32(); });
  decode_from(r, p.block);
  p.proposer = r.u16();
  decode_from(r, p.sigs);
}

// The tag is the variant index (0 for Proposal, 1 for Vote), which decode_from(Reader&, Message&)
// maps back to a type.
void encode_to(Writer& w, const Message& m) {
  w.u8(static_cast<uint8_t>(m.value.index()));
  if (m.is_vote())
    encode_to(w, m.vote());
  else
    encode_to(w, m.proposal());
}

void decode_from(Reader& r, Message& m) {
  uint8_t tag = r.tag(2);
  // If the reader already failed, m is left as it was. Past this point, any tag other than 0 is
  // decoded as a Vote.
  if (!r.ok()) return;
  if (tag == 0) {
    Proposal p;
    decode_from(r, p);
    m.value = std::move(p);
  } else {
    Vote v;
    decode_from(r, v);
    m.value = std::move(v);
  }
}

Hash proposal_digest(uint32_t chain_id, uint64_t height, uint32_t round,
                     const std::optional<uint32_t>& pol_round, const Hash& block_hash) {
  // 53 bytes is the largest encoding: chain id 4, height 8, round 4, optional pol_round 1 or 5,
  // and block hash 32. Without a pol_round the encoding is 49 bytes.
  Writer w(53);
  w.u32(chain_id);
  w.u64(height);
  w.u32(round);
  w.optional(pol_round, [](Writer& w, uint32_t v) { w.u32(v); });
  w.fixed(block_hash);
  return hash(domains::kConsensusProposal, w.data());
}

uint64_t timeout_ms(uint32_t round, Phase phase) {
  // The round is capped at 20, so the wait stops growing after round 20. Round 3 Prevote gives
  // 500*3+1000 = 2500 ms, and round 40 Propose gives 500*20+3000 = 13000 ms.
  uint64_t base = 500ull * std::min<uint32_t>(round, 20);
  return base + (phase == Phase::Propose ? 3000 : 1000);
}

namespace {

// The exact counting rule of a commit entry, for one validator's vote.
bool vote_signed_by(const ValidatorSet& set, uint32_t chain_id, const Vote& v, SignatureVerifier& verifier) {
  // The index comes from the message, so it is bounds-checked before indexing the set.
  if (v.validator >= set.validators.size()) return false;
  Hash digest = vote_digest(chain_id, v.step, v.height, v.round, v.block);
  return verify(set.validators[v.validator].policy, digest, v.sigs, verifier);
}

bool proposal_shape_ok(const ValidatorSet& set, uint64_t height, const Proposal& p) {
  // A re-proposal must cite a strictly earlier polka round, the block must be for this height, and
  // only the set's proposer for p.round may propose.
  if (p.pol_round && *p.pol_round >= p.round) return false;
  if (p.block.header.height != height) return false;
  if (!block_consistent(p.block)) return false;
  return p.proposer == proposer(set, p.round);
}

bool proposal_signed(const ValidatorSet& set, uint32_t chain_id, const Proposal& p, SignatureVerifier& verifier) {
  if (p.proposer >= set.validators.size()) return false;
  // The signature covers the header's block hash, not the whole block, together with chain,
  // height, round and pol_round.
  Hash digest = proposal_digest(chain_id, p.height, p.round, p.pol_round, block_hash(p.block.header));
  return verify(set.validators[p.proposer].policy, digest, p.sigs, verifier);
}

}  // namespace

// Checks that need no signature (height, round bound, shape) run before the signature checks
// through &&, so signatures are verified only for messages that pass them. Votes get no round
// bound here.
bool verify_message(uint32_t chain_id, const ValidatorSet& set, uint64_t height,
                    const Message& message, SignatureVerifier& verifier) {
  if (message.is_vote()) {
    const Vote& v = message.vote();
    return v.height == height && vote_signed_by(set, chain_id, v, verifier);
  }
  const Proposal& p = message.proposal();
  return p.height == height && p.round <= kRoundWindow && proposal_shape_ok(set, height, p) &&
         proposal_signed(set, chain_id, p, verifier);
}

// active_ stays false until start_height or resume calls reset.
ConsensusState::ConsensusState(uint32_t chain_id, std::optional<Signer> signer)
    : chain_id_(chain_id), signer_(std::move(signer)) {}

// Finds this node's index by matching its signer policy against each validator, taking the first
// match. my_index_ stays 0 for a non-member, so it means something only together with in_set_.
// Everything from the previous height, including lock, valid block, rounds and known blocks, is
// dropped, and the state becomes active.
void ConsensusState::reset(uint64_t height, ValidatorSet set, ConsensusCallbacks callbacks) {
  height_ = height;
  set_ = std::move(set);
  callbacks_ = std::move(callbacks);
  in_set_ = false;
  my_index_ = 0;
  if (signer_) {
    for (size_t i = 0; i < set_.validators.size(); ++i) {
      if (set_.validators[i].policy == signer_->policy) {
        in_set_ = true;
        my_index_ = static_cast<uint16_t>(i);
        break;
      }
    }
  }
  round_ = 0;
  my_step_ = 0;
  locked_.reset();
  valid_.reset();
  blocks_.clear();
  rounds_.clear();
  active_ = true;
  outputs_.clear();
}

// enter_round(0) either proposes or arms the Propose timer. advance() then acts on whatever is
// already decidable, and the outputs are handed back, leaving outputs_ empty.
Outputs ConsensusState::start_height(uint64_t height, ValidatorSet set,
                                     ConsensusCallbacks callbacks) {
  reset(height, std::move(set), std::move(callbacks));
  enter_round(0);
  advance();
  return std::exchange(outputs_, {});
}

// operator[] creates an empty RoundState on first use. Callers that take a round from a message
// check it against round_window first.
ConsensusState::RoundState& ConsensusState::round_state(uint32_t round) { return rounds_[round]; }

uint32_t ConsensusState::round_window() const { return saturating_add(round_, kRoundWindow); }

// Dereferences signer_ without checking it; every caller in this file checks signer_ before
// calling.
std::vector<IndexedSig> ConsensusState::sign(ByteView digest) const {
  std::vector<const Keypair*> keys;
  for (const auto& k : signer_->keys) keys.push_back(k.get());
  return sign_with(signer_->policy, keys, digest);
}

// Moving to a round always resets my_step_ to 0. A node that is not the round's proposer only arms
// the Propose timer. The proposer emits no Propose timeout; it re-proposes valid_'s block with
// that block's round as pol_round, or otherwise builds a fresh block.
void ConsensusState::enter_round(uint32_t round) {
  round_ = round;
  my_step_ = 0;
  RoundState& rs = round_state(round);
  uint16_t p = proposer(set_, round);
  if (!signer_ || !in_set_ || p != my_index_) {
    outputs_.push_back(output::Timeout{height_, round, Phase::Propose});
    return;
  }
  // A proposal already recorded for this round is not proposed again.
  if (rs.proposal) return;
  Proposal prop;
  prop.height = height_;
  prop.round = round;
  prop.proposer = my_index_;
  if (valid_) {
    auto it = blocks_.find(valid_->second);
    // valid_ is only set from a proposal block that is_valid found in blocks_, so a missing entry
    // breaks that rule and halts the node.
    if (it == blocks_.end()) fault_stop("no entry found for key");
    prop.block = it->second.block;
    prop.pol_round = valid_->first;
  } else {
    prop.block = callbacks_.build_block();
    // A self-built block is stored as Valid, so check_block is never run on it.
    blocks_.insert_or_assign(block_hash(prop.block.header), KnownBlock{prop.block, Validity::Valid});
  }
  Hash bh = block_hash(prop.block.header);
  prop.sigs = sign(proposal_digest(chain_id_, height_, round, prop.pol_round, bh));
  // Recording its own proposal makes receive_proposal refuse any other proposal for this round,
  // and lets advance prevote on it.
  rs.proposal = std::make_pair(bh, prop.pol_round);
  outputs_.push_back(output::Send{Message{std::move(prop)}});
}

bool ConsensusState::receive(const Message& message) {
  return message.is_vote() ? receive_vote(message.vote()) : receive_proposal(message.proposal());
}

// A validator's first vote is recorded once its signature checks out. A later vote must name a
// different block, stay under the cap, and name either nil or a block already in blocks_. The
// signature is checked against height_, which handle_message has already matched to the vote's
// height.
bool ConsensusState::receive_vote(const Vote& v) {
  if (v.round > round_window() || v.validator >= set_.validators.size()) return false;
  RoundState& rs = round_state(v.round);
  auto& map = v.step == Step::Prevote ? rs.prevotes : rs.precommits;
  auto it = map.find(v.validator);
  size_t n = it == map.end() ? 0 : it->second.size();
  if (n > 0) {
    for (const RecordedVote& rv : it->second)
      if (rv.block == v.block) return false;  // duplicate
    if (n >= kMaxVotesPerValidator) return false;
    if (v.block && !blocks_.count(*v.block)) return false;
  }
  const AuthPolicy& policy = set_.validators[v.validator].policy;
  Hash digest = vote_digest(chain_id_, v.step, height_, v.round, v.block);
  if (!verify(policy, digest, v.sigs, *verifier_)) return false;
  auto& list = map[v.validator];
  // Evidence is emitted only when the second, differing vote arrives, pairing it with the first
  // vote; third and later votes are recorded without new evidence.
  if (n == 1) {
    const RecordedVote& first = list.front();
    outputs_.push_back(output::Evidence{Evidence{
        address(policy), evidence_vote(v.step, height_, v.round, first.block, first.sigs),
        evidence_vote(v.step, height_, v.round, v.block, v.sigs)}});
  }
  list.push_back(RecordedVote{v.block, v.sigs});
  return true;
}

// Cheap checks run before the signature. find is used so that a duplicate never creates a
// RoundState, and the first proposal of a round wins. try_emplace keeps an existing entry, such as
// this node's own Valid block, and new blocks start Unchecked.
bool ConsensusState::receive_proposal(const Proposal& p) {
  if (p.round > round_window()) return false;
  if (!proposal_shape_ok(set_, height_, p)) return false;
  auto existing = rounds_.find(p.round);
  if (existing != rounds_.end() && existing->second.proposal) return false;
  if (!proposal_signed(set_, chain_id_, p, *verifier_)) return false;
  Hash bh = block_hash(p.block.header);
  blocks_.try_emplace(bh, KnownBlock{p.block, Validity::Unchecked});
  round_state(p.round).proposal = std::make_pair(bh, p.pol_round);
  return true;
}

// Runs check_block at most once per block and caches the verdict; an unknown hash is never valid.
bool ConsensusState::is_valid(const Hash& hash) {
  auto it = blocks_.find(hash);
  if (it == blocks_.end()) return false;
  if (it->second.validity == Validity::Unchecked)
    it->second.validity =
        callbacks_.check_block(it->second.block) ? Validity::Valid : Validity::Invalid;
  return it->second.validity == Validity::Valid;
}

// Counts each validator's power at most once, even with several votes, and skips indices outside
// the set. For example, a validator with votes [nil, X] counts toward Nil, ForBlock X and Any.
uint64_t ConsensusState::power(const std::map<uint16_t, std::vector<RecordedVote>>& votes,
                               Target t) const {
  uint64_t sum = 0;
  for (const auto& [index, list] : votes) {
    if (index >= set_.validators.size()) continue;
    bool match = false;
    for (const RecordedVote& rv : list) {
      if (t.kind == Target::Any || (t.kind == Target::Nil && !rv.block) ||
          (t.kind == Target::ForBlock && rv.block && *rv.block == t.hash)) {
        match = true;
        break;
      }
    }
    // Powers of a valid set sum within u64.
    if (match) sum += set_.validators[index].power;
  }
  return sum;
}

uint64_t ConsensusState::prevote_power(uint32_t round, Target t) const {
  // Uses find so that this const tally never creates a round entry; a round with no entry has
  // power 0.
  auto it = rounds_.find(round);
  return it == rounds_.end() ? 0 : power(it->second.prevotes, t);
}

// Only set members vote, and each casts at most one vote per step per round; a vote already
// recorded, for example one restored by resume, suppresses a new one. The vote is recorded locally
// before it is sent, so this node's own tallies include it.
void ConsensusState::cast_vote(Step step, const std::optional<Hash>& block) {
  if (!signer_ || !in_set_) return;
  RoundState& rs = round_state(round_);
  auto& map = step == Step::Prevote ? rs.prevotes : rs.precommits;
  auto mine = map.find(my_index_);
  if (mine != map.end() && !mine->second.empty()) return;
  Vote v;
  v.step = step;
  v.height = height_;
  v.round = round_;
  v.block = block;
  v.validator = my_index_;
  v.sigs = sign(vote_digest(chain_id_, step, height_, round_, block));
  map[my_index_].push_back(RecordedVote{block, v.sigs});
  outputs_.push_back(output::Send{Message{std::move(v)}});
}

// Each pass checks the steps in order. A step that changes state continues to the top, so later
// steps see the change. The pass returns once nothing more happens or a block is decided. Timer
// flags keep each time-out from being emitted twice.
void ConsensusState::advance() {
  for (;;) {
    if (!active_) return;
    // 1. Decision: the first block of the lowest round with more than
    // two-thirds of precommits.
    bool skip_decision = false;
    // Rounds are scanned in ascending order. Within a round, each validator adds its power once
    // per distinct block it precommitted, and nil precommits count for nothing.
    for (auto& [r, rs] : rounds_) {
      std::map<Hash, uint64_t> tally;
      for (const auto& [index, list] : rs.precommits) {
        if (index >= set_.validators.size()) continue;
        std::vector<Hash> seen;
        for (const RecordedVote& rv : list) {
          if (!rv.block || std::find(seen.begin(), seen.end(), *rv.block) != seen.end()) continue;
          seen.push_back(*rv.block);
          tally[*rv.block] += set_.validators[index].power;
        }
      }
      for (const auto& [bh, pw] : tally) {
        // Block hashes are tried in map order. The first one above two-thirds either decides, if
        // its block is valid, or ends the whole decision search for this pass.
        if (!exceeds_two_thirds(set_, pw)) continue;
        if (is_valid(bh)) {
          Commit commit{r, commit_signatures(r, bh)};
          Block block = blocks_.at(bh).block;
          // Going inactive makes handle_message and on_timeout ignore everything until the next
          // start_height or resume.
          active_ = false;
          outputs_.push_back(output::Decided{std::move(block), std::move(commit)});
          return;
        }
        skip_decision = true;
        break;
      }
      if (skip_decision) break;
    }

    // 2. Round skip: the highest later round where more than a third of the
    // power is already voting.
    std::optional<uint32_t> skip_to;
    // Only rounds above round_ are considered, highest first, and power counts each validator that
    // has any prevote or precommit there. For example, with four validators of power 10, two of
    // them voting in round 7 give 20 of 40, which is more than a third, so the node enters round
    // 7.
    for (auto it = rounds_.rbegin(); it != rounds_.rend() && it->first > round_; ++it) {
      const RoundState& rs = it->second;
      uint64_t pw = 0;
      for (size_t i = 0; i < set_.validators.size(); ++i) {
        auto a = rs.prevotes.find(static_cast<uint16_t>(i));
        auto b = rs.precommits.find(static_cast<uint16_t>(i));
        bool any = (a != rs.prevotes.end() && !a->second.empty()) ||
                   (b != rs.precommits.end() && !b->second.empty());
        if (any) pw += set_.validators[i].power;
      }
      if (exceeds_one_third(set_, pw)) {
        skip_to = it->first;
        break;
      }
    }
    if (skip_to) {
      enter_round(*skip_to);
      continue;
    }

    RoundState& rs = round_state(round_);
    // 3. Prevote on the round's proposal.
    if (rs.proposal && my_step_ == 0) {
      const auto [bh, pol] = *rs.proposal;
      bool act = true;
      std::optional<Hash> choice;
      if (pol) {
        if (!exceeds_two_thirds(set_, prevote_power(*pol, {Target::ForBlock, bh}))) {
          act = false;
        } else if (locked_ && *pol < locked_->first && locked_->second != bh) {
          choice.reset();
        } else if (is_valid(bh)) {
          choice = bh;
        }
      } else if (locked_ && locked_->second != bh) {
        choice.reset();
      } else if (is_valid(bh)) {
        choice = bh;
      }
      if (act) {
        cast_vote(Step::Prevote, choice);
        my_step_ = 1;
        continue;
      }
    }
    RoundState& cur = round_state(round_);
    // 4. Prevote time-out once more than two-thirds prevoted anything.
    if (my_step_ == 1 && !cur.prevote_timer_armed &&
        exceeds_two_thirds(set_, power(cur.prevotes, {Target::Any, {}}))) {
      // The flag makes the Prevote timer fire once per round, however many more prevotes arrive.
      cur.prevote_timer_armed = true;
      outputs_.push_back(output::Timeout{height_, round_, Phase::Prevote});
    }
    // 5. Lock on a polka for the proposal.
    if (cur.proposal && my_step_ != 0 && !cur.polka_handled) {
      const Hash bh = cur.proposal->first;
      // Both the polka and the block's validity are required; polka_handled makes this run once
      // per round.
      if (exceeds_two_thirds(set_, power(cur.prevotes, {Target::ForBlock, bh})) && is_valid(bh)) {
        cur.polka_handled = true;
        // Only a node that has prevoted but not yet precommitted locks and precommits the block.
        // valid_ is still updated at step 2, so a node that precommitted nil re-proposes this
        // block later.
        if (my_step_ == 1) {
          locked_ = std::make_pair(round_, bh);
          cast_vote(Step::Precommit, bh);
          my_step_ = 2;
        }
        valid_ = std::make_pair(round_, bh);
        continue;
      }
    }
    // 6. Nil precommit on a nil polka.
    if (my_step_ == 1 && exceeds_two_thirds(set_, power(cur.prevotes, {Target::Nil, {}}))) {
      // A nil polka moves the node to precommit nil and leaves any existing lock untouched.
      cast_vote(Step::Precommit, std::nullopt);
      my_step_ = 2;
      continue;
    }
    // 7. Precommit time-out once more than two-thirds precommitted anything.
    if (!cur.precommit_timer_armed &&
        exceeds_two_thirds(set_, power(cur.precommits, {Target::Any, {}}))) {
      // Armed once per round, whatever step this node is at.
      cur.precommit_timer_armed = true;
      outputs_.push_back(output::Timeout{height_, round_, Phase::Precommit});
    }
    return;
  }
}

std::pair<bool, Outputs> ConsensusState::handle_message(const Message& message) {
  // Does not run verify_message; receive checks rounds, shape and signatures itself. advance runs
  // only when something new was recorded.
  if (!active_ || message.height() != height_) return {false, {}};
  bool accepted = receive(message);
  if (accepted) advance();
  return {accepted, std::exchange(outputs_, {})};
}

Outputs ConsensusState::on_timeout(uint64_t height, uint32_t round, Phase phase) {
  // Timers from an earlier height or round are stale and are ignored.
  if (!active_ || height != height_ || round != round_) return {};
  switch (phase) {
    case Phase::Propose:
      if (my_step_ == 0) {
        cast_vote(Step::Prevote, std::nullopt);
        my_step_ = 1;
      }
      break;
    case Phase::Prevote:
      if (my_step_ == 1) {
        cast_vote(Step::Precommit, std::nullopt);
        my_step_ = 2;
      }
      break;
    case Phase::Precommit:
      // Saturating, so a timer at the top round number re-enters that same round instead of
      // wrapping to round 0.
      enter_round(saturating_add(round, 1));
      break;
  }
  advance();
  return std::exchange(outputs_, {});
}

// Restores the height from this node's own logged messages. The round starts at the highest round
// found in the log. Each of its own messages for this height is received again (which re-checks
// its signature), re-sent, and raises round_. The step and timer flags then come from the votes it
// holds in the final round.
Outputs ConsensusState::resume(uint64_t height, ValidatorSet set,
                               const std::vector<Message>& logged, ConsensusCallbacks callbacks) {
  reset(height, std::move(set), std::move(callbacks));
  uint32_t round = 0;
  for (const Message& m : logged) round = std::max(round, m.round());
  round_ = round;
  if (signer_ && in_set_) {
    for (const Message& m : logged) {
      if (m.height() != height_) continue;
      bool mine = m.is_vote() ? m.vote().validator == my_index_ : m.proposal().proposer == my_index_;
      if (!mine || !receive(m)) continue;
      round_ = std::max(round_, m.round());
      if (m.is_vote() && m.vote().step == Step::Precommit && m.vote().block) {
        // Keeps the lock from the highest precommit round. On equal rounds, the later logged
        // message wins.
        if (!locked_ || locked_->first <= m.vote().round)
          locked_ = std::make_pair(m.vote().round, *m.vote().block);
      }
      outputs_.push_back(output::Send{m});
    }
  }
  RoundState& rs = round_state(round_);
  auto has_mine = [&](const std::map<uint16_t, std::vector<RecordedVote>>& votes) {
    if (!in_set_) return false;
    auto it = votes.find(my_index_);
    return it != votes.end() && !it->second.empty();
  };
  // The timer flags are set so that advance does not emit a second time-out for a phase already
  // being waited in.
  if (has_mine(rs.precommits)) {
    my_step_ = 2;
    rs.precommit_timer_armed = true;
  } else if (has_mine(rs.prevotes)) {
    my_step_ = 1;
    rs.prevote_timer_armed = true;
  } else {
    my_step_ = 0;
  }
  // Phase values 0, 1 and 2 equal my_step_ values, so this arms the timer for the phase the node
  // is in; for example, step 1 arms the Prevote timer.
  outputs_.push_back(output::Timeout{height_, round_, static_cast<Phase>(my_step_)});
  advance();
  return std::exchange(outputs_, {});
}

// Each validator contributes its first recorded precommit for the block, or nothing if it has
// none. An unknown round gives an empty list.
std::vector<CommitSig> ConsensusState::commit_signatures(uint32_t round, const Hash& block) const {
  std::vector<CommitSig> out;
  auto it = rounds_.find(round);
  if (it == rounds_.end()) return out;
  for (const auto& [index, list] : it->second.precommits) {
    for (const RecordedVote& rv : list) {
      if (rv.block && *rv.block == block) {
        out.push_back(CommitSig{index, rv.sigs});
        break;
      }
    }
  }
  return out;  // std::map iterates in index order
}

// The index is looked up in the given set, not in set_. A matching precommit already recorded
// returns its stored signatures with no new signing. Any other recorded precommit in that round,
// nil included, makes it refuse. A new signature is recorded under that index in the round, so
// later calls return the same one.
std::optional<std::pair<std::vector<IndexedSig>, uint16_t>> ConsensusState::sign_commit(
    uint64_t height, const ValidatorSet& set, const Commit& commit, const Hash& block) {
  if (!signer_) return std::nullopt;
  std::optional<uint16_t> index;
  for (size_t i = 0; i < set.validators.size(); ++i) {
    if (set.validators[i].policy == signer_->policy) {
      index = static_cast<uint16_t>(i);
      break;
    }
  }
  // Only the height in progress keeps a record of what this node signed;
  // signing for any other height could contradict a precommit it cannot see.
  if (!index || height != height_) return std::nullopt;
  if (!verify_commit(set, chain_id_, height, block, commit, *verifier_)) return std::nullopt;
  Hash digest = vote_digest(chain_id_, Step::Precommit, height, commit.round, block);
  auto rit = rounds_.find(commit.round);
  if (rit != rounds_.end()) {
    auto mine = rit->second.precommits.find(*index);
    if (mine != rit->second.precommits.end()) {
      for (const RecordedVote& rv : mine->second)
        if (rv.block && *rv.block == block) return std::make_pair(rv.sigs, *index);
      // A precommit for anything else in that round is already signed: a
      // second, different one would be a double vote.
      if (!mine->second.empty()) return std::nullopt;
    }
  }
  auto sigs = sign(digest);
  round_state(commit.round).precommits[*index].push_back(RecordedVote{block, sigs});
  return std::make_pair(std::move(sigs), *index);
}

// Clears pending outputs, so anything not yet returned to the driver is discarded.
void ConsensusState::stop() {
  active_ = false;
  outputs_.clear();
}

std::vector<IndexedSig> ConsensusState::sign_stake_proof(uint32_t chain_id,
                                                         const Address& owner) const {
  // Signs with the chain id passed in, not chain_id_.
  if (!signer_) return {};
  return sign(stake_consent_digest(chain_id, owner));
}

}  // namespace z1
