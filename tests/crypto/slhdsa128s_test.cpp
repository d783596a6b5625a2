#include "crypto/slhdsa128s.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "crypto/fault.h"
#include "crypto/sha256.h"
#include "slhdsa128s_noble.h"

namespace z1 {
namespace {

using slhdsa128s::kN;

template <size_t N>
std::array<uint8_t, N> arr(const std::string& hex) {
  auto a = from_hex_array<N>(hex);
  EXPECT_TRUE(a.has_value()) << hex;
  return a.value_or(std::array<uint8_t, N>{});
}

std::string upper(std::string s) {
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// NIST ACVP keyGen vectors: slh_keygen_internal(skSeed, skPrf, pkSeed).
TEST(SlhDsa128s, AcvpKeyGen) {
  std::ifstream in(std::string(Z1_VECTORS_DIR) + "/slh-dsa-sha2-128s-keygen.json");
  ASSERT_TRUE(in.good());
  auto v = nlohmann::json::parse(in);
  ASSERT_EQ(v["parameterSet"], "SLH-DSA-SHA2-128s");
  ASSERT_GE(v["tests"].size(), 10u);
  for (const auto& t : v["tests"]) {
    SCOPED_TRACE("tcId " + std::to_string(int(t["tcId"])));
    const std::string sk_seed = t["skSeed"], sk_prf = t["skPrf"], pk_seed = t["pkSeed"], pk = t["pk"];
    auto kp = slhdsa128s::keygen_internal(arr<kN>(sk_seed), arr<kN>(sk_prf), arr<kN>(pk_seed));
    EXPECT_EQ(upper(to_hex(kp.public_key)), upper(pk));
    EXPECT_EQ(upper(to_hex(kp.secret_key)), upper(sk_seed + sk_prf + pk));
  }
}

// Keys from the same seeds as the independent implementation (two cases
// here, all of them in the cross-check test).
TEST(SlhDsa128s, NobleKeys) {
  auto v = slh_noble::load();
  ASSERT_EQ(v.cases.size(), 10u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& c = v.cases[i];
    auto kp = slhdsa128s::keygen_internal(c.sk_seed, c.sk_prf, c.pk_seed);
    EXPECT_EQ(to_hex(kp.public_key), to_hex(c.pk)) << i;
    EXPECT_EQ(to_hex(kp.secret_key), to_hex(c.sk)) << i;
  }
}

// Signatures made by the independent implementation (messages of 0, 1, 32
// and 100 bytes; contexts of 0, 9 and 255 bytes) verify.
TEST(SlhDsa128s, VerifiesNobleSignatures) {
  auto v = slh_noble::load();
  ASSERT_EQ(v.cases.size(), 10u);
  for (size_t i = 0; i < v.cases.size(); ++i) {
    const auto& c = v.cases[i];
    ASSERT_EQ(c.sig.size(), slhdsa128s::kSignatureBytes);
    EXPECT_TRUE(slhdsa128s::verify(c.pk, c.msg, c.ctx, c.sig)) << i;
  }
}

// Every kind of damage to a valid (key, message, context, signature) is
// rejected: single bit flips across every part of the signature layout,
// in the key and in the message, another context, and wrong lengths.
TEST(SlhDsa128s, RejectsDamagedInputs) {
  auto v = slh_noble::load();
  ASSERT_FALSE(v.cases.empty());
  const auto& c = v.cases[0];
  ASSERT_TRUE(slhdsa128s::verify(c.pk, c.msg, c.ctx, c.sig));
  // R, FORS secret values and auth paths (first and last tree), WOTS+
  // signatures and auth paths of the lowest, a middle and the top layer.
  const size_t fors = 16, ht = 16 + 2912, layer = 704;
  const size_t sig_positions[] = {0,  15,        fors,          fors + 16 + 5, fors + 13 * 16 * 13 + 3, ht - 1,
                                  ht, ht + 560, ht + 3 * layer + 100, ht + 6 * layer, ht + 6 * layer + 600,
                                  slhdsa128s::kSignatureBytes - 1};
  for (size_t pos : sig_positions) {
    for (int bit : {0, 7}) {
      Bytes s = c.sig;
      s[pos] ^= uint8_t(1 << bit);
      EXPECT_FALSE(slhdsa128s::verify(c.pk, c.msg, c.ctx, s)) << "sig byte " << pos << " bit " << bit;
    }
  }
  for (size_t pos : {0, 15, 16, 31}) {
    Bytes pk = c.pk;
    pk[pos] ^= 0x10;
    EXPECT_FALSE(slhdsa128s::verify(pk, c.msg, c.ctx, c.sig)) << "pk byte " << pos;
  }
  for (size_t pos : {size_t(0), c.msg.size() - 1}) {
    Bytes m = c.msg;
    m[pos] ^= 0x01;
    EXPECT_FALSE(slhdsa128s::verify(c.pk, m, c.ctx, c.sig)) << "msg byte " << pos;
  }
  Bytes longer_msg = c.msg;
  longer_msg.push_back(0);
  EXPECT_FALSE(slhdsa128s::verify(c.pk, longer_msg, c.ctx, c.sig));
  EXPECT_FALSE(slhdsa128s::verify(c.pk, c.msg, as_bytes("l1/sig/v2"), c.sig));
  EXPECT_FALSE(slhdsa128s::verify(c.pk, c.msg, ByteView(), c.sig));
  EXPECT_FALSE(slhdsa128s::verify(c.pk, c.msg, Bytes(256, 'a'), c.sig));
  EXPECT_FALSE(slhdsa128s::verify(c.pk, c.msg, c.ctx, ByteView(c.sig.data(), c.sig.size() - 1)));
  Bytes longer = c.sig;
  longer.push_back(0);
  EXPECT_FALSE(slhdsa128s::verify(c.pk, c.msg, c.ctx, longer));
  EXPECT_FALSE(slhdsa128s::verify(ByteView(c.pk.data(), 31), c.msg, c.ctx, c.sig));
  EXPECT_FALSE(slhdsa128s::verify(Bytes(33, 0), c.msg, c.ctx, c.sig));
  EXPECT_FALSE(slhdsa128s::verify(ByteView(), ByteView(), ByteView(), ByteView()));
  // The signature of another key's case does not verify under this key.
  EXPECT_FALSE(slhdsa128s::verify(c.pk, v.cases[1].msg, v.cases[1].ctx, v.cases[1].sig));
}

// A context too long to encode in M' is a caller bug and stops the process.
TEST(SlhDsa128s, SigningWithOverlongContextStops) {
  const std::array<uint8_t, 64> sk{};
  const Bytes ctx(256, 'c');
  EXPECT_EXIT(slhdsa128s::sign(sk, ByteView(), ctx, std::array<uint8_t, 16>{}),
              testing::ExitedWithCode(kFaultExitStatus), "slh-dsa context too long");
}

// Deterministic signing (opt_rand = PK.seed) reproduces the independent
// implementation byte for byte; one case here, all of them in the
// cross-check test.
TEST(SlhDsa128s, DeterministicSignatureMatchesNoble) {
  auto v = slh_noble::load();
  ASSERT_FALSE(v.cases.empty());
  const auto& c = v.cases[0];
  Bytes sig = slhdsa128s::sign(slh_noble::secret_key(c.sk), c.msg, c.ctx, c.pk_seed);
  EXPECT_EQ(to_hex(sig), to_hex(c.sig));
}

// Randomized signing: two signatures of one message differ, both verify,
// and neither verifies under a different key or message.
TEST(SlhDsa128s, RandomizedSignaturesDifferAndVerify) {
  auto v = slh_noble::load();
  ASSERT_GE(v.cases.size(), 2u);
  const auto& c = v.cases[0];
  std::array<uint8_t, 16> r1{}, r2{};
  for (int i = 0; i < 16; ++i) {
    r1[i] = uint8_t(7 * i);
    r2[i] = uint8_t(7 * i + 1);
  }
  const sha256::Digest msg = sha256::hash(as_bytes("a 32-byte digest to sign"));
  const auto ctx = as_bytes("l1/sig/v1");
  Bytes s1 = slhdsa128s::sign(slh_noble::secret_key(c.sk), msg, ctx, r1);
  Bytes s2 = slhdsa128s::sign(slh_noble::secret_key(c.sk), msg, ctx, r2);
  ASSERT_EQ(s1.size(), slhdsa128s::kSignatureBytes);
  ASSERT_EQ(s2.size(), slhdsa128s::kSignatureBytes);
  EXPECT_NE(s1, s2);
  EXPECT_TRUE(slhdsa128s::verify(c.pk, msg, ctx, s1));
  EXPECT_TRUE(slhdsa128s::verify(c.pk, msg, ctx, s2));
  EXPECT_FALSE(slhdsa128s::verify(v.cases[1].pk, msg, ctx, s1));  // another key
  sha256::Digest msg2 = msg;
  msg2[31] ^= 1;
  EXPECT_FALSE(slhdsa128s::verify(c.pk, msg2, ctx, s1));
}

}  // namespace
}  // namespace z1
