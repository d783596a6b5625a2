// Four validators on loopback under floods of anonymous reads: batches of
// maximum-gas read-only calls of a contract that spins until its gas runs
// out, and the explorer's most expensive lists, at every validator. A
// well-behaved client sends transfers meanwhile and a second client asks a
// cheap read-only call twice a second from another address. Whatever the
// readers do, every validator keeps adding blocks, every transfer the nodes
// took reaches every node, and the low-rate client gets every answer. The
// figures (block interval, finality, POST tx times) are printed, not
// asserted: the readers benchmark compares them.
#include <cstdio>

#include <gtest/gtest.h>

#include "readers.h"

namespace z1::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Readers, FloodsOfReadersDoNotStopTheChain) {
  Network net("readers", 4);
  const Address spinner = first_contract_of_founder(net);
  const std::vector<std::string> env = {"ZIRAR_CONTRACT=" + to_hex(spinner)};
  for (size_t i = 0; i < net.size(); ++i) ASSERT_TRUE(net.start(i, env)) << i;
  ASSERT_EQ(deploy_spinner(net, seconds(60)), spinner);
  ASSERT_TRUE(fill_events(net, spinner, 40, seconds(120)));
  Seed seed{};
  seed.fill(0x5a);
  Signer_ sender = signer_from_seed(seed);
  ASSERT_TRUE(net.transfer(0, 1'000'000'000'000ull, sender.address));
  ASSERT_TRUE(eventually([&] { return net.status(0)["pending"] == 0; }, seconds(60)));

  // The spinner really spins: a call burns its whole allowance.
  auto spun = http_post(net.port(0), "/api/query",
                        nlohmann::json({{"contract", to_hex(spinner)}, {"input", ""}}).dump(), "application/json");
  ASSERT_EQ(spun.status, 200);
  auto spun_json = nlohmann::json::parse(spun.body);
  EXPECT_EQ(spun_json["gas_used"], 1'000'000);
  EXPECT_EQ(spun_json["message"], "out of gas");

  const std::string events = "/api/events?contract=" + to_hex(spinner) + "&about=ffffffffffffff&limit=100";
  struct Phase {
    const char* name;
    std::vector<FloodRequest> flood;
  };
  const std::vector<Phase> phases = {
      {"calm", {}},
      {"query flood", {{"POST", "/api/queries", spin_batch(spinner)}}},
      {"explorer flood", {{"GET", events, ""}, {"GET", "/api/dex/events?fromBlock=0&toBlock=5000", ""}}},
  };
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.name);
    std::unique_ptr<Flood> flood;
    if (!phase.flood.empty()) flood = std::make_unique<Flood>(net, phase.flood, 3, seconds(60), 20'000);
    PhaseFigures f = measure(net, sender, pong_query(spinner), seconds(10), milliseconds(300), seconds(60));
    if (flood) flood->stop();
    std::printf("%s", describe(phase.name, f).c_str());
    if (flood) {
      for (auto [status, count] : flood->statuses()) std::printf("%s: status %d x %d\n", phase.name, status, count);
      // The flood really ran: the nodes answered it.
      EXPECT_GT(flood->statuses()[200], 0);
    }
    EXPECT_GT(f.transfers_sent, 10);
    EXPECT_EQ(f.transfers_taken, f.transfers_sent);
    for (size_t i = 0; i < f.nodes.size(); ++i) {
      EXPECT_GE(f.nodes[i].blocks, 3) << "node" << i + 1;
      EXPECT_EQ(f.nodes[i].receipts_missing, 0) << "node" << i + 1;
    }
    EXPECT_GE(f.low_rate_asked, 5);
    EXPECT_EQ(f.low_rate_answered, f.low_rate_asked);
  }
}

}  // namespace
}  // namespace z1::test
