// Four validators on this machine under a steady load of transfers spread
// over the four nodes. Prints committed transactions per second, the median
// and 90th-percentile time from POST tx to the block that holds it, and the
// catch-up speed of a fresh follower on the chain the load produced.
//
//   bench_network [transactions per sender] [senders per node]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "http_test.h"

#include "crypto/encoding.h"
#include "network.h"

using namespace z1;
using namespace z1::test;
using Clock = std::chrono::steady_clock;

// Measures a four-validator network under load: senders are funded through node 0, their transfers
// are signed up front, then one thread per sender posts them to node s % 4 over a keep-alive
// connection. Meanwhile a watcher thread records when node 0 first reports each height. After the
// pools drain, node 0's stored chain maps each transaction id to its block height, which gives
// each transaction's commit time and latency. Last, a fresh follower peered to node 0 is started
// and timed until it reaches the same height.
int main(int argc, char** argv) {
  const size_t per_sender = argc > 1 ? std::stoul(argv[1]) : 2500;
  const size_t senders_per_node = argc > 2 ? std::stoul(argv[2]) : 1;
  Network net("bench-network", 4);
  if (!net.start_all()) {
    std::fprintf(stderr, "nodes did not start\n");
    return 1;
  }
  // Fund one sender per node slot from the founder, all through node 0.
  std::vector<Signer_> senders;
  for (size_t i = 0; i < 4 * senders_per_node; ++i) {
    Seed s{};
    s.fill(static_cast<uint8_t>(0x30 + i));
    senders.push_back(signer_from_seed(s));
    if (!net.transfer(0, 100'000'000'000ull, senders.back().address)) {
      std::fprintf(stderr, "funding failed\n");
      return 1;
    }
  }
  const uint64_t funded_at = *net.height(0);
  // Waiting one block past the height seen after funding, then for an empty pool, makes the
  // funding transfers land before any sender posts with them.
  if (!net.wait_height(0, funded_at + 1, std::chrono::seconds(60))) return 1;
  eventually([&] { return net.status(0)["pending"] == 0; }, std::chrono::seconds(30));

  // Signed beforehand so that signing does not pace the load.
  std::fprintf(stderr, "signing %zu transfers\n", per_sender * senders.size());
  std::vector<std::vector<std::string>> bodies(senders.size());
  std::vector<std::vector<Hash>> ids(senders.size());
  for (size_t s = 0; s < senders.size(); ++s) {
    for (size_t k = 0; k < per_sender; ++k) {
      Address to{};
      to.fill(static_cast<uint8_t>(k));
      Transaction tx = net.signed_tx(senders[s], Action::Transfer{to, 1'000});
      // The sender's nonce and revealed flag are advanced here because nothing is posted until all
      // are signed, so each sender's bodies must be posted in this exact order.
      ++senders[s].next_nonce;
      senders[s].revealed = true;
      Bytes b = encode(tx);
      bodies[s].emplace_back(b.begin(), b.end());
      ids[s].push_back(tx.body.id());
    }
  }

  // Watch node 0's height: when each height first appeared.
  std::atomic<bool> done{false};
  std::mutex seen_mu;
  std::map<uint64_t, Clock::time_point> appeared;
  std::thread watcher([&] {
    while (!done) {
      if (auto h = net.height(0)) {
        std::lock_guard<std::mutex> g(seen_mu);
        // emplace keeps only the first sighting of a height, so with 20 ms polls each time is at
        // most about 20 ms late.
        appeared.emplace(*h, Clock::now());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  std::vector<std::vector<Clock::time_point>> posted(senders.size());
  std::atomic<size_t> refused{0};
  const auto start = Clock::now();
  std::vector<std::thread> posters;
  for (size_t s = 0; s < senders.size(); ++s) {
    // Each thread writes only posted[s] and bodies[s], so these vectors need no lock; with two
    // senders per node, senders 0 and 4 both use node 0.
    posters.emplace_back([&, s] {
      test::TestHttpClient c(net.port(s % 4), std::chrono::seconds(20));
      c.set_keep_alive(true);
      for (const std::string& body : bodies[s]) {
        posted[s].push_back(Clock::now());
        const test::HttpResult r = c.post("/api/tx", body, "application/octet-stream");
        // A refused body keeps its id, but it is never found in height_of and so is left out of
        // the latencies.
        if (r.status != 200) ++refused;
      }
    });
  }
  for (auto& t : posters) t.join();
  const double submit_s = std::chrono::duration<double>(Clock::now() - start).count();
  // Wait for the pools to drain into blocks.
  eventually(
      [&] {
        for (size_t i = 0; i < 4; ++i) {
          auto st = net.status(i);
          if (!st.is_object() || st["pending"] != 0) return false;
        }
        return true;
      },
      std::chrono::seconds(180));
  // Longer than the watcher's 20 ms poll, so the last height is recorded before it stops.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  done = true;
  watcher.join();

  const StoredChain chain = read_chain(net.folder(0));
  std::map<Hash, uint64_t> height_of;
  for (const Block& b : chain.blocks)
    for (const TxBody& body : b.bodies) height_of[body.id()] = b.header.height;
  std::vector<double> latency;
  Clock::time_point last_block = start;
  for (size_t s = 0; s < senders.size(); ++s) {
    for (size_t k = 0; k < ids[s].size(); ++k) {
      auto it = height_of.find(ids[s][k]);
      if (it == height_of.end()) continue;
      // The first recorded height at or above the block's; if the watcher saw heights 5 then 7, a
      // transaction in block 6 gets the time height 7 appeared.
      auto seen = appeared.lower_bound(it->second);
      if (seen == appeared.end()) continue;
      latency.push_back(std::chrono::duration<double>(seen->second - posted[s][k]).count());
      last_block = std::max(last_block, seen->second);
    }
  }
  std::sort(latency.begin(), latency.end());
  const double span = std::chrono::duration<double>(last_block - start).count();
  const size_t total = per_sender * senders.size();
  std::printf("validators 4, submitted %zu (refused %zu) in %.2f s, committed %zu\n", total, refused.load(), submit_s,
              latency.size());
  if (!latency.empty()) {
    std::printf("committed tx/s %.0f (first POST to last block %.2f s)\n", latency.size() / span, span);
    // For 10000 latencies the median is index 5000 and p90 index 9000 of the sorted list.
    std::printf("POST to block: median %.3f s, p90 %.3f s, max %.3f s\n", latency[latency.size() / 2],
                latency[latency.size() * 9 / 10], latency.back());
  }
  std::printf("chain height %zu\n", chain.blocks.size());

  // A fresh follower on the chain just made.
  const size_t follower = net.add_node("follower", {"--peers", net.url(0)});
  const auto f_start = Clock::now();
  if (!net.start(follower)) return 1;
  const uint64_t target = chain.blocks.size();
  if (!net.wait_height(follower, target, std::chrono::seconds(600))) {
    std::printf("follower did not catch up\n");
    return 1;
  }
  const double catch_s = std::chrono::duration<double>(Clock::now() - f_start).count();
  std::printf("follower caught up %zu blocks (%zu transactions) in %.2f s: %.1f blocks/s, %.0f tx/s\n",
              static_cast<size_t>(target), height_of.size(), catch_s, target / catch_s, height_of.size() / catch_s);
  return 0;
}
