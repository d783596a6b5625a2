/*
 * Tests for the validator code: the byte encodings of validators, validator sets and commits, and
 * the errors their decoders report; the vote record and its digest; the order of checks in set
 * validation; power totals and the two-thirds and one-third thresholds; proposer rotation driven
 * by stored priorities; address lookup; and commit verification with real ML-DSA-65 signatures.
 * Expected bytes are built by hand with le and cat, so each encoding test also spells out the
 * field order and widths. Table-driven cases label each failure with their name.
 */
#include "core/validators.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "crypto/hash.h"
#include "staking_fixtures.h"

namespace z1 {
namespace {

using testing::block_hash;
using testing::fake_policy;
using testing::real_key;

// Used for the overflow edges of power sums and thresholds.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Validator i gets fake_policy(i), power powers[i] and priority 0, in list order.
ValidatorSet set_of(const std::vector<uint64_t>& powers) {
  ValidatorSet s;
  for (size_t i = 0; i < powers.size(); ++i)
    s.validators.push_back({fake_policy(static_cast<uint32_t>(i)), powers[i], 0});
  return s;
}

// Writes the low n bytes of v, least significant first: le(0x0102, 2) gives {0x02, 0x01}.
Bytes le(uint64_t v, int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}

// Joins the parts in the order given, so expected encodings read field by field.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- encodings ------------------------------------------------------------

TEST(ValidatorEncoding, ValidatorAndSetBytes) {
  // The expected layout is a one-byte policy field, a 4-byte key count, a one-byte scheme tag, a
  // 4-byte key length, the key bytes, an 8-byte power and an 8-byte priority.
  Validator v{AuthPolicy{1, {PublicKey{SchemeId::MlDsa65, {1, 2, 3}}}}, 5, -2};
  Bytes expected_v = cat({{0x01}, le(1, 4), {0x01}, le(3, 4), {1, 2, 3}, le(5, 8),
                          Bytes(8, 0xFF)});
  // Priority -2 in little-endian two's complement is 0xFE followed by seven 0xFF, so only the
  // first of the last eight bytes changes.
  expected_v[expected_v.size() - 8] = 0xFE;
  EXPECT_EQ(encode(v), expected_v);

  Validator w = v;
  w.policy.keys[0].bytes = {4};
  w.power = 1;
  w.priority = 0;
  // A one-byte key shrinks the length field to 1, and priority 0 encodes as eight zero bytes.
  Bytes expected_w = cat({{0x01}, le(1, 4), {0x01}, le(1, 4), {4}, le(1, 8), le(0, 8)});
  EXPECT_EQ(encode(w), expected_w);
  ValidatorSet s{{v, w}};
  // A set is a 4-byte count followed by each validator in list order.
  EXPECT_EQ(encode(s), cat({le(2, 4), expected_v, expected_w}));
  // The bytes must also decode back to an equal set.
  auto back = decode_exact<ValidatorSet>(encode(s));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);
}

// A set that lists a validator twice, or one without power, does not read:
// no registry makes one, and read from a file or a peer it could count a
// signature twice or shift every threshold.
TEST(ValidatorEncoding, SetWithARepeatOrNoPowerDoesNotRead) {
  // v and w differ only in their last key byte, so they are distinct validators.
  const Bytes v = cat({{0x01}, le(1, 4), {0x01}, le(3, 4), {1, 2, 3}, le(5, 8), le(0, 8)});
  const Bytes w = cat({{0x01}, le(1, 4), {0x01}, le(3, 4), {1, 2, 4}, le(7, 8), le(0, 8)});
  // Well formed except for its zero power.
  const Bytes powerless = cat({{0x01}, le(1, 4), {0x01}, le(3, 4), {9, 9, 9}, le(0, 8), le(0, 8)});
  // The same policy with another power and priority is still the same validator.
  const Bytes v_again = cat({{0x01}, le(1, 4), {0x01}, le(3, 4), {1, 2, 3}, le(6, 8), le(1, 8)});
  // reads is whether decode_exact must accept the bytes.
  struct Case {
    const char* what;
    Bytes bytes;
    bool reads;
  };
  const Case cases[] = {
      {"two validators", cat({le(2, 4), v, w}), true},
      {"none", le(0, 4), true},
      {"a validator twice", cat({le(2, 4), v, v}), false},
      {"a validator twice, apart", cat({le(3, 4), v, w, v_again}), false},
      {"a validator without power", cat({le(2, 4), v, powerless}), false},
      {"only a validator without power", cat({le(1, 4), powerless}), false},
  };
  for (const Case& c : cases) {
    auto decoded = decode_exact<ValidatorSet>(c.bytes);
    EXPECT_EQ(decoded.ok(), c.reads) << c.what;
    // The message is checked only when decoding failed as expected, so a wrongly accepted case
    // reports a single failure. A rejected set gives the same message as truncated input.
    if (!c.reads && !decoded.ok()) {
      EXPECT_EQ(decoded.error().message(), "Unexpected length of input") << c.what;
    }
  }
}

// Round 3 with two entries: validator 0x0102 with one signature, and validator 0x0200 with none.
TEST(ValidatorEncoding, CommitBytesAndDecodeErrors) {
  Commit c{3, {CommitSig{0x0102, {IndexedSig{1, Signature{SchemeId::MlDsa65, {0xAA, 0xBB}}}}},
               CommitSig{0x0200, {}}}};
  // Layout: 4-byte round, 4-byte entry count, then per entry a 2-byte validator index and a 4-byte
  // signature count, and per signature a one-byte key index, a scheme tag, a 4-byte length and the
  // bytes.
  Bytes expected = cat({le(3, 4), le(2, 4),                                       //
                        {0x02, 0x01}, le(1, 4), {0x01, 0x01}, le(2, 4), {0xAA, 0xBB},  //
                        {0x00, 0x02}, le(0, 4)});
  Bytes enc = encode(c);
  EXPECT_EQ(enc, expected);
  auto back = decode_exact<Commit>(enc);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, c);

  Bytes longer = enc;
  longer.push_back(0);
  // One trailing byte is rejected differently from a missing byte.
  EXPECT_EQ(decode_exact<Commit>(longer).error().message(), "Not all bytes read");
  Bytes shorter(enc.begin(), enc.end() - 1);
  EXPECT_EQ(decode_exact<Commit>(shorter).error().message(), "Unexpected length of input");
  // A signature whose scheme byte is 3.
  Bytes bad_scheme = enc;
  // Offset 15 skips the round (4), the entry count (4), the validator index (2), the signature
  // count (4) and the key index (1), landing on the first signature's scheme tag.
  bad_scheme[4 + 4 + 2 + 4 + 1] = 3;
  EXPECT_EQ(decode_exact<Commit>(bad_scheme).error().message(), "Unexpected variant tag: 3");
}

TEST(ValidatorEncoding, StepAcceptsOnlyOneAndTwo) {
  for (uint8_t b = 0; b < 5; ++b) {
    Bytes one{b};
    Reader r(one);
    // Starts at zero so a rejected byte leaves a known value.
    Step s{};
    decode_from(r, s);
    // 1 is Prevote and 2 is Precommit, the same bytes the vote record uses.
    if (b == 1 || b == 2) {
      EXPECT_TRUE(r.ok());
      EXPECT_EQ(static_cast<uint8_t>(s), b);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error()->message(), "Unexpected variant tag: " + std::to_string(b));
    }
  }
}

TEST(VoteDigest, RecordLayoutAndDomain) {
  const Hash b = block_hash(0x33);
  Bytes rec = vote_record(7, Step::Precommit, 0x0102030405060708ull, 9, b);
  // Record: 4-byte chain, one step byte, 8-byte height, 4-byte round, a presence byte, then the 32
  // hash bytes, 50 bytes in all.
  Bytes expected = cat({le(7, 4), {0x02}, le(0x0102030405060708ull, 8), le(9, 4), {0x01},
                        Bytes(b.begin(), b.end())});
  EXPECT_EQ(rec.size(), 50u);
  EXPECT_EQ(rec, expected);

  // Without a block the presence byte is 0 and the hash is left out: 4+1+8+4+1 = 18 bytes.
  Bytes nil = vote_record(7, Step::Prevote, 1, 0, std::nullopt);
  EXPECT_EQ(nil.size(), 18u);
  EXPECT_EQ(nil, cat({le(7, 4), {0x01}, le(1, 8), le(0, 4), {0x00}}));

  // The digest is the domain-separated hash of exactly this record.
  EXPECT_EQ(vote_digest(7, Step::Precommit, 0x0102030405060708ull, 9, b),
            hash("l1.consensus.vote.v1", rec));
  // Every field moves the digest.
  const Hash base = vote_digest(7, Step::Precommit, 5, 1, b);
  // Each of the following lines changes a single argument of base.
  EXPECT_NE(base, vote_digest(8, Step::Precommit, 5, 1, b));
  EXPECT_NE(base, vote_digest(7, Step::Prevote, 5, 1, b));
  EXPECT_NE(base, vote_digest(7, Step::Precommit, 6, 1, b));
  EXPECT_NE(base, vote_digest(7, Step::Precommit, 5, 2, b));
  EXPECT_NE(base, vote_digest(7, Step::Precommit, 5, 1, block_hash(0x34)));
  EXPECT_NE(base, vote_digest(7, Step::Precommit, 5, 1, std::nullopt));
}

// ---- validate -------------------------------------------------------------

TEST(ValidatorSetValidate, Cases) {
  // Expected error messages, compared exactly.
  const std::string kSize = "validator set must hold between 1 and 256 validators";
  const std::string kZero = "validator power must be more than zero";
  const std::string kTooLarge = "total validator power too large";
  const std::string kMalformed = "validator has a malformed key policy";
  const std::string kTwice = "the same validator is listed twice";

  AuthPolicy malformed = fake_policy(1);
  // Threshold 0 makes this policy malformed.
  malformed.threshold = 0;
  // Two keys; the same keys in the other order make a different policy.
  AuthPolicy ab{2, {fake_policy(1).keys[0], fake_policy(2).keys[0]}};
  AuthPolicy ba{2, {fake_policy(2).keys[0], fake_policy(1).keys[0]}};

  struct Case {
    const char* name;
    ValidatorSet set;
    std::string expected;  // empty: passes
  };
  // The ordering cases show that each validator is checked fully, power before policy, before the
  // next one, and that a zero power wins over a later repeat.
  std::vector<Case> cases = {
      {"empty", set_of({}), kSize},
      {"one", set_of({1}), ""},
      {"256", set_of(std::vector<uint64_t>(256, 1)), ""},
      {"257", set_of(std::vector<uint64_t>(257, 1)), kSize},
      {"zero power", set_of({1, 0}), kZero},
      {"first validator checked fully before the second",
       ValidatorSet{{{malformed, 1, 0}, {fake_policy(2), 0, 0}}}, kMalformed},
      {"power checked before the policy", ValidatorSet{{{malformed, 0, 0}}}, kZero},
      {"2^63 + 2^63", set_of({1ull << 63, 1ull << 63}), kTooLarge},
      {"sum exactly u64 max", set_of({kU64Max - 1, 1}), ""},
      {"sum one above u64 max", set_of({kU64Max, 1}), kTooLarge},
      {"same keys in another order", ValidatorSet{{{ab, 1, 0}, {ba, 1, 0}}}, ""},
      {"same policy twice", ValidatorSet{{{ab, 1, 0}, {fake_policy(3), 1, 0}, {ab, 2, 0}}},
       kTwice},
      {"zero power reported before the repeat",
       ValidatorSet{{{ab, 1, 0}, {ab, 0, 0}}}, kZero},
  };
  for (const Case& c : cases) {
    auto r = validate(c.set);
    if (c.expected.empty()) {
      // Prints the error text when a case expected to pass fails.
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error());
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.expected) << c.name;
    }
  }
}

// ---- power arithmetic -----------------------------------------------------

TEST(ValidatorPower, TotalsAndThresholds) {
  // kThird is 6148914691236517205, and three of them are kU64Max exactly, so 2 * kThird is
  // precisely two-thirds of that total.
  constexpr uint64_t kThird = kU64Max / 3;  // 2^64 - 1 is a multiple of 3
  struct Case {
    std::vector<uint64_t> powers;
    uint64_t p;
    bool two_thirds;
    bool one_third;
  };
  // Both thresholds are strict: against a total of 3, p = 2 is exactly two-thirds and fails, while
  // p = 3 passes.
  const Case cases[] = {
      {{1, 1, 1}, 2, false, true},  // exactly two-thirds is not enough
      {{1, 1, 1}, 3, true, true},
      {{1, 1, 1}, 1, false, false},  // exactly one third is not enough either
      {{1, 1, 1, 1}, 3, true, true},
      {{1, 1, 1, 1}, 2, false, true},
      {{kU64Max}, 2 * kThird, false, true},
      {{kU64Max}, 2 * kThird + 1, true, true},
      {{kU64Max}, kThird, false, false},
      {{kU64Max}, kThird + 1, false, true},
      {{1ull << 63, (1ull << 63) - 1}, 2 * kThird + 1, true, true},
      {{1ull << 63, (1ull << 63) - 1}, 2 * kThird, false, true},
      // A set whose sum leaves u64 still compares against the exact sum.
      {{kU64Max, kU64Max}, kU64Max, false, true},
  };
  // Each power list becomes a fresh set with priorities at zero.
  for (const Case& c : cases) {
    ValidatorSet s = set_of(c.powers);
    EXPECT_EQ(exceeds_two_thirds(s, c.p), c.two_thirds) << c.p;
    EXPECT_EQ(exceeds_one_third(s, c.p), c.one_third) << c.p;
  }
  EXPECT_EQ(total_power(set_of({})), 0u);
  EXPECT_EQ(total_power(set_of({3, 4, 5})), 12u);
  EXPECT_EQ(total_power(set_of({kU64Max - 1, 1})), kU64Max);
  // Sums above u64 stop at kU64Max. The last threshold case shows the comparisons do not use this
  // cap: the exact total is 2^65 - 2, and p = kU64Max is half of it, though it would exceed
  // two-thirds of the capped value.
  EXPECT_EQ(total_power(set_of({kU64Max, kU64Max})), kU64Max);  // saturates
}

// ---- proposer rotation ----------------------------------------------------

TEST(ProposerRotation, EqualPowersTakeTurns) {
  // With equal powers, ties go to the lowest index, so the picks cycle 0, 1, 2.
  ValidatorSet s = set_of({1, 1, 1});
  const ValidatorSet before = s;
  const uint16_t expected[] = {0, 1, 2, 0, 1, 2};
  for (uint32_t round = 0; round < 6; ++round) EXPECT_EQ(proposer(s, round), expected[round]);
  // proposer takes the set by value, so the stored priorities stay unchanged.
  EXPECT_EQ(s, before);  // proposer works on a copy
}

// Each step adds every power, clamps to plus or minus twice the total T, picks the highest
// priority, and subtracts T from the pick. For [3,1] with T = 4: {0,0} becomes {3,1}, index 0 is
// picked, giving {-1,1}.
TEST(ProposerRotation, StepsFollowPowerAndClamp) {
  struct Case {
    const char* name;
    std::vector<PriorityPower> start;
    std::vector<size_t> picks;
    std::vector<std::vector<int64_t>> after;  // priorities after each step
  };
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // In the clamp case, {100,-100} plus power 1 is clamped to {4,-4}, then index 0 loses 2, giving
  // {2,-4}.
  const Case cases[] = {
      {"[3,1]", {{0, 3}, {0, 1}}, {0, 0, 1, 0}, {{-1, 1}, {-2, 2}, {1, -1}, {0, 0}}},
      {"tie goes to the lowest index", {{5, 1}, {5, 1}}, {0}, {{2, 4}}},
      {"clamped to +-2T", {{100, 1}, {-100, 1}}, {0}, {{2, -4}}},
      {"held within i64", {{0, kU64Max}, {0, kU64Max}}, {0, 1}, {{kMin, kMax}, {kMax, kMin}}},
      {"single validator", {{0, 7}}, {0, 0}, {{0}, {0}}},
  };
  for (const Case& c : cases) {
    std::vector<PriorityPower> list = c.start;
    for (size_t k = 0; k < c.picks.size(); ++k) {
      EXPECT_EQ(advance_priorities(list), c.picks[k]) << c.name << " step " << k;
      std::vector<int64_t> got;
      for (const auto& e : list) got.push_back(e.first);
      EXPECT_EQ(got, c.after[k]) << c.name << " step " << k;
      // Only priorities move; the powers are left as they started.
      for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].second, c.start[i].second);
    }
  }
  // An empty list returns index 0 and stays empty.
  std::vector<PriorityPower> empty;
  EXPECT_EQ(advance_priorities(empty), 0u);
  EXPECT_TRUE(empty.empty());
}

TEST(ProposerRotation, StartsFromStoredPriorities) {
  // Priorities {-1,1} are the [3,1] state after one step.
  ValidatorSet s = set_of({3, 1});
  s.validators[0].priority = -1;
  s.validators[1].priority = 1;
  // Continues the [3,1] sequence from its second step: 0 then 1 then 0.
  EXPECT_EQ(proposer(s, 0), 0);
  EXPECT_EQ(proposer(s, 1), 1);
  EXPECT_EQ(proposer(s, 2), 0);
  // Over many rounds the proposers follow the powers: 3 of every 4 to index 0.
  ValidatorSet fresh = set_of({3, 1});
  int zero = 0;
  // [3,1] returns to {0,0} every four steps with picks 0, 0, 1, 0, so 400 rounds give 300 zeros.
  for (uint32_t r = 0; r < 400; ++r) zero += proposer(fresh, r) == 0;
  EXPECT_EQ(zero, 300);
}

TEST(ValidatorAddress, AddressOf) {
  // address_of returns the address of the policy at the index, or nullopt past the end of the set.
  ValidatorSet s = set_of({1, 2});
  ASSERT_TRUE(address_of(s, 1).has_value());
  EXPECT_EQ(*address_of(s, 1), address(fake_policy(1)));
  EXPECT_NE(*address_of(s, 0), *address_of(s, 1));
  EXPECT_FALSE(address_of(s, 2).has_value());
  EXPECT_FALSE(address_of(ValidatorSet{}, 0).has_value());
}

// ---- commits with real ML-DSA-65 signatures --------------------------------

constexpr uint32_t kChain = 7;
constexpr uint64_t kHeight = 10;

// Every validator has power 1, so the thresholds count heads here.
ValidatorSet real_set(size_t n) {
  ValidatorSet s;
  for (size_t i = 0; i < n; ++i) s.validators.push_back({real_key(i).policy, 1, 0});
  return s;
}

TEST(VerifyCommit, CountingAndOrderRules) {
  const Hash b = block_hash(0x42);
  // d0 and d3 differ only in round, so signatures cannot move between rounds.
  const Hash d0 = vote_digest(kChain, Step::Precommit, kHeight, 0, b);
  const Hash d3 = vote_digest(kChain, Step::Precommit, kHeight, 3, b);
  std::vector<std::vector<IndexedSig>> r0, r3;
  for (size_t i = 0; i < 4; ++i) r0.push_back(real_key(i).sign(d0));
  for (size_t i = 0; i < 3; ++i) r3.push_back(real_key(i).sign(d3));
  // entry(v) pairs validator index v with its round-0 signatures.
  auto entry = [&](uint16_t v) { return CommitSig{v, r0[v]}; };

  const ValidatorSet four = real_set(4);
  const ValidatorSet three = real_set(3);
  std::vector<IndexedSig> corrupt = r0[3];
  // Flips one bit, so signature 3 no longer verifies.
  corrupt[0].signature.bytes[10] ^= 1;
  std::vector<IndexedSig> twice = r0[1];
  twice.push_back(r0[1][0]);
  std::vector<IndexedSig> index1 = r0[1];
  // A one-key policy has no key index 1.
  index1[0].index = 1;
  std::vector<IndexedSig> foreign = r0[2];  // validator 2's signature under 1's entry

  struct Case {
    const char* name;
    const ValidatorSet* set;
    Commit commit;
    bool ok;
  };
  // Entries must be in strictly ascending validator order with no repeats. One bad signature fails
  // the whole commit even when the others reach the threshold: 0, 1 and 2 alone pass.
  const Case cases[] = {
      {"4 of 4", &four, {0, {entry(0), entry(1), entry(2), entry(3)}}, true},
      {"3 of 4", &four, {0, {entry(0), entry(1), entry(3)}}, true},
      {"2 of 4", &four, {0, {entry(0), entry(2)}}, false},
      {"3 of 3", &three, {0, {entry(0), entry(1), entry(2)}}, true},
      {"2 of 3 is exactly two-thirds", &three, {0, {entry(0), entry(1)}}, false},
      {"empty", &four, {0, {}}, false},
      {"unsorted [0,2,1]", &four, {0, {entry(0), entry(2), entry(1)}}, false},
      {"repeated [0,0]", &four, {0, {entry(0), entry(0)}}, false},
      {"repeated [0,1,1,2]", &four, {0, {entry(0), entry(1), entry(1), entry(2)}}, false},
      {"index beyond the set", &three, {0, {entry(0), entry(1), entry(2), entry(3)}}, false},
      {"a bad signature is not skipped",
       &four, {0, {entry(0), entry(1), entry(2), CommitSig{3, corrupt}}}, false},
      {"two signatures for a one-key validator",
       &four, {0, {entry(0), CommitSig{1, twice}, entry(2)}}, false},
      {"no signature in an entry", &four, {0, {entry(0), CommitSig{1, {}}, entry(2)}}, false},
      {"key index out of range", &four, {0, {entry(0), CommitSig{1, index1}, entry(2)}}, false},
      {"another validator's signature",
       &four, {0, {entry(0), CommitSig{1, foreign}, entry(2)}}, false},
      {"round 3 signatures as round 3",
       &three, {3, {CommitSig{0, r3[0]}, CommitSig{1, r3[1]}, CommitSig{2, r3[2]}}}, true},
      {"round 3 signatures as round 0",
       &three, {0, {CommitSig{0, r3[0]}, CommitSig{1, r3[1]}, CommitSig{2, r3[2]}}}, false},
      {"round 0 signatures as round 3", &three, {3, {entry(0), entry(1), entry(2)}}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(verify_commit(*c.set, kChain, kHeight, b, c.commit), c.ok) << c.name;

  // Chain, height and block hash all enter the digest, so changing any of them fails the good
  // commit.
  const Commit good{0, {entry(0), entry(1), entry(2)}};
  EXPECT_TRUE(verify_commit(four, kChain, kHeight, b, good));
  EXPECT_FALSE(verify_commit(four, kChain + 1, kHeight, b, good));
  EXPECT_FALSE(verify_commit(four, kChain, kHeight + 1, b, good));
  EXPECT_FALSE(verify_commit(four, kChain, kHeight, block_hash(0x43), good));

  // Power, not head count: validator 3 alone holds more than two-thirds.
  ValidatorSet weighted = four;
  // Total power is 1+1+1+7 = 10: 7*3 = 21 > 20 passes alone, while the other three give 9 < 20.
  weighted.validators[3].power = 7;
  EXPECT_TRUE(verify_commit(weighted, kChain, kHeight, b, Commit{0, {entry(3)}}));
  EXPECT_FALSE(verify_commit(weighted, kChain, kHeight, b,
                             Commit{0, {entry(0), entry(1), entry(2)}}));
}

TEST(VerifyCommit, TwoKeyValidatorNeedsBothSignatures) {
  const Seed seed = testing::seed_of(99);
  Keypair ml = Keypair::from_seed(SchemeId::MlDsa65, seed);
  Keypair slh = Keypair::from_seed(SchemeId::SlhDsaSha2_128s, seed);
  // The policy must validate before it can be used in a set.
  const AuthPolicy policy = two_key_policy(ml.public_key(), slh.public_key());
  ASSERT_TRUE(validate(policy).ok());

  const Hash b = block_hash(0x51);
  const Hash d = vote_digest(kChain, Step::Precommit, kHeight, 0, b);
  // SLH-DSA given first still lands at index 1; one signature of each.
  std::vector<IndexedSig> both = sign_with(policy, {&slh, &ml}, d);
  ASSERT_EQ(both.size(), 2u);
  ASSERT_EQ(both[0].index, 0);
  ASSERT_EQ(both[1].index, 1);

  // The two-key validator holds 5 of 6, more than two-thirds, so its entry alone can pass.
  ValidatorSet set{{{policy, 5, 0}, {real_key(0).policy, 1, 0}}};
  auto commit_with = [&](std::vector<IndexedSig> sigs) { return Commit{0, {CommitSig{0, sigs}}}; };
  EXPECT_TRUE(verify_commit(set, kChain, kHeight, b, commit_with(both)));
  // Each entry must carry exactly one signature per key, in key-index order, with no repeats.
  EXPECT_FALSE(verify_commit(set, kChain, kHeight, b, commit_with({both[0]})));
  EXPECT_FALSE(verify_commit(set, kChain, kHeight, b, commit_with({both[1]})));
  EXPECT_FALSE(verify_commit(set, kChain, kHeight, b, commit_with({both[1], both[0]})));
  EXPECT_FALSE(verify_commit(set, kChain, kHeight, b, commit_with({both[0], both[0]})));
  EXPECT_FALSE(verify_commit(set, kChain, kHeight, b, commit_with({both[0], both[1], both[1]})));
  // The SLH-DSA signature under the ML-DSA-65 key's index fails on scheme.
  IndexedSig swapped = both[1];
  swapped.index = 0;
  EXPECT_FALSE(verify_commit(set, kChain, kHeight, b, commit_with({swapped, both[1]})));
}

}  // namespace
}  // namespace z1
