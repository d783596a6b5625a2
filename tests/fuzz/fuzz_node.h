// A small node for the HTTP fuzz target and the seed generator: a one-
// validator network in a scratch data folder, started through the real
// start-up path with a clock moved by hand, with a few blocks (a transfer
// and the token contract's deployment) so that the chain, explorer and
// node-to-node answers have something to show.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/genesis.h"
#include "core/transaction.h"
#include "crypto/keys.h"
#include "crypto/policy.h"
#include "fuzz_support.h"
#include "node/runtime/driver.h"
#include "node/runtime/startup.h"
#include "node/store/data_folder.h"
#include "node/store/secrets.h"
#include "token/token_elf.h"

namespace z1::fuzz {

inline constexpr uint32_t kChainId = 0x10000007;
inline constexpr uint64_t kCoin = 1'000'000;
// Seeds: 1 the validator, 10 and 11 funded accounts, 50 the faucet.
inline constexpr uint8_t kValidatorSeed = 1;
inline constexpr uint8_t kFaucetSeed = 50;

struct TestAccount {
  std::shared_ptr<Keypair> key;
  AuthPolicy policy;
  Address address{};
};

inline TestAccount account_of(uint8_t n) {
  Seed s{};
  s.fill(n);
  TestAccount a;
  a.key = std::make_shared<Keypair>(Keypair::from_seed(SchemeId::MlDsa65, s));
  a.policy = single(a.key->public_key());
  a.address = address(a.policy);
  return a;
}

inline Genesis fuzz_genesis() {
  Genesis g;
  g.name = "Fuzz";
  g.ticker = "FZ";
  g.chain_id = kChainId;
  g.rules = Rules{10'000 * kCoin, 14.0, 200, 5.0, 2000};
  ValidatorEntry v;
  v.policy = account_of(kValidatorSeed).policy;
  v.stake = 1'000'000 * kCoin;
  v.owner = account_of(10).address;
  g.validators = validators_hex({v});
  for (uint8_t n : {10, 11}) g.allocations.push_back(GenesisAllocation{to_hex(account_of(n).address), 1'000 * kCoin});
  g.faucet_address = to_hex(account_of(kFaucetSeed).address);
  g.allocations.push_back(GenesisAllocation{*g.faucet_address, 1'000'000 * kCoin});
  return g;
}

inline Transaction signed_tx(const TestAccount& from, uint64_t nonce, Action action, bool reveal,
                             uint64_t max_fee = 10'000'000) {
  Transaction tx;
  tx.body.chain_id = kChainId;
  tx.body.from = from.address;
  tx.body.nonce = nonce;
  tx.body.max_fee = max_fee;
  tx.body.action = std::move(action);
  if (reveal) tx.witness.policy = from.policy;
  tx.witness.sigs = sign_with(from.policy, {from.key.get()}, tx.body.sighash());
  return tx;
}

inline Bytes token_program() { return Bytes(z1_token_elf, z1_token_elf + z1_token_elf_size); }

struct FuzzNode {
  std::string dir;
  ManualClock clock;
  std::unique_ptr<NodeState> node;

  ~FuzzNode() {
    node.reset();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// Starts the node and commits two blocks; any failure is a broken set-up.
inline std::unique_ptr<FuzzNode> start_fuzz_node(const std::string& name) {
  auto f = std::make_unique<FuzzNode>();
  f->dir = (std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))).string();
  std::error_code ec;
  std::filesystem::remove_all(f->dir, ec);
  std::filesystem::create_directories(f->dir);
  std::ofstream(join_path(f->dir, kGenesisFile), std::ios::binary) << genesis_file_text(fuzz_genesis());
  Seed validator{}, faucet{};
  validator.fill(kValidatorSeed);
  faucet.fill(kFaucetSeed);
  require(write_secret(join_path(f->dir, kValidatorSecretFile), validator).ok(), "validator secret written");
  require(write_secret(join_path(f->dir, kFaucetSecretFile), faucet).ok(), "faucet secret written");
  NodeSettings settings;
  settings.data_folder = f->dir;
  auto node = start_node(settings, &f->clock, &inline_pool());
  require(node.ok(), "fuzz node starts");
  f->node = std::move(node.value());

  const TestAccount a = account_of(10), b = account_of(11);
  const Transaction txs[] = {
      signed_tx(a, 0, Action::Transfer{b.address, 5 * kCoin}, true),
      signed_tx(a, 1, Action::Deploy{token_program(), {}, 0}, false),
  };
  for (const Transaction& tx : txs) {
    Bytes bytes = encode(tx);
    require(relay_offer(*f->node, bytes).ok(), "set-up transaction admitted");
    f->clock.advance(std::chrono::milliseconds(600));
    tick(*f->node);
  }
  require(f->node->chain.tip_height == 2, "set-up blocks committed");
  return f;
}

}  // namespace z1::fuzz
