// A node started through the real start-up path on a data folder in the
// build tree, with a clock the test moves by hand and every worker inline.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/genesis.h"
#include "core/transaction.h"
#include "crypto/keys.h"
#include "crypto/policy.h"
#include "node/runtime/driver.h"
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

}  // namespace z1::testing
