// The explorer database's writer held inside its transaction (the test
// build's pause point) while transfers keep arriving at a steady pace: the
// node keeps taking transactions at once, the metrics page keeps answering,
// the chain stops growing once the writer's bound of waiting blocks is
// reached and goes on when the writer is let go, and the explorer never
// shows a committed transaction as unknown.
//
// The hold lasts 8 s; `Z1_SLOW_INDEX_HOLD_S` sets another length (40 for
// the long run, which then keeps the shipped bound of waiting blocks).
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "network.h"
#include "node_process.h"
#include "process.h"

namespace z1::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::string crash_program() { return std::string(Z1_BINARY_DIR) + "/tests/node/process/z1-ozer-crashtest"; }

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double most(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

std::optional<double> sample(const std::string& page, const std::string& name) {
  std::istringstream in(page);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name + " ")) return std::stod(line.substr(name.size() + 1));
  }
  return std::nullopt;
}

// What the load saw, shared by its threads.
struct Seen {
  std::mutex mu;
  std::vector<Hash> accepted;  // ids the node answered 200 for, in order
  // (when each request was sent, how long its answer took)
  std::vector<std::pair<Clock::time_point, double>> post_ms, metrics_ms;
  int post_refused = 0, metrics_failed = 0;
  uint64_t widest_gap = 0;  // most of chain height - index height on the page
  int committed_answers = 0;  // "committed, the index catching up"
  std::vector<std::string> unknown;  // committed transactions shown as neither pending nor found
  std::vector<std::string> bad_address;  // address answers other than 200 or the plain "behind"
};

TEST(SlowIndex, AHeldWriterStopsNeitherIntakeNorMetricsNorTheExplorersTruth) {
  const char* hold_text = std::getenv("Z1_SLOW_INDEX_HOLD_S");
  const int hold_s = hold_text && std::atoi(hold_text) > 0 ? std::atoi(hold_text) : 8;
  const bool long_run = hold_s >= 20;
  const uint64_t bound = long_run ? 32 : 4;

  Network net("slow-index", 1, crash_program());
  const std::string release = net.root() + "/release";
  std::vector<std::string> env = {"Z1_PAUSE_AT=index:2", "Z1_PAUSE_UNTIL=" + release};
  if (!long_run) env.push_back("Z1_WRITER_QUEUE_BLOCKS=" + std::to_string(bound));
  ASSERT_TRUE(net.start(0, env)) << net.log(0);
  const uint16_t port = net.port(0);

  // Transfers signed beforehand, so the load is only the POSTs: one every
  // 50 ms for as long as the test runs.
  const size_t planned = static_cast<size_t>(20 * (hold_s + 40));
  std::vector<Transaction> txs;
  Signer_& founder = net.founder();
  Address to{};
  to.fill(9);
  for (size_t i = 0; i < planned; ++i) {
    txs.push_back(net.signed_tx(founder, Action::Transfer{to, 1'000}));
    ++founder.next_nonce;
    founder.revealed = true;
  }

  Seen seen;
  std::atomic<bool> stop{false};
  std::thread poster([&] {
    auto next = Clock::now();
    for (size_t i = 0; i < txs.size() && !stop; ++i) {
      std::this_thread::sleep_until(next);
      next += milliseconds(50);
      const Bytes b = encode(txs[i]);
      const auto t = Clock::now();
      const HttpReply r = http_post(port, "/api/tx", std::string(b.begin(), b.end()));
      const double took = ms_since(t);
      std::lock_guard<std::mutex> g(seen.mu);
      seen.post_ms.emplace_back(t, took);
      if (r.status == 200) {
        seen.accepted.push_back(txs[i].body.id());
      } else {
        ++seen.post_refused;
      }
    }
  });
  std::thread metrics([&] {
    while (!stop) {
      const auto t = Clock::now();
      const HttpReply r = http_get(port, "/metrics");
      const double took = ms_since(t);
      {
        std::lock_guard<std::mutex> g(seen.mu);
        seen.metrics_ms.emplace_back(t, took);
        const auto chain = sample(r.body, "z1_chain_height"), index = sample(r.body, "z1_index_height");
        if (r.status != 200 || !chain || !index) {
          ++seen.metrics_failed;
        } else if (*chain > *index) {
          seen.widest_gap = std::max(seen.widest_gap, static_cast<uint64_t>(*chain - *index));
        }
      }
      std::this_thread::sleep_for(milliseconds(100));
    }
  });
  // The explorer, asked about the newest accepted transaction and one of
  // the older ones in turn, and about the sender's address.
  std::thread explorer([&] {
    for (size_t turn = 0; !stop; ++turn) {
      std::optional<Hash> id;
      {
        std::lock_guard<std::mutex> g(seen.mu);
        if (!seen.accepted.empty()) {
          id = turn % 2 == 0 ? seen.accepted.back() : seen.accepted[(turn / 2) % seen.accepted.size()];
        }
      }
      if (!id) {
        std::this_thread::sleep_for(milliseconds(50));
        continue;
      }
      const HttpReply r = http_get(port, "/api/tx/" + to_hex(*id));
      const auto j = nlohmann::json::parse(r.body, nullptr, false);
      {
        std::lock_guard<std::mutex> g(seen.mu);
        if (r.status != 200 || !j.is_object()) {
          seen.unknown.push_back(std::to_string(r.status) + " " + r.body);
        } else if (j.value("committed", false)) {
          ++seen.committed_answers;
        } else if (!j.value("found", false) && !j.value("pending", false)) {
          seen.unknown.push_back(r.body);
        }
      }
      if (turn % 5 == 0) {
        const HttpReply a = http_get(port, "/api/address/" + to_hex(founder.address));
        const auto aj = nlohmann::json::parse(a.body, nullptr, false);
        const bool behind = a.status == 503 && aj.is_object() && aj.value("error", "").find("index") != std::string::npos;
        std::lock_guard<std::mutex> g(seen.mu);
        if (a.status != 200 && !behind) seen.bad_address.push_back(std::to_string(a.status) + " " + a.body);
      }
    }
  });
  auto finish = [&] {
    stop = true;
    poster.join();
    metrics.join();
    explorer.join();
  };

  // The writer stops inside its second block's transaction; from then on
  // it holds for the whole hold.
  const bool paused = eventually([&] { return net.process(0)->err().find("paused at index:2") != std::string::npos; },
                                 seconds(60));
  if (!paused) {
    finish();
    FAIL() << "the writer never reached its pause point\n" << net.process(0)->err();
  }
  const auto held_from = Clock::now();
  std::this_thread::sleep_until(held_from + seconds(hold_s));
  uint64_t height_at_release = 0;
  {
    auto h = net.height(0);
    height_at_release = h.value_or(0);
  }
  const auto released = Clock::now();
  std::ofstream(release) << "go";
  // A little load after the release, then every accepted transfer is found.
  std::this_thread::sleep_for(seconds(3));
  finish();
  // Every request sent during the hold, however late its answer came.
  auto sent_in_hold = [&](const std::vector<std::pair<Clock::time_point, double>>& all) {
    std::vector<double> out;
    for (const auto& [at, took] : all)
      if (at >= held_from && at < released) out.push_back(took);
    return out;
  };
  const std::vector<double> hold_post_ms = sent_in_hold(seen.post_ms);
  const std::vector<double> hold_metrics_ms = sent_in_hold(seen.metrics_ms);

  std::vector<Hash> accepted;
  {
    std::lock_guard<std::mutex> g(seen.mu);
    accepted = seen.accepted;
  }
  ASSERT_FALSE(accepted.empty());
  const Hash last = accepted.back();
  EXPECT_TRUE(eventually(
      [&] {
        const auto j = get_json(port, "/api/tx/" + to_hex(last));
        return j.is_object() && j.value("found", false);
      },
      seconds(120)))
      << "the last accepted transfer never reached the index";
  for (const Hash& id : accepted) {
    const auto j = get_json(port, "/api/tx/" + to_hex(id));
    EXPECT_TRUE(j.is_object() && j.value("found", false)) << to_hex(id) << " " << j.dump();
  }

  std::printf("hold %d s, writer bound %llu blocks: %zu POSTs during the hold, median %.1f ms, most %.1f ms; "
              "%zu metrics answers, median %.1f ms, most %.1f ms; %d explorer answers said committed and "
              "the index catching up; the chain stood %llu blocks above the index at most\n",
              hold_s, static_cast<unsigned long long>(bound), hold_post_ms.size(), median(hold_post_ms),
              most(hold_post_ms), hold_metrics_ms.size(), median(hold_metrics_ms), most(hold_metrics_ms),
              seen.committed_answers, static_cast<unsigned long long>(seen.widest_gap));

  // No POST waits for the writer: well under half the hold, whatever the
  // machine's load.
  EXPECT_EQ(seen.post_refused, 0);
  EXPECT_LT(most(hold_post_ms), hold_s * 1000.0 / 2);
  // The page never waits for the node lock behind the writer.
  EXPECT_EQ(seen.metrics_failed, 0);
  EXPECT_LT(most(hold_metrics_ms), 1000.0);
  // What waits for the writer is bounded: the chain stops at the bound
  // (and the one block that may be under way), and goes on after.
  EXPECT_GE(seen.widest_gap, bound);
  EXPECT_LE(seen.widest_gap, bound + 1);
  EXPECT_GT(net.height(0).value_or(0), height_at_release);
  // The explorer said "committed" rather than "unknown".
  EXPECT_TRUE(seen.unknown.empty()) << seen.unknown.size() << " answers, the first: " << seen.unknown.front();
  EXPECT_GT(seen.committed_answers, 0);
  EXPECT_TRUE(seen.bad_address.empty()) << seen.bad_address.front();
}

}  // namespace
}  // namespace z1::test
