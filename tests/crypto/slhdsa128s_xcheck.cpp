// SLH-DSA-SHA2-128s against @noble/post-quantum in both directions: every
// stored noble signature is reproduced byte for byte, and signatures made
// here with fresh randomness are handed to noble (tools/xcheck, run with
// Node.js) to verify, together with damaged copies it must reject.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "crypto/sha256.h"
#include "crypto/slhdsa128s.h"
#include "slhdsa128s_noble.h"

namespace z1 {
namespace {

// Runs key generation on all ten stored seed triples and compares both keys in hex, so a mismatch
// names the case index.
TEST(SlhDsa128sXcheck, KeysMatchNoble) {
  auto v = slh_noble::load();
  ASSERT_EQ(v.cases.size(), 10u);
  for (size_t i = 0; i < v.cases.size(); ++i) {
    const auto& c = v.cases[i];
    auto kp = slhdsa128s::keygen_internal(c.sk_seed, c.sk_prf, c.pk_seed);
    EXPECT_EQ(to_hex(kp.public_key), to_hex(c.pk)) << "case " << i;
    EXPECT_EQ(to_hex(kp.secret_key), to_hex(c.sk)) << "case " << i;
  }
}

// Passing PK.seed as opt_rand makes signing deterministic, so each of the ten stored noble
// signatures must be reproduced byte for byte.
TEST(SlhDsa128sXcheck, DeterministicSignaturesMatchNoble) {
  auto v = slh_noble::load();
  ASSERT_EQ(v.cases.size(), 10u);
  for (size_t i = 0; i < v.cases.size(); ++i) {
    const auto& c = v.cases[i];
    Bytes sig = slhdsa128s::sign(slh_noble::secret_key(c.sk), c.msg, c.ctx, c.pk_seed);
    EXPECT_EQ(to_hex(sig), to_hex(c.sig)) << "case " << i;
  }
}

// For these entries only the SHA-256 of noble's signature is stored, so our signature made with
// the same opt_rand is hashed and compared to that digest; w.key picks the signing key from the
// cases and is bounds-checked before use.
TEST(SlhDsa128sXcheck, GivenOptRandMatchesNoble) {
  auto v = slh_noble::load();
  ASSERT_EQ(v.with_opt_rand.size(), 3u);
  for (const auto& w : v.with_opt_rand) {
    ASSERT_LT(w.key, v.cases.size());
    Bytes sig = slhdsa128s::sign(slh_noble::secret_key(v.cases[w.key].sk), w.msg, w.ctx, w.opt_rand);
    EXPECT_EQ(to_hex(sha256::hash(sig)), w.sig_sha256) << "key " << w.key;
  }
}

// One verification case for both verifiers: expect is the answer each must give, and what labels
// any mismatch.
struct Item {
  Bytes pk, msg, ctx, sig;
  bool expect;
  std::string what;
};

// Runs the noble verifier on the items; one answer per item, or empty on
// failure to run it.
std::vector<bool> noble_verify(const std::vector<Item>& items) {
  // The script reads a JSON object whose items array holds pk, msg, ctx and sig as hex strings, in
  // the same order as the answers it returns.
  nlohmann::json j;
  j["items"] = nlohmann::json::array();
  for (const auto& it : items)
    j["items"].push_back({{"pk", to_hex(it.pk)}, {"msg", to_hex(it.msg)}, {"ctx", to_hex(it.ctx)},
                          {"sig", to_hex(it.sig)}});
  // A fixed path in the build tree, so each call overwrites the previous item list.
  const std::string file = std::string(Z1_BINARY_DIR) + "/tests/crypto/slhdsa128s_xcheck_items.json";
  {
    std::ofstream out(file);
    out << j.dump();
    // The inner scope closes the stream, flushing the file before node is started to read it.
    if (!out.good()) return {};
  }
  const std::string cmd =
      "node \"" + std::string(Z1_SOURCE_DIR) + "/tools/xcheck/slhdsa128s.mjs\" verify \"" + file + "\"";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int status = pclose(p);
  if (status != 0) {
    ADD_FAILURE() << "node exited with status " << status << " (run scripts/setup.sh)";
    return {};
  }
  // Parsing without exceptions: unreadable or non-array output gives an empty result, which the
  // caller reports as a size mismatch.
  auto answers = nlohmann::json::parse(text, nullptr, false);
  if (!answers.is_array()) return {};
  std::vector<bool> out;
  for (const auto& a : answers) out.push_back(a.get<bool>());
  return out;
}

Bytes text_bytes(std::string_view t) { return Bytes(t.begin(), t.end()); }

TEST(SlhDsa128sXcheck, NobleAcceptsOurRandomizedSignatures) {
  auto v = slh_noble::load();
  ASSERT_GE(v.cases.size(), 4u);
  std::random_device rd;
  std::vector<Item> items;
  const Bytes ctx = text_bytes("l1/sig/v1");
  // Four keys, each with six items (one valid, five damaged), 24 in all; key 3 signs a 77-byte
  // message and the others 32 bytes.
  for (size_t k = 0; k < 4; ++k) {
    const auto& c = v.cases[k];
    std::array<uint8_t, 16> opt_rand;
    for (auto& b : opt_rand) b = uint8_t(rd());
    Bytes msg(k == 3 ? 77 : 32);
    for (auto& b : msg) b = uint8_t(rd());
    Bytes sig = slhdsa128s::sign(slh_noble::secret_key(c.sk), msg, ctx, opt_rand);
    const std::string tag = "key " + std::to_string(k);
    items.push_back({c.pk, msg, ctx, sig, true, tag + " valid"});
    // Damaged copies, at a different signature position per key.
    const size_t pos[] = {0, 16 + 1000, 16 + 2912 + 300, slhdsa128s::kSignatureBytes - 1};
    Bytes s = sig;
    s[pos[k]] ^= 0x04;
    items.push_back({c.pk, msg, ctx, s, false, tag + " flipped sig bit"});
    Bytes m = msg;
    // Indexes k and k*8 stay inside the message (at least 32 bytes) and the 32-byte public key for
    // k up to 3.
    m[k] ^= 0x80;
    items.push_back({c.pk, m, ctx, sig, false, tag + " flipped msg bit"});
    Bytes pk = c.pk;
    pk[k * 8] ^= 0x01;
    items.push_back({pk, msg, ctx, sig, false, tag + " flipped pk bit"});
    items.push_back({c.pk, msg, text_bytes("l1/sig/v0"), sig, false, tag + " other context"});
    items.push_back({c.pk, msg, ctx, Bytes(sig.begin(), sig.end() - 1), false, tag + " one byte short"});
  }
  // Every item is judged by both verifiers, and each must give the expected answer.
  const std::vector<bool> answers = noble_verify(items);
  ASSERT_EQ(answers.size(), items.size()) << "no answer from the noble verifier";
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    EXPECT_EQ(answers[i], it.expect) << "noble: " << it.what;
    EXPECT_EQ(slhdsa128s::verify(it.pk, it.msg, it.ctx, it.sig), it.expect) << "ours: " << it.what;
  }
}

}  // namespace
}  // namespace z1
