// A real node (start-up, replay, commit step) on a fresh data folder, with
// helpers to sign and commit transactions of every kind and to ask the API
// the way the HTTP workers do.
#pragma once

#include <cstdio>
#include <fstream>
#include <map>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/staking.h"
#include "crypto/encoding.h"
#include "node/http/api.h"
#include "node/index/chain_index.h"
#include "node_fixture.h"

namespace z1::testing {

inline Bytes read_contract(const std::string& name) {
  std::ifstream f(std::string(Z1_EXPLORER_CONTRACTS_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(f.good()) << name;
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

struct Answer {
  uint16_t status = 0;
  nlohmann::json body;
  std::string text;
};

// A signing account: its current key (changed by key-change transactions),
// whether its policy is on chain yet, and its next nonce.
struct Wallet {
  std::shared_ptr<Keypair> key;
  AuthPolicy policy;
  Address address{};
  uint64_t nonce = 0;
  bool revealed = false;
};

class ExplorerNode : public ::testing::Test {
 protected:
  void boot(uint32_t max_missed = 200) {
    dir = fresh_folder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    NetworkPlan plan;
    plan.funded = 4;
    plan.balance = 100'000 * kCoin;
    Genesis g = make_genesis(plan);
    g.rules.max_missed_blocks = max_missed;
    std::string text = genesis_file_text(g);
    std::ofstream(join_path(dir, kGenesisFile), std::ios::binary) << text;
    ASSERT_TRUE(write_secret(join_path(dir, kValidatorSecretFile), seed_of(1)).ok());
    node = start(dir, clock, settings);
    ASSERT_TRUE(node);
    for (uint8_t i = 0; i < 4; ++i) {
      Account_ a = account_of(static_cast<uint8_t>(10 + i));
      wallets.push_back(Wallet{a.key, a.policy, a.address, 0, false});
    }
  }
  void restart(bool reindex = false) {
    node.reset();
    NodeSettings s = settings;
    s.reindex = reindex;
    node = start(dir, clock, s);
    ASSERT_TRUE(node);
  }

  Transaction sign(Wallet& w, Action action, uint64_t max_fee = 2'000'000) {
    Transaction tx;
    tx.body.chain_id = kTestChain;
    tx.body.from = w.address;
    tx.body.nonce = w.nonce++;
    tx.body.max_fee = max_fee;
    tx.body.action = std::move(action);
    if (!w.revealed) tx.witness.policy = w.policy;
    w.revealed = true;
    tx.witness.sigs = sign_with(w.policy, {w.key.get()}, tx.body.sighash());
    return tx;
  }
  Hash submit(const Transaction& tx) {
    auto id = relay_offer(*node, encode(tx));
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error());
    return tx.body.id();
  }
  // Commits whatever waits in the pool as one block (the lone validator
  // decides at once when the start delay has passed).
  // A round led by a validator that never signs needs its time-out first.
  void commit() {
    const uint64_t before = node->chain.tip_height;
    for (int i = 0; i < 120 && node->chain.tip_height == before; ++i) {
      clock.advance(std::chrono::milliseconds(1000));
      tick(*node);
    }
    ASSERT_EQ(node->chain.tip_height, before + 1) << "no block was made";
  }
  Hash deploy(Wallet& w, const Bytes& code, const Bytes& input = {}, uint64_t value = 0) {
    return submit(sign(w, Action::Deploy{code, input, value}));
  }
  Hash call(Wallet& w, const Address& contract, const Bytes& input, uint64_t value = 0) {
    return submit(sign(w, Action::Call{contract, input, value}));
  }
  Address created_by(const Hash& tx) {
    const nlohmann::json r = ok("/api/receipt/" + to_hex(tx));
    auto created = r["created"].is_string() ? from_hex_array<32>(r["created"].get<std::string>()) : std::nullopt;
    EXPECT_TRUE(created) << r.dump();
    return created.value_or(Address{});
  }

  Answer get(const std::string& target) {
    RequestContext r;
    r.method = "GET";
    size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    // As the HTTP workers do: the index routes without the node lock, the
    // rest with it.
    std::optional<ApiResponse> response = route_api_unlocked(*node, r);
    if (!response) {
      std::lock_guard<std::mutex> hold(node->lock);
      ApiOutcome out = route_api(*node, r);
      auto* reply = std::get_if<outcome::Reply>(&out);
      EXPECT_TRUE(reply) << target;
      if (reply) response = std::move(reply->response);
    }
    Answer a;
    if (!response) return a;
    a.status = response->status;
    a.text = response->body;
    a.body = nlohmann::json::parse(a.text);
    return a;
  }
  nlohmann::json ok(const std::string& target) {
    Answer a = get(target);
    EXPECT_EQ(a.status, 200) << target << " " << a.text;
    return a.body;
  }
  void expect_error(const std::string& target, uint16_t status, const std::string& message) {
    Answer a = get(target);
    EXPECT_EQ(a.status, status) << target;
    EXPECT_EQ(a.body, nlohmann::json({{"error", message}})) << target;
  }


 public:
  Answer get_public(const std::string& target) { return get(target); }

 protected:
  std::string dir;
  NodeSettings settings;  // start-up settings beyond the folder
  ManualClock clock;
  std::unique_ptr<NodeState> node;
  std::vector<Wallet> wallets;
};

// A shell command's standard output (the tests look into the database with
// the sqlite3 tool).
inline std::string run_capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A file's bytes, whole, and a file made to hold exactly `bytes`.
inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Little-endian helpers for building contract inputs.
inline void put_u64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put_bytes(Bytes& b, ByteView v) { b.insert(b.end(), v.begin(), v.end()); }

}  // namespace z1::testing
