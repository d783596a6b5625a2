// The consensus driver, the commit step and start-up on a real data folder,
// driven tick by tick with a hand-moved clock.
#include <gtest/gtest.h>

#include "core/consensus.h"
#include "core/staking.h"
#include "crypto/encoding.h"
#include "node/index/chain_index.h"
#include "node_fixture.h"

namespace z1::testing {
namespace {

using std::chrono::milliseconds;

Bytes bytes_of(const Transaction& tx) { return encode(tx); }

class Driver : public ::testing::Test {
 protected:
  void boot(const NetworkPlan& plan = {}) {
    dir = fresh_folder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    prepare_folder(dir, plan);
    node = start(dir, clock);
    ASSERT_TRUE(node);
  }
  void restart() {
    node.reset();  // closes the logs and releases the folder lock
    node = start(dir, clock);
    ASSERT_TRUE(node);
  }
  void submit(const Transaction& tx) {
    auto id = relay_offer(*node, bytes_of(tx));
    ASSERT_TRUE(id.ok()) << id.error();
  }
  void tick_after(milliseconds ms) {
    clock.advance(ms);
    tick(*node);
  }
  uint64_t wal_size() const { return file_size(join_path(dir, kVoteLogFile)); }

  std::string dir;
  ManualClock clock;
  std::unique_ptr<NodeState> node;
};

TEST_F(Driver, LoneValidatorWaitsForWork) {
  boot();
  EXPECT_TRUE(is_validator(*node));
  for (int i = 0; i < 40; ++i) tick_after(milliseconds(250));
  EXPECT_EQ(node->chain.tip_height, 0u);
  EXPECT_FALSE(node->engine.active());
  EXPECT_EQ(wal_size(), 0u);
  EXPECT_EQ(file_size(join_path(dir, kBlockLogFile)), 0u);
}

TEST_F(Driver, TransfersMakeBlocksNoSoonerThanTheStartDelay) {
  boot();
  const Account_ a = account_of(10), b = account_of(11);
  Transaction first = transfer(a, b.address, 5 * kCoin, 0, true);
  submit(first);
  // Start-up counts as a block 600 ms ago, so work starts at the first tick.
  tick_after(milliseconds(0));
  ASSERT_EQ(node->chain.tip_height, 1u);
  EXPECT_EQ(node->pool.pending_count(), 0u);
  EXPECT_FALSE(node->engine.active());
  EXPECT_TRUE(node->timers.empty());
  EXPECT_TRUE(node->messages.empty());
  EXPECT_EQ(wal_size(), 0u);
  ASSERT_TRUE(node->last);
  EXPECT_EQ(node->last->commit.sigs.size(), 1u);
  {
    IndexReader index(node->derived->read());
    auto r = index.find_tx(first.body.id());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->height, 1u);
    EXPECT_TRUE(r->ok);
  }
  EXPECT_EQ(node->tx_count, 1u);

  submit(transfer(a, b.address, 1 * kCoin, 1, false));
  tick_after(milliseconds(599));
  EXPECT_EQ(node->chain.tip_height, 1u);
  EXPECT_EQ(node->pool.pending_count(), 1u);
  tick_after(milliseconds(1));
  EXPECT_EQ(node->chain.tip_height, 2u);
  EXPECT_EQ(node->pool.pending_count(), 0u);
  EXPECT_EQ(wal_size(), 0u);
}

// The tick thread wakes the moment a height falls due, not up to a tick
// interval later, and only when there is work for it.
TEST_F(Driver, TickWakesWhenTheNextHeightFallsDue) {
  boot();
  const Account_ a = account_of(10), b = account_of(11);
  submit(transfer(a, b.address, 5 * kCoin, 0, true));
  tick_after(milliseconds(0));
  ASSERT_EQ(node->chain.tip_height, 1u);
  const Instant block = clock.now();
  EXPECT_EQ(next_wake(*node, block + kTickInterval), block + kTickInterval);  // nothing waiting
  clock.advance(milliseconds(560));
  EXPECT_EQ(next_wake(*node, clock.now() + kTickInterval), clock.now() + kTickInterval);
  submit(transfer(a, b.address, 1 * kCoin, 1, false));
  struct Case {
    int at_ms;    // since the block
    int wake_ms;  // since the block
  };
  for (const Case& c : {Case{300, 350}, Case{560, 600}, Case{599, 600}, Case{600, 650}}) {
    clock.advance(std::chrono::duration_cast<milliseconds>(block + milliseconds(c.at_ms) - clock.now()));
    EXPECT_EQ(next_wake(*node, clock.now() + kTickInterval), block + milliseconds(c.wake_ms)) << c.at_ms;
  }
  tick(*node);
  ASSERT_EQ(node->chain.tip_height, 2u);
  const Instant now = clock.now();
  EXPECT_EQ(next_wake(*node, now + kTickInterval), now + kTickInterval);
}

TEST_F(Driver, RestartReplaysToTheSameTip) {
  boot();
  const Account_ a = account_of(10), b = account_of(11);
  for (uint64_t n = 0; n < 4; ++n) {
    submit(transfer(a, b.address, kCoin, n, n == 0));
    tick_after(milliseconds(600));
  }
  ASSERT_EQ(node->chain.tip_height, 4u);
  const Hash tip = node->chain.tip_hash;
  const Hash root = node->chain.state.root();
  const Header header = node->last->header;
  restart();
  EXPECT_EQ(node->chain.tip_height, 4u);
  EXPECT_EQ(node->chain.tip_hash, tip);
  EXPECT_EQ(node->chain.state.root(), root);
  EXPECT_EQ(node->tx_count, 4u);
  ASSERT_TRUE(node->last);
  EXPECT_EQ(node->last->header, header);
  EXPECT_FALSE(node->engine.active());
  // The chain goes on from there.
  submit(transfer(a, b.address, kCoin, 4, false));
  tick_after(milliseconds(600));
  EXPECT_EQ(node->chain.tip_height, 5u);
}

// Two validators of equal power: this node alone cannot decide, so its own
// messages for height 1 stay in the vote log.
TEST_F(Driver, OwnMessagesAreResumedNotSignedAgain) {
  NetworkPlan plan;
  plan.other_stake = plan.own_stake;
  boot(plan);
  submit(transfer(account_of(10), account_of(11).address, kCoin, 0, true));
  tick_after(milliseconds(0));
  ASSERT_TRUE(node->engine.active());
  tick_after(milliseconds(3'000));  // past the propose time-out: a prevote either way
  tick_after(milliseconds(1'000));
  ASSERT_FALSE(node->messages.empty());
  std::vector<Bytes> before;
  for (const LoggedMessage& m : node->messages) before.push_back(m.bytes);
  const uint64_t wal_before = wal_size();
  EXPECT_GT(wal_before, 0u);

  restart();
  ASSERT_TRUE(node->engine.active());
  EXPECT_EQ(node->engine.height(), 1u);
  std::vector<Bytes> after;
  for (const LoggedMessage& m : node->messages) after.push_back(m.bytes);
  // Signing is randomised: the same bytes mean the old signatures were reused.
  EXPECT_EQ(after, before);
  EXPECT_EQ(node->chain.tip_height, 0u);
}

TEST_F(Driver, LatePrecommitStrengthensTheLastCommit) {
  NetworkPlan plan;
  plan.other_stake = 10'000 * kCoin;  // this node alone holds more than two thirds
  boot(plan);
  submit(transfer(account_of(10), account_of(11).address, kCoin, 0, true));
  tick_after(milliseconds(0));
  ASSERT_EQ(node->chain.tip_height, 1u);
  ASSERT_EQ(node->last->commit.sigs.size(), 1u);

  const Account_ other = account_of(2);
  uint16_t index = 0;
  for (size_t i = 0; i < node->last->set.validators.size(); ++i)
    if (node->last->set.validators[i].policy == other.policy) index = static_cast<uint16_t>(i);
  Vote v;
  v.step = Step::Precommit;
  v.height = 1;
  v.round = node->last->commit.round;
  v.block = node->chain.tip_hash;
  v.validator = index;
  v.sigs = sign_with(other.policy, {other.key.get()},
                     vote_digest(kTestChain, Step::Precommit, 1, v.round, node->chain.tip_hash));
  Vote forged = v;
  forged.sigs = sign_with(other.policy, {other.key.get()},
                          vote_digest(kTestChain, Step::Precommit, 1, v.round + 1, node->chain.tip_hash));
  take_messages(*node, {encode(Message{forged})}, 0);
  EXPECT_EQ(node->last->commit.sigs.size(), 1u);
  take_messages(*node, {encode(Message{v})}, 0);
  EXPECT_EQ(node->last->commit.sigs.size(), 2u);
  take_messages(*node, {encode(Message{v})}, 0);  // nothing new
  EXPECT_EQ(node->last->commit.sigs.size(), 2u);
}

TEST_F(Driver, MessagesOfTheNextHeightStartItOnlyWhenValid) {
  NetworkPlan plan;
  plan.other_stake = plan.own_stake;
  boot(plan);
  const Account_ other = account_of(2);
  uint16_t index = 0;
  for (size_t i = 0; i < node->chain.validators.validators.size(); ++i)
    if (node->chain.validators.validators[i].policy == other.policy) index = static_cast<uint16_t>(i);
  Vote v;
  v.step = Step::Prevote;
  v.height = 1;
  v.round = 0;
  v.validator = index;
  v.sigs = sign_with(other.policy, {other.key.get()},
                     vote_digest(kTestChain, Step::Prevote, 1, 0, std::nullopt));
  Vote bad = v;
  bad.sigs = sign_with(other.policy, {other.key.get()}, vote_digest(kTestChain, Step::Prevote, 2, 0, std::nullopt));
  take_messages(*node, {encode(Message{bad})}, 1);
  EXPECT_FALSE(node->engine.active());
  EXPECT_TRUE(node->messages.empty());

  take_messages(*node, {encode(Message{v})}, 1);
  ASSERT_TRUE(node->engine.active());
  // The peer's message is logged with its origin; the own ones are not.
  size_t from_peer = 0;
  for (const LoggedMessage& m : node->messages) from_peer += m.peer == std::optional<size_t>(1);
  EXPECT_EQ(from_peer, 1u);
  auto all = messages_for(*node, 1, 0, std::nullopt);
  auto others = messages_for(*node, 1, 0, size_t{1});
  EXPECT_EQ(all.second, node->messages.size());
  EXPECT_EQ(others.second, node->messages.size());
  EXPECT_EQ(all.first.size(), others.first.size() + 1);
  EXPECT_TRUE(messages_for(*node, 2, 0, std::nullopt).first.empty());
  EXPECT_EQ(messages_for(*node, 2, 0, std::nullopt).second, 0u);
}

// A proposal carries a whole block: a node pushes only its own, and leaves
// out of an answer the proposals the asker says it holds, as empty items
// in their places so that the asker's count of positions stays right.
TEST_F(Driver, ProposalsCrossEachLinkOnce) {
  boot();
  auto entry = [](uint8_t b, std::optional<size_t> peer, bool own, std::optional<uint32_t> round) {
    return LoggedMessage{Bytes(8, b), peer, own, round};
  };
  node->messages = {entry(1, std::nullopt, true, 0), entry(2, 1, false, std::nullopt), entry(3, 1, false, 1),
                    entry(4, 2, false, 2), entry(5, std::nullopt, true, std::nullopt)};
  const std::vector<uint32_t> held = {1, 7};
  auto answer = messages_for(*node, 1, 0, std::nullopt, held);
  ASSERT_EQ(answer.first.size(), 5u);
  EXPECT_EQ(answer.second, 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(answer.first[i], i == 2 ? Bytes{} : node->messages[i].bytes) << i;
  // While proposers are still sending: up to the first proposal of
  // another node that the asker lacks.
  auto own_only = messages_for(*node, 1, 0, std::nullopt, held, true);
  EXPECT_EQ(own_only.first, (std::vector<Bytes>{node->messages[0].bytes, node->messages[1].bytes, Bytes{}}));
  EXPECT_EQ(own_only.second, 5u);

  // The pusher sends only the node's own messages; the pass the rest, less
  // the own ones the pusher sent already.
  struct Case {
    size_t peer;
    uint64_t from;
    bool own_only;
    uint64_t own_sent;
    std::vector<uint8_t> sent;
  };
  for (const Case& c : {Case{0, 0, false, 0, {1, 2, 5}}, Case{1, 0, false, 0, {1, 5}}, Case{2, 0, false, 0, {1, 2, 5}},
                        Case{0, 2, false, 0, {5}}, Case{0, 0, true, 0, {1, 5}}, Case{1, 1, true, 0, {5}},
                        Case{0, 0, false, 1, {2, 5}}, Case{0, 0, false, 5, {2}}}) {
    auto [list, length] = messages_to_push(*node, 1, c.from, c.peer, c.own_only, c.own_sent);
    EXPECT_EQ(length, 5u);
    std::vector<uint8_t> got;
    for (const Bytes& b : list) got.push_back(b.at(0));
    EXPECT_EQ(got, c.sent) << "peer " << c.peer << " from " << c.from << " own only " << c.own_only
                           << " own sent " << c.own_sent;
  }
  EXPECT_TRUE(messages_to_push(*node, 2, 0, 0).first.empty());
  EXPECT_EQ(held_proposal_rounds(*node), (std::vector<uint32_t>{0, 1, 2}));

  // An empty item is skipped like any unreadable one.
  take_messages(*node, {Bytes{}}, 1);
  EXPECT_EQ(node->messages.size(), 5u);
}

// Two owners stake the same new validator key: each passes on its own, but
// in one block the second is refused, so the proposer drops it.
TEST_F(Driver, ProposerDropsWhatItsBlockLeftOut) {
  NetworkPlan plan;
  plan.balance = 100'000 * kCoin;
  boot(plan);
  const Account_ key = account_of(40);
  auto stake = [&](const Account_& owner) {
    Transaction tx;
    tx.body.chain_id = kTestChain;
    tx.body.from = owner.address;
    tx.body.nonce = 0;
    tx.body.max_fee = 100'000;
    tx.body.action = Action::Stake{key.policy, 10'000 * kCoin,
                                   sign_with(key.policy, {key.key.get()}, stake_consent_digest(kTestChain, owner.address))};
    tx.witness.policy = owner.policy;
    tx.witness.sigs = sign_with(owner.policy, {owner.key.get()}, tx.body.sighash());
    return tx;
  };
  Transaction first = stake(account_of(11)), second = stake(account_of(12));
  submit(first);
  submit(second);
  ASSERT_EQ(node->pool.pending_count(), 2u);
  Block built = build_proposal(*node);
  ASSERT_EQ(built.bodies.size(), 1u);
  EXPECT_EQ(built.bodies[0].id(), first.body.id());
  EXPECT_EQ(node->pool.pending_count(), 1u);
  EXPECT_TRUE(node->pool.contains(first.body.id()));
  EXPECT_FALSE(node->pool.contains(second.body.id()));
}

// More transfers than one block holds: the ones that find the block full,
// and the same sender's later ones behind them, wait for the next block.
TEST_F(Driver, TransfersPastAFullBlockWaitForTheNext) {
  boot();
  const Account_ a = account_of(10), b = account_of(11);
  std::vector<Transaction> txs;
  uint64_t bytes = 0;
  for (uint64_t n = 0; bytes <= kMaxBlockBytes + 20 * 3'500; ++n) {
    txs.push_back(transfer(a, b.address, 1, n, n == 0));
    bytes += txs.back().size();
  }
  txs.push_back(transfer(b, a.address, 1, 0, true));  // another sender, last in line
  for (const Transaction& tx : txs) submit(tx);
  Block built = build_proposal(*node);
  ASSERT_GT(built.bodies.size(), 0u);
  ASSERT_LT(built.bodies.size(), txs.size() - 20);
  EXPECT_EQ(node->pool.pending_count(), txs.size());
  for (size_t i = 0; i < built.bodies.size(); ++i) EXPECT_EQ(built.bodies[i].id(), txs[i].body.id());
  EXPECT_TRUE(node->pool.contains(txs.back().body.id()));
  // Once the block is in, the rest carry on from where it stopped.
  uint64_t before = node->chain.tip_height;
  for (int i = 0; i < 200 && node->chain.tip_height == before; ++i) tick_after(milliseconds(100));
  ASSERT_EQ(node->chain.tip_height, before + 1);
  ASSERT_GT(node->tx_count, 0u);
  EXPECT_EQ(node->pool.pending_count(), txs.size() - node->tx_count);
}

TEST_F(Driver, UndecodableAndRefusedBlocksChangeNothing) {
  boot();
  auto r = take_block_bytes(*node, Bytes{1, 2, 3});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "block is not readable");
  Block b;
  b.header.version = 3;
  b.header.chain_id = kTestChain;
  b.header.height = 5;
  auto refused = take_block_bytes(*node, encode_block_payload(b, Commit{}));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error(), "block is not readable");
  EXPECT_EQ(node->chain.tip_height, 0u);
  EXPECT_EQ(file_size(join_path(dir, kBlockLogFile)), 0u);
}

}  // namespace
}  // namespace z1::testing

namespace z1::testing {
namespace {

// A genesis file given at start-up: the same network under new names keeps
// the chain; another network sets the old chain's files aside.
TEST(StartUp, AdoptingAGenesisFile) {
  ManualClock clock;
  const std::string dir = fresh_folder("adopt-genesis");
  prepare_folder(dir);
  {
    auto node = start(dir, clock);
    ASSERT_TRUE(node);
    ASSERT_TRUE(relay_offer(*node, encode(transfer(account_of(10), account_of(11).address, kCoin, 0, true))).ok());
    tick(*node);
    ASSERT_EQ(node->chain.tip_height, 1u);
  }
  auto start_with = [&](const Genesis& g) {
    const std::string file = dir + "-candidate.json";
    std::ofstream(file) << genesis_file_text(g);
    NodeSettings s;
    s.data_folder = dir;
    s.genesis_file = file;
    return start_node(s, &clock, &inline_pool());
  };
  Genesis renamed = make_genesis({});
  renamed.name = "Renamed";
  renamed.ticker = "NEW";
  {
    auto node = start_with(renamed);
    ASSERT_TRUE(node.ok()) << node.error();
    EXPECT_EQ(node.value()->chain.tip_height, 1u);
    EXPECT_EQ(node.value()->genesis.name, "Renamed");
  }
  EXPECT_EQ(parse_genesis(read_text_file(join_path(dir, kGenesisFile))).value().ticker, "NEW");
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    EXPECT_NE(entry.path().filename().string().rfind("previous-chain-", 0), 0u);

  Genesis other = renamed;
  other.chain_id = kTestChain + 1;
  clock.advance(std::chrono::milliseconds(5));
  {
    ::testing::internal::CaptureStdout();
    auto node = start_with(other);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(node.ok()) << node.error();
    EXPECT_EQ(node.value()->chain.tip_height, 0u);
    EXPECT_EQ(node.value()->chain.chain_id, kTestChain + 1);
    const std::string aside = dir + "/previous-chain-" + std::to_string(clock.wall_ms());
    EXPECT_EQ(out, "The network restarted from a new beginning. The old chain's files are in " + aside + ".\n");
    EXPECT_GT(file_size(aside + "/blocks.bin"), 0u);
    EXPECT_TRUE(std::filesystem::exists(aside + "/genesis.json"));
    EXPECT_TRUE(std::filesystem::exists(aside + "/wal.bin"));
  }
  // A bad file is refused before anything changes.
  NodeSettings s;
  s.data_folder = dir;
  s.genesis_file = dir + "-missing.json";
  auto missing = start_node(s, &clock, &inline_pool());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "cannot read " + dir + "-missing.json: No such file or directory");
}

}  // namespace
}  // namespace z1::testing
