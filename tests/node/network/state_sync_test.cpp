// A new node started with an empty folder and `--state-sync` joins a
// running two-validator chain from the validators' newest checkpoint: it
// checks that checkpoint's header from the genesis with the light client,
// never holds a block below it, and then follows the chain to the same
// state roots as the validators, whether the validators keep every block
// or prune them. Killed at the moments of state sync where one file is
// written and the next is not, it starts over cleanly.
#include <signal.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "network.h"
#include "node_process.h"
#include "process.h"

namespace z1::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string crash_program() { return std::string(Z1_BINARY_DIR) + "/tests/node/process/z1-ozer-crashtest"; }

// The height a pruned blocks.bin's header says its records begin after; 0
// for a full log.
uint64_t log_base(const std::string& folder) {
  const std::string data = read_file(folder + "/blocks.bin").substr(0, 32);
  if (data.size() < 32 || data.substr(0, 4) != std::string(4, '\xff')) return 0;
  uint64_t base = 0;
  for (int i = 15; i >= 8; --i) base = base << 8 | static_cast<uint8_t>(data[static_cast<size_t>(i)]);
  return base;
}

std::string state_root(const Network& net, size_t i, uint64_t h) {
  auto b = get_json(net.port(i), "/api/block/" + std::to_string(h));
  return b.is_object() && b["state_root"].is_string() ? b["state_root"].get<std::string>() : "";
}

// The checkpoint height the node's last "took" line names; 0 when none.
uint64_t synced_height(const std::string& log) {
  static const std::regex took("state sync: took the checkpoint at height ([0-9]+)");
  uint64_t h = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), took), end; it != end; ++it) h = std::stoull((*it)[1]);
  return h;
}

TEST(StateSync, NewNodeStartsFromTheNewestCheckpointAndFollows) {
  struct Case {
    const char* name;
    bool pruned;                          // the validators prune their block logs
    std::vector<std::string> crashes;     // crash points passed before the start that succeeds
  };
  const Case cases[] = {
      {"archive", false, {"synced-log:1", "synced-rows:1"}},
      {"pruned", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Network net(std::string("state-sync-") + c.name, 2);
    std::vector<std::string> every = {"--checkpoint-blocks", "3", "--checkpoint-minutes", "0"};
    if (c.pruned) every.insert(every.end(), {"--prune-blocks", "4"});
    net.add_args(0, every);
    net.add_args(1, every);
    ASSERT_TRUE(net.start_all());
    Address to{};
    to.fill(7);
    ASSERT_TRUE(eventually([&] {
      net.transfer(0, 1'000, to);
      return net.height(0).value_or(0) >= 10 && (!c.pruned || log_base(net.folder(0)) >= 2);
    }, seconds(120)));
    if (c.pruned) {
      // Block 1 is gone from the validators; its light block is still served.
      ASSERT_EQ(http_get(net.port(0), "/api/block/1/raw").status, 410);
      ASSERT_EQ(http_get(net.port(1), "/api/light/1").status, 200);
    }

    const size_t fresh = net.add_node("fresh", {"--peers", net.url(0) + "," + net.url(1), "--state-sync"});
    for (const std::string& at : c.crashes) {
      SCOPED_TRACE(at);
      net.set_program(fresh, crash_program());
      EXPECT_FALSE(net.start(fresh, {"Z1_CRASH_AT=" + at}, seconds(30)));
      ASSERT_TRUE(net.process(fresh));
      EXPECT_EQ(net.process(fresh)->wait_exit(seconds(5)), 128 + SIGKILL);
      net.kill(fresh);
    }
    net.set_program(fresh, "");
    ASSERT_TRUE(net.start(fresh)) << net.log(fresh);
    const uint64_t cp = synced_height(net.log(fresh));
    ASSERT_GT(cp, 1u) << net.log(fresh);
    // Its block log begins at the checkpoint's block: nothing below was fetched.
    EXPECT_EQ(log_base(net.folder(fresh)), cp - 1);
    EXPECT_EQ(state_root(net, fresh, cp), state_root(net, 0, cp));
    auto below = http_get(net.port(fresh), "/api/block/" + std::to_string(cp - 1));
    EXPECT_EQ(below.status, 404);
    EXPECT_NE(below.body.find("keeps only the blocks after height " + std::to_string(cp - 1)), std::string::npos)
        << below.body;

    // It follows the chain to the validators' state roots.
    std::optional<Hash> id;
    ASSERT_TRUE(eventually([&] {
      auto sent = net.transfer(0, 2'000, to);  // blocks come only with transactions
      if (!id) id = sent;
      return net.height(fresh).value_or(0) >= cp + 4;
    }, seconds(90))) << net.log(fresh);
    for (uint64_t h = cp + 1; h <= cp + 4; ++h) {
      const std::string root = state_root(net, fresh, h);
      EXPECT_FALSE(root.empty()) << h;
      EXPECT_EQ(root, state_root(net, 0, h)) << h;
      EXPECT_EQ(root, state_root(net, 1, h)) << h;
    }
    ASSERT_TRUE(id);
    EXPECT_TRUE(eventually([&] {
      auto r = get_json(net.port(fresh), "/api/receipt/" + to_hex(*id));
      return r.is_object() && r["found"] == true;
    }, seconds(30)));

    // Restarted, it loads from its own checkpoint without asking anyone.
    net.kill(fresh);
    ASSERT_TRUE(net.start(fresh)) << net.log(fresh);
    EXPECT_EQ(synced_height(net.log(fresh)), cp);
    const std::string log = net.log(fresh);
    EXPECT_EQ(log.find("state sync: took"), log.rfind("state sync: took")) << log;  // taken once
  }
}

}  // namespace
}  // namespace z1::test
