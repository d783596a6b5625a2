// A node started through the real start-up path on a data folder in the
// build tree, with a clock the test moves by hand and every worker inline.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "core/genesis.h"
#include "core/transaction.h"
#include "crypto/keys.h"
#include "crypto/policy.h"
#include "node/http/routes.h"
#include "node/runtime/driver.h"
#include "node/runtime/peers.h"
#include "node/runtime/startup.h"
#include "node/store/data_folder.h"
#include "node/store/secrets.h"

namespace z1::testing {

inline Seed seed_of(uint8_t n) {
  Seed s{};
  s.fill(n);
  return s;
}

struct Account_ {
  std::shared_ptr<Keypair> key;
  AuthPolicy policy;
  Address address{};
};

inline Account_ account_of(uint8_t n) {
  Account_ a;
  a.key = std::make_shared<Keypair>(Keypair::from_seed(SchemeId::MlDsa65, seed_of(n)));
  a.policy = single(a.key->public_key());
  a.address = address(a.policy);
  return a;
}

inline constexpr uint32_t kTestChain = 0x10000007;
inline constexpr uint64_t kCoin = 1'000'000;

// Opening state: this node's validator (seed 1) and optionally a second
// validator (seed 2) with the given stakes; accounts with seeds 10.. funded.
struct NetworkPlan {
  uint64_t own_stake = 1'000'000 * kCoin;
  std::optional<uint64_t> other_stake;
  size_t funded = 3;
  uint64_t balance = 1'000 * kCoin;
};

inline Genesis make_genesis(const NetworkPlan& plan) {
  Genesis g;
  g.name = "Test";
  g.ticker = "TST";
  g.chain_id = kTestChain;
  g.rules = Rules{10'000 * kCoin, 14.0, 200, 5.0, 2000};
  std::vector<ValidatorEntry> entries;
  auto add = [&](uint8_t seed, uint64_t stake) {
    ValidatorEntry e;
    e.policy = account_of(seed).policy;
    e.stake = stake;
    e.owner = account_of(10).address;
    entries.push_back(e);
  };
  add(1, plan.own_stake);
  if (plan.other_stake) add(2, *plan.other_stake);
  std::sort(entries.begin(), entries.end(),
            [](const ValidatorEntry& a, const ValidatorEntry& b) { return address(a.policy) < address(b.policy); });
  g.validators = validators_hex(entries);
  for (size_t i = 0; i < plan.funded; ++i) {
    g.allocations.push_back(GenesisAllocation{to_hex(account_of(static_cast<uint8_t>(10 + i)).address), plan.balance});
  }
  return g;
}

inline std::string fresh_folder(const std::string& name) {
  std::string dir = std::string(Z1_BINARY_DIR) + "/test-data/" + name + "-" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Writes genesis.json and the validator secret of seed 1 into `dir`.
inline void prepare_folder(const std::string& dir, const NetworkPlan& plan = {}) {
  std::string text = genesis_file_text(make_genesis(plan));
  FILE* f = std::fopen(join_path(dir, kGenesisFile).c_str(), "wb");
  ASSERT_TRUE(f);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  ASSERT_TRUE(write_secret(join_path(dir, kValidatorSecretFile), seed_of(1)).ok());
}

inline std::unique_ptr<NodeState> start(const std::string& dir, ManualClock& clock, NodeSettings s = {}) {
  s.data_folder = dir;
  auto node = start_node(s, &clock, &inline_pool());
  EXPECT_TRUE(node.ok()) << (node.ok() ? "" : node.error());
  if (!node.ok()) return nullptr;
  return std::move(node.value());
}

// A signed transfer; the first transaction of an account reveals its policy.
inline Transaction transfer(const Account_& from, const Address& to, uint64_t amount, uint64_t nonce,
                            bool reveal, uint64_t max_fee = 10'000) {
  Transaction tx;
  tx.body.chain_id = kTestChain;
  tx.body.from = from.address;
  tx.body.nonce = nonce;
  tx.body.max_fee = max_fee;
  tx.body.action = Action::Transfer{to, amount};
  if (reveal) tx.witness.policy = from.policy;
  tx.witness.sigs = sign_with(from.policy, {from.key.get()}, tx.body.sighash());
  return tx;
}

inline std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline uint64_t file_size(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

// A peer client that answers from `peer`'s own routes in this process, as
// the HTTP client would (a status other than 200 on a GET is a failure
// naming the URL), after `delay` per request, the link's round trip.
// `answer`, when given, may change an answer's body by path before it is
// delivered. URLs are the peer's base ("http://peer") and an API path.
struct InProcessPeer {
  NodeState* peer = nullptr;
  std::chrono::milliseconds delay{0};
  std::function<void(const std::string& path, std::string& body)> answer;

  ApiResponse ask(const std::string& method, const std::string& url, std::string_view body) const {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    const std::string target = url.substr(url.find("/api/"));
    RequestContext request;
    request.method = method;
    request.path = target.substr(0, target.find('?'));
    if (target.find('?') != std::string::npos) request.query = target.substr(target.find('?') + 1);
    request.body = std::string(body);
    request.client = "127.0.0.1";
    const Route* route = find_route(method, request.path);
    if (route == nullptr) return unknown_api_path();
    ApiOutcome out = call_route(*route, *peer, request, api_segments(request.path));
    ApiResponse response;
    if (auto* r = std::get_if<outcome::Reply>(&out)) response = std::move(r->response);
    else if (auto* rr = std::get_if<outcome::ReplyAndRelay>(&out)) response = std::move(rr->response);
    if (answer) answer(request.path, response.body);
    return response;
  }

  PeerClient client() const {
    return PeerClient{
        [this](const std::string& url) -> Result<std::string, std::string> {
          ApiResponse r = ask("GET", url, {});
          if (r.status != 200) return Err{url + " answered " + std::to_string(r.status)};
          return std::move(r.body);
        },
        [this](const std::string& url, const std::string&, std::string_view body) -> Result<HttpAnswer, std::string> {
          ApiResponse r = ask("POST", url, body);
          return HttpAnswer{r.status, std::move(r.body)};
        }};
  }
};

}  // namespace z1::testing
