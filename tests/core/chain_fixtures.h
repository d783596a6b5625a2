// Keys, accounts and chains shared by the genesis, execution, block and
// chain tests.
//
// Signing is the slow part (ML-DSA-65 takes about a millisecond under the
// sanitizers, SLH-DSA seconds), so key pairs are derived once per process
// and kept, and rules that never look at a signature run on "fake" policies:
// well-formed keys that no key pair matches.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/block.h"
#include "core/chain.h"
#include "core/genesis.h"
#include "core/staking.h"
#include "core/transaction.h"
#include "core/validators.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "crypto/policy.h"
#include "common_fixtures.h"

namespace z1::testing {

inline constexpr uint32_t kChainId = 0x10000007;
inline constexpr uint64_t kCoin = 1'000'000;

inline Address addr(uint8_t n) {
  Address a{};
  a.fill(0xC0);
  a[0] = n;
  return a;
}

// A real ML-DSA-65 key pair (and, for two-key accounts, its SLH-DSA twin)
// with the account's policy and address.
struct Key {
  Keypair ml;
  std::optional<Keypair> slh;
  AuthPolicy policy;
  Address address{};

  std::vector<IndexedSig> sign(const Hash& digest) const {
    std::vector<const Keypair*> pairs{&ml};
    if (slh) pairs.push_back(&*slh);
    return sign_with(policy, pairs, digest);
  }
};

inline Seed seed_of(uint32_t n, uint8_t salt) {
  Seed s{};
  s.fill(salt);
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  return s;
}

// One-key account n (kept for the life of the process).
inline const Key& key(uint32_t n) {
  static std::deque<std::unique_ptr<Key>> keys;
  while (keys.size() <= n) {
    const uint32_t i = static_cast<uint32_t>(keys.size());
    auto kp = Keypair::from_seed(SchemeId::MlDsa65, seed_of(i, 0x3C));
    AuthPolicy p = single(kp.public_key());
    Address a = address(p);
    keys.push_back(std::make_unique<Key>(Key{std::move(kp), std::nullopt, p, a}));
  }
  return *keys[n];
}

// Validator key n, apart from the account keys.
inline const Key& validator_key(uint32_t n) {
  static std::deque<std::unique_ptr<Key>> keys;
  while (keys.size() <= n) {
    const uint32_t i = static_cast<uint32_t>(keys.size());
    auto kp = Keypair::from_seed(SchemeId::MlDsa65, seed_of(i, 0x7E));
    AuthPolicy p = single(kp.public_key());
    Address a = address(p);
    keys.push_back(std::make_unique<Key>(Key{std::move(kp), std::nullopt, p, a}));
  }
  return *keys[n];
}

// Signs `body` with `k`; reveals the policy when asked.
inline Transaction signed_tx(const Key& k, TxBody body, bool reveal) {
  Transaction t;
  t.witness.sigs = k.sign(body.sighash());
  if (reveal) t.witness.policy = k.policy;
  t.body = std::move(body);
  return t;
}

inline TxBody body_of(const Key& k, uint64_t nonce, Action action, uint64_t max_fee = 100'000) {
  return TxBody{kChainId, k.address, nonce, max_fee, std::move(action)};
}

// Precommits for block `hash` at `height` by the validators at `signers`
// (set positions, ascending); keys_by_position[i] signs for position i.
inline Commit make_commit(const std::vector<const Key*>& keys_by_position, const std::vector<uint16_t>& signers,
                          uint64_t height, const Hash& hash, uint32_t round = 0) {
  Commit c;
  c.round = round;
  const Hash digest = vote_digest(kChainId, Step::Precommit, height, round, hash);
  for (uint16_t i : signers) c.sigs.push_back(CommitSig{i, keys_by_position[i]->sign(digest)});
  return c;
}

// A chain whose only validator is validator_key(0) (owned by key(0)), with
// `allocations` as its opening balances and default parameters.
inline Chain test_chain(const std::vector<std::pair<Address, uint64_t>>& allocations,
                        const ChainParams& params = ChainParams{}) {
  return genesis_chain(kChainId, params, {entry(validator_key(0).policy, 10'000 * kCoin, key(0).address)},
                       allocations);
}

// Executes `t` with its own size.
inline Result<Receipt, TxError> run_tx(const Chain& chain, BlockState& state, BlockContext& ctx,
                                       const Transaction& t,
                                       const std::optional<AuthPolicy>& preverified = std::nullopt) {
  return execute_tx(chain, state, ctx, t.body, t.witness, t.size(), preverified);
}

inline BlockContext context_for(const Chain& chain, uint32_t version = kBuildVersion) {
  return BlockContext{validator_key(0).address, 0, chain.tip_height + 1, chain.tip_time + 1000, 0, version};
}

}  // namespace z1::testing
