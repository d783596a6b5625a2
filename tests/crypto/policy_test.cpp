/*
 * Checks the authorization policy layer: validate runs over a table of policies whose expected
 * errors show which rule is tested first, encode and address are pinned to exact bytes, and
 * sign_with and verify are run on a two-key ML-DSA-65 plus SLH-DSA policy and on one-key policies.
 * Key pairs and the two-key signature list are function-local statics built on first use, so every
 * test shares the same keys, message and signatures.
 */
#include "crypto/policy.h"

#include <gtest/gtest.h>

#include "crypto/hash.h"

namespace z1 {
namespace {

Seed seed_of(uint8_t b) {
  Seed s;
  s.fill(b);
  return s;
}

// validate only needs the scheme and the length here; the bytes are one repeated fill value, so
// two fake keys differ only when their fill differs.
PublicKey fake_key(SchemeId scheme, size_t len, uint8_t fill) {
  return PublicKey{scheme, Bytes(len, fill)};
}

TEST(Policy, ValidateRuleOrder) {
  const PublicKey ml1 = fake_key(SchemeId::MlDsa65, 1952, 1);
  const PublicKey ml2 = fake_key(SchemeId::MlDsa65, 1952, 2);
  const PublicKey slh = fake_key(SchemeId::SlhDsaSha2_128s, 32, 3);
  struct Case {
    const char* name;
    AuthPolicy policy;
    std::optional<PolicyError> want;
  };
  std::vector<PublicKey> nine;
  for (uint8_t i = 0; i < 9; ++i) nine.push_back(fake_key(SchemeId::MlDsa65, 1952, i));
  // The expected errors fix the check order. With no keys and threshold 0, the key count fails
  // before the threshold. A bad length at index 1 is reported before the duplicate of index 0 at
  // index 2. Identical 32-byte bodies under two schemes fail on length, because 32 bytes is wrong
  // for ML-DSA-65, not as duplicates.
  std::vector<Case> cases = {
      {"one key", {1, {ml1}}, std::nullopt},
      {"two-key shape", {2, {ml1, slh}}, std::nullopt},
      {"eight keys", {8, {nine.begin(), nine.begin() + 8}}, std::nullopt},
      {"nine keys", {1, nine}, PolicyError::KeyCount},
      {"no keys, threshold 0", {0, {}}, PolicyError::KeyCount},
      {"threshold 0", {0, {ml1}}, PolicyError::Threshold},
      {"threshold above count", {3, {ml1, ml2}}, PolicyError::Threshold},
      {"slh key of 64 bytes", {1, {fake_key(SchemeId::SlhDsaSha2_128s, 64, 3)}},
       PolicyError::KeyLength},
      {"ml key one short", {1, {fake_key(SchemeId::MlDsa65, 1951, 3)}}, PolicyError::KeyLength},
      {"same key twice", {1, {ml1, ml1}}, PolicyError::DuplicateKey},
      {"bad length before duplicate",
       {1, {ml1, fake_key(SchemeId::MlDsa65, 5, 9), ml1}},
       PolicyError::KeyLength},
      {"same bytes under two schemes",
       {1, {fake_key(SchemeId::SlhDsaSha2_128s, 32, 7), fake_key(SchemeId::MlDsa65, 32, 7)}},
       PolicyError::KeyLength},
  };
  for (const auto& c : cases) {
    auto r = validate(c.policy);
    if (c.want) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), *c.want) << c.name;
    } else {
      EXPECT_TRUE(r.ok()) << c.name;
    }
  }
}

TEST(Policy, EncodingAndAddress) {
  const PublicKey slh = fake_key(SchemeId::SlhDsaSha2_128s, 32, 3);
  AuthPolicy p{1, {slh}};
  // Reads as threshold 1, a four-byte little-endian count of 1, scheme byte 2 at index 5, a
  // four-byte length of 32, then the 32 key bytes.
  Bytes want = {1, 1, 0, 0, 0, 2, 32, 0, 0, 0};
  want.insert(want.end(), 32, 3);
  EXPECT_EQ(encode(p), want);
  // The address is the domain-tagged hash of exactly these encoded bytes, so any field change
  // moves it, as the threshold change below shows.
  EXPECT_EQ(address(p), hash("l1.address.v1", want));
  auto back = decode_exact<AuthPolicy>(want);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, p);
  AuthPolicy q = p;
  q.threshold = 2;
  EXPECT_NE(address(q), address(p));
  // A scheme byte other than 1 or 2 is an unknown tag.
  want[5] = 3;
  auto bad = decode_exact<AuthPolicy>(want);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Unexpected variant tag: 3");
}

// Key pairs are made once: SLH-DSA signing is slow, above all in sanitizer builds.
struct Keys {
  // ml and slh come from the same seed under different schemes; other uses a different seed, so it
  // gives a same-scheme key that is not in the policy.
  Keypair ml = Keypair::from_seed(SchemeId::MlDsa65, seed_of(7));
  Keypair slh = Keypair::from_seed(SchemeId::SlhDsaSha2_128s, seed_of(7));
  Keypair other = Keypair::from_seed(SchemeId::MlDsa65, seed_of(8));
  Hash msg = hash(domains::kTxSighash, as_bytes("message"));
  AuthPolicy two = two_key_policy(ml.public_key(), slh.public_key());
};
const Keys& keys() {
  // Allocated once and never deleted, so the shared keys stay valid for every test in the process.
  static Keys* k = new Keys();
  return *k;
}
// The two-key signature list, made on first use only.
const std::vector<IndexedSig>& both_sigs() {
  // The key pairs are passed SLH-DSA first so the order check in TwoKeySignaturesExactOrder means
  // something.
  static auto* sigs = new std::vector<IndexedSig>(
      sign_with(keys().two, {&keys().slh, &keys().ml}, keys().msg));
  return *sigs;
}

TEST(Policy, SeedDerivation) {
  const auto& k = keys();
  EXPECT_EQ(Keypair::from_seed(SchemeId::MlDsa65, seed_of(7)).public_key(), k.ml.public_key());
  EXPECT_EQ(k.ml.public_key().bytes.size(), 1952u);
  ASSERT_EQ(k.slh.public_key().bytes.size(), 32u);
  Hash pk_seed = hash(domains::kKeygenSlhPkSeed, seed_of(7));
  // The first 16 bytes of the SLH-DSA public key equal the start of a hash of the seed under
  // kKeygenSlhPkSeed.
  EXPECT_TRUE(std::equal(pk_seed.begin(), pk_seed.begin() + 16, k.slh.public_key().bytes.begin()));
}

TEST(Policy, TwoKeySignaturesExactOrder) {
  const auto& k = keys();
  const auto& both = both_sigs();
  ASSERT_EQ(both.size(), 2u);
  // Given the SLH-DSA key pair first, the ML-DSA-65 signature still comes first.
  EXPECT_EQ(both[0].index, 0);
  EXPECT_EQ(both[0].signature.scheme, SchemeId::MlDsa65);
  EXPECT_EQ(both[1].index, 1);
  EXPECT_TRUE(verify(k.two, k.msg, both));

  // Each list breaks one rule: wrong order, a repeated index, a missing signature, or an extra
  // entry.
  auto reversed = std::vector<IndexedSig>{both[1], both[0]};
  auto doubled = std::vector<IndexedSig>{both[0], both[0]};
  auto only_ml = std::vector<IndexedSig>{both[0]};
  auto three = std::vector<IndexedSig>{both[0], both[1], both[1]};
  for (const auto* bad : {&reversed, &doubled, &only_ml, &three})
    EXPECT_FALSE(verify(k.two, k.msg, *bad));
  Hash other_msg = k.msg;
  other_msg[0] ^= 1;
  EXPECT_FALSE(verify(k.two, other_msg, both));
}

TEST(Policy, OneKeyAndForeignKeys) {
  const auto& k = keys();
  AuthPolicy one = single(k.ml.public_key());
  // Key pairs whose public key is not in the policy are skipped, so only k.ml signs.
  auto sigs = sign_with(one, {&k.other, &k.ml}, k.msg);
  ASSERT_EQ(sigs.size(), 1u);  // the foreign key pair is skipped
  EXPECT_TRUE(verify(one, k.msg, sigs));
  auto wrong_index = sigs;
  // Index 1 names no key in a one-key policy.
  wrong_index[0].index = 1;
  EXPECT_FALSE(verify(one, k.msg, wrong_index));
  EXPECT_TRUE(sign_with(one, {&k.other}, k.msg).empty());
  // A signature made by another key of the same scheme does not verify.
  auto foreign = sign_with(single(k.other.public_key()), {&k.other}, k.msg);
  EXPECT_FALSE(verify(one, k.msg, foreign));
}

TEST(Keys, VerifyRejectsMalformedInputs) {
  const auto& k = keys();
  Signature sig = k.ml.sign(k.msg);
  Signature again = k.ml.sign(k.msg);
  EXPECT_NE(sig.bytes, again.bytes);  // hedged signing
  const PublicKey& pk = k.ml.public_key();
  EXPECT_TRUE(pk.verify(k.msg, sig));
  EXPECT_TRUE(pk.verify(k.msg, again));

  // Each variant changes one thing: the scheme tag, the signature length, the key length, or which
  // key verifies.
  Signature wrong_scheme = sig;
  wrong_scheme.scheme = SchemeId::SlhDsaSha2_128s;
  Signature short_sig = sig;
  short_sig.bytes.pop_back();
  PublicKey short_key = pk;
  short_key.bytes.pop_back();
  EXPECT_FALSE(pk.verify(k.msg, wrong_scheme));
  EXPECT_FALSE(pk.verify(k.msg, short_sig));
  EXPECT_FALSE(short_key.verify(k.msg, sig));
  EXPECT_FALSE(k.other.public_key().verify(k.msg, sig));

  // Reuses the cached SLH-DSA signature so that no second slow signing is needed.
  const Signature& slh_sig = both_sigs()[1].signature;
  EXPECT_EQ(slh_sig.bytes.size(), 7856u);
  EXPECT_TRUE(k.slh.public_key().verify(k.msg, slh_sig));
  Signature flipped = slh_sig;
  flipped.bytes[4000] ^= 0x10;
  EXPECT_FALSE(k.slh.public_key().verify(k.msg, flipped));
}

TEST(Keys, AddressText) {
  // The address is 32 bytes, so its hex text is 64 lowercase characters.
  std::string text = to_hex(address(single(keys().ml.public_key())));
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace z1
