// ML-DSA-65 against @noble/post-quantum, both ways, with node run at test
// time on fresh random inputs (the seed is printed on failure):
// - noble's keys, encoded secret keys and signatures (deterministic and with
//   a given rnd) equal ours byte for byte, and we accept noble's signatures,
//   including ones made with noble's own randomness;
// - noble accepts our hedged signatures and refuses the tampered ones we
//   refuse.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "crypto/mldsa65.h"

namespace z1::mldsa65 {
namespace {

const std::string kScript = std::string(Z1_SOURCE_DIR) + "/tools/xcheck/mldsa65.mjs";

// Runs a shell command; its exit status and standard output.
std::pair<int, std::string> run(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {-1, ""};
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  return {pclose(p), text};
}

Bytes unhex(const nlohmann::json& j) { return from_hex(j.get<std::string>()).value_or(Bytes{}); }

uint64_t fresh_seed() {
  std::random_device rd;
  return (uint64_t(rd()) << 32) ^ rd();
}

TEST(MlDsa65Noble, KeysAndSignaturesEqualNobles) {
  const std::string seed = "xcheck-" + std::to_string(fresh_seed());
  SCOPED_TRACE("vector seed " + seed);
  const std::string file = std::string(Z1_BINARY_DIR) + "/tests/crypto/mldsa65_xcheck_noble.json";
  const auto [status, text] = run("node \"" + kScript + "\" vectors " + seed + " 120 120 \"" + file + "\"");
  ASSERT_EQ(status, 0) << "node failed (run scripts/setup.sh): " << text;
  std::ifstream in(file);
  ASSERT_TRUE(in.good());
  const auto v = nlohmann::json::parse(in);
  ASSERT_EQ(v["cases"].size(), 120u);
  size_t n = 0;
  for (const auto& c : v["cases"]) {
    SCOPED_TRACE(testing::Message() << "case " << n++);
    const auto xi = from_hex_array<32>(c["xi"].get<std::string>());
    const auto rnd = from_hex_array<32>(c["rnd"].get<std::string>());
    ASSERT_TRUE(xi && rnd);
    const Bytes msg = unhex(c["msg"]), ctx = unhex(c["ctx"]);
    const auto kp = keygen_internal(*xi);
    EXPECT_EQ(to_hex(kp.public_key), c["pk"].get<std::string>());
    EXPECT_EQ(to_hex(encode_secret_key(*kp.secret)), c["sk"].get<std::string>());
    EXPECT_EQ(to_hex(sign(*kp.secret, msg, ctx, *rnd)), c["sig"].get<std::string>());
    const Bytes pk = unhex(c["pk"]);
    EXPECT_TRUE(verify(pk, msg, ctx, unhex(c["sig"])));
    EXPECT_TRUE(verify(pk, msg, ctx, unhex(c["sig_random"])));
  }
}

nlohmann::json item(const Bytes& pk, const Bytes& msg, ByteView ctx, const Bytes& sig, bool expect,
                    const std::string& note) {
  return {{"pk", to_hex(pk)}, {"msg", to_hex(msg)}, {"ctx", to_hex(ctx)},
          {"sig", to_hex(sig)}, {"expect", expect}, {"note", note}};
}

TEST(MlDsa65Noble, NobleAgreesWithOurSignatures) {
  const uint64_t seed = fresh_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto random_bytes = [&](size_t n) {
    Bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
  };
  const ByteView ctx = as_bytes("l1/sig/v1");
  nlohmann::json out = {{"cases", nlohmann::json::array()}};
  for (int i = 0; i < 120; ++i) {
    std::array<uint8_t, 32> xi, rnd;
    for (auto& x : xi) x = uint8_t(rng());
    for (auto& x : rnd) x = uint8_t(rng());
    const auto kp = keygen_internal(xi);
    const Bytes msg = random_bytes(i % 10 == 3 ? rng() % 300 : 32);
    const Bytes sig = sign(*kp.secret, msg, ctx, rnd);
    ASSERT_TRUE(verify(kp.public_key, msg, ctx, sig));
    out["cases"].push_back(item(kp.public_key, msg, ctx, sig, true, "hedged"));
    if (i % 4 != 0) continue;

    // Variants we refuse, which noble must refuse too.
    Bytes bad_sig = sig;
    const size_t bit = rng() % (8 * bad_sig.size());
    bad_sig[bit / 8] ^= uint8_t(1 << (bit % 8));
    EXPECT_FALSE(verify(kp.public_key, msg, ctx, bad_sig));
    out["cases"].push_back(item(kp.public_key, msg, ctx, bad_sig, false, "sig bit " + std::to_string(bit)));
    Bytes bad_pk = kp.public_key;
    const size_t pk_bit = rng() % (8 * bad_pk.size());
    bad_pk[pk_bit / 8] ^= uint8_t(1 << (pk_bit % 8));
    EXPECT_FALSE(verify(bad_pk, msg, ctx, sig));
    out["cases"].push_back(item(bad_pk, msg, ctx, sig, false, "pk bit " + std::to_string(pk_bit)));
    const ByteView other_ctx = as_bytes("l1/sig/v0");
    EXPECT_FALSE(verify(kp.public_key, msg, other_ctx, sig));
    out["cases"].push_back(item(kp.public_key, msg, other_ctx, sig, false, "context"));
    // Non-zero padding in the last hint index slot (the signature ends with
    // 55 index slots and 6 running counts).
    const size_t last_slot = kSignatureBytes - 6 - 1;
    if (sig[kSignatureBytes - 1] < 55) {
      Bytes padded = sig;
      padded[last_slot] = 1;
      EXPECT_FALSE(verify(kp.public_key, msg, ctx, padded));
      out["cases"].push_back(item(kp.public_key, msg, ctx, padded, false, "hint padding"));
    }
  }
  const std::string file = std::string(Z1_BINARY_DIR) + "/tests/crypto/mldsa65_xcheck_ours.json";
  {
    std::ofstream f(file);
    f << out.dump() << "\n";
    ASSERT_TRUE(f.good()) << "cannot write " << file;
  }
  const auto [status, text] = run("node \"" + kScript + "\" verify \"" + file + "\" 2>&1");
  EXPECT_EQ(status, 0) << text;
  EXPECT_NE(text.find(std::to_string(out["cases"].size()) + " cases, 0 disagreements"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace z1::mldsa65
