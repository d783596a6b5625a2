// Views of the state at one block, read while later blocks join the chain,
// and the query runner's bounds and turns.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/account.h"
#include "crypto/encoding.h"
#include "node/runtime/driver.h"
#include "node/runtime/query_runner.h"
#include "node/runtime/state_views.h"
#include "node_fixture.h"

namespace z1::testing {
namespace {

using std::chrono::milliseconds;

class StateViews : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fresh_folder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    prepare_folder(dir);
    node = start(dir, clock);
    ASSERT_TRUE(node);
  }
  // One transfer from a to `to`, committed as the next block.
  void next_block(const Address& to, uint64_t amount) {
    const uint64_t h = node->chain.tip_height;
    auto id = relay_offer(*node, encode(transfer(a, to, amount, nonce, nonce == 0)));
    ASSERT_TRUE(id.ok()) << id.error();
    ++nonce;
    clock.advance(milliseconds(600));
    tick(*node);
    ASSERT_EQ(node->chain.tip_height, h + 1);
  }
  std::optional<Bytes> now(const Address& who) const { return node->chain.state.get(account_key(who)); }

  std::string dir;
  ManualClock clock;
  std::unique_ptr<NodeState> node;
  Account_ a = account_of(10), b = account_of(11);
  Address fresh = account_of(40).address;  // holds nothing at genesis
  uint64_t nonce = 0;
};

TEST_F(StateViews, AViewKeepsReadingItsBlockWhileTheChainMovesOn) {
  struct Seen {
    StateView view;
    uint64_t height;
    std::optional<Bytes> a, b, fresh;
  };
  std::vector<Seen> seen;
  auto take = [&] {
    std::lock_guard<std::mutex> hold(node->lock);
    seen.push_back({StateView::take(*node), node->chain.tip_height, now(a.address), now(b.address), now(fresh)});
  };
  take();
  next_block(b.address, 5 * kCoin);
  take();
  next_block(fresh, 7 * kCoin);  // creates an account the older views never saw
  next_block(b.address, 1 * kCoin);
  take();
  ASSERT_EQ(node->chain.tip_height, 3u);
  ASSERT_FALSE(seen[0].fresh);
  ASSERT_TRUE(now(fresh));
  for (const Seen& s : seen) {
    SCOPED_TRACE(s.height);
    EXPECT_EQ(s.view.height(), s.height);
    EXPECT_EQ(s.view.get(account_key(a.address)), s.a);
    EXPECT_EQ(s.view.get(account_key(b.address)), s.b);
    EXPECT_EQ(s.view.get(account_key(fresh)), s.fresh);
    // A key no block wrote reads as the tree holds it.
    EXPECT_EQ(s.view.get(registry_key()), node->chain.state.get(registry_key()));
  }
  EXPECT_NE(seen[0].a, seen[1].a);
  EXPECT_NE(seen[1].b, seen[2].b);
}

TEST_F(StateViews, ReplacedValuesAreKeptOnlyWhileAViewNeedsThem) {
  std::weak_ptr<const StateChanges> unused = node->history.now();
  next_block(b.address, 1 * kCoin);
  EXPECT_EQ(node->history.now(), unused.lock()) << "no view: the block kept nothing";
  EXPECT_FALSE(node->history.now()->next);

  std::optional<StateView> view;
  {
    std::lock_guard<std::mutex> hold(node->lock);
    view = StateView::take(*node);
  }
  std::weak_ptr<const StateChanges> held = node->history.now();
  next_block(b.address, 1 * kCoin);
  next_block(b.address, 1 * kCoin);
  ASSERT_FALSE(held.expired());
  ASSERT_TRUE(held.lock()->next);
  EXPECT_FALSE(held.lock()->replaced.empty());
  view.reset();
  EXPECT_TRUE(held.expired());
  next_block(b.address, 1 * kCoin);
  EXPECT_FALSE(node->history.now()->next);
}

TEST(QueryRunnerBounds, RefusesBeyondItsHoldAndServesClientsByTurns) {
  // One thread, five held at most, three per client.
  QueryRunner runner(1, 5, 3);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> order;
  std::vector<std::thread> callers;
  std::atomic<int> refused{0};
  // A request of `steps` calls named name.0, name.1, ...
  auto call = [&](const std::string& client, const std::string& name, size_t steps = 1) {
    callers.emplace_back([&, client, name, steps] {
      const bool ran = runner.run(client, steps, [&, name](size_t i) {
        std::unique_lock<std::mutex> g(mu);
        order.push_back(name + "." + std::to_string(i));
        cv.wait(g, [&] { return release; });
      });
      if (!ran) ++refused;
    });
    const size_t n = callers.size();
    for (int i = 0; i < 10'000 && runner.held() != n; ++i) std::this_thread::sleep_for(milliseconds(1));
    ASSERT_EQ(runner.held(), n);
  };
  call("greedy", "g1");
  // The one thread is busy with g1 before anything else comes.
  for (int i = 0; i < 10'000; ++i) {
    {
      std::lock_guard<std::mutex> g(mu);
      if (!order.empty()) break;
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  call("greedy", "g2", 2);
  call("greedy", "g3");
  // The greedy client holds its share: refused at once.
  EXPECT_FALSE(runner.run("greedy", 1, [](size_t) { ADD_FAILURE() << "ran beyond the client's share"; }));
  call("other", "o1");
  call("third", "t1");
  // The runner holds its limit: refused whoever asks.
  EXPECT_FALSE(runner.run("fourth", 1, [](size_t) { ADD_FAILURE() << "ran beyond the runner's hold"; }));
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
  }
  cv.notify_all();
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(runner.held(), 0u);
  // g1 was running when the others came; then the clients took turns, one
  // call each, so the greedy client's batch and its next request waited
  // behind the requests that came after them.
  EXPECT_EQ(order, (std::vector<std::string>{"g1.0", "g2.0", "o1.0", "t1.0", "g2.1", "g3.0"}));
}

}  // namespace
}  // namespace z1::testing
