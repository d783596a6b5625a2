// The metrics page's parts: histogram buckets, the submission times, the
// route groups, and GET /metrics on a real node (started through the real
// start-up path, with a hand-moved clock) after a transaction was posted
// and committed.
#include <cstring>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "../http/http_fixture.h"
#include "node/metrics/metrics.h"
#include "node/store/derived_db.h"

namespace z1::testing {
namespace {

using std::chrono::milliseconds;

// "name{labels}" -> value, for every sample line; also checks that every
// sample belongs to a family announced by HELP and TYPE lines before it.
std::map<std::string, std::string> samples_of(const std::string& page) {
  std::map<std::string, std::string> out;
  std::set<std::string> typed;
  std::istringstream in(page);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("# TYPE ")) {
      std::istringstream words(line.substr(7));
      std::string name;
      words >> name;
      typed.insert(name);
      continue;
    }
    if (line.starts_with("#")) continue;
    const size_t space = line.rfind(' ');
    EXPECT_NE(space, std::string::npos) << line;
    const std::string key = line.substr(0, space);
    std::string family = key.substr(0, key.find('{'));
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      if (family.ends_with(suffix) && typed.count(family.substr(0, family.size() - std::strlen(suffix)))) {
        family.resize(family.size() - std::strlen(suffix));
      }
    }
    EXPECT_TRUE(typed.count(family)) << "no TYPE line before " << line;
    EXPECT_TRUE(out.emplace(key, line.substr(space + 1)).second) << "repeated sample " << key;
  }
  return out;
}

TEST(Histogram, BucketsHoldValuesUpToTheirBound) {
  Histogram h({0.1, 1, 10});
  struct Case {
    double value;
    size_t bucket;
  };
  const Case cases[] = {{0, 0}, {0.1, 0}, {0.10001, 1}, {1, 1}, {9.99, 2}, {10, 2}, {10.5, 3}, {1e9, 3}};
  for (const Case& c : cases) h.observe(c.value);
  std::vector<uint64_t> expected(4, 0);
  double sum = 0;
  for (const Case& c : cases) {
    ++expected[c.bucket];
    sum += c.value;
  }
  EXPECT_EQ(h.counts, expected);
  EXPECT_EQ(h.count, std::size(cases));
  EXPECT_DOUBLE_EQ(h.sum, sum);
}

TEST(SubmissionTimes, AnswersEachIdOnceAndForgetsTheOldestPastItsLimit) {
  using Instant = SubmissionTimes::Instant;
  const Instant t0{std::chrono::hours(5)};
  auto id = [](uint8_t n) {
    Hash h{};
    h.fill(n);
    return h;
  };
  SubmissionTimes times(3);
  for (uint8_t i = 1; i <= 3; ++i) times.taken(id(i), t0 + milliseconds(i));
  EXPECT_EQ(times.committed(id(2)), t0 + milliseconds(2));
  EXPECT_FALSE(times.committed(id(2)));  // answered once
  times.taken(id(4), t0 + milliseconds(4));
  times.taken(id(5), t0 + milliseconds(5));  // four living: the oldest (1) goes
  EXPECT_EQ(times.size(), 3u);
  EXPECT_FALSE(times.committed(id(1)));
  EXPECT_EQ(times.committed(id(3)), t0 + milliseconds(3));
  // Taken again (a resubmission): the newer time counts.
  times.taken(id(4), t0 + milliseconds(40));
  EXPECT_EQ(times.committed(id(4)), t0 + milliseconds(40));
  // Many answered entries behind one living entry do not pile up.
  for (int round = 0; round < 100; ++round) {
    times.taken(id(9), t0 + milliseconds(100 + round));
    times.committed(id(9));
  }
  EXPECT_EQ(times.committed(id(5)), std::nullopt);  // pushed out as the queue's oldest
  EXPECT_EQ(times.size(), 0u);
}

TEST(RouteGroup, EveryRouteFamilyHasItsGroupAndOddPathsShareOne) {
  struct Case {
    const char* method;
    const char* path;
    const char* group;
  };
  const Case cases[] = {
      {"GET", "/api/status", "chain"},
      {"GET", "/api/account/ab", "chain"},
      {"GET", "/api/receipt/ab", "chain"},
      {"GET", "/api/fees", "chain"},
      {"POST", "/api/tx", "submit"},
      {"POST", "/api/tx/relay", "peer"},
      {"GET", "/api/tx/ab", "explorer"},
      {"POST", "/api/query", "query"},
      {"POST", "/api/queries", "query"},
      {"POST", "/api/faucet", "faucet"},
      {"POST", "/api/faucet/direct", "faucet"},
      {"GET", "/api/blocks", "explorer"},
      {"GET", "/api/block/7", "explorer"},
      {"GET", "/api/block/7/raw", "peer"},
      {"POST", "/api/block", "peer"},
      {"GET", "/api/consensus/3/0", "peer"},
      {"GET", "/api/txs/0", "peer"},
      {"GET", "/api/dex/pair", "dex"},
      {"GET", "/metrics", "metrics"},
      {"POST", "/metrics", "unknown"},
      {"GET", "/", "static"},
      {"GET", "/pkg/l1_wasm.js", "static"},
      {"OPTIONS", "/api/tx", "options"},
      {"GET", "/api/no-such-route", "unknown"},
      {"PUT", "/api/status", "unknown"},
      {"POST", "/index.html", "unknown"},
      {"DELETE", "/", "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(route_group(c.method, c.path), c.group) << c.method << " " << c.path;
}

TEST(HttpCounts, EachAnswerCountsOnceUnderItsGroupAndStatus) {
  auto count = [](std::string_view group, unsigned status) {
    for (const HttpCount& c : http_answer_counts())
      if (c.group == group && c.status == status) return c.answers;
    return uint64_t{0};
  };
  const uint64_t chain404 = count("chain", 404), explorer200 = count("explorer", 200);
  count_http_answer("GET", "/api/account/zz?x=1", 404);
  count_http_answer("GET", "/api/account/zz", 404);
  count_http_answer("GET", "/api/blocks?limit=5", 200);
  count_http_answer("GET", "/api/blocks", 42);  // not a status: ignored
  EXPECT_EQ(count("chain", 404), chain404 + 2);
  EXPECT_EQ(count("explorer", 200), explorer200 + 1);
}

TEST(FormatMetrics, PeersByHealthAndTheNewestBlocksAge) {
  MetricsSnapshot s;
  s.chain_height = 12;
  s.peers = {PeerHealth::Reachable, PeerHealth::Unreachable, PeerHealth::Reachable, PeerHealth::Unknown};
  OutsideFigures o;
  o.relay_queued = 3;
  o.relay_peers = {RelayPeerFigures{"http://a:1", 4, 400, 0}, RelayPeerFigures{"http://b\"\\\n", 0, 0, 9}};
  o.http = {HttpCount{"chain", 200, 5}, HttpCount{"submit", 400, 1}};
  auto page = samples_of(format_metrics(s, o));
  EXPECT_EQ(page["z1_peers{state=\"reachable\"}"], "2");
  EXPECT_EQ(page["z1_peers{state=\"unreachable\"}"], "1");
  EXPECT_EQ(page["z1_peers{state=\"unknown\"}"], "1");
  EXPECT_EQ(page["z1_relay_queue_transactions"], "3");
  EXPECT_EQ(page["z1_relay_peer_queue_transactions{peer=\"http://a:1\"}"], "4");
  EXPECT_EQ(page["z1_relay_peer_queue_bytes{peer=\"http://a:1\"}"], "400");
  // Quotes, backslashes and line feeds in a label value are escaped.
  EXPECT_EQ(page["z1_relay_peer_dropped_total{peer=\"http://b\\\"\\\\\\n\"}"], "9");
  EXPECT_EQ(page["z1_http_requests_total{group=\"chain\",code=\"200\"}"], "5");
  EXPECT_EQ(page["z1_http_requests_total{group=\"submit\",code=\"400\"}"], "1");
  // No block yet: no block time to speak of.
  EXPECT_FALSE(page.count("z1_chain_last_block_age_seconds"));
  EXPECT_FALSE(page.count("z1_process_resident_memory_bytes"));

  s.last_block_ms = 1'760'000'000'000;
  s.now_ms = s.last_block_ms.value() + 2'500;
  o.resident_bytes = 4096;
  page = samples_of(format_metrics(s, o));
  EXPECT_EQ(page["z1_chain_last_block_age_seconds"], "2.5");
  EXPECT_EQ(page["z1_chain_last_block_timestamp_seconds"], "1760000000");
  EXPECT_EQ(page["z1_process_resident_memory_bytes"], "4096");
  // A clock behind the block's time gives age 0, not a huge number.
  s.now_ms = s.last_block_ms.value() - 10;
  EXPECT_EQ(samples_of(format_metrics(s, o))["z1_chain_last_block_age_seconds"], "0");
}

class MetricsPage : public HttpNode {};

// The page is most wanted when the node is stuck: with the node lock held
// elsewhere it answers at once from the newest copy and says how old it is.
TEST_F(MetricsPage, ABusyNodeLockGivesTheNewestCopyAtOnceWithItsAge) {
  boot();
  auto page = samples_of(get("/metrics").body);
  EXPECT_EQ(page["z1_metrics_copy_age_seconds"], "0");
  EXPECT_EQ(page["z1_pool_transactions"], "0");
  EXPECT_EQ(page["z1_index_queue_blocks"], "0");
  const Account_ a = account_of(10), b = account_of(11);
  ASSERT_EQ(post_tx(transfer(a, b.address, 5 * kCoin, 0, true)).status, 200);

  // Another thread holds the lock for three seconds at most.
  std::promise<void> taken, done;
  std::thread holder([&] {
    std::lock_guard<std::mutex> hold(node->lock);
    taken.set_value();
    (void)done.get_future().wait_for(std::chrono::seconds(3));
  });
  taken.get_future().wait();
  const auto asked = std::chrono::steady_clock::now();
  const Answer busy = get("/metrics");
  const auto took = std::chrono::steady_clock::now() - asked;
  done.set_value();
  holder.join();
  EXPECT_LT(took, milliseconds(1000));
  ASSERT_EQ(busy.status, 200);
  page = samples_of(busy.body);
  EXPECT_EQ(page["z1_pool_transactions"], "0");  // the copy from before the POST
  EXPECT_GT(std::stod(page["z1_metrics_copy_age_seconds"]), 0.0);
  EXPECT_EQ(page["z1_chain_height"], "0");

  page = samples_of(get("/metrics").body);
  EXPECT_EQ(page["z1_pool_transactions"], "1");
  EXPECT_EQ(page["z1_metrics_copy_age_seconds"], "0");
}

TEST_F(MetricsPage, CountsACommittedTransactionAndItsWaitFromThePost) {
  boot();
  Answer before = get("/metrics");
  ASSERT_EQ(before.status, 200);
  EXPECT_EQ(before.type, "text/plain; version=0.0.4; charset=utf-8");
  auto page = samples_of(before.body);
  EXPECT_EQ(page["z1_chain_height"], "0");
  EXPECT_EQ(page["z1_index_height"], "0");
  EXPECT_EQ(page["z1_blocks_committed_total"], "0");
  EXPECT_EQ(page["z1_validator"], "1");
  EXPECT_EQ(page["z1_consensus_active"], "0");
  EXPECT_EQ(page["z1_consensus_height"], "1");
  EXPECT_EQ(page["z1_transaction_submit_to_commit_seconds_count"], "0");
  EXPECT_GT(std::stoull(page["z1_process_resident_memory_bytes"]), 1'000'000u);

  const Account_ a = account_of(10), b = account_of(11);
  ASSERT_EQ(post_tx(transfer(a, b.address, 5 * kCoin, 0, true)).status, 200);
  page = samples_of(get("/metrics").body);
  EXPECT_EQ(page["z1_pool_transactions"], "1");
  EXPECT_NE(page["z1_pool_bytes"], "0");
  EXPECT_EQ(page["z1_feed_transactions"], "1");
  EXPECT_EQ(page["z1_relay_queue_transactions"], "1");  // the POST put it on the relay queue

  // The lone validator decides at the first tick: 1.5 s after the POST.
  tick_after(milliseconds(1500));
  ASSERT_EQ(node->chain.tip_height, 1u);
  page = samples_of(get("/metrics").body);
  EXPECT_EQ(page["z1_chain_height"], "1");
  EXPECT_EQ(page["z1_blocks_committed_total"], "1");
  EXPECT_EQ(page["z1_transactions_committed_total"], "1");
  EXPECT_EQ(page["z1_pool_transactions"], "0");
  EXPECT_EQ(page["z1_commit_step_seconds_count"], "1");
  EXPECT_EQ(page["z1_commit_step_seconds_bucket{le=\"+Inf\"}"], "1");
  EXPECT_EQ(page["z1_transaction_submit_to_commit_seconds_count"], "1");
  EXPECT_EQ(page["z1_transaction_submit_to_commit_seconds_sum"], "1.5");
  EXPECT_EQ(page["z1_transaction_submit_to_commit_seconds_bucket{le=\"1\"}"], "0");
  EXPECT_EQ(page["z1_transaction_submit_to_commit_seconds_bucket{le=\"2\"}"], "1");
  EXPECT_EQ(page["z1_transaction_submit_to_commit_seconds_bucket{le=\"+Inf\"}"], "1");
  node->derived->drain();
  EXPECT_EQ(samples_of(get("/metrics").body)["z1_index_height"], "1");
  EXPECT_EQ(page["z1_chain_last_block_age_seconds"], "0");
  clock.advance(milliseconds(4000));
  EXPECT_EQ(samples_of(get("/metrics").body)["z1_chain_last_block_age_seconds"], "4");

  // A restart replays the block: counted as replay, not as a live commit.
  node.reset();
  node = start(dir, clock);
  ASSERT_TRUE(node);
  server.node = node.get();
  page = samples_of(get("/metrics").body);
  EXPECT_EQ(page["z1_chain_height"], "1");
  EXPECT_EQ(page["z1_startup_replayed_blocks"], "1");
  EXPECT_EQ(page["z1_blocks_committed_total"], "0");
  EXPECT_GT(std::stod(page["z1_startup_replay_seconds"]), 0.0);
}

}  // namespace
}  // namespace z1::testing
