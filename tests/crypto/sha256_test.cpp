#include "crypto/sha256.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace z1 {
namespace {

std::string hex(const sha256::Digest& d) { return to_hex(d); }

Bytes pseudo_random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// FIPS 180-4 / NIST example messages.
TEST(Sha256, KnownAnswers) {
  struct Case {
    std::string message;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmn"
       "opqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // An empty view may have no buffer at all.
  EXPECT_EQ(hex(sha256::hash(ByteView())), cases[0].digest);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.size());
    EXPECT_EQ(hex(sha256::hash(as_bytes(c.message))), c.digest);
    // Fed in uneven pieces, crossing block boundaries at every offset.
    for (size_t piece : {1, 3, 63, 64, 65, 1000}) {
      sha256::Hasher h;
      for (size_t i = 0; i < c.message.size(); i += piece)
        h.update(as_bytes(std::string_view(c.message).substr(i, piece)));
      EXPECT_EQ(hex(h.finalize()), c.digest) << piece;
    }
  }
}

// Padding puts the length in the same block or spills into a new one
// depending on the length modulo 64; every residue is compared with the
// digest of the same message fed a byte at a time.
TEST(Sha256, EveryPaddingLength) {
  Bytes data = pseudo_random(300, 1);
  for (size_t n = 0; n <= data.size(); ++n) {
    sha256::Hasher h;
    for (size_t i = 0; i < n; ++i) h.update(&data[i], 1);
    EXPECT_EQ(h.finalize(), sha256::hash(ByteView(data.data(), n))) << n;
  }
}

TEST(Sha256, ContinuesFromPrecomputedState) {
  Bytes prefix = pseudo_random(128, 2), rest = pseudo_random(77, 3);
  sha256::State s = sha256::kInitialState;
  sha256::compress(s, prefix.data(), 2);
  sha256::Hasher resumed(s, prefix.size());
  Bytes all = prefix;
  all.insert(all.end(), rest.begin(), rest.end());
  EXPECT_EQ(resumed.update(rest).finalize(), sha256::hash(all));
}

TEST(Sha256, PortableAndAcceleratedAgree) {
  if (!sha256::accelerated()) GTEST_SKIP() << "no accelerated SHA-256 on this processor";
  for (size_t blocks : {1, 2, 3, 17}) {
    for (uint32_t seed = 0; seed < 20; ++seed) {
      Bytes data = pseudo_random(64 * blocks, seed * 31 + uint32_t(blocks));
      sha256::State a = sha256::kInitialState, b = a;
      a[seed % 8] ^= seed * 0x9e3779b9u;  // also from a non-initial state
      b = a;
      sha256::compress_portable(a, data.data(), blocks);
      sha256::compress_accelerated(b, data.data(), blocks);
      EXPECT_EQ(a, b) << blocks << " " << seed;
    }
  }
}

TEST(Sha256, CompressEachMatchesOneByOne) {
  sha256::State start = sha256::kInitialState;
  Bytes seed_block = pseudo_random(64, 9);
  sha256::compress(start, seed_block.data(), 1);
  // Odd and even counts, so every lane grouping and the remainder are used.
  for (size_t count : {0, 1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 33}) {
    Bytes data = pseudo_random(64 * count, uint32_t(100 + count));
    std::vector<sha256::State> want(count), got(count), portable(count);
    for (size_t i = 0; i < count; ++i) {
      want[i] = start;
      sha256::compress_portable(want[i], data.data() + 64 * i, 1);
    }
    sha256::compress_each(start, data.data(), got.data(), count);
    sha256::compress_each_portable(start, data.data(), portable.data(), count);
    EXPECT_EQ(got, want) << count;
    EXPECT_EQ(portable, want) << count;
    if (sha256::accelerated()) {
      std::vector<sha256::State> acc(count);
      sha256::compress_each_accelerated(start, data.data(), acc.data(), count);
      EXPECT_EQ(acc, want) << count;
    }
  }
}

// RFC 4231 test cases 1-7.
TEST(HmacSha256, Rfc4231) {
  struct Case {
    Bytes key;
    std::string data;
    const char* mac;
  };
  const Case cases[] = {
      {Bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(20, 0xaa), std::string(50, '\xdd'), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {*from_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      // Case 5 is specified truncated to 128 bits; the prefix is compared.
      {Bytes(20, 0x0c), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Bytes(131, 0xaa),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs "
       "to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    const std::string want = c.mac;
    EXPECT_EQ(hex(sha256::hmac(c.key, as_bytes(c.data))).substr(0, want.size()), want);
    sha256::Hmac inc(c.key);
    for (char ch : c.data) inc.update(ByteView(reinterpret_cast<const uint8_t*>(&ch), 1));
    EXPECT_EQ(hex(inc.finalize()).substr(0, want.size()), want);
  }
}

// Answers computed independently (Python's hashlib with the RFC 8017 MGF1
// construction); the 80-byte case needs three counter blocks.
TEST(Mgf1Sha256, KnownAnswers) {
  EXPECT_EQ(to_hex(sha256::mgf1(as_bytes("z1 mgf1 seed"), 80)),
            "e58e6d43e81cd344b74086fd6be632689146bdf03fcb8f96a4008858b8477c7a3e6b18205411442588609d6314be5a60"
            "26046dedd731046c383e7163000be68ebd498044b434958a5b497316528de6c5");
  Bytes seed(64);
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = uint8_t(i);
  EXPECT_EQ(to_hex(sha256::mgf1(seed, 30)), "926a33148745e412d1b93cfd3829786181935e93ebabb9ae5d42222fd2df");
  // A shorter output is a prefix of a longer one.
  EXPECT_EQ(to_hex(sha256::mgf1(seed, 7)), "926a33148745e4");
  EXPECT_TRUE(sha256::mgf1(seed, 0).empty());
}

}  // namespace
}  // namespace z1
