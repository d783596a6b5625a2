// A chain of random blocks built by one Chain and applied, from their bytes,
// by a second Chain that shares nothing with it: both must agree on every
// state root. The blocks carry transfers, key changes, staking actions,
// contract deployments and calls, failing candidates (left out by the
// builder) and double-sign evidence, with commits signed by random
// two-thirds subsets so that validators miss blocks and get set aside.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "chain_fixtures.h"
#include "contract_fixtures.h"
#include "core/account.h"
#include "core/block.h"
#include "core/execution.h"

namespace z1 {
namespace {

using namespace z1::testing;

constexpr uint32_t kAccounts = 8;    // key(0..7) hold coins
constexpr uint32_t kSpareKeys = 3;   // key(8..10) only ever arrive by SetPolicy
constexpr uint32_t kValidatorKeys = 6;  // validator_key(0..3) at genesis, 4..5 may be staked
constexpr int kBlocks = 50;
constexpr uint32_t S = test::Script::kScratch;

const Bytes& script_elf() {
  static const Bytes b = test::read_file(std::string(Z1_CORE_CONTRACTS_DIR) + "/script.elf");
  return b;
}

Chain fresh_chain() {
  ChainParams params;
  params.unbonding_ms = 3'000;
  params.max_missed_blocks = 3;
  std::vector<ValidatorEntry> vals;
  for (uint32_t i = 0; i < 4; ++i) vals.push_back(entry(validator_key(i).policy, 10'000 * kCoin, key(0).address));
  std::vector<std::pair<Address, uint64_t>> allocations;
  for (uint32_t i = 0; i < kAccounts; ++i) allocations.emplace_back(key(i).address, (i + 1) * 20'000 * kCoin);
  return genesis_chain(kChainId, params, vals, allocations);
}

const Key& account_signer(const AuthPolicy& p) {
  for (uint32_t i = 0; i < kAccounts + kSpareKeys; ++i) {
    if (key(i).policy == p) return key(i);
  }
  ADD_FAILURE() << "no key for a policy";
  return key(0);
}

const Key& validator_signer(const AuthPolicy& p) {
  for (uint32_t i = 0; i < kValidatorKeys; ++i) {
    if (validator_key(i).policy == p) return validator_key(i);
  }
  ADD_FAILURE() << "no validator key for a policy";
  return validator_key(0);
}

Account account_at(const Chain& c, const Address& a) {
  auto v = c.state.get(account_key(a));
  std::optional<ByteView> view;
  if (v) view = ByteView(*v);
  return account_from_stored(view);
}

// Precommits by a random subset of `set` with more than two-thirds of its
// power.
Commit random_commit(std::mt19937& rng, const ValidatorSet& set, uint64_t height, const Hash& hash) {
  std::vector<const Key*> keys;
  for (const Validator& v : set.validators) keys.push_back(&validator_signer(v.policy));
  std::vector<uint16_t> order(set.validators.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint16_t>(i);
  std::shuffle(order.begin(), order.end(), rng);
  // The last validator signs least, so that it misses enough blocks in a
  // row to be set aside now and then.
  if (rng() % 4 != 0) {
    auto last = std::find(order.begin(), order.end(), static_cast<uint16_t>(order.size() - 1));
    std::rotate(last, last + 1, order.end());
  }
  std::vector<uint16_t> signers;
  uint64_t power = 0;
  for (uint16_t i : order) {
    if (exceeds_two_thirds(set, power)) break;
    signers.push_back(i);
    power += set.validators[i].power;
  }
  std::sort(signers.begin(), signers.end());
  return make_commit(keys, signers, height, hash, static_cast<uint32_t>(rng() % 2));
}

Evidence double_sign(const Key& k, uint64_t height) {
  Evidence e;
  e.validator = k.address;
  e.first = EvidenceVote{Step::Precommit, height, 1, Hash{1}, {}};
  e.second = EvidenceVote{Step::Precommit, height, 1, std::nullopt, {}};
  e.first.sigs = k.sign(vote_digest(kChainId, Step::Precommit, height, 1, e.first.block));
  e.second.sigs = k.sign(vote_digest(kChainId, Step::Precommit, height, 1, std::nullopt));
  return e;
}

// The size a body will have once signed by one ML-DSA-65 key.
uint64_t signed_size(const TxBody& body, bool reveal, const AuthPolicy& policy) {
  Witness w;
  if (reveal) w.policy = policy;
  w.sigs = {IndexedSig{0, Signature{SchemeId::MlDsa65, Bytes(signature_size(SchemeId::MlDsa65), 0)}}};
  return tx_size(body, w);
}

class RandomChain {
 public:
  explicit RandomChain(uint32_t seed) : rng_(seed) {}

  std::mt19937& rng() { return rng_; }
  uint64_t pick(uint64_t n) { return n == 0 ? 0 : rng_() % n; }

  // Up to five candidates from distinct senders against the builder's tip.
  std::vector<Transaction> candidates(const Chain& tip, const std::vector<Address>& contracts) {
    std::vector<Transaction> out;
    std::set<uint32_t> senders;
    const uint64_t n = pick(6);
    for (uint64_t k = 0; k < n; ++k) {
      // The genesis validators' owner sends more often than the others.
      const uint32_t s = pick(4) == 0 ? 0 : static_cast<uint32_t>(pick(kAccounts));
      if (!senders.insert(s).second) continue;
      const Account acc = account_at(tip, key(s).address);
      const Key& signer = acc.policy ? account_signer(*acc.policy) : key(s);
      const bool reveal = !acc.policy;
      TxBody body{kChainId, key(s).address, acc.nonce, 100'000, Action{}};
      uint64_t gas_units = 0;
      switch (pick(12)) {
        case 0:
        case 1:
        case 2:
        case 3: {
          const Address to = pick(4) == 0 ? addr(static_cast<uint8_t>(pick(256))) : key(static_cast<uint32_t>(pick(kAccounts))).address;
          // Now and then more than the sender holds: left out.
          const uint64_t amount = pick(8) == 0 ? acc.balance + 1 : pick(acc.balance / 4 + 1);
          body.action = Action::Transfer{to, amount};
          break;
        }
        case 4: {
          const uint32_t next = pick(3) == 0 ? s : kAccounts + static_cast<uint32_t>(pick(kSpareKeys));
          body.action = Action::SetPolicy{key(next).policy};
          break;
        }
        case 5: {
          const Key& v = validator_key(4 + static_cast<uint32_t>(pick(2)));
          body.action = Action::Stake{v.policy, 10'000 * kCoin + pick(kCoin),
                                      v.sign(stake_consent_digest(kChainId, key(s).address))};
          break;
        }
        case 6:
        case 7: {
          // Leave or rejoin with one of the sender's validators, if any.
          std::optional<Action> a;
          for (const ValidatorEntry& e : tip.registry.validators) {
            if (e.owner != key(s).address) continue;
            if (e.jailed) {
              a = Action::Unjail{address(e.policy)};
            } else if (pick(2) == 0) {
              a = Action::Unstake{address(e.policy)};
            }
          }
          body.action = a ? *a : Action{Action::Unstake{addr(0xEE)}};  // unknown: left out
          break;
        }
        case 8:
          body.action = Action::Deploy{script_elf(), {}, pick(1'000)};
          gas_units = 5'000;
          break;
        default: {
          if (contracts.empty()) {
            body.action = Action::Transfer{key(0).address, 1};
            break;
          }
          test::Script script;
          const Hash slot{static_cast<uint8_t>(pick(4))};
          script.write(S, slot).write(S + 32, test::u64_le(rng_())).ecall(4, S, S + 32, static_cast<uint32_t>(pick(9)));
          if (pick(2) == 0) script.ecall(9, S + 32, 8);
          if (pick(2) == 0) {
            script.write(S + 64, key(static_cast<uint32_t>(pick(kAccounts))).address)
                .write(S + 96, test::u64_le(pick(300)))
                .ecall(8, S + 64, S + 96);
          }
          if (pick(6) == 0) script.raw(test::bytes_of("\xFF"));  // breaks the run
          body.action = Action::Call{contracts[pick(contracts.size())], script.bytes(), pick(200)};
          gas_units = 1'000 + pick(3'000);
          break;
        }
      }
      body.max_fee = signed_size(body, reveal, signer.policy) + gas_units + pick(50);
      // Now and then signed by the wrong key: left out.
      const Key& by = pick(15) == 0 ? key(kAccounts + kSpareKeys - 1 - (s % 2)) : signer;
      Transaction t = signed_tx(by, body, false);
      if (reveal) t.witness.policy = signer.policy;
      out.push_back(std::move(t));
    }
    return out;
  }

  // Now and then evidence against an active validator, or a stale record.
  std::vector<Evidence> evidence(const Chain& tip) {
    std::vector<Evidence> out;
    if (pick(8) != 0 || tip.validators.validators.size() < 3) return out;
    const Validator& v = tip.validators.validators[pick(tip.validators.validators.size())];
    out.push_back(double_sign(validator_signer(v.policy), tip.tip_height));
    if (pick(2) == 0) out.push_back(out.front());  // the second copy does not apply
    return out;
  }

 private:
  std::mt19937 rng_;
};

TEST(RandomChain, AnIndependentFollowerAgreesOnEveryBlock) {
  Chain builder = fresh_chain();
  Chain follower = fresh_chain();
  ASSERT_EQ(builder.tip_hash, follower.tip_hash);
  auto pool = make_thread_pool(2);
  RandomChain gen(20'240'611);

  std::vector<Address> contracts;
  std::map<uint8_t, int> kinds;
  size_t evidence_carried = 0;
  size_t left_out = 0;
  size_t failed_calls = 0;
  size_t jailings = 0;
  Commit last;
  for (int h = 1; h <= kBlocks; ++h) {
    const std::vector<Transaction> candidates = gen.candidates(builder, contracts);
    const std::vector<Evidence> evidence = gen.evidence(builder);
    const ValidatorSet& set = builder.validators;
    const Address proposer = address(set.validators[z1::proposer(set, 0)].policy);
    BuiltBlock built = build_block(builder, candidates, evidence, last, proposer, builder.tip_time + 1'000, *pool);
    left_out += built.left_out.size();
    ASSERT_EQ(built.block.bodies.size() + built.left_out.size(), candidates.size());

    // The follower checks, then applies what it received as bytes.
    const Bytes wire = encode(built.block);
    auto received = decode_exact<Block>(wire);
    ASSERT_TRUE(received.ok());
    auto checked = check_block(follower, *received, *pool);
    ASSERT_TRUE(checked.ok()) << "block " << h << ": " << checked.error().message();
    const Commit commit = random_commit(gen.rng(), set, static_cast<uint64_t>(h), block_hash(built.block.header));
    const size_t jailed_before = std::count_if(builder.registry.validators.begin(), builder.registry.validators.end(),
                                               [](const ValidatorEntry& e) { return e.jailed; });

    auto applied = apply_block(builder, built.block, commit, *pool);
    ASSERT_TRUE(applied.ok()) << "block " << h << ": " << applied.error().message();
    auto followed = apply_block(follower, *received, commit, inline_pool());
    ASSERT_TRUE(followed.ok()) << "block " << h << ": " << followed.error().message();

    ASSERT_EQ(builder.state.root(), follower.state.root()) << "block " << h;
    ASSERT_EQ(builder.state.root(), built.block.header.state_root);
    ASSERT_EQ(builder.tip_hash, follower.tip_hash);
    ASSERT_EQ(builder.registry, follower.registry);
    ASSERT_EQ(builder.validators, follower.validators);
    ASSERT_EQ(builder.receipts, built.receipts);
    ASSERT_EQ(follower.receipts, built.receipts);

    for (size_t i = 0; i < built.block.bodies.size(); ++i) {
      kinds[built.block.bodies[i].action.tag()] += 1;
      if (built.receipts[i].created) contracts.push_back(*built.receipts[i].created);
      if (built.block.bodies[i].action.get<Action::Call>() && !built.receipts[i].ok) ++failed_calls;
    }
    evidence_carried += built.block.evidence.size();
    const size_t jailed_after = std::count_if(builder.registry.validators.begin(), builder.registry.validators.end(),
                                              [](const ValidatorEntry& e) { return e.jailed; });
    if (jailed_after > jailed_before) ++jailings;
    last = commit;
  }

  EXPECT_EQ(builder.tip_height, static_cast<uint64_t>(kBlocks));
  // The run went through every kind of change it is meant to cover.
  for (uint8_t tag = 0; tag < Action::kVariants; ++tag) EXPECT_GT(kinds[tag], 0) << "action tag " << int{tag};
  EXPECT_GT(evidence_carried, 0u);
  EXPECT_GT(left_out, 0u);
  EXPECT_GT(failed_calls, 0u);
  EXPECT_GT(builder.registry.removed.size(), 0u);
  EXPECT_GT(jailings, 0u);
}

}  // namespace
}  // namespace z1
