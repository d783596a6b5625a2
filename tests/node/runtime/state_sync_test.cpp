// A checkpoint handed over in checked pieces: the manifest's byte form, a
// fetch from several peers that refuses wrong pieces, and the final check
// against a trusted header, over the serving node's own routes.
#include <gtest/gtest.h>

#include "crypto/encoding.h"
#include "node/runtime/state_sync.h"
#include "node/store/block_log.h"
#include "node/store/derived_db.h"
#include "node_fixture.h"

namespace z1::testing {
namespace {

// A lone validator with a checkpoint every two blocks, five blocks made.
class StateSync : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fresh_folder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    prepare_folder(dir);
    NodeSettings s;
    s.checkpoint_every = 2;
    s.checkpoint_min_ms = 0;
    source = start(dir, clock, s);
    ASSERT_TRUE(source);
    const Account_ a = account_of(10), b = account_of(11);
    for (uint64_t n = 0; n < 5; ++n) {
      ASSERT_TRUE(relay_offer(*source, encode(transfer(a, b.address, kCoin, n, n == 0))).ok());
      clock.advance(std::chrono::milliseconds(600));
      tick(*source);
    }
    ASSERT_EQ(source->chain.tip_height, 5u);
    source->derived->drain();
  }
  Header header_at(uint64_t h) {
    auto decoded = decode_block_payload(read_block(source->block_log, h).payload);
    EXPECT_TRUE(decoded.ok());
    return decoded.ok() ? decoded->first.header : Header{};
  }

  std::string dir;
  ManualClock clock;
  std::unique_ptr<NodeState> source;
};

TEST_F(StateSync, ManifestRoundTripsAndRefusesWhatDoesNotAddUp) {
  auto served = serve_checkpoint(7, Hash{}, Bytes(250, 3), 100);
  const CheckpointManifest& m = served->manifest;
  ASSERT_EQ(m.chunks.size(), 3u);
  EXPECT_EQ(m.chunks[2], hash(kCheckpointChunkDomain, Bytes(50, 3)));
  EXPECT_EQ(decode_manifest(encode_manifest(m)), m);
  Bytes longer = encode_manifest(m);
  longer.push_back(0);
  CheckpointManifest short_list = m;
  short_list.chunks.pop_back();
  CheckpointManifest no_size = m;
  no_size.chunk_size = 0;
  for (const Bytes& bad : {longer, encode_manifest(short_list), encode_manifest(no_size)}) {
    EXPECT_FALSE(decode_manifest(bad));
  }
}

// The node's newest checkpoint over its routes, from two peers one of which
// corrupts every piece it gives: the pieces are taken from the honest one,
// and the state rebuilt has the root of the checkpoint block's header.
TEST_F(StateSync, PiecesFromSeveralPeersAreCheckedBeforeUse) {
  InProcessPeer honest{source.get(), std::chrono::milliseconds(0), {}};
  InProcessPeer liar{source.get(), std::chrono::milliseconds(0), [](const std::string& path, std::string& body) {
                       if (path.starts_with("/api/checkpoint/") && !body.empty()) body[0] ^= 1;
                     }};
  const PeerClient good = honest.client(), bad = liar.client();
  PeerClient both = good;
  both.get = [&](const std::string& url) { return url.starts_with("http://liar") ? bad.get(url) : good.get(url); };

  auto m = fetch_manifest(both, "http://honest");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->height, 4u);
  EXPECT_EQ(m->block_hash, block_hash(header_at(4)));

  auto body = fetch_checkpoint_body(both, {"http://liar", "http://honest"}, *m);
  ASSERT_TRUE(body.ok()) << body.error();
  auto cp = checked_checkpoint(body.value(), *m, header_at(4));
  ASSERT_TRUE(cp.ok()) << cp.error();
  EXPECT_EQ(cp->state.root(), header_at(4).state_root);

  auto only_liar = fetch_checkpoint_body(both, {"http://liar"}, *m);
  ASSERT_FALSE(only_liar.ok());
  EXPECT_EQ(only_liar.error().rfind("no peer gave piece 0 of the checkpoint at height 4 right", 0), 0u)
      << only_liar.error();

  // A piece asked for by an old height is refused in words.
  auto gone = good.get("http://honest/api/checkpoint/2/0");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "http://honest/api/checkpoint/2/0 answered 404");
}

// A manifest made up to fit a body of the peer's choosing passes the piece
// checks, and is caught by the trusted header: another block, or a state
// that does not give its root.
TEST_F(StateSync, TheTrustedHeaderDecides) {
  auto served = newest_served_checkpoint(*source);
  ASSERT_TRUE(served);
  const Header four = header_at(4);
  EXPECT_TRUE(checked_checkpoint(served->body, served->manifest, four).ok());
  auto other = checked_checkpoint(served->body, served->manifest, header_at(3));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "the checkpoint at height 4 names another block than the trusted header");

  // The state of height 2 presented as height 4's.
  auto older = decode_checkpoint(served->body);
  ASSERT_TRUE(older.ok());
  std::vector<StoredCheckpoint> stored = source->derived->checkpoints();
  ASSERT_EQ(stored.size(), 2u);
  auto two = decode_checkpoint(stored[1].body);
  ASSERT_TRUE(two.ok());
  RestoredCheckpoint forged = std::move(two.value());
  forged.height = 4;
  forged.hash = block_hash(four);
  forged.parent = older->parent;
  auto fake = serve_checkpoint(4, block_hash(four), encode_checkpoint(forged));
  auto refused = checked_checkpoint(fake->body, fake->manifest, four);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "the checkpoint at height 4 does not give the state root of its block's header");
}

}  // namespace
}  // namespace z1::testing
