/*
 * Tests for block encoding, header consistency, and checking, applying and building blocks on a
 * small genesis chain. The BlockTest fixture starts with four equally staked validators, three
 * funded accounts and at most three transactions a block. Its apply_next builds the next block,
 * has three of the four validators commit it, applies it, and keeps that commit as the next
 * block's last_commit, so the tests must call it in chain order. Most tests break one rule at a
 * time and check that the refused block leaves the chain's state root, key count and tip as they
 * were.
 */
#include "core/block.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain_fixtures.h"
#include "core/account.h"
#include "crypto/hash.h"
#include "crypto/merkle.h"

namespace z1 {
namespace {

using namespace z1::testing;

// A million coins in base units: the genesis balance of each funded test account.
constexpr uint64_t kMillion = 1'000'000 * kCoin;
// Blocks with no evidence, bodies or witnesses are expected to carry this all-zero hash as their
// roots.
const Hash kZero{};

// Fills in the header's last-commit hash and list roots from the contents,
// leaving the state root as it is.
Block sealed(Block b) {
  // Resealing lets a case change the contents and still get past the root checks to a later rule.
  // Cases that skip it keep the old roots and stop at a hash or root mismatch instead.
  b.header.last_commit_hash = last_commit_hash(b.last_commit);
  b.header.evidence_root = evidence_root(b.evidence);
  b.header.tx_root = tx_root(b.bodies);
  b.header.witness_root = witness_root(b.witnesses);
  return b;
}

// Body and witness go in together so the two lists stay the same length and index-paired; a body
// without its witness is the shape error.
void add(Block& b, const Transaction& t) {
  b.bodies.push_back(t.body);
  b.witnesses.push_back(t.witness);
}

// Double-sign evidence by validator key `k` at `height`: two prevotes in
// round 0 for different blocks.
Evidence double_sign(const Key& k, uint64_t height) {
  // The two votes differ only in their block, Hash{1} against Hash{2}. Changing the round of one
  // of them makes the record invalid, which several tests rely on.
  Evidence e;
  e.validator = k.address;
  for (EvidenceVote* v : {&e.first, &e.second}) {
    v->step = Step::Prevote;
    v->height = height;
    v->round = 0;
  }
  e.first.block = Hash{1};
  e.second.block = Hash{2};
  // Each vote is signed over its digest under kChainId, so the evidence only holds on the test
  // chain.
  e.first.sigs = k.sign(vote_digest(kChainId, Step::Prevote, height, 0, e.first.block));
  e.second.sigs = k.sign(vote_digest(kChainId, Step::Prevote, height, 0, e.second.block));
  return e;
}

class BlockTest : public ::testing::Test {
 protected:
  // With four validators, three signers are more than two-thirds (3 × 3 = 9 > 8) and two are not
  // (2 × 3 = 6 < 8).
  static constexpr uint32_t kValidators = 4;

  static Chain make_chain() {
    std::vector<ValidatorEntry> vals;
    // Every validator has the same stake, so counting signers and weighing stake give the same
    // two-thirds verdict.
    for (uint32_t i = 0; i < kValidators; ++i) vals.push_back(entry(validator_key(i).policy, 10'000 * kCoin, key(0).address));
    ChainParams params;
    // A limit of three bodies is what the "4 bodies of at most 3" case and
    // BuildKeepsAtMostMaxBlockTxs exceed.
    params.max_block_txs = 3;
    return genesis_chain(kChainId, params, vals,
                         {{key(0).address, kMillion}, {key(1).address, kMillion}, {key(2).address, kMillion}});
  }

  Chain chain = make_chain();
  // Built blocks name validator 1 as proposer; after one transfer its account balance equals that
  // transaction's size.
  const Address proposer = validator_key(1).address;

  // The validators of `set` in position order, as key pairs.
  static std::vector<const Key*> keys_of(const ValidatorSet& set) {
    // Keys are matched by policy rather than by number because the set's order changes as the
    // proposer rotation advances. Positions in a commit therefore index this returned order.
    std::vector<const Key*> out;
    for (const Validator& v : set.validators) {
      for (uint32_t i = 0;; ++i) {
        if (validator_key(i).policy == v.policy) {
          out.push_back(&validator_key(i));
          break;
        }
      }
    }
    return out;
  }
  // Three of the four current validators sign `b`.
  Commit commit_for(const Block& b) const {
    // {0, 1, 3} are positions in the current set, not key numbers; three of four is the smallest
    // signing group that passes.
    return make_commit(keys_of(chain.validators), {0, 1, 3}, b.header.height, block_hash(b.header));
  }

  // Starts empty because block 1 must carry the empty commit. apply_next overwrites it after each
  // block so that the next built block carries the real commit.
  Commit last_commit = {};
  Block built(const std::vector<Transaction>& txs, uint64_t now = 0) {
    // A `now` of 0 means tip time plus one second, so each block's time moves past the tip.
    return build_block(chain, txs, {}, last_commit, proposer, now == 0 ? chain.tip_time + 1'000 : now).block;
  }
  // Builds, commits and applies the next block.
  Block apply_next(const std::vector<Transaction>& txs) {
    Block b = built(txs);
    Commit c = commit_for(b);
    auto r = apply_block(chain, b, c);
    EXPECT_TRUE(r.ok()) << r.error().message();
    // Kept so that the next built block carries the commit of this one.
    last_commit = c;
    return b;
  }
};

TEST(BlockRecords, HeaderLayoutIs248BytesInFieldOrder) {
  Header h;
  h.version = 0x01020304;
  h.chain_id = 0x05060708;
  h.height = 0x1112131415161718;
  h.time_ms = 0x2122232425262728;
  h.parent.fill(0xA1);
  h.proposer.fill(0xA2);
  h.last_commit_hash.fill(0xA3);
  h.evidence_root.fill(0xA4);
  h.tx_root.fill(0xA5);
  h.witness_root.fill(0xA6);
  h.state_root.fill(0xA7);
  Bytes expected;
  // Writes the low n bytes, least significant first; for example, version 0x01020304 becomes 04 03
  // 02 01.
  auto le = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) expected.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto fill = [&](uint8_t b) { expected.insert(expected.end(), 32, b); };
  le(h.version, 4);
  le(h.chain_id, 4);
  le(h.height, 8);
  // In the encoding the parent hash sits between height and time_ms.
  fill(0xA1);
  le(h.time_ms, 8);
  fill(0xA2);
  fill(0xA3);
  fill(0xA4);
  fill(0xA5);
  fill(0xA6);
  fill(0xA7);
  // 4 + 4 + 8 + 32 + 8 + 6 × 32 = 248 bytes.
  ASSERT_EQ(expected.size(), 248u);
  EXPECT_EQ(encode(h), expected);
  // Computed outside this code base: BLAKE3 key derivation of these 248
  // bytes with "l1.block.header.v1" as context.
  EXPECT_EQ(to_hex(block_hash(h)), "48f8900d8165ca2630ba0b9033180bb474f666388a730c89666d35e08afe0dc3");
  auto back = decode_exact<Header>(expected);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, h);
}

TEST(BlockRecords, BlockEncodingRoundTripsAndCommitHashUsesItsDomain) {
  Block b;
  b.header.height = 9;
  b.last_commit.round = 2;
  // One commit entry holding one indexed ML-DSA-65 signature of 3309 bytes, all of value 4.
  b.last_commit.sigs.push_back(CommitSig{1, {IndexedSig{0, Signature{SchemeId::MlDsa65, Bytes(3309, 4)}}}});
  Evidence e;
  e.validator = addr(3);
  e.first.block = Hash{7};
  b.evidence.push_back(e);
  b.bodies.push_back(TxBody{kChainId, addr(1), 0, 5, Action::Transfer{addr(2), 3}});
  b.witnesses.push_back(Witness{fake_policy(1), {}});
  Bytes enc = encode(b);
  Bytes expected = encode(b.header);
  for (const Bytes& part : {encode(b.last_commit)}) expected.insert(expected.end(), part.begin(), part.end());
  // Before each list comes its count as four little-endian bytes, here 1; the last commit is
  // encoded whole, with no count in front.
  expected.insert(expected.end(), {1, 0, 0, 0});
  for (const Bytes& part : {encode(e)}) expected.insert(expected.end(), part.begin(), part.end());
  expected.insert(expected.end(), {1, 0, 0, 0});
  for (const Bytes& part : {encode(b.bodies[0])}) expected.insert(expected.end(), part.begin(), part.end());
  expected.insert(expected.end(), {1, 0, 0, 0});
  for (const Bytes& part : {encode(b.witnesses[0])}) expected.insert(expected.end(), part.begin(), part.end());
  EXPECT_EQ(enc, expected);
  auto back = decode_exact<Block>(enc);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, b);
  // One trailing byte makes decode_exact fail: the decoder must use up every byte.
  enc.push_back(0);
  EXPECT_FALSE(decode_exact<Block>(enc).ok());
  EXPECT_EQ(last_commit_hash(b.last_commit), hash(domains::kBlockLastCommit, encode(b.last_commit)));
  const std::vector<Hash> ids = {b.bodies[0].id()};
  // The transaction root is the list root of the body ids, so witnesses do not affect it.
  EXPECT_EQ(tx_root(b.bodies), list_root(ids));
}

TEST(BlockRecords, ErrorMessages) {
  struct Case {
    BlockError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {BlockError::bad_version(4), "block uses protocol version 4, which this software does not implement"},
      {BlockError::Kind::ChainId, "wrong chain id"},
      {BlockError::height(7, 9), "height 9 does not extend tip height 7"},
      {BlockError::Kind::Parent, "parent hash does not match the tip"},
      {BlockError::Kind::Timestamp, "timestamp does not advance"},
      {BlockError::Kind::Proposer, "proposer is not a validator"},
      {BlockError::Kind::Commit, "block is not signed by more than two-thirds of the validators"},
      {BlockError::Kind::LastCommit, "the signatures carried for the previous block are not valid"},
      {BlockError::evidence(3, "the two votes agree"), "evidence 3 invalid: the two votes agree"},
      {BlockError::Kind::TooLarge, "too many transactions or pieces of evidence"},
      {BlockError::shape(2, 1), "block has 2 bodies but 1 witnesses"},
      {BlockError::Kind::TxRoot, "transaction root mismatch"},
      {BlockError::Kind::WitnessRoot, "witness root mismatch"},
      {BlockError::tx(2, TxError::nonce(1, 0)), "transaction 2 invalid: nonce 0 does not match account nonce 1"},
      {BlockError::Kind::StateRoot, "state root mismatch"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST_F(BlockTest, EmptyBlockHasZeroRootsAndWritesAZeroReceiptsRoot) {
  Block b = apply_next({});
  EXPECT_EQ(b.header.tx_root, kZero);
  EXPECT_EQ(b.header.witness_root, kZero);
  EXPECT_EQ(b.header.evidence_root, kZero);
  EXPECT_EQ(b.header.version, 3u);
  // With no transactions, the receipts key holds 32 zero bytes, the root of an empty receipt list.
  EXPECT_EQ(chain.state.get(receipts_key()), Bytes(32, 0));
  EXPECT_TRUE(chain.receipts.empty());
  EXPECT_EQ(chain.tip_height, 1u);
  EXPECT_EQ(chain.tip_hash, block_hash(b.header));
  // The receipts key is rewritten for every block, never removed.
  apply_next({});
  EXPECT_EQ(chain.state.get(receipts_key()), Bytes(32, 0));
}

TEST_F(BlockTest, ApplyMovesTheTipAndRotatesTheValidatorSets) {
  const ValidatorSet genesis_set = chain.validators;
  // The last argument is true for an account's nonce-0 transaction, which reveals its policy;
  // later ones pass false.
  Transaction t = signed_tx(key(0), body_of(key(0), 0, Action::Transfer{addr(9), 50}), true);
  Block b1 = apply_next({t});
  ASSERT_EQ(b1.bodies.size(), 1u);
  EXPECT_EQ(chain.tip_hash, block_hash(b1.header));
  EXPECT_EQ(chain.tip_time, b1.header.time_ms);
  EXPECT_EQ(chain.version, 3u);
  ASSERT_EQ(chain.receipts.size(), 1u);
  EXPECT_EQ(chain.receipts[0], plain_receipt());
  // The stored receipts root is the list root of the hashes of the block's receipts.
  const std::vector<Hash> receipt_hashes = {receipt_hash(plain_receipt())};
  const Hash root = list_root(receipt_hashes);
  EXPECT_EQ(chain.state.get(receipts_key()), Bytes(root.begin(), root.end()));
  // previous_validators takes the set that was in force before the block.
  EXPECT_EQ(chain.previous_validators, genesis_set);
  EXPECT_EQ(chain.registry, stored_registry(chain.state));
  EXPECT_EQ(chain.validators, validator_set(chain.registry));
  // The proposer rotation advanced once.
  EXPECT_NE(chain.validators, genesis_set);
  EXPECT_EQ(chain.state.root(), b1.header.state_root);
  EXPECT_EQ(account_from_stored(ByteView(*chain.state.get(account_key(proposer)))).balance, t.size());
}

TEST_F(BlockTest, EveryRuleRefusesInOrderAndLeavesTheTip) {
  Transaction t0 = signed_tx(key(0), body_of(key(0), 0, Action::Transfer{addr(9), 50}), true);
  apply_next({t0});
  // A snapshot of the tip after block 1, which every refused case must leave unchanged.
  const Hash tip_root = chain.state.root();
  const Hash tip_hash = chain.tip_hash;
  const size_t keys = chain.state.len();

  Transaction a = signed_tx(key(1), body_of(key(1), 0, Action::Transfer{addr(9), 1}), true);
  // This transaction takes key(1)'s nonce 1 without a reveal, after `a` used nonce 0.
  Transaction b = signed_tx(key(1), body_of(key(1), 1, Action::Transfer{addr(9), 2}), false);
  // `stale` reuses nonce 1 with a different amount. After `b` it is stale, and its witness does
  // not sign `b`'s body.
  Transaction stale = signed_tx(key(1), body_of(key(1), 1, Action::Transfer{addr(9), 3}), false);
  Transaction c = signed_tx(key(2), body_of(key(2), 0, Action::Transfer{addr(9), 4}), true);
  const Block base = built({a, b});
  ASSERT_EQ(base.bodies.size(), 2u);
  ASSERT_TRUE(check_block(chain, base).ok());

  // `with` changes the block without resealing, so the header's roots stay as they were.
  auto with = [&](auto change) {
    Block x = base;
    change(x);
    return x;
  };
  auto resealed = [&](auto change) {
    Block x = base;
    change(x);
    return sealed(x);
  };

  // Signed for height 1 by the set that signed block 1, but for Hash{5}, not the real tip.
  Commit other_block_commit = make_commit(keys_of(chain.previous_validators), {0, 1, 3}, 1, Hash{5});
  Evidence bad_rounds = double_sign(validator_key(2), 2);
  bad_rounds.second.round = 1;

  // `consistent`: whether the header still matches the contents (the
  // changes made without resealing, and the shape change, break it).
  struct Case {
    std::string name;
    Block block;
    BlockError error;
    bool consistent = true;
  };
  // The cases follow the order in which the rules are checked. Each one breaks one rule and leaves
  // every earlier field intact, so the error shows which check runs first.
  const std::vector<Case> cases = {
      {"version 4", with([](Block& x) { x.header.version = 4; }), BlockError::bad_version(4)},
      {"version 2 after 3", with([](Block& x) { x.header.version = 2; }), BlockError::bad_version(2)},
      {"chain id", with([](Block& x) { x.header.chain_id += 1; }), BlockError::Kind::ChainId},
      {"height", with([](Block& x) { x.header.height = 3; }), BlockError::height(1, 3)},
      {"parent", with([](Block& x) { x.header.parent = Hash{}; }), BlockError::Kind::Parent},
      {"time equal to the tip's", with([&](Block& x) { x.header.time_ms = chain.tip_time; }),
       BlockError::Kind::Timestamp},
      {"proposer", with([](Block& x) { x.header.proposer = key(0).address; }), BlockError::Kind::Proposer},
      {"commit of another block", resealed([&](Block& x) { x.last_commit = other_block_commit; }),
       BlockError::Kind::LastCommit},
      {"empty commit after block 1", resealed([](Block& x) { x.last_commit = Commit{}; }),
       BlockError::Kind::LastCommit},
      {"valid commit, wrong hash", with([](Block& x) { x.header.last_commit_hash = Hash{}; }),
       BlockError::Kind::LastCommit, false},
      // Seventeen records, none of them valid and the root wrong: the count
      // is checked first.
      {"17 evidence records", with([](Block& x) { x.evidence.assign(17, Evidence{}); }), BlockError::Kind::TooLarge,
       false},
      {"4 bodies of at most 3", with([&](Block& x) { add(x, c); add(x, stale); }), BlockError::Kind::TooLarge,
       false},
      {"evidence root", with([&](Block& x) { x.evidence = {bad_rounds}; }),
       BlockError::evidence(0, "evidence root mismatch"), false},
      {"shape", resealed([](Block& x) { x.witnesses.pop_back(); }), BlockError::shape(2, 1), false},
      {"tx root", with([&](Block& x) { x.bodies[1] = stale.body; }), BlockError::Kind::TxRoot, false},
      {"witness root", with([&](Block& x) { x.witnesses[1] = stale.witness; }), BlockError::Kind::WitnessRoot,
       false},
      {"failing evidence", resealed([&](Block& x) { x.evidence = {bad_rounds}; }),
       BlockError::evidence(0, "the two votes are not for the same height, round and step")},
      {"third transaction stale", resealed([&](Block& x) { add(x, stale); }), BlockError::tx(2, TxError::nonce(2, 1))},
      {"bad signature", resealed([&](Block& x) { x.witnesses[1] = stale.witness; }),
       BlockError::tx(1, TxError::Kind::BadSignature)},
      {"state root", with([](Block& x) { x.header.state_root = Hash{9}; }), BlockError::Kind::StateRoot},
  };
  // A refused check must leave the state untouched: both its root and its key count are compared.
  for (const Case& k : cases) {
    auto r = check_block(chain, k.block);
    ASSERT_FALSE(r.ok()) << k.name;
    EXPECT_EQ(r.error(), k.error) << k.name << ": " << r.error().message();
    EXPECT_EQ(chain.state.root(), tip_root) << k.name;
    EXPECT_EQ(chain.state.len(), keys) << k.name;
    EXPECT_EQ(block_consistent(k.block), k.consistent) << k.name;
  }

  // apply_block gives the same verdict, with a valid commit for the block,
  // and leaves the tip.
  for (const Case& k : cases) {
    // A valid commit for the very block is given, so only the block rules can refuse it.
    auto r = apply_block(chain, k.block, commit_for(k.block));
    ASSERT_FALSE(r.ok()) << k.name;
    EXPECT_EQ(r.error(), k.error) << k.name;
    EXPECT_EQ(chain.state.root(), tip_root) << k.name;
    EXPECT_EQ(chain.tip_hash, tip_hash) << k.name;
    EXPECT_EQ(chain.tip_height, 1u) << k.name;
  }
  EXPECT_TRUE(block_consistent(base));
}

// An empty block laid out by hand: empty lists have the all-zero root, and
// the empty commit (round 0, no signatures) encodes as eight zero bytes,
// whose hash under "l1.block.last-commit.v1" was computed outside this code
// base. Each header field that covers the contents breaks consistency on
// its own, and so does a body without its witness.
TEST(BlockConsistency, HandBuiltEmptyBlock) {
  // Hash of the eight-byte encoding of the empty commit, as described above.
  const std::string kEmptyCommitHash = "984ee6e3bb70a02d5f1b73ff6cc26ee5e6fd6bad62a4b0ee24bc956c9c425aa1";
  Block empty;
  EXPECT_EQ(to_hex(last_commit_hash(empty.last_commit)), kEmptyCommitHash);
  EXPECT_FALSE(block_consistent(empty));  // the last-commit hash is still zero
  auto hash_from_hex = [](const std::string& hex) {
    auto h = from_hex_array<32>(hex);
    EXPECT_TRUE(h.has_value());
    return h.value_or(Hash{});
  };
  empty.header.last_commit_hash = hash_from_hex(kEmptyCommitHash);
  EXPECT_TRUE(block_consistent(empty));
  // Header fields outside the contents do not matter here.
  Block other = empty;
  other.header.height = 9;
  other.header.state_root = Hash{1};
  other.header.parent = Hash{2};
  EXPECT_TRUE(block_consistent(other));

  // Flipping one bit of any of the four content-covering roots must break consistency.
  for (Hash Header::*field : {&Header::last_commit_hash, &Header::evidence_root, &Header::tx_root,
                              &Header::witness_root}) {
    Block x = empty;
    (x.header.*field)[31] ^= 1;
    EXPECT_FALSE(block_consistent(x));
  }
  Block body_only = empty;
  body_only.bodies.emplace_back();
  EXPECT_FALSE(block_consistent(body_only));
  // Changing only the commit's round changes its encoding, and with it the last-commit hash.
  Block commit_round = empty;
  commit_round.last_commit.round = 1;
  EXPECT_FALSE(block_consistent(commit_round));
}

TEST_F(BlockTest, ApplyChecksTheCommitFirst) {
  const Block b = built({});
  const ValidatorSet& set = chain.validators;
  struct Case {
    std::string name;
    Commit commit;
  };
  const std::vector<Case> cases = {
      {"two of four", make_commit(keys_of(set), {0, 1}, 1, block_hash(b.header))},
      {"other height", make_commit(keys_of(set), {0, 1, 2}, 2, block_hash(b.header))},
      {"other block", make_commit(keys_of(set), {0, 1, 2}, 1, Hash{3})},
      {"empty", Commit{}},
  };
  Block late = b;
  // Version 9 would fail the version rule, yet both blocks report Commit, which shows the commit
  // is checked before any block rule.
  late.header.version = 9;  // would fail Version, but the commit is checked first
  for (const Case& c : cases) {
    for (const Block* x : std::vector<const Block*>{&b, &late}) {
      auto r = apply_block(chain, *x, c.commit);
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), BlockError(BlockError::Kind::Commit)) << c.name;
    }
  }
  // None of the eight failed applies moved the tip off genesis.
  EXPECT_EQ(chain.tip_height, 0u);
  // A different three of four, {1, 2, 3}, also passes.
  EXPECT_TRUE(apply_block(chain, b, make_commit(keys_of(set), {1, 2, 3}, 1, block_hash(b.header))).ok());
}

TEST_F(BlockTest, BlockOneMustCarryTheEmptyCommit) {
  Block b = built({});
  ASSERT_TRUE(check_block(chain, b).ok());
  // A real commit for genesis (height 0, tip hash) is still refused; block 1 accepts only the
  // empty commit.
  Commit signed_one = make_commit(keys_of(chain.validators), {0, 1, 2}, 0, chain.tip_hash);
  Commit round_one;
  // A round of 1 with no signatures differs from the empty commit as well and is refused.
  round_one.round = 1;
  for (const Commit& c : {signed_one, round_one}) {
    Block x = b;
    x.last_commit = c;
    x = sealed(x);
    auto r = check_block(chain, x);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), BlockError(BlockError::Kind::LastCommit));
  }
}

TEST_F(BlockTest, CheckThenApplyAgreeAndCheckLeavesNoTrace) {
  Transaction t = signed_tx(key(0), body_of(key(0), 0, Action::Transfer{addr(9), 50}), true);
  Block b = built({t});
  const Hash root = chain.state.root();
  const size_t keys = chain.state.len();
  ASSERT_TRUE(check_block(chain, b).ok());
  EXPECT_EQ(chain.state.root(), root);
  EXPECT_EQ(chain.state.len(), keys);
  EXPECT_EQ(chain.tip_height, 0u);
  // Checking twice gives the same verdict, since the first check left no trace.
  ASSERT_TRUE(check_block(chain, b).ok());
  ASSERT_TRUE(apply_block(chain, b, commit_for(b)).ok());
  EXPECT_EQ(chain.state.root(), b.header.state_root);
  EXPECT_NE(chain.state.root(), root);
}

TEST_F(BlockTest, BuildLeavesOutFailingCandidatesAndReportsThem) {
  Transaction good = signed_tx(key(0), body_of(key(0), 0, Action::Transfer{addr(9), 50}), true);
  // key(2) signs key(1)'s body while the witness names key(1)'s policy, so the signature fails to
  // verify.
  Transaction forged = signed_tx(key(2), body_of(key(1), 0, Action::Transfer{addr(9), 50}), false);
  forged.witness.policy = key(1).policy;
  // A copy of `good`: once `good` is applied its reveal is unexpected, and that is reported before
  // any nonce error.
  Transaction replay = good;  // its reveal is unexpected the second time
  Transaction second = signed_tx(key(0), body_of(key(0), 1, Action::Transfer{addr(9), 60}), false);
  // `second` appears twice. The first copy fits at nonce 1; the second copy finds the account at
  // nonce 2 and is left out with nonce(2, 1).
  const std::vector<Transaction> candidates = {good, forged, replay, second, second};
  const Hash root = chain.state.root();
  auto pool = make_thread_pool(2);
  // Commit{} because block 1 carries the empty commit; the time is 5000 ms.
  BuiltBlock out = build_block(chain, candidates, {}, Commit{}, proposer, 5'000, *pool);
  // Building runs the candidates without changing the chain's state.
  EXPECT_EQ(chain.state.root(), root);
  ASSERT_EQ(out.block.bodies.size(), 2u);
  EXPECT_EQ(out.block.bodies[0], good.body);
  EXPECT_EQ(out.block.bodies[1], second.body);
  ASSERT_EQ(out.left_out.size(), 3u);
  EXPECT_EQ(out.left_out[0], (LeftOut{forged.body.id(), TxError::Kind::BadSignature}));
  EXPECT_EQ(out.left_out[1], (LeftOut{replay.body.id(), TxError::Kind::UnexpectedReveal}));
  EXPECT_EQ(out.left_out[2], (LeftOut{second.body.id(), TxError::nonce(2, 1)}));
  EXPECT_EQ(out.receipts.size(), 2u);
  EXPECT_TRUE(block_consistent(out.block));
  const Header& h = out.block.header;
  EXPECT_EQ(h.version, 3u);
  EXPECT_EQ(h.chain_id, kChainId);
  EXPECT_EQ(h.height, 1u);
  EXPECT_EQ(h.parent, chain.tip_hash);
  EXPECT_EQ(h.time_ms, 5'000u);
  EXPECT_EQ(h.proposer, proposer);
  EXPECT_TRUE(check_block(chain, out.block, *pool).ok());
  EXPECT_TRUE(apply_block(chain, out.block, commit_for(out.block), *pool).ok());
}

// On two threads, execution runs while later transactions are still being
// checked: the verdicts are those of one thread. A good block of several
// check groups applies to the same root; a forged signature deep in it is
// reported at its own index, on either pool, and leaves the chain as it
// was.
TEST_F(BlockTest, ChecksOnThreadsWhileExecutingGiveTheOneThreadVerdicts) {
  // The limit is raised to 40 so that all 30 transactions fit in one block.
  chain.params.max_block_txs = 40;
  std::vector<Transaction> txs;
  for (uint64_t n = 0; n < 30; ++n) {
    const Key& k = key(n % 3);
    // Transaction n goes to key n % 3 with nonce n / 3; for example, n = 19 is key 1 at nonce 6.
    // Only the first three reveal.
    txs.push_back(signed_tx(k, body_of(k, n / 3, Action::Transfer{addr(9), n + 1}), n < 3));
  }
  auto pool = make_thread_pool(2);
  const Block good = built(txs);
  ASSERT_EQ(good.bodies.size(), 30u);
  const Hash root = chain.state.root();

  Block forged = good;
  // Flipping one byte of transaction 19's signature must report index 19 on both pools and leave
  // the root as it was.
  forged.witnesses[19].sigs[0].signature.bytes[40] ^= 1;
  forged = sealed(forged);
  for (WorkerPool* p : {&inline_pool(), pool.get()}) {
    auto r = check_block(chain, forged, *p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), BlockError::tx(19, TxError::Kind::BadSignature));
    EXPECT_EQ(chain.state.root(), root);
  }
  ASSERT_TRUE(apply_block(chain, good, commit_for(good), *pool).ok());
  EXPECT_EQ(chain.state.root(), good.header.state_root);
}

TEST_F(BlockTest, BuildKeepsAtMostMaxBlockTxs) {
  std::vector<Transaction> candidates;
  for (uint64_t n = 0; n < 4; ++n) {
    // Four candidates at nonces 0 to 3 from key(0); only the first three fit under max_block_txs.
    candidates.push_back(signed_tx(key(0), body_of(key(0), n, Action::Transfer{addr(9), n}), n == 0));
  }
  Block b = built(candidates);
  EXPECT_EQ(b.bodies.size(), 3u);
  EXPECT_TRUE(check_block(chain, b).ok());
}

TEST_F(BlockTest, BuildWithAClockBehindTheTipUsesTipTimePlusOne) {
  apply_next({});
  const uint64_t tip_time = chain.tip_time;
  // A wall clock 500 ms behind the tip must still yield a time above it.
  Block b = built({}, tip_time - 500);
  // The smallest time that advances is tip time plus one millisecond.
  EXPECT_EQ(b.header.time_ms, tip_time + 1);
  EXPECT_TRUE(check_block(chain, b).ok());
  Block same = b;
  // A time equal to the tip's is refused: time must strictly advance.
  same.header.time_ms = tip_time;
  auto r = check_block(chain, same);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), BlockError(BlockError::Kind::Timestamp));
}

TEST(BlockEvidence, BuildCarriesTheFirstSixteenThatApply) {
  // Twenty validators; eighteen of them signed two ways at height 1.
  std::vector<ValidatorEntry> vals;
  for (uint32_t i = 0; i < 20; ++i) vals.push_back(entry(validator_key(i).policy, 10'000 * kCoin, key(0).address));
  Chain chain = genesis_chain(kChainId, ChainParams{}, vals, {{key(0).address, kMillion}});
  std::vector<Evidence> evidence;
  // Eighteen records, for validators 2 to 19.
  for (uint32_t i = 2; i < 20; ++i) evidence.push_back(double_sign(validator_key(i), 1));
  Evidence rounds = double_sign(validator_key(1), 1);
  rounds.second.round = 1;
  // At index 1: its votes differ in round, so it never applies.
  evidence.insert(evidence.begin() + 1, rounds);  // never applies
  // At index 3 it repeats validator 2's record, which has been punished by the time it is reached.
  evidence.insert(evidence.begin() + 3, evidence[0]);  // already punished by then

  BuiltBlock out = build_block(chain, {}, evidence, Commit{}, validator_key(0).address, 1'000);
  ASSERT_EQ(out.block.evidence.size(), 16u);
  // With the 20 records, build skips index 1 (bad rounds) and index 3 (already punished). It keeps
  // indices 0 and 2, then takes 4 to 17 until it has 16, leaving validators 18 and 19 out.
  std::vector<Evidence> expected = {evidence[0], evidence[2]};
  for (size_t i = 4; expected.size() < 16; ++i) expected.push_back(evidence[i]);
  EXPECT_EQ(out.block.evidence, expected);
  ASSERT_TRUE(check_block(chain, out.block).ok());

  // The same records carried in a block of one's own are refused strictly.
  Block strict = out.block;
  // A check takes no such leniency: the bad record at index 1 fails the whole block, with its
  // index in the error.
  strict.evidence = {evidence[0], rounds};
  strict = sealed(strict);
  auto r = check_block(chain, strict);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), BlockError::evidence(1, "the two votes are not for the same height, round and step"));
}

}  // namespace
}  // namespace z1
