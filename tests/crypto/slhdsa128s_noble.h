// The SLH-DSA-SHA2-128s vectors made by tools/xcheck/slhdsa128s.mjs with
// @noble/post-quantum, shared by the unit test and the cross-check.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crypto/bytes.h"
#include "crypto/slhdsa128s.h"

namespace z1::slh_noble {

// One vector: the seeds noble used, the keys and the deterministic signature it produced for msg
// under ctx.
struct Case {
  std::array<uint8_t, 16> sk_seed, sk_prf, pk_seed;
  Bytes pk, sk, msg, ctx, sig;
};

// The signature is kept only as its SHA-256 hex digest, which is compared with the digest of our
// signature.
struct WithOptRand {
  size_t key;  // index into the cases
  std::array<uint8_t, 16> opt_rand;
  Bytes msg, ctx;
  std::string sig_sha256;
};

struct Vectors {
  std::vector<Case> cases;
  std::vector<WithOptRand> with_opt_rand;
};

// A bad hex string records a test failure but returns empty bytes, so loading goes on.
inline Bytes hex_bytes(const nlohmann::json& j) {
  auto b = from_hex(j.get<std::string>());
  EXPECT_TRUE(b.has_value());
  return b.value_or(Bytes{});
}

inline std::array<uint8_t, 16> hex16(const nlohmann::json& j) {
  auto a = from_hex_array<16>(j.get<std::string>());
  EXPECT_TRUE(a.has_value());
  return a.value_or(std::array<uint8_t, 16>{});
}

// Copies at most 64 bytes, so a wrong-sized input fails the check but overflows nothing.
inline std::array<uint8_t, 64> secret_key(const Bytes& b) {
  std::array<uint8_t, 64> a{};
  EXPECT_EQ(b.size(), a.size());
  std::copy_n(b.begin(), std::min(b.size(), a.size()), a.begin());
  return a;
}

// A missing file fails the test and returns empty Vectors, leaving callers no cases to loop over.
inline Vectors load() {
  std::ifstream in(std::string(Z1_SOURCE_DIR) + "/tests/crypto/data/slhdsa128s_noble.json");
  EXPECT_TRUE(in.good()) << "missing tests/crypto/data/slhdsa128s_noble.json";
  Vectors v;
  if (!in.good()) return v;
  auto j = nlohmann::json::parse(in);
  for (const auto& c : j["cases"])
    v.cases.push_back({hex16(c["sk_seed"]), hex16(c["sk_prf"]), hex16(c["pk_seed"]), hex_bytes(c["pk"]),
                       hex_bytes(c["sk"]), hex_bytes(c["msg"]), hex_bytes(c["ctx"]), hex_bytes(c["sig"])});
  for (const auto& c : j["with_opt_rand"])
    v.with_opt_rand.push_back({c["key"].get<size_t>(), hex16(c["opt_rand"]), hex_bytes(c["msg"]),
                               hex_bytes(c["ctx"]), c["sig_sha256"].get<std::string>()});
  return v;
}

}  // namespace z1::slh_noble
