// The consensus state machine driven message by message.
#include "core/consensus.h"

#include <gtest/gtest.h>

#include "consensus_fixtures.h"

namespace z1 {
namespace {

using namespace testing_consensus;

const Validators& four() {
  static auto* v = new Validators({1, 1, 1, 1});
  return *v;
}

struct Node {
  ConsensusState state;
  int builds = 0;
  int checks = 0;
  std::vector<Hash> invalid;
  uint64_t salt = 100;

  explicit Node(std::optional<Signer> signer) : state(kChain, std::move(signer)) {}
  ConsensusCallbacks callbacks(uint64_t height) {
    return {[this, height] {
              ++builds;
              return make_block(height, Hash{}, salt++);
            },
            [this](const Block& b) {
              ++checks;
              return std::find(invalid.begin(), invalid.end(), hash_of(b)) == invalid.end();
            }};
  }
  Outputs start(uint64_t height = 1) { return state.start_height(height, four().set, callbacks(height)); }
  std::pair<bool, Outputs> deliver(const Message& m) { return state.handle_message(m); }
};

TEST(Consensus, ProposersRotateRoundRobinForEqualPowers) {
  for (uint32_t r = 0; r < 8; ++r) EXPECT_EQ(proposer(four().set, r), r % 4);
}

// With four equal validators a quorum is more than two thirds, so 3 of 4. Node 3 prevotes b
// itself. With one other prevote there are 2 votes and nothing happens; with two others there are
// 3, so it precommits b and locks on it.
TEST(Consensus, ThreePrevotesLockTwoDoNot) {
  const auto& v = four();
  Block b = make_block(1, Hash{}, 1);
  // Each pass builds a fresh Node, so the two tallies don't share state.
  for (int others : {1, 2}) {
    Node n(v.signer(3));
    n.start();
    // By the round-robin rule, validator 0 is round 0's proposer. An acceptable proposal makes
    // this node prevote its block at once.
    auto [ok, outs] = n.deliver(v.proposal(0, 1, 0, b));
    ASSERT_TRUE(ok);
    auto votes = sent_votes(outs);
    ASSERT_EQ(votes.size(), 1u);
    EXPECT_EQ(votes[0].step, Step::Prevote);
    EXPECT_EQ(votes[0].block, hash_of(b));
    Outputs later;
    for (int i = 0; i < others; ++i) {
      auto [ok2, o] = n.deliver(v.vote(i, Step::Prevote, 1, 0, hash_of(b)));
      ASSERT_TRUE(ok2);
      later.insert(later.end(), o.begin(), o.end());
    }
    auto precommits = sent_votes(later);
    if (others == 2) {
      ASSERT_EQ(precommits.size(), 1u);
      EXPECT_EQ(precommits[0].step, Step::Precommit);
      EXPECT_EQ(precommits[0].block, hash_of(b));
      ASSERT_TRUE(n.state.locked());
      EXPECT_EQ(n.state.locked()->second, hash_of(b));
    } else {
      EXPECT_TRUE(precommits.empty());
      EXPECT_FALSE(n.state.locked());
    }
  }
}

// From round 0, a vote for round 101 is refused but one for round 100 is accepted, so the accepted
// window reaches 100 rounds ahead.
TEST(Consensus, RoundWindowAndRoundSkip) {
  const auto& v = four();
  Node n(v.signer(3));
  n.start();
  EXPECT_FALSE(n.deliver(v.vote(0, Step::Prevote, 1, 101, std::nullopt)).first);
  EXPECT_TRUE(n.deliver(v.vote(0, Step::Prevote, 1, 100, std::nullopt)).first);
  EXPECT_EQ(n.state.round(), 0u);  // one of four is not more than a third
  // Messages from two distinct validators at round 100 (a prevote and a precommit, of any step)
  // make 2 of 4, which is more than a third. So the node jumps to round 100 and schedules that
  // round's propose timeout; round 100's proposer is 100 % 4 = 0, not this node.
  auto [ok, outs] = n.deliver(v.vote(1, Step::Precommit, 1, 100, std::nullopt));
  EXPECT_TRUE(ok);
  EXPECT_EQ(n.state.round(), 100u);
  auto timeouts = outputs_of<output::Timeout>(outs);
  ASSERT_FALSE(timeouts.empty());
  EXPECT_EQ(timeouts[0]->round, 100u);
  EXPECT_EQ(timeouts[0]->phase, Phase::Propose);
  // Messages of another height are dropped unread.
  EXPECT_FALSE(n.deliver(v.vote(2, Step::Prevote, 2, 100, std::nullopt)).first);
}

TEST(Consensus, ConflictingVotesYieldEvidenceOnce) {
  const auto& v = four();
  Node n(v.signer(3));
  n.start();
  Block b0 = make_block(1, Hash{}, 10), b1 = make_block(1, Hash{}, 11), b2 = make_block(1, Hash{}, 12);
  // Proposals from the proposers of rounds 0, 1 and 2 make b0, b1 and b2 known blocks, which later
  // block votes must name.
  ASSERT_TRUE(n.deliver(v.proposal(0, 1, 0, b0)).first);
  ASSERT_TRUE(n.deliver(v.proposal(1, 1, 1, b1)).first);
  ASSERT_TRUE(n.deliver(v.proposal(2, 1, 2, b2)).first);
  Block unknown = make_block(1, Hash{}, 13);

  ASSERT_TRUE(n.deliver(v.vote(1, Step::Prevote, 1, 0, hash_of(b0))).first);
  EXPECT_FALSE(n.deliver(v.vote(1, Step::Prevote, 1, 0, hash_of(b0))).first);  // duplicate
  // A vote naming a block never seen in a proposal is not accepted.
  EXPECT_FALSE(n.deliver(v.vote(1, Step::Prevote, 1, 0, hash_of(unknown))).first);
  // The first vote that contradicts validator 1's earlier prevote in the same round yields one
  // Evidence output, pairing the earlier vote (first) with the new one (second).
  auto [ok, outs] = n.deliver(v.vote(1, Step::Prevote, 1, 0, hash_of(b1)));
  ASSERT_TRUE(ok);
  auto ev = outputs_of<output::Evidence>(outs);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->evidence.validator, address(v.set.validators[1].policy));
  EXPECT_EQ(ev[0]->evidence.first.block, hash_of(b0));
  EXPECT_EQ(ev[0]->evidence.second.block, hash_of(b1));
  EXPECT_EQ(ev[0]->evidence.first.round, 0u);
  EXPECT_EQ(ev[0]->evidence.second.step, Step::Prevote);
  // A further contradicting vote is still accepted but adds no second evidence.
  auto [ok3, outs3] = n.deliver(v.vote(1, Step::Prevote, 1, 0, hash_of(b2)));
  EXPECT_TRUE(ok3);
  EXPECT_TRUE(outputs_of<output::Evidence>(outs3).empty());
  // A nil vote conflicts with a block vote and needs no known block.
  EXPECT_TRUE(n.deliver(v.vote(1, Step::Prevote, 1, 0, std::nullopt)).first);
  // A vote signed by someone else is dropped.
  Message forged = v.vote(2, Step::Prevote, 1, 0, hash_of(b0));
  // The message keeps validator 2's signature but claims validator 0, so the signature no longer
  // matches the claimed key.
  std::get<Vote>(forged.value).validator = 0;
  EXPECT_FALSE(n.deliver(forged).first);
}

TEST(Consensus, ProposalChecks) {
  const auto& v = four();
  Node n(v.signer(3));
  n.start();
  Block b = make_block(1, Hash{}, 1), c = make_block(1, Hash{}, 2);
  // A proof-of-lock round equal to the proposal's own round is refused.
  EXPECT_FALSE(n.deliver(v.proposal(0, 1, 0, b, 0u)).first);     // pol_round == round
  EXPECT_FALSE(n.deliver(v.proposal(1, 1, 0, b)).first);         // not round 0's proposer
  Block wrong_height = make_block(2, Hash{}, 1);
  EXPECT_FALSE(n.deliver(v.proposal(0, 1, 0, wrong_height)).first);
  Block inconsistent = b;
  // Flipping one bit of the header's tx_root leaves the header inconsistent with the block, so the
  // proposal is refused.
  inconsistent.header.tx_root[0] ^= 1;
  EXPECT_FALSE(n.deliver(v.proposal(0, 1, 0, inconsistent)).first);
  ASSERT_TRUE(n.deliver(v.proposal(0, 1, 0, b)).first);
  // Only the first acceptable proposal of a round is kept.
  EXPECT_FALSE(n.deliver(v.proposal(0, 1, 0, c)).first);         // round has one already
  // None of the refused proposals reached the check callback.
  EXPECT_EQ(n.checks, 1);  // the accepted block was checked once, before prevoting
}

TEST(Consensus, LockedNodePrevotesNilThenFollowsNewerPolka) {
  const auto& v = four();
  Node n(v.signer(0));  // proposes round 0 only among rounds 0..3
  auto start = n.start();
  EXPECT_EQ(n.builds, 1);
  // Prevote and precommit timeouts of round 0 carry the node to round 1 without a decision.
  n.state.on_timeout(1, 0, Phase::Prevote);
  n.state.on_timeout(1, 0, Phase::Precommit);
  ASSERT_EQ(n.state.round(), 1u);

  Block a = make_block(1, Hash{}, 1), b = make_block(1, Hash{}, 2);
  ASSERT_TRUE(n.deliver(v.proposal(1, 1, 1, a)).first);
  // Together with this node's own prevote for a, these two make 3 of 4, so it locks on a at round
  // 1.
  n.deliver(v.vote(1, Step::Prevote, 1, 1, hash_of(a)));
  n.deliver(v.vote(2, Step::Prevote, 1, 1, hash_of(a)));
  ASSERT_TRUE(n.state.locked());
  EXPECT_EQ(*n.state.locked(), std::make_pair(1u, hash_of(a)));
  n.state.on_timeout(1, 1, Phase::Precommit);
  ASSERT_EQ(n.state.round(), 2u);

  // Round 2's proposer (validator 2) offers b with no proof-of-lock round, and a node locked on
  // another block prevotes nil.
  auto [ok, outs] = n.deliver(v.proposal(2, 1, 2, b));
  ASSERT_TRUE(ok);
  auto votes = sent_votes(outs);
  ASSERT_EQ(votes.size(), 1u);
  EXPECT_EQ(votes[0].block, std::nullopt);  // locked on a
  n.state.on_timeout(1, 2, Phase::Prevote);  // precommit nil
  // Prevotes from validators 1, 2 and 3 for b form a round-2 quorum. The lock stays on a because
  // this node already precommitted in round 2, but b becomes the valid block.
  for (int i : {1, 2, 3}) n.deliver(v.vote(i, Step::Prevote, 1, 2, hash_of(b)));
  EXPECT_EQ(n.state.locked()->second, hash_of(a));  // had precommitted already
  EXPECT_EQ(n.state.valid_block()->second, hash_of(b));
  n.state.on_timeout(1, 2, Phase::Precommit);
  ASSERT_EQ(n.state.round(), 3u);

  // Validator 3 re-proposes b citing round 2, whose quorum for b is newer than the lock from round
  // 1. So the node drops its lock on a and prevotes b in round 3.
  auto [ok3, outs3] = n.deliver(v.proposal(3, 1, 3, b, 2u));
  ASSERT_TRUE(ok3);
  auto votes3 = sent_votes(outs3);
  ASSERT_EQ(votes3.size(), 1u);
  EXPECT_EQ(votes3[0].round, 3u);
  EXPECT_EQ(votes3[0].block, hash_of(b));
}

TEST(Consensus, ReproposalWaitsForItsPolka) {
  const auto& v = four();
  Node n(v.signer(0));
  n.start();
  n.state.on_timeout(1, 0, Phase::Prevote);
  n.state.on_timeout(1, 0, Phase::Precommit);
  Block b = make_block(1, Hash{}, 2);
  // Round 1's proposer re-proposes b citing round 0, where nobody prevoted b.
  auto [ok, outs] = n.deliver(v.proposal(1, 1, 1, b, 0u));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(sent_votes(outs).empty());
  // When round 1's propose timeout fires, the node prevotes nil.
  auto prop = n.state.on_timeout(1, 1, Phase::Propose);
  auto votes = sent_votes(prop);
  ASSERT_EQ(votes.size(), 1u);
  EXPECT_EQ(votes[0].block, std::nullopt);
}

TEST(Consensus, DecidesAnEarlierRound) {
  const auto& v = four();
  Node n(v.signer(3));
  n.start();
  Block b = make_block(1, Hash{}, 5);
  ASSERT_TRUE(n.deliver(v.proposal(0, 1, 0, b)).first);
  // Running every timeout of rounds 0 and 1 moves the node to round 2 with b still known from
  // round 0.
  for (uint32_t r : {0u, 1u}) {
    n.state.on_timeout(1, r, Phase::Propose);
    n.state.on_timeout(1, r, Phase::Prevote);
    n.state.on_timeout(1, r, Phase::Precommit);
  }
  ASSERT_EQ(n.state.round(), 2u);
  Outputs all;
  // Three precommits for b in round 0 decide b even though the node is in round 2. The commit
  // records round 0 and those three signatures.
  for (int i : {0, 1, 2}) {
    auto [ok, o] = n.deliver(v.vote(i, Step::Precommit, 1, 0, hash_of(b)));
    ASSERT_TRUE(ok);
    all.insert(all.end(), o.begin(), o.end());
  }
  auto decided = outputs_of<output::Decided>(all);
  ASSERT_EQ(decided.size(), 1u);
  EXPECT_EQ(decided[0]->block, b);
  EXPECT_EQ(decided[0]->commit.round, 0u);
  ASSERT_EQ(decided[0]->commit.sigs.size(), 3u);
  EXPECT_TRUE(verify_commit(v.set, kChain, 1, hash_of(b), decided[0]->commit));
  EXPECT_FALSE(n.state.active());
  // After the decision nothing moves.
  EXPECT_TRUE(n.state.on_timeout(1, 2, Phase::Precommit).empty());
  EXPECT_FALSE(n.deliver(v.vote(3, Step::Precommit, 1, 0, hash_of(b))).first);
}

TEST(Consensus, InvalidBlockIsNotDecidedNorPrevoted) {
  const auto& v = four();
  Node n(v.signer(3));
  n.start();
  Block b = make_block(1, Hash{}, 5);
  n.invalid.push_back(hash_of(b));
  // The check callback rejects b, so the node prevotes nil. Three precommits for b then do not
  // produce a decision.
  auto [ok, outs] = n.deliver(v.proposal(0, 1, 0, b));
  ASSERT_TRUE(ok);
  auto votes = sent_votes(outs);
  ASSERT_EQ(votes.size(), 1u);
  EXPECT_EQ(votes[0].block, std::nullopt);
  Outputs all;
  for (int i : {0, 1, 2}) {
    auto o = n.deliver(v.vote(i, Step::Precommit, 1, 0, hash_of(b))).second;
    all.insert(all.end(), o.begin(), o.end());
  }
  EXPECT_TRUE(outputs_of<output::Decided>(all).empty());
  EXPECT_EQ(n.checks, 1);  // validity is cached
}

TEST(Consensus, TimeoutsOfOtherRoundsChangeNothing) {
  const auto& v = four();
  Node n(v.signer(3));
  n.start();
  // At height 1 round 0, a timeout for round 1 or for height 2 gives no outputs and leaves the
  // step at 0.
  EXPECT_TRUE(n.state.on_timeout(1, 1, Phase::Propose).empty());
  EXPECT_TRUE(n.state.on_timeout(2, 0, Phase::Propose).empty());
  EXPECT_EQ(n.state.my_step(), 0);
}

TEST(Consensus, ResumeAfterLoggedPrecommit) {
  const auto& v = four();
  Block b = make_block(1, Hash{}, 9), c = make_block(1, Hash{}, 10);
  // Node 2's own prevote and precommit for b at round 3 come first, then validator 1's prevote for
  // c.
  std::vector<Message> log = {v.vote(2, Step::Prevote, 1, 3, hash_of(b)),
                              v.vote(2, Step::Precommit, 1, 3, hash_of(b)),
                              v.vote(1, Step::Prevote, 1, 3, hash_of(c))};  // not ours: ignored
  Node n(v.signer(2));
  // Resume takes round 3 and the lock on b from the node's own logged precommit. It resends its
  // own two messages in log order and schedules round 3's precommit timeout.
  auto outs = n.state.resume(1, v.set, log, n.callbacks(1));
  EXPECT_EQ(n.state.round(), 3u);
  ASSERT_TRUE(n.state.locked());
  EXPECT_EQ(*n.state.locked(), std::make_pair(3u, hash_of(b)));
  auto resent = outputs_of<output::Send>(outs);
  ASSERT_EQ(resent.size(), 2u);
  EXPECT_EQ(resent[0]->message, log[0]);
  EXPECT_EQ(resent[1]->message, log[1]);
  auto timeouts = outputs_of<output::Timeout>(outs);
  ASSERT_FALSE(timeouts.empty());
  EXPECT_EQ(timeouts[0]->round, 3u);
  EXPECT_EQ(timeouts[0]->phase, Phase::Precommit);
  // A different block proposed in round 3 gets no prevote from this node.
  auto [ok, o] = n.deliver(v.proposal(3, 1, 3, c));
  EXPECT_TRUE(ok);
  EXPECT_TRUE(sent_votes(o).empty());
}

TEST(Consensus, FollowerTalliesAndDecidesWithoutSending) {
  const auto& v = four();
  // Without a signer the node keeps tallies and moves through steps but never emits Send.
  Node n(std::nullopt);
  auto start = n.start();
  EXPECT_TRUE(outputs_of<output::Send>(start).empty());
  // Start still schedules exactly one timeout.
  EXPECT_EQ(outputs_of<output::Timeout>(start).size(), 1u);
  Block b = make_block(1, Hash{}, 3);
  Outputs all;
  auto add = [&](const Message& m) {
    auto o = n.deliver(m).second;
    all.insert(all.end(), o.begin(), o.end());
  };
  add(v.proposal(0, 1, 0, b));
  EXPECT_EQ(n.state.my_step(), 1);  // walks the steps without voting
  for (int i : {0, 1, 2}) add(v.vote(i, Step::Prevote, 1, 0, hash_of(b)));
  for (int i : {0, 1, 2}) add(v.vote(i, Step::Precommit, 1, 0, hash_of(b)));
  EXPECT_TRUE(outputs_of<output::Send>(all).empty());
  EXPECT_EQ(outputs_of<output::Decided>(all).size(), 1u);
  // With no signer there is nothing to sign a stake proof with, so the result is empty.
  EXPECT_TRUE(n.state.sign_stake_proof(kChain, Address{}).empty());
}

TEST(Consensus, SignCommitNeverContradictsOwnPrecommit) {
  const auto& v = four();
  Block b = make_block(1, Hash{}, 3);
  Commit commit{0, {}};
  // Validators 0, 1 and 2 sign precommits for b at height 1 round 0; three of four is enough for
  // verify_commit.
  for (size_t i : {0, 1, 2})
    commit.sigs.push_back(
        CommitSig{static_cast<uint16_t>(i), v.sign(i, vote_digest(kChain, Step::Precommit, 1, 0, hash_of(b)))});
  {
    Node n(v.signer(3));
    n.start();
    // Node 3 has not precommitted anything at height 1. So it signs the commit's block and returns
    // its signature with its index, 3.
    auto mine = n.state.sign_commit(1, v.set, commit, hash_of(b));
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->second, 3);
    CommitSig entry{3, mine->first};
    Commit bigger = commit;
    bigger.sigs.push_back(entry);
    EXPECT_TRUE(verify_commit(v.set, kChain, 1, hash_of(b), bigger));
    // Asked again, the same signatures come back.
    EXPECT_EQ(n.state.sign_commit(1, v.set, commit, hash_of(b))->first, mine->first);
    // Height 0 is behind the height in progress, so nothing is signed.
    EXPECT_FALSE(n.state.sign_commit(0, v.set, commit, hash_of(b)));  // behind
    // Ahead of the height in progress nothing is recorded, so nothing is signed.
    Block b2 = make_block(2, hash_of(b), 3);
    Commit ahead{0, {}};
    for (size_t i : {0, 1, 2})
      ahead.sigs.push_back(CommitSig{static_cast<uint16_t>(i),
                                     v.sign(i, vote_digest(kChain, Step::Precommit, 2, 0, hash_of(b2)))});
    ASSERT_TRUE(verify_commit(v.set, kChain, 2, hash_of(b2), ahead));
    EXPECT_FALSE(n.state.sign_commit(2, v.set, ahead, hash_of(b2)));
    Commit bad = commit;
    // Dropping one signature leaves 2 of 4, which is below quorum, so signing is refused.
    bad.sigs.pop_back();
    EXPECT_FALSE(n.state.sign_commit(1, v.set, bad, hash_of(b)));
  }
  {
    // This node already precommitted nil in round 0.
    Node n(v.signer(3));
    n.start();
    // The propose timeout makes the node prevote nil and the prevote timeout makes it precommit
    // nil. Signing for b would contradict that precommit.
    n.state.on_timeout(1, 0, Phase::Propose);
    n.state.on_timeout(1, 0, Phase::Prevote);
    EXPECT_FALSE(n.state.sign_commit(1, v.set, commit, hash_of(b)));
  }
  // This key comes from a seed that is not among the set's validators, so the node holds no seat
  // to sign with.
  Node outsider(Signer{single(Keypair::from_seed(SchemeId::MlDsa65, Seed{}).public_key()), {}});
  outsider.start();
  EXPECT_FALSE(outsider.state.sign_commit(1, v.set, commit, hash_of(b)));
}

TEST(Consensus, TimeoutDurations) {
  struct Case {
    uint32_t round;
    uint64_t propose, other;
  } cases[] = {{0, 3000, 1000}, {4, 5000, 3000}, {20, 13000, 11000}, {25, 13000, 11000}};
  for (const auto& c : cases) {
    EXPECT_EQ(timeout_ms(c.round, Phase::Propose), c.propose);
    EXPECT_EQ(timeout_ms(c.round, Phase::Prevote), c.other);
    EXPECT_EQ(timeout_ms(c.round, Phase::Precommit), c.other);
  }
}

TEST(ConsensusMessages, EncodingAndDigests) {
  const auto& v = four();
  Block b = make_block(1, Hash{}, 3);
  for (const Message& m : {v.vote(1, Step::Precommit, 1, 2, hash_of(b)),
                           v.vote(1, Step::Prevote, 1, 2, std::nullopt),
                           v.proposal(0, 1, 0, b), v.proposal(1, 1, 1, b, 0u)}) {
    Bytes e = encode(m);
    // The first byte is the variant tag: 1 for a vote, 0 for a proposal.
    EXPECT_EQ(e[0], m.is_vote() ? 1 : 0);
    auto back = decode_exact<Message>(e);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, m);
    EXPECT_TRUE(verify_message(kChain, v.set, 1, m));
    // A signature verifies only for the height and chain it was made for.
    EXPECT_FALSE(verify_message(kChain, v.set, 2, m));
    EXPECT_FALSE(verify_message(kChain + 1, v.set, 1, m));
  }
  Bytes vote = encode(v.vote(1, Step::Prevote, 1, 2, std::nullopt));
  Bytes bad_tag = vote, bad_step = vote;
  bad_tag[0] = 2;
  // Byte 1 of a vote is the step, itself encoded as a variant, so an unknown value fails with the
  // same tag error.
  bad_step[1] = 3;
  EXPECT_EQ(decode_exact<Message>(bad_tag).error().message(), "Unexpected variant tag: 2");
  EXPECT_EQ(decode_exact<Message>(bad_step).error().message(), "Unexpected variant tag: 3");

  // The proposal digest over its 49 or 53 bytes, built by hand.
  Hash bh = hash_of(b);
  // The bytes are the chain id in four little-endian bytes, height 1 in eight, round 4 in four,
  // and a zero byte for no proof-of-lock round. The 32-byte hash then gives 4+8+4+1+32 = 49.
  Bytes plain = {7, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0};
  plain.insert(plain.end(), bh.begin(), bh.end());
  ASSERT_EQ(plain.size(), 49u);
  EXPECT_EQ(proposal_digest(kChain, 1, 4, std::nullopt, bh), hash("l1.consensus.proposal.v1", plain));
  // The tag byte 1 is followed by proof-of-lock round 2 in four bytes, which adds 4 for a total of
  // 53.
  Bytes with_pol = {7, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 1, 2, 0, 0, 0};
  with_pol.insert(with_pol.end(), bh.begin(), bh.end());
  ASSERT_EQ(with_pol.size(), 53u);
  EXPECT_EQ(proposal_digest(kChain, 1, 4, 2u, bh), hash("l1.consensus.proposal.v1", with_pol));
  // A proposal round above 100 fails the stateless check.
  EXPECT_FALSE(verify_message(kChain, v.set, 1, v.proposal(proposer(v.set, 101), 1, 101, b)));
}

}  // namespace
}  // namespace z1
