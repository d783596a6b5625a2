// A node started through the real start-up path with a hand-moved clock,
// and requests handed to `handle_request` directly, without a socket.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../runtime/node_fixture.h"
#include "node/http/api.h"
#include "node/runtime/driver.h"

namespace z1::testing {

inline constexpr uint8_t kFaucetSeed = 50;
inline constexpr const char* kNodeToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct HttpPlan {
  NetworkPlan network;
  bool faucet_in_genesis = true;
  bool faucet_key_here = true;
  double unbonding_days = 14.0;
  uint64_t faucet_balance = 1'000'000 * kCoin;
};

struct Answer {
  uint16_t status = 0;
  std::string type;
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  std::string error() const {
    auto j = json();
    return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
  }
};

class HttpNode : public ::testing::Test {
 protected:
  void boot(const HttpPlan& plan = {}) {
    dir = fresh_folder(std::string("http-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    Genesis g = make_genesis(plan.network);
    g.rules.unbonding_days = plan.unbonding_days;
    if (plan.faucet_in_genesis) {
      g.faucet_address = to_hex(account_of(kFaucetSeed).address);
      if (plan.faucet_balance) g.allocations.push_back(GenesisAllocation{*g.faucet_address, plan.faucet_balance});
    }
    std::ofstream(join_path(dir, kGenesisFile), std::ios::binary) << genesis_file_text(g);
    ASSERT_TRUE(write_secret(join_path(dir, kValidatorSecretFile), seed_of(1)).ok());
    if (plan.faucet_in_genesis && plan.faucet_key_here) {
      ASSERT_TRUE(write_secret(join_path(dir, kFaucetSecretFile), seed_of(kFaucetSeed)).ok());
    }
    node = start(dir, clock);
    ASSERT_TRUE(node);
    server.node = node.get();
    server.relay = &relay;
    server.node_token = kNodeToken;
  }

  // One request as the server library would hand it over; the body reader
  // honours the limit it is given, like the real one. Without a Host header
  // of its own, the request names 127.0.0.1, as every HTTP/1.1 client does;
  // without a token header of its own, it carries the node's token, as the
  // node's own page does.
  Answer request(const std::string& method, const std::string& target, const std::string& body = "",
                 const std::string& remote = "127.0.0.1",
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest r;
    r.method = method;
    r.target = target;
    r.remote_addr = remote;
    r.headers = std::move(headers);
    if (std::none_of(r.headers.begin(), r.headers.end(), [](const auto& h) { return h.first == "Host"; })) {
      r.headers.emplace_back("Host", "127.0.0.1");
    }
    if (std::none_of(r.headers.begin(), r.headers.end(), [](const auto& h) { return h.first == kNodeTokenHeader; })) {
      r.headers.emplace_back(kNodeTokenHeader, kNodeToken);
    }
    r.read_body = [&](size_t limit, std::string& out) {
      last_limit = limit;
      out = body.substr(0, limit + 1);
      return true;
    };
    ApiResponse a = handle_request(server, r);
    return Answer{a.status, a.content_type, a.body};
  }
  Answer get(const std::string& target) { return request("GET", target); }
  Answer post(const std::string& target, const std::string& body) { return request("POST", target, body); }
  Answer post_tx(const Transaction& tx) {
    Bytes b = encode(tx);
    return post("/api/tx", std::string(b.begin(), b.end()));
  }

  void tick_after(std::chrono::milliseconds ms) {
    clock.advance(ms);
    std::lock_guard<std::mutex> hold(node->lock);
    tick(*node);
  }

  std::string dir;
  ManualClock clock;
  std::unique_ptr<NodeState> node;
  ServerContext server;
  RelayQueue relay;
  size_t last_limit = 0;
};

}  // namespace z1::testing
