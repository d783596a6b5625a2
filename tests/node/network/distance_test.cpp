// Four validators whose every peer link passes through a proxy with a
// one-way delay, and what happens when links are cut or narrowed while they
// run: a 2/2 split, a minority cut off, one direction of one link lost, and
// a validator behind a 10 Mbit/s link. One network serves every test of
// this file; each test heals it first and waits until all nodes are level.
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "crypto/encoding.h"
#include "distant_network.h"
#include "http_test.h"

namespace z1::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr auto kDelay = milliseconds(25);

Address address_of_byte(uint8_t b) {
  Address a{};
  a.fill(b);
  return a;
}

bool receipt_found(const Network& net, size_t i, const Hash& id) {
  auto r = get_json(net.port(i), "/api/receipt/" + to_hex(id));
  return r.is_object() && r["found"] == true;
}

// Every stored chain agrees with node 0's on every height both hold.
void expect_one_chain(const Network& net) {
  const StoredChain first = read_chain(net.folder(0));
  for (size_t i = 1; i < net.size(); ++i) {
    const StoredChain c = read_chain(net.folder(i));
    const size_t common = std::min(first.blocks.size(), c.blocks.size());
    for (size_t h = 0; h < common; ++h) {
      EXPECT_EQ(block_hash(c.blocks[h].header), block_hash(first.blocks[h].header)) << "node " << i << " height "
                                                                                      << h + 1;
    }
  }
}

// Waits until the listed nodes stand at one height of at least `min`.
std::optional<uint64_t> wait_level(const Network& net, const std::vector<size_t>& nodes, uint64_t min,
                                   milliseconds limit) {
  std::optional<uint64_t> level;
  eventually(
      [&] {
        std::optional<uint64_t> first;
        for (size_t i : nodes) {
          auto h = net.height(i);
          if (!h || *h < min) return false;
          if (!first) first = h;
          if (*h != *first) return false;
        }
        level = first;
        return true;
      },
      limit);
  return level;
}

const std::vector<size_t> kAll = {0, 1, 2, 3};

class Distance : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dn_ = new DistantNetwork("net-distance", 4);
    dn_->links.set_delay(kDelay);
    ASSERT_TRUE(dn_->net.start_all());
  }
  static void TearDownTestSuite() {
    delete dn_;
    dn_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(dn_, nullptr);
    dn_->links.heal();
    dn_->links.set_bandwidth_all(0);
    // A block everyone holds, so each test starts from one level.
    auto id = net().transfer(0, 1'000, address_of_byte(1));
    ASSERT_TRUE(id);
    ASSERT_TRUE(eventually([&] { return receipt_found(net(), 0, *id); }, seconds(60)));
    auto level = wait_level(net(), kAll, 1, seconds(60));
    ASSERT_TRUE(level);
    level_ = *level;
  }
  Network& net() { return dn_->net; }
  LinkProxy& links() { return dn_->links; }

  // A transfer through node `via`, final at node `at`.
  void final_transfer(size_t via, size_t at, uint8_t to) {
    auto id = net().transfer(via, 1'000, address_of_byte(to));
    ASSERT_TRUE(id);
    ASSERT_TRUE(eventually([&] { return receipt_found(net(), at, *id); }, seconds(60)));
  }

  static DistantNetwork* dn_;
  uint64_t level_ = 0;
};

DistantNetwork* Distance::dn_ = nullptr;

TEST_F(Distance, TwoTwoSplitStopsWithoutForkAndResumesSoonAfterHealing) {
  links().split({0, 1}, {2, 3});
  auto id = net().transfer(0, 1'000, address_of_byte(2));
  ASSERT_TRUE(id);
  // Neither half holds more than two thirds: nothing may be finalised,
  // however long the split lasts.
  const auto window_end = Clock::now() + seconds(6);
  while (Clock::now() < window_end) {
    for (size_t i : kAll) EXPECT_EQ(net().height(i).value_or(level_), level_) << "node " << i;
    std::this_thread::sleep_for(milliseconds(250));
  }
  links().heal();
  const auto healed = Clock::now();
  ASSERT_TRUE(eventually([&] { return receipt_found(net(), 0, *id); }, seconds(60)));
  ASSERT_TRUE(wait_level(net(), kAll, level_ + 1, seconds(60)));
  // A few seconds: the time-outs of the rounds the split ran through, not
  // the client's request limit.
  EXPECT_LT(Clock::now() - healed, seconds(15));
  expect_one_chain(net());
}

TEST_F(Distance, MinorityCutOffTheRestGoOnAndItCatchesUp) {
  links().split({3}, {0, 1, 2});
  for (uint8_t k = 0; k < 3; ++k) final_transfer(0, 0, 3);
  ASSERT_TRUE(wait_level(net(), {0, 1, 2}, level_ + 3, seconds(60)));
  EXPECT_EQ(net().height(3), level_);
  links().heal();
  const uint64_t target = *net().height(0);
  ASSERT_TRUE(net().wait_height(3, target, seconds(60)));
  expect_one_chain(net());
}

TEST_F(Distance, OneDirectionOfALinkLostEveryNodeKeepsUp) {
  // What node 0 sends to node 1 vanishes: its pushes and polls to node 1
  // hang, and so do node 1's requests to node 0, whose answers are lost.
  links().cut(0, 1);
  for (uint8_t k = 0; k < 3; ++k) {
    final_transfer(0, 0, 4);
    ASSERT_TRUE(wait_level(net(), kAll, level_ + 1 + k, seconds(60))) << k;
  }
  links().restore(0, 1);
  expect_one_chain(net());
}

TEST_F(Distance, ValidatorBehindANarrowLinkKeepsUp) {
  for (size_t j : {0, 1, 2}) links().set_bandwidth_both(3, j, 10'000'000);
  // A hundred transfers at once through the narrow node: their blocks
  // cross its links in both directions.
  Signer_& founder = net().founder();
  std::vector<Hash> ids;
  for (int k = 0; k < 100; ++k) {
    auto id = net().transfer(3, 1'000, address_of_byte(5), &founder);
    ASSERT_TRUE(id) << k;
    ids.push_back(*id);
  }
  for (size_t i : kAll) {
    ASSERT_TRUE(eventually([&] { return receipt_found(net(), i, ids.back()); }, seconds(90))) << "node " << i;
  }
  ASSERT_TRUE(wait_level(net(), kAll, level_ + 1, seconds(60)));
  // It went through the narrow links, not around them.
  EXPECT_GT(links().bytes(3, 0) + links().bytes(0, 3), 100u * 3000u);
  expect_one_chain(net());
}

}  // namespace
}  // namespace z1::test
