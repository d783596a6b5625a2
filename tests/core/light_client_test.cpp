// The light client's checks against a small chain of real headers, states
// and signatures, and a table of forgeries each refused for its own reason.
#include "core/light_client.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "common_fixtures.h"
#include "core/block.h"
#include "core/staking.h"
#include "state/state.h"

namespace z1 {
namespace {

using testing::entry;

constexpr uint32_t kChainId = 9;
constexpr uint64_t kUnbonding = 1'000'000;
constexpr uint64_t kStart = 5'000'000;  // time of block 1
const LightParams kParams{kChainId, kUnbonding};

std::shared_ptr<const Keypair> key(size_t i) {
  static std::map<size_t, std::shared_ptr<const Keypair>> keys;
  auto& k = keys[i];
  if (!k) {
    Seed seed{};
    seed[0] = static_cast<uint8_t>(i + 1);
    seed[1] = 0x4C;
    k = std::make_shared<const Keypair>(Keypair::from_seed(SchemeId::MlDsa65, seed));
  }
  return k;
}

// A registry of the validators `members` (key numbers), each with power 10.
Registry registry_of(const std::vector<size_t>& members) {
  Registry r;
  for (size_t m : members) r.validators.push_back(entry(single(key(m)->public_key()), 10, Address{}));
  return r;
}

// Signatures of `signers` (positions in `set`) over block `hash` at `height`.
Commit sign_commit(const std::vector<size_t>& keys_of_set, const std::vector<size_t>& signers, uint64_t height,
                   const Hash& hash, uint32_t chain_id = kChainId) {
  Commit c;
  const Hash d = vote_digest(chain_id, Step::Precommit, height, 0, hash);
  for (size_t pos : signers) {
    const AuthPolicy p = single(key(keys_of_set[pos])->public_key());
    c.sigs.push_back(CommitSig{static_cast<uint16_t>(pos), sign_with(p, {key(keys_of_set[pos]).get()}, d)});
  }
  return c;
}

// A chain whose state holds only its registry and a per-height marker.
// members[h]: the validators in the state after block h (so they sign h + 1).
struct MiniChain {
  std::vector<std::vector<size_t>> members;
  std::vector<std::unique_ptr<State>> states;
  std::vector<Header> headers;
  std::vector<Commit> commits;  // commits[h] finalises headers[h] (none at 0)

  explicit MiniChain(std::vector<std::vector<size_t>> sets) : members(std::move(sets)) {
    for (uint64_t h = 0; h < members.size(); ++h) {
      auto s = std::make_unique<State>();
      s->insert(registry_key(), encode(registry_of(members[h])));
      Hash marker{};
      marker[0] = static_cast<uint8_t>(h);
      s->insert(hash(domains::kStateParams, marker), Bytes{1, 2, 3});
      Header hd;
      hd.version = 3;
      hd.chain_id = kChainId;
      hd.height = h;
      hd.parent = h == 0 ? Hash{} : block_hash(headers.back());
      hd.time_ms = h == 0 ? 0 : kStart + h * 1000;
      hd.state_root = s->root();
      commits.push_back(h == 0 ? Commit{} : sign_all(h, block_hash(hd)));
      headers.push_back(hd);
      states.push_back(std::move(s));
    }
  }
  // Everyone of the signing set signs.
  Commit sign_all(uint64_t h, const Hash& hash) const {
    std::vector<size_t> all;
    for (size_t i = 0; i < members[h - 1].size(); ++i) all.push_back(i);
    return sign_commit(members[h - 1], all, h, hash);
  }
  ProvedRegistry proved(uint64_t h) const {
    return ProvedRegistry{*states[h]->get(registry_key()), states[h]->prove(registry_key())};
  }
  LightBlock block(uint64_t h) const {
    return LightBlock{headers[h], commits[h], headers[h - 1], proved(h - 1), proved(h)};
  }
  TrustedPoint point(uint64_t h) const {
    ValidatorSet next = validator_set(registry_of(members[h]));
    return TrustedPoint{h, block_hash(headers[h]), headers[h].time_ms, next};
  }
  uint64_t tip() const { return members.size() - 1; }
};

// Validators 0-3 until block 4, then one change per block to 4-7 by block 8.
MiniChain rotating_chain() {
  return MiniChain({{0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}, {1, 2, 3, 4}, {2, 3, 4, 5},
                    {3, 4, 5, 6}, {4, 5, 6, 7}, {4, 5, 6, 7}, {4, 5, 6, 7}});
}

TEST(LightClient, HonestStepsAndSkipsAreAccepted) {
  const MiniChain c = rotating_chain();
  const uint64_t now = kStart + 20'000;
  // One step from the pinned genesis, then a skip over a stable set.
  auto first = verify_light_block(genesis_point(block_hash(c.headers[0])), c.block(1), kParams, now);
  ASSERT_TRUE(first.ok()) << message(first.error());
  ASSERT_TRUE(first.value().point);
  EXPECT_EQ(*first.value().point, c.point(1));
  EXPECT_EQ(first.value().signers, 4u);
  auto skip = verify_light_block(c.point(1), c.block(4), kParams, now);
  ASSERT_TRUE(skip.ok()) << message(skip.error());
  EXPECT_EQ(*skip.value().point, c.point(4));
  // Three of the four validators trusted at block 4 still sign block 6.
  EXPECT_TRUE(verify_light_block(c.point(4), c.block(6), kParams, now).ok());
  // The trusted block itself passes without signatures; an older one does not.
  EXPECT_TRUE(verify_light_block(c.point(4), c.block(4), kParams, now).ok());
  EXPECT_EQ(verify_light_block(c.point(4), c.block(3), kParams, now).error(), LightError::NotNewer);
}

TEST(LightClient, WalkFromGenesisBisectsWhereTheSetChanged) {
  const MiniChain c = rotating_chain();
  std::vector<uint64_t> fetched;
  const LightSource fetch = [&](uint64_t h) -> Result<LightBlock, std::string> {
    fetched.push_back(h);
    return c.block(h);
  };
  auto walk = verify_to(genesis_point(block_hash(c.headers[0])), c.block(c.tip()), kParams, kStart + 20'000, fetch);
  ASSERT_TRUE(walk.ok()) << walk.error();
  EXPECT_EQ(walk.value().point, c.point(c.tip()));
  // Block 1 first (the genesis allows no skip), then the direct skip from 1
  // to 9 lacks overlap (none of 0-3 signs block 9), so it bisects.
  ASSERT_FALSE(fetched.empty());
  EXPECT_EQ(fetched.front(), 1u);
  EXPECT_GT(fetched.size(), 1u);
  EXPECT_LT(walk.value().checked, c.tip());  // fewer than every header
  // A source that cannot serve a pivot ends the walk with its text.
  const LightSource none = [](uint64_t) -> Result<LightBlock, std::string> { return Err{std::string("gone")}; };
  auto cut = verify_to(c.point(1), c.block(c.tip()), kParams, kStart + 20'000, none);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error(), "gone");
}

// Forgeries, each a changed copy of an honest light block, and the reason it
// is refused.
TEST(LightClient, ForgeriesAreRefused) {
  const MiniChain c = rotating_chain();
  const uint64_t now = kStart + 20'000;
  // An invented chain tail: the forger's own validators 10-13 in a made-up
  // parent state, signing a made-up block 3 on top of it.
  const MiniChain forged({{0, 1, 2, 3}, {0, 1, 2, 3}, {10, 11, 12, 13}, {10, 11, 12, 13}});

  struct Case {
    const char* name;
    TrustedPoint trusted;
    LightBlock block;
    uint64_t now;
    LightError want;
  };
  std::vector<Case> cases;
  {  // the forger's set and block, skipping from block 1
    LightBlock b = forged.block(3);
    cases.push_back({"invented set", c.point(1), b, now, LightError::TooLittleOverlap});
  }
  {  // the forger's set slipped under the honest parent header
    LightBlock b = c.block(3);
    b.parent_registry = forged.proved(2);
    cases.push_back({"set proven against the wrong root", c.point(1), b, now, LightError::SetNotProven});
  }
  {  // an honest registry, but proved under a later block's root
    LightBlock b = c.block(6);
    b.parent_registry = c.proved(6);
    cases.push_back({"set from another height", c.point(4), b, now, LightError::SetNotProven});
  }
  {  // two of four equal validators: exactly half, not more than two-thirds
    LightBlock b = c.block(2);
    b.commit = sign_commit(c.members[1], {0, 1}, 2, block_hash(b.header));
    cases.push_back({"commit with too little power", c.point(1), b, now, LightError::NotSigned});
  }
  {  // validators 4-7 sign block 9; none of the trusted 0-3 does
    cases.push_back({"skip with too little overlap", c.point(3), c.block(9), now, LightError::TooLittleOverlap});
  }
  {  // honest skip, but from a point as old as the unbonding period
    cases.push_back({"expired trusted point", c.point(1), c.block(3), c.headers[1].time_ms + kUnbonding,
                     LightError::Expired});
  }
  {  // the next block of a fork that left the chain at block 1
    LightBlock b = forged.block(3);
    cases.push_back({"forked header", c.point(2), b, now, LightError::Forked});
  }
  {  // another block at the trusted height
    cases.push_back({"other block at the trusted height", c.point(2), forged.block(2), now, LightError::Forked});
  }
  {  // a parent header that is not the one the block's link names
    LightBlock b = c.block(3);
    b.parent = c.headers[1];
    cases.push_back({"parent that does not link", c.point(1), b, now, LightError::BrokenLink});
  }
  {
    LightBlock b = c.block(2);
    b.header.chain_id = kChainId + 1;
    cases.push_back({"other chain", c.point(1), b, now, LightError::OtherChain});
  }
  {  // signatures made for another chain id
    LightBlock b = c.block(2);
    b.commit = sign_commit(c.members[1], {0, 1, 2, 3}, 2, block_hash(b.header), kChainId + 1);
    cases.push_back({"signatures of another chain", c.point(1), b, now, LightError::NotSigned});
  }
  {  // a skip from a genesis known only by its hash
    cases.push_back({"skip from a bare genesis", genesis_point(block_hash(c.headers[0])), c.block(3), now,
                     LightError::NoSkipFromHere});
  }
  {  // the registry said to follow the block, proved under another root
    LightBlock b = c.block(2);
    b.registry = c.proved(1);
    cases.push_back({"next set not proven", c.point(1), b, now, LightError::NextNotProven});
  }
  for (const Case& k : cases) {
    auto r = verify_light_block(k.trusted, k.block, kParams, k.now);
    ASSERT_FALSE(r.ok()) << k.name;
    EXPECT_EQ(r.error(), k.want) << k.name << ": " << message(r.error());
  }
  // The honest counterparts of the time and power cases pass.
  EXPECT_TRUE(verify_light_block(c.point(1), c.block(3), kParams, c.headers[1].time_ms + kUnbonding - 1).ok());
  LightBlock three_of_four = c.block(2);
  three_of_four.commit = sign_commit(c.members[1], {0, 1, 3}, 2, block_hash(three_of_four.header));
  EXPECT_TRUE(verify_light_block(c.point(1), three_of_four, kParams, now).ok());
}

TEST(LightClient, EncodingsRoundTrip) {
  const MiniChain c = rotating_chain();
  const LightBlock b = c.block(5);
  EXPECT_EQ(decode_exact<LightBlock>(encode(b)).value(), b);
  LightBlock bare = b;
  bare.registry.reset();
  EXPECT_EQ(decode_exact<LightBlock>(encode(bare)).value(), bare);
  const TrustedPoint p = c.point(5);
  const Bytes bytes = encode(p);
  EXPECT_EQ(decode_exact<TrustedPoint>(bytes).value(), p);
  // height, hash, time, then the set's count: 4 validators
  ASSERT_GE(bytes.size(), 52u);
  EXPECT_EQ(bytes[48], 4);
  EXPECT_FALSE(decode_exact<TrustedPoint>(ByteView(bytes.data(), bytes.size() - 1)).ok());
}

}  // namespace
}  // namespace z1
