/*
 * Checks the Keccak sponges in several ways: SHAKE and SHA3 known answers for empty input,
 * SHAKE128 and SHAKE256 against vectors whose inputs are rebuilt with pattern(), and piecewise and
 * block-wise squeezing against one-shot output. It also compares the four- and eight-lane sponges
 * and the AVX2 and AVX-512 permutations against single portable ones. Every multi-lane or vector
 * check comes down to comparison with a portable single sponge or permutation. The vector checks
 * skip on CPUs or targets that lack the instructions.
 */
#include "crypto/keccak.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

namespace z1::keccak {
namespace {

// Gives deterministic input of any length, so a vector case only needs in_len. Byte k is k*7+3 mod
// 256, so the input starts 3, 10, 17.
Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t k = 0; k < n; ++k) b[k] = uint8_t(k * 7 + 3);
  return b;
}

nlohmann::json load(const std::string& name) {
  std::ifstream in(std::string(Z1_SOURCE_DIR) + "/tests/crypto/data/" + name);
  // EXPECT is used rather than ASSERT because gtest's ASSERT macros only work in functions
  // returning void. Parsing still runs after the failure is recorded.
  EXPECT_TRUE(in.good()) << "missing " << name;
  return nlohmann::json::parse(in);
}

// Absorbs the whole input in one call and squeezes out_len bytes in one call, for any sponge type
// that has absorb and squeeze.
template <class H>
std::string xof_hex(const Bytes& in, size_t out_len) {
  H h;
  h.absorb(in);
  Bytes out(out_len);
  h.squeeze(out.data(), out.size());
  return to_hex(out);
}

// Published FIPS 202 values for the empty input.
TEST(Keccak, EmptyInputKnownAnswers) {
  Bytes out(32);
  shake128(out.data(), 32, {});
  EXPECT_EQ(to_hex(out), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
  shake256(out.data(), 32, {});
  EXPECT_EQ(to_hex(out), "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f");
  EXPECT_EQ(to_hex(sha3_256({})), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  EXPECT_EQ(to_hex(sha3_512({})),
            "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
            "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26");
}

// SHAKE128 and SHAKE256 against @noble/hashes for input and output lengths
// on both sides of the 136- and 168-byte rates.
TEST(Keccak, ShakeMatchesNoble) {
  auto v = load("keccak_noble.json");
  // Requires at least 50 cases, so a truncated or empty vector file cannot pass by looping over
  // nothing.
  ASSERT_GE(v["cases"].size(), 50u);
  for (const auto& c : v["cases"]) {
    const Bytes in = pattern(c["in_len"].get<size_t>());
    const size_t out_len = c["out_len"];
    SCOPED_TRACE(testing::Message() << "in " << in.size() << " out " << out_len);
    EXPECT_EQ(xof_hex<Shake128>(in, out_len), c["shake128"].get<std::string>());
    EXPECT_EQ(xof_hex<Shake256>(in, out_len), c["shake256"].get<std::string>());
  }
}

// Absorbing and squeezing in arbitrary pieces gives the one-shot result.
TEST(Keccak, PiecewiseEqualsOneShot) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 40; ++trial) {
    // Inputs of 0 to 699 bytes and outputs of 1 to 700 bytes cross the 136-byte rate up to five
    // times. The fixed seed 7 keeps a failing trial reproducible.
    const Bytes in = pattern(rng() % 700);
    const size_t out_len = 1 + rng() % 700;
    Bytes whole(out_len);
    shake256(whole.data(), out_len, in);

    Shake256 h;
    size_t pos = 0;
    while (pos < in.size()) {
      // A piece may be zero bytes long, so empty absorb calls are exercised in the middle of the
      // stream.
      size_t n = std::min<size_t>(rng() % 200, in.size() - pos);
      h.absorb(in.data() + pos, n);
      pos += n;
    }
    Bytes pieces(out_len);
    pos = 0;
    while (pos < out_len) {
      // Each squeeze takes at least one byte, so the loop always advances.
      size_t n = std::min<size_t>(1 + rng() % 200, out_len - pos);
      h.squeeze(pieces.data() + pos, n);
      pos += n;
    }
    EXPECT_EQ(to_hex(pieces), to_hex(whole)) << "trial " << trial;
  }
}

TEST(Keccak, SqueezeBlocksEqualsSqueeze) {
  const Bytes in = pattern(50);
  // Three 168-byte SHAKE128 blocks. Squeezing one block and then two must continue the same stream
  // that a single 504-byte squeeze produces.
  Bytes a(3 * 168), b(3 * 168);
  Shake128 h1, h2;
  h1.absorb(in);
  h2.absorb(in);
  h1.squeeze_blocks(a.data(), 1);
  h1.squeeze_blocks(a.data() + 168, 2);
  h2.squeeze(b.data(), b.size());
  EXPECT_EQ(a, b);
}

// The four-way forms (AVX2 where available, else portable) agree with four
// single sponges, for inputs of one block and of several blocks.
template <size_t Rate>
void check_four_way(size_t in_len, size_t blocks) {
  Bytes in[4];
  const uint8_t* ptrs[4];
  Bytes out[4];
  uint8_t* outs[4];
  for (int j = 0; j < 4; ++j) {
    in[j] = pattern(in_len + 4);
    // Lane j drops its first j bytes, so lane 1 starts 10, 17 where lane 0 starts 3, 10. All lanes
    // keep the same length, which absorb_once takes once for every lane.
    in[j].erase(in[j].begin(), in[j].begin() + j);  // four different inputs
    in[j].resize(in_len);
    ptrs[j] = in[j].data();
    out[j].resize(blocks * Rate);
    outs[j] = out[j].data();
  }
  Shake4<Rate> x;
  x.absorb_once(ptrs, in_len);
  x.squeeze_blocks(outs, blocks);
  for (int j = 0; j < 4; ++j) {
    // 0x1F is the SHAKE padding byte of FIPS 202, so this is a single SHAKE sponge with the same
    // rate as the lanes.
    Sponge<Rate, 0x1F> one;
    one.absorb(in[j]);
    Bytes expect(blocks * Rate);
    one.squeeze(expect.data(), expect.size());
    EXPECT_EQ(to_hex(out[j]), to_hex(expect)) << "rate " << Rate << " len " << in_len << " lane " << j;
  }
}

// The same for eight instances side by side.
template <size_t Rate>
void check_eight_way(size_t in_len, size_t blocks) {
  Bytes in[8];
  const uint8_t* ptrs[8];
  Bytes out[8];
  uint8_t* outs[8];
  for (int j = 0; j < 8; ++j) {
    in[j] = pattern(in_len + 8);
    in[j].erase(in[j].begin(), in[j].begin() + j);  // eight different inputs
    in[j].resize(in_len);
    ptrs[j] = in[j].data();
    out[j].resize(blocks * Rate);
    outs[j] = out[j].data();
  }
  Shake8<Rate> x;
  x.absorb_once(ptrs, in_len);
  x.squeeze_blocks(outs, blocks);
  for (int j = 0; j < 8; ++j) {
    Sponge<Rate, 0x1F> one;
    one.absorb(in[j]);
    Bytes expect(blocks * Rate);
    one.squeeze(expect.data(), expect.size());
    EXPECT_EQ(to_hex(out[j]), to_hex(expect)) << "rate " << Rate << " len " << in_len << " lane " << j;
  }
}

TEST(Keccak, EightWayMatchesSingle) {
  // The lengths are one short of, equal to and just past each rate, plus empty input and 400 bytes
  // spanning several blocks.
  for (size_t len : {0, 34, 66, 135, 136, 167, 168, 400}) {
    check_eight_way<168>(len, 3);
    check_eight_way<136>(len, 2);
  }
}

TEST(Keccak, Avx512EightWayPermutationMatchesPortable) {
#if defined(__x86_64__)
  if (!has_avx512vl()) GTEST_SKIP() << "CPU without AVX-512";
  std::mt19937_64 rng(12);
  for (int trial = 0; trial < 20; ++trial) {
    State8 a, b;
    // State8 holds 8 × 25 = 200 Keccak lanes; each lane gets a random word, and both copies start
    // identical.
    for (auto& lane : a.lanes) lane = rng();
    b = a;
    permute8_avx512(a);
    permute8_portable(b);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(a.lanes[i], b.lanes[i]) << "trial " << trial << " lane " << i;
  }
#else
  GTEST_SKIP() << "not x86_64";
#endif
}

TEST(Keccak, Avx512SingleStatePermutationMatchesPortable) {
#if defined(__x86_64__)
  if (!has_avx512vl()) GTEST_SKIP() << "CPU without AVX-512";
  std::mt19937_64 rng(13);
  for (int trial = 0; trial < 50; ++trial) {
    State a;
    // Trial 0 permutes the all-zero state; the other trials use random states.
    for (auto& lane : a) lane = trial == 0 ? 0 : rng();
    State b = a;
    permute_avx512(a);
    permute_portable(b);
    ASSERT_EQ(a, b) << "trial " << trial;
  }
#else
  GTEST_SKIP() << "not x86_64";
#endif
}

TEST(Keccak, FourWayMatchesSingle) {
  for (size_t len : {0, 34, 66, 135, 136, 167, 168, 400}) {
    check_four_way<168>(len, 3);
    check_four_way<136>(len, 2);
  }
}

// The vector permutations against four portable ones on random states.
void check_against_portable(void (*permute)(State4&)) {
  // The fixed seed 11 means every vector permutation is compared on the same states.
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 20; ++trial) {
    State4 a, b;
    for (auto& lane : a.lanes) lane = rng();
    b = a;
    permute(a);
    permute4_portable(b);
    // The 100 lanes are four states of 25 lanes each.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(a.lanes[i], b.lanes[i]) << "trial " << trial << " lane " << i;
  }
}

TEST(Keccak, Avx2PermutationMatchesPortable) {
#if defined(__x86_64__)
  if (!has_avx2()) GTEST_SKIP() << "CPU without AVX2";
  check_against_portable(permute4_avx2);
#else
  GTEST_SKIP() << "not x86_64";
#endif
}

TEST(Keccak, Avx512vlPermutationMatchesPortable) {
#if defined(__x86_64__)
  if (!has_avx512vl()) GTEST_SKIP() << "CPU without AVX-512VL";
  check_against_portable(permute4_avx512vl);
#else
  GTEST_SKIP() << "not x86_64";
#endif
}

}  // namespace
}  // namespace z1::keccak
