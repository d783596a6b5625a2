// Reading what peers send, and passes with a peer answered in-process.
#include <gtest/gtest.h>

#include <atomic>

#include "node/runtime/peers.h"
#include "node/runtime/pruner.h"
#include "node/store/derived_db.h"
#include "node_fixture.h"

namespace z1::testing {
namespace {

TEST(PeerStatus, ReadsTheThreeCounts) {
  auto s = parse_peer_status(R"({"height":7,"evidence":2,"commit_sigs":3,"other":"x"})");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->height, 7u);
  EXPECT_EQ(s->evidence, 2u);
  EXPECT_EQ(s->commit_sigs, 3u);
  auto top = parse_peer_status(R"({"height":18446744073709551615,"evidence":0,"commit_sigs":0})");
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(top->height, UINT64_MAX);
}

// A float beyond 64 bits was converted with undefined behaviour, and a
// negative number or a fraction was silently turned into some count.
TEST(PeerStatus, RefusesWhatIsNotAWholeCount) {
  for (const char* body : {R"({"height":2.8888888888888888e30,"evidence":0,"commit_sigs":0})",
                           R"({"height":18446744073709551616,"evidence":0,"commit_sigs":0})",
                           R"({"height":1,"evidence":-1,"commit_sigs":0})",
                           R"({"height":1,"evidence":0,"commit_sigs":1.5})"}) {
    auto s = parse_peer_status(body);
    ASSERT_FALSE(s.ok()) << body;
    EXPECT_NE(s.error().find("must be an unsigned integer"), std::string::npos) << s.error();
  }
  EXPECT_FALSE(parse_peer_status(R"({"height":"1","evidence":0,"commit_sigs":0})").ok());
  EXPECT_FALSE(parse_peer_status(R"([1,2,3])").ok());
  EXPECT_FALSE(parse_peer_status("{").ok());
}

// Two nodes of one network on folders of their own: `source` has made
// `blocks` blocks of one transfer each, `fresh` has none.
class CatchUp : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    source_dir = fresh_folder(name + "-source");
    fresh_dir = fresh_folder(name + "-fresh");
    prepare_folder(source_dir);
    prepare_folder(fresh_dir);
    source = start(source_dir, source_clock);
    fresh = start(fresh_dir, fresh_clock);
    ASSERT_TRUE(source && fresh);
  }
  void make_blocks(uint64_t blocks) {
    const Account_ a = account_of(10), b = account_of(11);
    for (uint64_t n = 0; n < blocks; ++n) {
      ASSERT_TRUE(relay_offer(*source, encode(transfer(a, b.address, kCoin, n, n == 0))).ok());
      source_clock.advance(std::chrono::milliseconds(600));
      tick(*source);
      ASSERT_EQ(source->chain.tip_height, n + 1);
    }
  }

  std::string source_dir, fresh_dir;
  ManualClock source_clock, fresh_clock;
  std::unique_ptr<NodeState> source, fresh;
};

// Over a link with a round trip per request, a node behind fetched one
// block at a time, so catching up took a round trip per block on top of
// checking it. Now several blocks are asked for while the earliest is
// applied, still in order.
TEST_F(CatchUp, KeepsSeveralBlockRequestsInFlight) {
  make_blocks(12);
  std::atomic<int> now{0}, most{0};
  InProcessPeer peer{source.get(), std::chrono::milliseconds(40), {}};
  const PeerClient inner = peer.client();
  PeerClient client = inner;
  client.get = [&](const std::string& url) {
    const bool block = url.find("/api/block/") != std::string::npos;
    if (block) {
      const int n = ++now;
      for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
      }
    }
    auto r = inner.get(url);
    if (block) --now;
    return r;
  };
  PeerCursor cursor;
  auto pass = sync_with_peer(*fresh, client, "http://source", 0, cursor);
  ASSERT_TRUE(pass.ok()) << pass.error();
  EXPECT_EQ(fresh->chain.tip_height, 12u);
  EXPECT_EQ(fresh->chain.tip_hash, source->chain.tip_hash);
  EXPECT_EQ(fresh->chain.state.root(), source->chain.state.root());
  EXPECT_EQ(most.load(), static_cast<int>(kFetchAhead));
  EXPECT_TRUE(fresh->blocks_in_flight.empty());
}

// A refused block ends the pass with its height in the text; the blocks
// before it stay applied, the ones asked for after it are dropped and their
// claims given back, so another peer may bring them.
TEST_F(CatchUp, StopsAtARefusedBlockAndGivesBackTheRest) {
  make_blocks(9);
  InProcessPeer peer{source.get(), std::chrono::milliseconds(5), [](const std::string& path, std::string& body) {
                       if (path == "/api/block/4/raw" && !body.empty()) body[body.size() / 2] ^= 0x5a;
                     }};
  PeerCursor cursor;
  auto pass = sync_with_peer(*fresh, peer.client(), "http://source", 0, cursor);
  ASSERT_FALSE(pass.ok());
  EXPECT_EQ(pass.error().rfind("block 4 from http://source is invalid: ", 0), 0u) << pass.error();
  EXPECT_EQ(fresh->chain.tip_height, 3u);
  EXPECT_TRUE(fresh->blocks_in_flight.empty());
  // Served unchanged, the rest follows on the next pass.
  InProcessPeer honest{source.get(), std::chrono::milliseconds(0), {}};
  ASSERT_TRUE(sync_with_peer(*fresh, honest.client(), "http://source", 0, cursor).ok());
  EXPECT_EQ(fresh->chain.tip_hash, source->chain.tip_hash);
}

// A pruning node drops the blocks more than its share below its newest
// written checkpoint; a node behind it is told, either way round, that it
// must go elsewhere for those blocks, instead of a bare failure.
TEST(PrunedPeer, PrunesBelowItsCheckpointAndSaysSoBothWays) {
  const std::string name = "PrunedPeer";
  const std::string source_dir = fresh_folder(name + "-source"), fresh_dir = fresh_folder(name + "-fresh");
  prepare_folder(source_dir);
  prepare_folder(fresh_dir);
  ManualClock source_clock, fresh_clock;
  NodeSettings s;
  s.checkpoint_every = 2;
  s.checkpoint_min_ms = 0;
  s.prune_blocks = 3;
  auto source = start(source_dir, source_clock, s);
  auto fresh = start(fresh_dir, fresh_clock);
  ASSERT_TRUE(source && fresh);
  const Account_ a = account_of(10), b = account_of(11);
  for (uint64_t n = 0; n < 9; ++n) {
    ASSERT_TRUE(relay_offer(*source, encode(transfer(a, b.address, kCoin, n, n == 0))).ok());
    source_clock.advance(std::chrono::milliseconds(600));
    tick(*source);
  }
  ASSERT_EQ(source->chain.tip_height, 9u);
  source->derived->drain();
  bool pruned = false;
  ASSERT_FALSE(prune_once(*source, pruned));
  ASSERT_TRUE(pruned);
  EXPECT_EQ(source->block_log.base(), 5u);  // newest checkpoint 8, 3 kept below it
  EXPECT_EQ(prune_target(*source), std::nullopt);
  ASSERT_FALSE(prune_once(*source, pruned));
  EXPECT_FALSE(pruned);

  InProcessPeer to_source{source.get(), std::chrono::milliseconds(0), {}};
  PeerCursor cursor;
  auto fetched = sync_with_peer(*fresh, to_source.client(), "http://source", 0, cursor);
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error(),
            "http://source no longer keeps block 1 (it prunes its block log); catching up needs an archive node or a "
            "start from a state checkpoint");
  EXPECT_EQ(fresh->chain.tip_height, 0u);

  InProcessPeer to_fresh{fresh.get(), std::chrono::milliseconds(0), {}};
  PeerCursor back;
  auto pushed = sync_with_peer(*source, to_fresh.client(), "http://fresh", 0, back);
  ASSERT_FALSE(pushed.ok());
  EXPECT_EQ(pushed.error(),
            "http://fresh is behind the blocks this node keeps (it pruned up to block 5); it needs an archive node or "
            "a start from a state checkpoint");
}

}  // namespace
}  // namespace z1::testing
