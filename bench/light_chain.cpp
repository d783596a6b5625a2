// Makes a data folder holding a long chain whose validator set keeps
// changing, for timing light-client checks against a real node: every
// block is built and committed through the node's own commit step (so the
// derived database holds what the `light` route serves), signed by every
// member of its set. Blocks are empty except at the change heights, where
// the founder stakes behind a new validator key and withdraws the oldest
// one's stake in the same block, so each change replaces one validator.
// Block times end about now, one second apart, so that a light client's
// trusted points stay inside the unbonding period.
//
// The folder's own validator key is none of the set's: a node started on it
// serves the chain and does not take part. Prints the founder's seed (hex),
// whose account the proof is asked for. Not a test.
//
//   bench_light_chain --dir DIR [--blocks 10000] [--changes 20] [--validators 4]
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/block.h"
#include "core/execution.h"
#include "core/genesis.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "crypto/policy.h"
#include "node/cli/cli.h"
#include "node/runtime/driver.h"
#include "node/runtime/startup.h"
#include "node/store/data_folder.h"
#include "node/store/secrets.h"

namespace z1 {
namespace {

constexpr uint32_t kChain = 0x10000077;
constexpr Domain kBenchKey{"l1.bench.light.v1"};
constexpr uint64_t kStake = 10'000'000'000;  // the least a new validator locks

Seed seed_of(uint64_t k) {
  Writer w;
  w.u64(k);
  return hash(kBenchKey, w.data());
}

struct Key {
  std::shared_ptr<Keypair> key;
  AuthPolicy policy;
  Address address{};
};

Key key_of(uint64_t k) {
  Key out;
  out.key = std::make_shared<Keypair>(Keypair::from_seed(SchemeId::MlDsa65, seed_of(k)));
  out.policy = single(out.key->public_key());
  out.address = address(out.policy);
  return out;
}

Transaction signed_tx(const Key& from, uint64_t nonce, Action action) {
  Transaction tx;
  tx.body.chain_id = kChain;
  tx.body.from = from.address;
  tx.body.nonce = nonce;
  tx.body.max_fee = 1'000'000;
  tx.body.action = std::move(action);
  if (nonce == 0) tx.witness.policy = from.policy;
  tx.witness.sigs = sign_with(from.policy, {from.key.get()}, tx.body.sighash());
  return tx;
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string dir = flag_value(args, "--dir").value_or("");
  if (dir.empty()) {
    std::printf("usage: bench_light_chain --dir DIR [--blocks N] [--changes N] [--validators N]\n");
    return 2;
  }
  const uint64_t blocks = flag_number(args, "--blocks", 10'000);
  const uint64_t changes = flag_number(args, "--changes", 20);
  const uint64_t width = std::max<uint64_t>(1, flag_number(args, "--validators", 4));

  // Key 0: the founder (owner of every stake); 1..: validators, in the order
  // they join; the last one: the folder's own key, never staked.
  const Key founder = key_of(0);
  std::map<Address, Key> validator_keys;
  std::vector<ValidatorEntry> entries;
  for (uint64_t k = 1; k <= width; ++k) {
    Key v = key_of(k);
    ValidatorEntry e;
    e.policy = v.policy;
    e.stake = kStake;
    e.owner = founder.address;
    entries.push_back(e);
    validator_keys[v.address] = v;
  }
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  Genesis g;
  g.name = "Light bench";
  g.ticker = "LBT";
  g.chain_id = kChain;
  g.rules = Rules{kStake, 14.0, 200, 5.0, 2000};
  g.validators = validators_hex(entries);
  g.allocations.push_back({to_hex(founder.address), 1'000'000'000'000'000});
  std::ofstream(join_path(dir, kGenesisFile)) << genesis_file_text(g);
  if (auto r = write_secret(join_path(dir, kValidatorSecretFile), seed_of(1'000'000)); !r.ok()) {
    std::printf("cannot write the key: %s\n", r.error().c_str());
    return 1;
  }

  auto pool = make_thread_pool();
  NodeSettings s;
  s.data_folder = dir;
  auto started = start_node(s, nullptr, pool.get());
  if (!started.ok()) {
    std::printf("cannot start: %s\n", started.error().c_str());
    return 1;
  }
  NodeState& node = *started.value();
  const uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const uint64_t first_time = now - blocks * 1000;
  const uint64_t gap = blocks / (changes + 1);
  uint64_t next_key = width + 1, oldest = 1, nonce = 0, made = 0;
  Commit last;
  const auto began = std::chrono::steady_clock::now();
  for (uint64_t b = 1; b <= blocks; ++b) {
    std::vector<Transaction> txs;
    if (gap > 0 && b % gap == 0 && made < changes) {
      Key v = key_of(next_key++);
      validator_keys[v.address] = v;
      auto consent = sign_with(v.policy, {v.key.get()}, stake_consent_digest(kChain, founder.address));
      txs.push_back(signed_tx(founder, nonce++, Action::Stake{v.policy, kStake, consent}));
      txs.push_back(signed_tx(founder, nonce++, Action::Unstake{key_of(oldest++).address}));
      ++made;
    }
    const ValidatorSet set = node.chain.validators;  // signs this height
    const Address proposer = address(set.validators.front().policy);
    BuiltBlock built = build_block(node.chain, txs, {}, last, proposer, first_time + b * 1000, *pool);
    if (built.block.bodies.size() != txs.size()) {
      std::printf("block %" PRIu64 ": a change was not taken\n", b);
      return 1;
    }
    const Hash id = block_hash(built.block.header);
    const Hash digest = vote_digest(kChain, Step::Precommit, b, 0, id);
    Commit commit;
    for (size_t i = 0; i < set.validators.size(); ++i) {
      const Key& k = validator_keys.at(address(set.validators[i].policy));
      commit.sigs.push_back(CommitSig{static_cast<uint16_t>(i), sign_with(k.policy, {k.key.get()}, digest)});
    }
    if (auto r = commit_block(node, built.block, commit); !r.ok()) {
      std::printf("block %" PRIu64 " refused: %s\n", b, r.error().c_str());
      return 1;
    }
    last = commit;
  }
  for (BlockObserver* o : node.observers) o->drain();
  std::printf("light chain: %" PRIu64 " blocks, %" PRIu64 " validator-set changes of %" PRIu64
              " validators, made in %.1f s\n",
              blocks, made, width,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  std::printf("founder seed: %s\n", to_hex(seed_of(0)).c_str());
  std::printf("chain id: %u\n", kChain);
  return 0;
}

}  // namespace
}  // namespace z1

int main(int argc, char** argv) { return z1::run(argc, argv); }
