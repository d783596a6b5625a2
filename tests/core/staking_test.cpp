/*
 * Tests the staking rules: the byte layouts and hashes of staking records, the Stake, Unstake and
 * Unjail actions of apply_staking_action, the per-block work of begin_block (priority rotation,
 * release of due unbonding coins, missed-signature counting, evidence), and the punishment of
 * double-signing through apply_evidence and check_evidence. apply_staking_action and begin_block
 * return a new registry, so tests chain them by feeding each result into the next call.
 * apply_evidence edits the registry passed in, and these tests show it left equal on every
 * refusal. Most cases run on fake policies, and only those that check signatures use the real keys
 * of the fixtures. A final randomized run checks coin conservation, set validity and that
 * tombstoned keys stay out over many blocks.
 */
#include "core/staking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>

#include "crypto/hash.h"
#include "staking_fixtures.h"

namespace z1 {
namespace {

using testing::block_hash;
using testing::entry;
using testing::fake_policy;
using testing::owner;
using testing::real_key;
using testing::signed_vote;
using K = TxError::Kind;

// Chain id for every context, consent digest and vote signature here; tests use kChain + 1 to show
// that signatures are bound to the chain.
constexpr uint32_t kChain = 7;
// The minimum a new validator must lock under default params: 10,000 coins are 10,000,000,000
// units, so one coin is 1,000,000 units and kMinStake - 1 reads as 9,999.999999 coins.
constexpr uint64_t kMinStake = 10'000'000'000;  // 10,000 coins
// Pushes stakes and clock times to the top of uint64_t for the overflow and saturation cases.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// A context at a given height and clock time on kChain; params default to StakingParams{}, so only
// tests that change limits pass their own.
StakingContext ctx_at(uint64_t height, uint64_t time_ms, StakingParams params = {}) {
  return StakingContext{params, height, time_ms, kChain};
}

// Little-endian bytes of v, keeping only the low n; le(1234, 8) gives D2 04 then six zeros, and an
// int64 cast to uint64 gives its two's complement bytes.
Bytes le(uint64_t v, int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}

// Joins byte strings in order so an expected encoding can be written field by field.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes raw(const Hash& h) { return Bytes(h.begin(), h.end()); }

// With the default empty proof a top-up works, but a request for a new validator fails with
// BadStakeProof.
Action stake_action(const AuthPolicy& p, uint64_t amount, std::vector<IndexedSig> proof = {}) {
  return Action::Stake{p, amount, std::move(proof)};
}

// The error of a failed staking action, or nothing when it succeeded.
std::optional<TxError> error_of(const Result<StakingOutcome, TxError>& r) {
  // Lets a failure be compared to TxError(kind) in one EXPECT_EQ; a success yields nullopt, which
  // never equals an error.
  if (r.ok()) return std::nullopt;
  return r.error();
}

bool contains(const std::vector<Address>& list, const Address& a) {
  return std::find(list.begin(), list.end(), a) != list.end();
}

// ---- encodings ------------------------------------------------------------

TEST(StakingEncoding, RecordLayouts) {
  // A policy with one two-byte key keeps expected bytes short; tiny_bytes is its encoding, reused
  // inside the validator and unbonding records below.
  const AuthPolicy tiny{1, {PublicKey{SchemeId::MlDsa65, {9, 8}}}};
  const Bytes tiny_bytes = cat({{0x01}, le(1, 4), {0x01}, le(2, 4), {9, 8}});

  // Validator record order: policy, stake as u64, 32-byte owner, jailed as one byte (0x01 for
  // true), missed as u32, then priority as the u64 two's complement of -5.
  ValidatorEntry e{tiny, 1234, owner(1), true, 17, -5};
  Bytes e_bytes = cat({tiny_bytes, le(1234, 8), raw(owner(1)), {0x01}, le(17, 4),
                       le(static_cast<uint64_t>(int64_t{-5}), 8)});
  EXPECT_EQ(encode(e), e_bytes);

  // Unbonding record: owner, amount u64, release time u64, policy, then the height the coins left
  // at as u64.
  UnbondingEntry u{owner(2), 77, 88, tiny, 99};
  Bytes u_bytes = cat({raw(owner(2)), le(77, 8), le(88, 8), tiny_bytes, le(99, 8)});
  EXPECT_EQ(encode(u), u_bytes);

  // A registry is three u32-counted lists (validators, unbonding, removed addresses) followed by
  // burned as u64; a repeated entry is written out each time.
  Registry reg{{e}, {u, u}, {owner(3)}, 555};
  Bytes reg_bytes = cat({le(1, 4), e_bytes, le(2, 4), u_bytes, u_bytes, le(1, 4), raw(owner(3)),
                         le(555, 8)});
  EXPECT_EQ(encode(reg), reg_bytes);
  // Decoding the exact bytes must give an equal registry, so the layout round-trips.
  auto back = decode_exact<Registry>(reg_bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, reg);
  // An empty registry is 20 bytes: three zero counts and a zero burned total.
  EXPECT_EQ(encode(Registry{}), cat({le(0, 4), le(0, 4), le(0, 4), le(0, 8)}));

  // A jailed byte of 2 is not a bool.
  Bytes bad_bool = reg_bytes;
  // Offset of the first validator's jailed byte: 4 bytes of list count, the policy, 8 of stake and
  // 32 of owner; a 2 there is refused rather than read as true.
  bad_bool[4 + tiny_bytes.size() + 8 + 32] = 2;
  EXPECT_EQ(decode_exact<Registry>(bad_bool).error().message(), "Invalid bool representation: 2");

  // A plain vector of entries uses the same u32 count prefix as the lists inside a registry.
  std::vector<ValidatorEntry> list{e, e};
  EXPECT_EQ(encode(list), cat({le(2, 4), e_bytes, e_bytes}));
}

TEST(StakingEncoding, EvidenceLayoutAndHash) {
  const Signature sig{SchemeId::MlDsa65, {0xCC}};
  // The first vote is for a block and carries one signature; the second is nil and unsigned,
  // covering both option tags and an empty signature list.
  EvidenceVote first{Step::Precommit, 12, 3, block_hash(1), {IndexedSig{0, sig}}};
  EvidenceVote second{Step::Precommit, 12, 3, std::nullopt, {}};
  Evidence ev{owner(4), first, second};
  // Vote bytes: step tag (Precommit is 0x02), height u64, round u32, a 0x01 tag with the 32-byte
  // hash or a lone 0x00 for nil, then a u32-counted signature list.
  Bytes first_bytes = cat({{0x02}, le(12, 8), le(3, 4), {0x01}, raw(block_hash(1)), le(1, 4),
                           {0x00, 0x01}, le(1, 4), {0xCC}});
  Bytes second_bytes = cat({{0x02}, le(12, 8), le(3, 4), {0x00}, le(0, 4)});
  // Evidence is the 32-byte validator address followed directly by both votes, with no tag or
  // length of its own.
  Bytes ev_bytes = cat({raw(owner(4)), first_bytes, second_bytes});
  EXPECT_EQ(encode(ev), ev_bytes);
  auto back = decode_exact<Evidence>(ev_bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, ev);

  // The evidence hash is the domain-separated hash of exactly the encoded bytes, so changing any
  // field, here one round, changes it.
  EXPECT_EQ(evidence_hash(ev), hash("l1.evidence.v1", ev_bytes));
  Evidence other = ev;
  other.second.round = 4;
  EXPECT_NE(evidence_hash(ev), evidence_hash(other));

  // Byte 32 is the first vote's step tag, right after the address; 0, 3 and 255 are refused, and
  // the error names the value found.
  for (uint8_t step : {0, 3, 255}) {
    Bytes bad = ev_bytes;
    bad[32] = step;
    EXPECT_EQ(decode_exact<Evidence>(bad).error().message(),
              "Unexpected variant tag: " + std::to_string(step));
  }
}

TEST(StakingEncoding, StakeConsentDigest) {
  // The consent message is the chain id as u32 little-endian (7) then the 32-byte owner, 36 bytes
  // in all, hashed under its own domain; changing either part changes the digest.
  Bytes message = cat({{0x07, 0x00, 0x00, 0x00}, raw(owner(5))});
  ASSERT_EQ(message.size(), 36u);
  EXPECT_EQ(stake_consent_digest(7, owner(5)), hash("l1.stake.proof.v1", message));
  EXPECT_NE(stake_consent_digest(8, owner(5)), stake_consent_digest(7, owner(5)));
  EXPECT_NE(stake_consent_digest(7, owner(6)), stake_consent_digest(7, owner(5)));
}

// ---- Stake ------------------------------------------------------------------

// Two active validators owned by 1 and 2, a tombstoned key (fake 9) and a
// key with coins still unbonding (fake 5).
Registry base_registry() {
  // Stakes of 2x and 3x the minimum give known active powers; the unbonding entry left at height 4
  // and releases at 1,000,000 ms, and fake 9 appears only in the removed list.
  Registry reg;
  reg.validators.push_back(entry(fake_policy(0), 2 * kMinStake, owner(1)));
  reg.validators.push_back(entry(fake_policy(1), 3 * kMinStake, owner(2)));
  reg.unbonding.push_back(UnbondingEntry{owner(3), kMinStake, 1'000'000, fake_policy(5), 4});
  reg.removed.push_back(address(fake_policy(9)));
  return reg;
}

TEST(StakeAction, FailuresInOrder) {
  const Registry reg = base_registry();
  // Repeating the only key makes the policy malformed; it is also tombstoned below to show the key
  // shape is checked before the tombstone.
  AuthPolicy malformed = fake_policy(9);
  malformed.keys.push_back(malformed.keys[0]);  // repeated key
  malformed.threshold = 1;
  Registry near_full_stake = reg;
  // Leaves room for a top-up of 5 units but not of 6.
  near_full_stake.validators[0].stake = kU64Max - 5;
  Registry full = reg;
  // Fills to 256 entries, the 2 base ones plus 254 added, half of them jailed.
  for (uint32_t i = 0; full.validators.size() < 256; ++i) {
    full.validators.push_back(entry(fake_policy(1000 + i), kMinStake, owner(9)));
    full.validators.back().jailed = i % 2 == 0;  // set-aside entries count too
  }

  struct Case {
    const char* name;
    const Registry* reg;
    uint8_t sender;
    Action action;
    TxError::Kind expected;
  };
  Registry malformed_removed = reg;
  malformed_removed.removed.push_back(address(malformed));
  // Several cases would fail more than one check, so the expected kind pins the order: key shape,
  // tombstone, ownership of an existing entry, zero amount, overflow, minimum, set size, unbonding
  // key, then consent. The two small-amount cases show the minimum is checked before the unbonding
  // key.
  const Case cases[] = {
      {"malformed key, even if tombstoned", &malformed_removed, 1,
       stake_action(malformed, kMinStake), K::BadValidatorKey},
      {"tombstoned, even for a tiny amount", &reg, 1, stake_action(fake_policy(9), 1),
       K::Tombstoned},
      {"top-up by another account", &reg, 2, stake_action(fake_policy(0), 1),
       K::NotValidatorOwner},
      {"top-up by 0", &reg, 1, stake_action(fake_policy(0), 0), K::StakeTooSmall},
      {"top-up past u64", &near_full_stake, 1, stake_action(fake_policy(0), 6), K::Overflow},
      {"new with 9,999.999999 coins", &reg, 1, stake_action(fake_policy(3), kMinStake - 1),
       K::StakeTooSmall},
      {"too small before still unbonding", &reg, 1, stake_action(fake_policy(5), 1),
       K::StakeTooSmall},
      {"the 257th validator", &full, 1, stake_action(fake_policy(3), kMinStake),
       K::ValidatorSetFull},
      {"key still unbonding", &reg, 1, stake_action(fake_policy(5), kMinStake),
       K::ValidatorKeyUnbonding},
      {"no consent", &reg, 1, stake_action(fake_policy(3), kMinStake), K::BadStakeProof},
  };
  // Every case starts from its untouched registry at height 10, time 1000; the case name and
  // message identify which one failed.
  for (const Case& c : cases) {
    auto r = apply_staking_action(*c.reg, ctx_at(10, 1000), owner(c.sender), c.action);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, c.expected) << c.name << ": " << r.error().message();
  }
  // Pins the message wording, which includes the 10,000-coin minimum.
  EXPECT_EQ(TxError(K::StakeTooSmall).message(),
            "a new validator must lock at least 10,000 coins");
}

TEST(StakeAction, TopUpNeedsNoProof) {
  // Fake policy 0 has no real key, so success shows a top-up checks no consent proof; the whole
  // amount is debited and added to the stake, and nothing else changes.
  const Registry reg = base_registry();
  for (uint64_t amount : {uint64_t{1}, kMinStake}) {
    auto r = apply_staking_action(reg, ctx_at(10, 1000), owner(1),
                                  stake_action(fake_policy(0), amount));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->debit, amount);
    Registry expected = reg;
    expected.validators[0].stake += amount;
    EXPECT_EQ(r->registry, expected);
  }
  // A set-aside validator can be topped up, and the top-up stays set aside.
  Registry jailed = reg;
  // Jailed entry of owner 2: its top-up of 5 is added and it stays jailed.
  jailed.validators[1].jailed = true;
  auto r = apply_staking_action(jailed, ctx_at(10, 1000), owner(2),
                                stake_action(fake_policy(1), 5));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->registry.validators[1].jailed);
  EXPECT_EQ(r->registry.validators[1].stake, 3 * kMinStake + 5);
  // Topping up on a full registry is not a new validator.
  Registry full = reg;
  while (full.validators.size() < 256)
    full.validators.push_back(
        entry(fake_policy(2000 + static_cast<uint32_t>(full.validators.size())), 1, owner(9)));
  EXPECT_TRUE(apply_staking_action(full, ctx_at(10, 1000), owner(1),
                                   stake_action(fake_policy(0), 1))
                  .ok());
}

TEST(StakeAction, NewValidatorWithConsent) {
  // A real key is needed because a new validator must carry a signature over stake_consent_digest
  // for its owner and chain.
  const testing::RealKey& key = real_key(0);
  Registry reg = base_registry();
  reg.validators[1].jailed = true;  // only active power counts for the priority
  const auto proof = key.sign(stake_consent_digest(kChain, owner(6)));

  auto r = apply_staking_action(reg, ctx_at(10, 1000), owner(6),
                                stake_action(key.policy, kMinStake, proof));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->debit, kMinStake);
  ASSERT_EQ(r->registry.validators.size(), 3u);
  // The new entry is appended active with missed 0 and priority minus the active power already
  // there: validator 0's 2 x kMinStake, since validator 1 is jailed.
  EXPECT_EQ(r->registry.validators[2],
            (ValidatorEntry{key.policy, kMinStake, owner(6), false, 0,
                            -static_cast<int64_t>(2 * kMinStake)}));
  // It joins the next set, last in order, behind the others.
  ValidatorSet next = validator_set(r->registry);
  // validator_set lists only active entries, so with validator 1 jailed the new key is second of
  // two.
  ASSERT_EQ(next.validators.size(), 2u);
  EXPECT_EQ(next.validators[1].policy, key.policy);

  // Consent is for one owner on one chain.
  EXPECT_EQ(error_of(apply_staking_action(reg, ctx_at(10, 1000), owner(7),
                                          stake_action(key.policy, kMinStake, proof))),
            TxError(K::BadStakeProof));
  // Same owner and proof, but the digest is computed for chain kChain + 1, so the proof no longer
  // matches.
  StakingContext other_chain = ctx_at(10, 1000);
  other_chain.chain_id = kChain + 1;
  EXPECT_EQ(error_of(apply_staking_action(reg, other_chain, owner(6),
                                          stake_action(key.policy, kMinStake, proof))),
            TxError(K::BadStakeProof));
  // A zero stake is refused even where the minimum is zero.
  StakingParams no_minimum;
  no_minimum.min_stake = 0;
  EXPECT_EQ(error_of(apply_staking_action(reg, ctx_at(10, 1000, no_minimum), owner(6),
                                          stake_action(key.policy, 0, proof))),
            TxError(K::StakeTooSmall));
  EXPECT_TRUE(apply_staking_action(reg, ctx_at(10, 1000, no_minimum), owner(6),
                                   stake_action(key.policy, 1, proof))
                  .ok());
  // The joining priority is capped at 2^63 - 1 of active power.
  Registry heavy = reg;
  // Validator 0 alone now holds kU64Max - 1 of active power, above the int64 maximum.
  heavy.validators[0].stake = kU64Max - 1;
  auto h = apply_staking_action(heavy, ctx_at(10, 1000), owner(6),
                                stake_action(key.policy, kMinStake, proof));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->registry.validators.back().priority, -std::numeric_limits<int64_t>::max());
}

// ---- Unstake and Unjail -------------------------------------------------------

TEST(UnstakeAction, Cases) {
  Registry reg = base_registry();
  // A third validator, owned by 3 and jailed, beside the two active ones.
  reg.validators.push_back(entry(fake_policy(2), kMinStake, owner(3)));
  reg.validators[2].jailed = true;
  const Address v0 = address(fake_policy(0)), v1 = address(fake_policy(1)),
                v2 = address(fake_policy(2));

  // An unknown address and a wrong owner are refused before anything changes.
  EXPECT_EQ(error_of(apply_staking_action(reg, ctx_at(10, 1000), owner(1),
                                          Action::Unstake{address(fake_policy(7))})),
            TxError(K::UnknownValidator));
  EXPECT_EQ(error_of(apply_staking_action(reg, ctx_at(10, 1000), owner(2), Action::Unstake{v0})),
            TxError(K::NotValidatorOwner));

  // One of two active validators leaves; later entries move up.
  auto r = apply_staking_action(reg, ctx_at(10, 1000), owner(1), Action::Unstake{v0});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->debit, 0u);
  ASSERT_EQ(r->registry.validators.size(), 2u);
  EXPECT_EQ(r->registry.validators[0].policy, fake_policy(1));
  ASSERT_EQ(r->registry.unbonding.size(), 2u);
  // The debit is 0; the whole stake goes to an unbonding entry for owner 1 releasing 1,209,600,000
  // ms (14 days, the default period) after time 1000, tagged with height 10 and appended after the
  // base entry.
  EXPECT_EQ(r->registry.unbonding[1],
            (UnbondingEntry{owner(1), 2 * kMinStake, 1000 + 1'209'600'000, fake_policy(0), 10}));

  // Now v1 is the only active validator: it cannot leave, but the set-aside
  // v2 can.
  EXPECT_EQ(error_of(apply_staking_action(r->registry, ctx_at(11, 2000), owner(2),
                                          Action::Unstake{v1})),
            TxError(K::LastValidator));
  // LastValidator counts only active entries: v1 is the only one left, while jailed v2 may still
  // leave.
  auto r2 = apply_staking_action(r->registry, ctx_at(11, 2000), owner(3), Action::Unstake{v2});
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->registry.validators.size(), 1u);

  // The release time saturates.
  auto late = apply_staking_action(reg, ctx_at(10, kU64Max - 10), owner(1), Action::Unstake{v0});
  ASSERT_TRUE(late.ok());
  // Time kU64Max - 10 plus the unbonding period overflows, so the release time is held at kU64Max.
  EXPECT_EQ(late->registry.unbonding.back().release_ms, kU64Max);
}

TEST(UnjailAction, Cases) {
  Registry reg = base_registry();
  // Jailed with a miss count and a stale priority of 99, to show that unjailing resets both.
  reg.validators[1].jailed = true;
  reg.validators[1].missed = 4;
  reg.validators[1].priority = 99;
  const Address v0 = address(fake_policy(0)), v1 = address(fake_policy(1));

  // Refusals in turn: unknown address, owner 1 unjailing owner 2's entry, and an entry that is not
  // jailed.
  EXPECT_EQ(error_of(apply_staking_action(reg, ctx_at(10, 1000), owner(2),
                                          Action::Unjail{address(fake_policy(7))})),
            TxError(K::UnknownValidator));
  EXPECT_EQ(error_of(apply_staking_action(reg, ctx_at(10, 1000), owner(1), Action::Unjail{v1})),
            TxError(K::NotValidatorOwner));
  EXPECT_EQ(error_of(apply_staking_action(reg, ctx_at(10, 1000), owner(1), Action::Unjail{v0})),
            TxError(K::NotJailed));

  EXPECT_EQ(validator_set(reg).validators.size(), 1u);
  auto r = apply_staking_action(reg, ctx_at(10, 1000), owner(2), Action::Unjail{v1});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->debit, 0u);
  const ValidatorEntry& back = r->registry.validators[1];
  EXPECT_FALSE(back.jailed);
  EXPECT_EQ(back.missed, 0u);
  // Priority restarts at minus the active power present, 2 x kMinStake, the same rule as for a new
  // validator; the stake stays 3 x kMinStake.
  EXPECT_EQ(back.priority, -static_cast<int64_t>(2 * kMinStake));
  ValidatorSet next = validator_set(r->registry);
  ASSERT_EQ(next.validators.size(), 2u);
  EXPECT_EQ(next.validators[1], (Validator{fake_policy(1), 3 * kMinStake, back.priority}));
}

// ---- begin_block ------------------------------------------------------------

Commit signed_by(std::initializer_list<uint16_t> indices) {
  // Builds a commit holding only signer indices with empty signature bytes; the missed-block tests
  // pass with these, so begin_block counts signers by index there.
  Commit c;
  for (uint16_t i : indices) c.sigs.push_back(CommitSig{i, {}});
  return c;
}

TEST(BeginBlock, RotatesOnlyActiveEntries) {
  Registry reg;
  reg.validators.push_back(entry(fake_policy(0), 3, owner(1)));
  reg.validators.push_back(entry(fake_policy(1), 5, owner(1)));
  reg.validators[1].jailed = true;
  reg.validators[1].priority = 42;
  reg.validators.push_back(entry(fake_policy(2), 1, owner(1)));
  // Stakes 3, 5 and 1 with the 5 jailed give active power 4. Each block adds every active stake to
  // its priority and takes 4 from the highest, ties to the earlier entry: (0,0) to (3,1) to
  // (-1,1); (2,2) to (-2,2); (1,3) to (1,-1); (4,0) to (0,0). The jailed 42 never moves.
  const std::vector<int64_t> expected[] = {{-1, 42, 1}, {-2, 42, 2}, {1, 42, -1}, {0, 42, 0}};
  for (const auto& want : expected) {
    // No previous set and no commit, so only rotation happens; each block starts from the last
    // registry.
    auto r = begin_block(reg, ctx_at(1, 0), ValidatorSet{}, Commit{}, {}, true);
    ASSERT_TRUE(r.ok());
    reg = r->registry;
    std::vector<int64_t> got;
    for (const auto& e : reg.validators) got.push_back(e.priority);
    EXPECT_EQ(got, want);
  }
}

TEST(BeginBlock, ReleasesDueCoins) {
  Registry reg;
  reg.validators.push_back(entry(fake_policy(0), 3, owner(1)));
  reg.unbonding = {
      UnbondingEntry{owner(1), 10, 500, fake_policy(1), 1},
      UnbondingEntry{owner(2), 20, 1000, fake_policy(2), 1},  // due exactly now
      UnbondingEntry{owner(3), 30, 1001, fake_policy(3), 1},
      UnbondingEntry{owner(4), 0, 10, fake_policy(4), 1},  // all cut away: no payout
      UnbondingEntry{owner(5), 50, 2000, fake_policy(5), 1},
  };
  // At time 1000 entries due at or before it are released: the 500 and 1000 ones pay out, 1001 and
  // 2000 stay in their order, and the zero-amount entry is dropped without a payout.
  auto r = begin_block(reg, ctx_at(5, 1000), ValidatorSet{}, Commit{}, {}, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->payouts, (std::vector<Payout>{{owner(1), 10}, {owner(2), 20}}));
  ASSERT_EQ(r->registry.unbonding.size(), 2u);
  EXPECT_EQ(r->registry.unbonding[0].owner, owner(3));
  EXPECT_EQ(r->registry.unbonding[1].owner, owner(5));
}

TEST(BeginBlock, UnbondingThenRestaking) {
  const testing::RealKey& key = real_key(0);
  Registry reg = base_registry();
  reg.validators.push_back(entry(key.policy, kMinStake, owner(6)));
  // Real key 0 unstakes at height 20, time 5000; its key stays blocked for restaking until
  // begin_block releases the coins.
  auto out = apply_staking_action(reg, ctx_at(20, 5000), owner(6), Action::Unstake{key.address});
  ASSERT_TRUE(out.ok());
  reg = out->registry;
  const uint64_t release = reg.unbonding.back().release_ms;
  const auto proof = key.sign(stake_consent_digest(kChain, owner(6)));
  const Action again = stake_action(key.policy, kMinStake, proof);

  EXPECT_EQ(error_of(apply_staking_action(reg, ctx_at(21, 6000), owner(6), again)),
            TxError(K::ValidatorKeyUnbonding));
  // One millisecond before release nothing is paid to owner 6 and the key still counts as
  // unbonding.
  auto early = begin_block(reg, ctx_at(22, release - 1), ValidatorSet{}, Commit{}, {}, true);
  ASSERT_TRUE(early.ok());
  EXPECT_TRUE(std::none_of(early->payouts.begin(), early->payouts.end(),
                           [](const Payout& p) { return p.owner == owner(6); }));
  EXPECT_EQ(error_of(apply_staking_action(early->registry, ctx_at(22, release - 1), owner(6),
                                          again)),
            TxError(K::ValidatorKeyUnbonding));

  // At exactly release_ms the coins are paid and the entry goes, so the same consent proof stakes
  // the key again.
  auto due = begin_block(early->registry, ctx_at(23, release), ValidatorSet{}, Commit{}, {}, true);
  ASSERT_TRUE(due.ok());
  EXPECT_TRUE(std::find(due->payouts.begin(), due->payouts.end(), Payout{owner(6), kMinStake}) !=
              due->payouts.end());
  auto restaked = apply_staking_action(due->registry, ctx_at(23, release), owner(6), again);
  ASSERT_TRUE(restaked.ok()) << restaked.error().message();
  EXPECT_EQ(restaked->registry.validators.back().policy, key.policy);
}

TEST(BeginBlock, MissedBlocksSetValidatorsAside) {
  StakingParams params;
  // Three misses in a row set an entry aside; all three validators have equal stake.
  params.max_missed_blocks = 3;
  Registry reg;
  for (uint32_t i = 0; i < 3; ++i) reg.validators.push_back(entry(fake_policy(i), 10, owner(1)));

  // Each block: who signed the previous block (indices into the set that
  // signed it), then the (jailed, missed) of the three entries afterwards.
  // As on a chain, the signing set lags the registry by one block.
  struct Block {
    std::initializer_list<uint16_t> signers;
    std::vector<std::pair<bool, uint32_t>> after;
  };
  const Block blocks[] = {
      {{0, 1}, {{false, 0}, {false, 0}, {false, 1}}},
      {{0, 1}, {{false, 0}, {false, 0}, {false, 2}}},
      {{0, 2}, {{false, 0}, {false, 1}, {false, 0}}},  // a signature resets the count
      {{0}, {{false, 0}, {false, 2}, {false, 1}}},
      {{0}, {{false, 0}, {true, 0}, {false, 2}}},  // third miss in a row
      // The signing set still holds entry 1, set aside in the block before;
      // its count goes on, and entry 2 reaches its third miss.
      {{0}, {{false, 0}, {true, 1}, {true, 0}}},
      // Entry 0 is now the last active one: counted but never set aside.
      {{}, {{false, 1}, {true, 1}, {true, 1}}},
      {{}, {{false, 2}, {true, 1}, {true, 1}}},
      {{}, {{false, 3}, {true, 1}, {true, 1}}},
      {{}, {{false, 4}, {true, 1}, {true, 1}}},
  };
  // After each block previous takes current and current is rebuilt, so block k counts against the
  // set as it stood after block k - 2; block 5, for example, still sees entry 1 as a member.
  ValidatorSet previous = validator_set(reg), current = previous;
  for (size_t k = 0; k < std::size(blocks); ++k) {
    // Heights start at 2 and time stays 0; only the signers change from block to block.
    auto r = begin_block(reg, ctx_at(k + 2, 0, params), previous, signed_by(blocks[k].signers), {},
                         true);
    ASSERT_TRUE(r.ok());
    reg = r->registry;
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(reg.validators[i].jailed, blocks[k].after[i].first) << "block " << k << " entry " << i;
      EXPECT_EQ(reg.validators[i].missed, blocks[k].after[i].second)
          << "block " << k << " entry " << i;
    }
    previous = current;
    current = validator_set(reg);
    // Setting validators aside never empties the active set.
    EXPECT_FALSE(current.validators.empty());
  }
}

TEST(BeginBlock, MissedBlocksEdgeCases) {
  StakingParams params;
  // A limit of 1: a single miss is enough.
  params.max_missed_blocks = 1;
  Registry reg;
  for (uint32_t i = 0; i < 3; ++i) reg.validators.push_back(entry(fake_policy(i), 10, owner(1)));
  const ValidatorSet previous = validator_set(reg);

  // All three miss: two are set aside in set order, the last one stays.
  auto r = begin_block(reg, ctx_at(2, 0, params), previous, Commit{}, {}, true);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->registry.validators[0].jailed);
  EXPECT_TRUE(r->registry.validators[1].jailed);
  EXPECT_FALSE(r->registry.validators[2].jailed);

  // No previous set (the first block): nothing is counted.
  auto first = begin_block(reg, ctx_at(1, 0, params), ValidatorSet{}, Commit{}, {}, true);
  ASSERT_TRUE(first.ok());
  for (const auto& e : first->registry.validators) EXPECT_EQ(e.missed, 0u);

  // A validator that left the registry is skipped; commit entries beyond the
  // set are ignored.
  Registry gone = reg;
  gone.validators.erase(gone.validators.begin());
  params.max_missed_blocks = 5;
  // Old-set index 1 is fake 1, now entry 0, which signed; index 2, fake 2, missed; index 0 is no
  // longer in the registry, and index 9 is past the three-member set.
  auto skip = begin_block(gone, ctx_at(2, 0, params), previous, signed_by({1, 9}), {}, true);
  ASSERT_TRUE(skip.ok());
  EXPECT_EQ(skip->registry.validators[0].missed, 0u);
  EXPECT_EQ(skip->registry.validators[1].missed, 1u);

  // The count stays at 2^32 - 1; a limit of 0 never sets aside a signer.
  Registry counted = reg;
  counted.validators[0].missed = std::numeric_limits<uint32_t>::max();
  counted.validators[0].jailed = true;
  params.max_missed_blocks = 0;
  // Entry 0 starts jailed at the u32 maximum and misses again without wrapping; with limit 0 the
  // non-signing entry 2 is jailed while the signer, entry 1, stays active.
  auto capped = begin_block(counted, ctx_at(2, 0, params), previous, signed_by({1}), {}, true);
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped->registry.validators[0].missed, std::numeric_limits<uint32_t>::max());
  EXPECT_FALSE(capped->registry.validators[1].jailed);
  EXPECT_TRUE(capped->registry.validators[2].jailed);
}

// ---- evidence -----------------------------------------------------------------

Evidence unsigned_evidence(const Address& who, uint64_t h1, uint32_t r1, uint64_t h2, uint32_t r2,
                           std::optional<Hash> b1, std::optional<Hash> b2,
                           Step s1 = Step::Prevote, Step s2 = Step::Prevote) {
  // Both signature lists are empty, so any case that reaches the signature check fails there;
  // steps default to Prevote.
  return Evidence{who, EvidenceVote{s1, h1, r1, b1, {}}, EvidenceVote{s2, h2, r2, b2, {}}};
}

TEST(Evidence, RefusalsBeforeSignatures) {
  // The context sits at height 10, so votes at 11 are in the future; fake 5 left at height 4 and
  // fake 9 is tombstoned.
  Registry reg = base_registry();
  const Address v0 = address(fake_policy(0));
  const Address tomb = address(fake_policy(9));
  const Address stranger = address(fake_policy(42));
  const Address unbonding = address(fake_policy(5));  // left at height 4
  const auto A = block_hash(1), B = block_hash(2);
  using E = EvidenceError;
  struct Case {
    const char* name;
    Evidence ev;
    E expected;
  };
  // Most cases would also fail a later check, so the expected error pins the order: future height,
  // same height, round and step, agreement, tombstone, stake at that height, then signatures.
  // Votes at height 4, where fake 5 left, still count as at stake.
  const Case cases[] = {
      {"height not reached", unsigned_evidence(v0, 11, 0, 11, 0, A, B), E::FutureHeight},
      {"height checked first", unsigned_evidence(tomb, 11, 0, 11, 1, A, A), E::FutureHeight},
      {"rounds 1 and 2", unsigned_evidence(v0, 5, 1, 5, 2, A, B), E::NotSameVote},
      {"different heights", unsigned_evidence(v0, 5, 1, 6, 1, A, B), E::NotSameVote},
      {"different steps",
       unsigned_evidence(v0, 5, 1, 5, 1, A, B, Step::Prevote, Step::Precommit), E::NotSameVote},
      {"two nil votes", unsigned_evidence(v0, 5, 1, 5, 1, std::nullopt, std::nullopt),
       E::VotesAgree},
      {"same block", unsigned_evidence(tomb, 5, 1, 5, 1, A, A), E::VotesAgree},
      {"already punished", unsigned_evidence(tomb, 5, 1, 5, 1, A, B), E::AlreadyPunished},
      {"unknown validator", unsigned_evidence(stranger, 5, 1, 5, 1, A, B), E::NothingAtStake},
      {"coins left before the votes", unsigned_evidence(unbonding, 5, 1, 5, 1, A, B),
       E::NothingAtStake},
      {"bonded but not signed", unsigned_evidence(v0, 5, 1, 5, 1, A, std::nullopt),
       E::BadSignature},
      {"unbonding but not signed", unsigned_evidence(unbonding, 4, 1, 4, 1, A, B),
       E::BadSignature},
  };
  for (const Case& c : cases) {
    // Each case gets its own copy, which must come back unchanged.
    Registry copy = reg;
    auto r = apply_evidence(copy, ctx_at(10, 1000), c.ev);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name << ": " << message(r.error());
    EXPECT_EQ(copy, reg) << c.name;
  }
  EXPECT_EQ(message(E::FutureHeight), "the votes are for a height the chain has not reached");
  EXPECT_EQ(message(E::NotSameVote), "the two votes are not for the same height, round and step");
  EXPECT_EQ(message(E::VotesAgree), "the two votes agree");
  EXPECT_EQ(message(E::AlreadyPunished), "validator already punished");
  EXPECT_EQ(message(E::NothingAtStake), "validator had nothing at stake at that height");
  EXPECT_EQ(message(E::BadSignature), "a vote in the evidence is not signed by the validator");
  EXPECT_EQ(message(E::OnlyVoter), "the only voting validator cannot be removed");
}

// Conflicting prevotes by real key 0 at height 8, round 2.
Evidence double_sign(uint64_t height = 8) {
  // Both votes are signed by real key 0 on kChain; one is for block 1 and one is nil, which is
  // enough to conflict.
  const testing::RealKey& key = real_key(0);
  return Evidence{key.address,
                  signed_vote(key, kChain, Step::Prevote, height, 2, block_hash(1)),
                  signed_vote(key, kChain, Step::Prevote, height, 2, std::nullopt)};
}

TEST(Evidence, PunishesFivePercent) {
  const testing::RealKey& key = real_key(0);
  const Evidence ev = double_sign();
  Registry reg = base_registry();
  // Inserted mid-list with 1,000,000,007 units so the cut rounds down: 5% is 50,000,000.35, so
  // 50,000,000 is burned and 950,000,007 goes to unbonding.
  reg.validators.insert(reg.validators.begin() + 1, entry(key.policy, 1'000'000'007, owner(6)));
  reg.burned = 11;

  // A vote signed by someone else, or carrying the signature twice, is refused.
  Evidence forged = ev;
  // The second vote now carries real key 1's signature.
  forged.second.sigs = signed_vote(real_key(1), kChain, Step::Prevote, 8, 2, std::nullopt).sigs;
  Evidence doubled = ev;
  // The same indexed signature appears twice in one vote.
  doubled.first.sigs.push_back(doubled.first.sigs[0]);
  Evidence other_chain = ev;
  // The first vote is signed for chain kChain + 1, so it fails against kChain's digest.
  other_chain.first = signed_vote(key, kChain + 1, Step::Prevote, 8, 2, block_hash(1));
  for (const Evidence* bad : {&forged, &doubled, &other_chain}) {
    Registry copy = reg;
    auto r = apply_evidence(copy, ctx_at(10, 1000), *bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), EvidenceError::BadSignature);
    EXPECT_EQ(copy, reg);
  }

  Registry punished = reg;
  // Success removes the entry, moves what is left to unbonding for owner 6 with the default
  // release and height 10, adds the cut to burned and tombstones the address.
  ASSERT_TRUE(apply_evidence(punished, ctx_at(10, 1000), ev).ok());
  ASSERT_EQ(punished.validators.size(), 2u);
  EXPECT_EQ(punished.validators[1].policy, fake_policy(1));  // later entries move up
  EXPECT_EQ(punished.unbonding.back(),
            (UnbondingEntry{owner(6), 950'000'007, 1000 + 1'209'600'000, key.policy, 10}));
  EXPECT_EQ(punished.unbonding.size(), reg.unbonding.size() + 1);
  EXPECT_EQ(punished.burned, 11u + 50'000'000u);
  EXPECT_TRUE(contains(punished.removed, key.address));

  // Twice: already punished. And it can never stake again.
  Registry again = punished;
  auto second = apply_evidence(again, ctx_at(11, 2000), ev);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), EvidenceError::AlreadyPunished);
  // The tombstone refuses the key even without a consent proof, since that check comes first.
  EXPECT_EQ(error_of(apply_staking_action(punished, ctx_at(11, 2000), owner(6),
                                          stake_action(key.policy, kMinStake))),
            TxError(K::Tombstoned));
}

TEST(Evidence, OnlyVotingValidatorAndSetAsideOnes) {
  const testing::RealKey& key = real_key(0);
  const Evidence ev = double_sign();
  Registry reg;
  // The key is the only active entry and the other is jailed, so removing it would leave no voter.
  reg.validators.push_back(entry(key.policy, 1000, owner(6)));
  reg.validators.push_back(entry(fake_policy(1), 1000, owner(2)));
  reg.validators[1].jailed = true;
  Registry copy = reg;
  auto r = apply_evidence(copy, ctx_at(10, 1000), ev);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), EvidenceError::OnlyVoter);
  EXPECT_EQ(copy, reg);

  // Set aside, it can be punished while another validator is active.
  std::swap(reg.validators[0].jailed, reg.validators[1].jailed);
  StakingParams all;
  // slash_bps counts in basis points of 10,000, so 20,000 is held at the whole stake: all 1000
  // units are burned and the unbonding entry holds 0.
  all.slash_bps = 20'000;  // above 100 %: everything is cut
  ASSERT_TRUE(apply_evidence(reg, ctx_at(10, 1000, all), ev).ok());
  EXPECT_EQ(reg.burned, 1000u);
  EXPECT_EQ(reg.unbonding.back().amount, 0u);
  // Nothing is paid out for it.
  auto b = begin_block(reg, ctx_at(11, kU64Max), ValidatorSet{}, Commit{}, {}, true);
  // Time kU64Max makes every entry due; the zero entry is dropped with no payout.
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b->payouts.empty());
  EXPECT_TRUE(b->registry.unbonding.empty());
}

TEST(Evidence, HeightsBeforeAndAfterAnUnstake) {
  const testing::RealKey& key = real_key(0);
  Registry reg = base_registry();
  reg.validators.push_back(entry(key.policy, 2'000'000, owner(6)));
  // The key holds 2,000,000 units and unstakes at height 50.
  auto left = apply_staking_action(reg, ctx_at(50, 9000), owner(6), Action::Unstake{key.address});
  ASSERT_TRUE(left.ok());
  reg = left->registry;

  // Votes at 60: it had already left.
  Evidence later = unsigned_evidence(key.address, 60, 0, 60, 0, block_hash(1), block_hash(2));
  Registry copy = reg;
  // Votes at 60 are above the height 50 it left at, so nothing was at stake.
  auto r = apply_evidence(copy, ctx_at(70, 10'000), later);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), EvidenceError::NothingAtStake);

  // Votes at 40 (and at 50, the block it left in): its unbonding coins are cut.
  for (uint64_t h : {uint64_t{40}, uint64_t{50}}) {
    Registry punished = reg;
    // The cut falls on the unbonding entry: 5% of 2,000,000 is 100,000 burned, 1,900,000 left; the
    // validator list and the other key's entry are untouched, and the key is tombstoned.
    ASSERT_TRUE(apply_evidence(punished, ctx_at(70, 10'000), double_sign(h)).ok());
    EXPECT_EQ(punished.validators, reg.validators);
    EXPECT_EQ(punished.unbonding.size(), reg.unbonding.size());
    EXPECT_EQ(punished.unbonding.back().amount, 1'900'000u);
    EXPECT_EQ(punished.unbonding[0], reg.unbonding[0]);  // another key's coins
    EXPECT_EQ(punished.burned, 100'000u);
    EXPECT_TRUE(contains(punished.removed, key.address));
  }
}

TEST(Evidence, StrictAndLenientBlocks) {
  const testing::RealKey& key = real_key(0);
  const Evidence ev = double_sign();
  // Two nil votes agree, so this evidence is refused.
  const Evidence agree = unsigned_evidence(key.address, 8, 2, 8, 2, std::nullopt, std::nullopt);
  Registry reg = base_registry();
  reg.validators.push_back(entry(key.policy, 1000, owner(6)));

  // With strict false bad items are skipped: agree is refused, the first ev applies and burns 50
  // (5% of 1000), and the repeat is refused as already punished, leaving one applied item.
  auto lenient = begin_block(reg, ctx_at(10, 1000), ValidatorSet{}, Commit{}, {agree, ev, ev},
                             false);
  ASSERT_TRUE(lenient.ok());
  ASSERT_EQ(lenient->applied.size(), 1u);
  EXPECT_EQ(lenient->applied[0], ev);
  EXPECT_EQ(lenient->registry.burned, 50u);

  // With strict true the first refused item fails the whole block, reporting its index in the list
  // and its error.
  auto strict_bad = begin_block(reg, ctx_at(10, 1000), ValidatorSet{}, Commit{}, {agree, ev}, true);
  ASSERT_FALSE(strict_bad.ok());
  EXPECT_EQ(strict_bad.error(), (EvidenceFailure{0, EvidenceError::VotesAgree}));
  auto strict_twice = begin_block(reg, ctx_at(10, 1000), ValidatorSet{}, Commit{}, {ev, ev}, true);
  ASSERT_FALSE(strict_twice.ok());
  EXPECT_EQ(strict_twice.error(), (EvidenceFailure{1, EvidenceError::AlreadyPunished}));

  // What the builder kept is accepted by a strict check with the same result.
  auto strict = begin_block(reg, ctx_at(10, 1000), ValidatorSet{}, Commit{}, lenient->applied, true);
  ASSERT_TRUE(strict.ok());
  EXPECT_EQ(strict->registry, lenient->registry);
  EXPECT_EQ(strict->applied, lenient->applied);
}

TEST(Evidence, CheckUsesTheNextHeight) {
  const testing::RealKey& key = real_key(0);
  Registry reg = base_registry();
  reg.validators.push_back(entry(key.policy, 1000, owner(6)));
  const Registry before = reg;
  // Votes at height 8 are checkable once the tip is at 7.
  EXPECT_TRUE(check_evidence(reg, StakingParams{}, kChain, 7, 1000, double_sign(8)).ok());
  // Tip 6 is two below the votes' height, so they are still in the future. A wrong chain id
  // surfaces as a bad signature, and no check changes the registry.
  auto early = check_evidence(reg, StakingParams{}, kChain, 6, 1000, double_sign(8));
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error(), EvidenceError::FutureHeight);
  auto wrong_chain = check_evidence(reg, StakingParams{}, kChain + 1, 7, 1000, double_sign(8));
  ASSERT_FALSE(wrong_chain.ok());
  EXPECT_EQ(wrong_chain.error(), EvidenceError::BadSignature);
  EXPECT_EQ(reg, before);
}

// ---- a long random run ------------------------------------------------------

// Many blocks with random signers, actions and evidence; after each one the
// coins are all accounted for, the next set is valid and non-empty, and no
// punished key is ever active again.
TEST(StakingRandom, InvariantsHoldOverManyBlocks) {
  // Three real and four fake keys among three owners; a low minimum, a 5-second unbonding, limit 3
  // and 5% cuts let every path happen within 150 blocks.
  constexpr int kKeys = 3;
  constexpr int kOwners = 3;
  StakingParams params;
  params.min_stake = 1000;
  params.unbonding_ms = 5000;
  params.max_missed_blocks = 3;
  params.slash_bps = 500;

  // Real signatures, made once: consent of each real key for each owner,
  // and one pair of conflicting votes per key at height 1 (always within
  // reach, since every unbonding entry is from a later height).
  std::vector<std::vector<std::vector<IndexedSig>>> consent(kKeys);
  std::vector<Evidence> evidence;
  // consent[k][o] is real key k's proof for owner o.
  for (int k = 0; k < kKeys; ++k) {
    for (int o = 0; o < kOwners; ++o)
      consent[k].push_back(real_key(k).sign(stake_consent_digest(kChain, owner(o))));
    evidence.push_back(Evidence{real_key(k).address,
                                signed_vote(real_key(k), kChain, Step::Precommit, 1, 0, block_hash(7)),
                                signed_vote(real_key(k), kChain, Step::Precommit, 1, 0, block_hash(8))});
  }
  // Junk: agreeing votes, and a forged one.
  evidence.push_back(Evidence{real_key(0).address, evidence[0].first, evidence[0].first});
  // Key 1's signed votes now name key 0, so the signatures do not match the named validator.
  Evidence forged = evidence[1];
  forged.validator = real_key(0).address;
  evidence.push_back(forged);

  std::vector<AuthPolicy> policies;  // every key that may take part
  for (int k = 0; k < kKeys; ++k) policies.push_back(real_key(k).policy);
  // Fake 502 and 503 never carry consent, so staking them as new validators is refused; fake 500
  // and 501 start bonded and can be topped up while they stay so.
  for (uint32_t f = 0; f < 4; ++f) policies.push_back(fake_policy(500 + f));

  int applied_evidence = 0, jailings = 0, payouts = 0, stakes = 0, unstakes = 0, unjails = 0;
  for (uint64_t seed : {1u, 2u, 3u}) {
    // A fixed seed per run makes any failure repeatable.
    std::mt19937_64 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };

    Registry reg;
    reg.validators.push_back(entry(real_key(0).policy, 5000, owner(0)));
    reg.validators.push_back(entry(fake_policy(500), 3000, owner(1)));
    reg.validators.push_back(entry(fake_policy(501), 2000, owner(2)));
    // Coins in starts at the 10,000 units of the initial stakes; 128-bit sums leave room above u64
    // for the totals.
    unsigned __int128 coins_in = 10'000, coins_out = 0;
    std::vector<Address> removed_so_far;
    // previous starts empty, so the first block counts no misses.
    ValidatorSet previous, current = validator_set(reg);

    for (uint64_t height = 1; height <= 150; ++height) {
      const StakingContext ctx{params, height, height * 1000, kChain};

      Commit commit;
      // Each member of the signing set signs with chance 6 in 10.
      for (uint16_t i = 0; i < previous.validators.size(); ++i)
        if (rng() % 10 < 6) commit.sigs.push_back(CommitSig{i, {}});
      std::vector<Evidence> carried;
      // One block in eight carries one or two evidence items, good or junk, possibly the same one
      // twice.
      if (rng() % 8 == 0)
        for (size_t n = 1 + pick(2); n > 0; --n) carried.push_back(evidence[pick(evidence.size())]);

      const size_t jailed_before = static_cast<size_t>(
          std::count_if(reg.validators.begin(), reg.validators.end(),
                        [](const ValidatorEntry& e) { return e.jailed; }));
      // Built leniently, then checked strictly with only the applied items; both must reach the
      // same registry.
      auto block = begin_block(reg, ctx, previous, commit, carried, false);
      ASSERT_TRUE(block.ok());
      // A strict check of what applied reaches the same registry.
      auto strict = begin_block(reg, ctx, previous, commit, block->applied, true);
      ASSERT_TRUE(strict.ok());
      ASSERT_EQ(strict->registry, block->registry);
      reg = block->registry;
      applied_evidence += static_cast<int>(block->applied.size());
      for (const Payout& p : block->payouts) coins_out += p.amount;
      payouts += static_cast<int>(block->payouts.size());
      const size_t jailed_after = static_cast<size_t>(
          std::count_if(reg.validators.begin(), reg.validators.end(),
                        [](const ValidatorEntry& e) { return e.jailed; }));
      if (jailed_after > jailed_before) jailings += static_cast<int>(jailed_after - jailed_before);

      // Up to three random actions per block; a refused one leaves the registry as it was and is
      // skipped.
      for (size_t n = pick(4); n > 0; --n) {
        const size_t p = pick(policies.size());
        const uint8_t who = static_cast<uint8_t>(pick(kOwners));
        Action action;
        switch (pick(3)) {
          case 0: {
            std::vector<IndexedSig> proof;
            // Only real keys get a proof, matched to the acting owner.
            if (p < kKeys) proof = consent[p][who];
            action = stake_action(policies[p], 1 + pick(3000), proof);
            break;
          }
          case 1:
            action = Action::Unstake{address(policies[p])};
            break;
          default:
            action = Action::Unjail{address(policies[p])};
            break;
        }
        auto r = apply_staking_action(reg, ctx, owner(who), action);
        if (!r.ok()) continue;
        coins_in += r->debit;
        reg = r->registry;
        // get<T> yields null unless the action holds T, so each counter grows only for the kind
        // applied.
        stakes += action.get<Action::Stake>() != nullptr;
        unstakes += action.get<Action::Unstake>() != nullptr;
        unjails += action.get<Action::Unjail>() != nullptr;
      }

      // Every unit that came in is staked, unbonding, burned or paid out.
      unsigned __int128 held = reg.burned;
      for (const auto& e : reg.validators) held += e.stake;
      for (const auto& u : reg.unbonding) held += u.amount;
      ASSERT_TRUE(held + coins_out == coins_in) << "height " << height;

      const ValidatorSet next = validator_set(reg);
      // The next set must pass validate, and no entry in the registry may be tombstoned.
      auto valid = validate(next);
      ASSERT_TRUE(valid.ok()) << "height " << height << ": " << valid.error();
      for (const auto& e : reg.validators) ASSERT_FALSE(contains(reg.removed, address(e.policy)));
      // The removed list only grows.
      ASSERT_GE(reg.removed.size(), removed_so_far.size());
      ASSERT_TRUE(std::equal(removed_so_far.begin(), removed_so_far.end(), reg.removed.begin()));
      removed_so_far = reg.removed;
      // Every registry must round-trip through encode and decode.
      auto round_trip = decode_exact<Registry>(encode(reg));
      ASSERT_TRUE(round_trip.ok());
      ASSERT_EQ(*round_trip, reg);

      // The next block counts its commit against the set from one block earlier, the same lag as
      // in MissedBlocksSetValidatorsAside.
      previous = current;
      current = next;
    }
  }
  // The run went through every path it is meant to check.
  EXPECT_GT(applied_evidence, 0);
  EXPECT_GT(jailings, 0);
  EXPECT_GT(payouts, 0);
  EXPECT_GT(stakes, 0);
  EXPECT_GT(unstakes, 0);
  EXPECT_GT(unjails, 0);
}

}  // namespace
}  // namespace z1
