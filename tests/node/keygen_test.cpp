// The keygen command as a process; addresses recomputed from the printed
// seed by independent implementations (noble ML-DSA-65, SLH-DSA, BLAKE3).
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "process.h"

namespace z1::test {
namespace {

// Splits on newlines. A final newline adds no empty line, and a last line without one is still
// kept.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Runs the reference script through env, so node is found on PATH. Its first output line is the
// address. A failing run is only EXPECTed, so the caller still receives the possibly empty lines
// and asserts on them.
std::vector<std::string> reference(const std::string& seed, bool hybrid) {
  std::vector<std::string> args = {"node", std::string(Z1_SOURCE_DIR) + "/tools/xcheck/address.mjs",
                                   seed};
  if (hybrid) args.push_back("--hybrid");
  auto r = run_process("/usr/bin/env", args);
  EXPECT_EQ(r.status, 0) << r.err;
  return lines_of(r.out);
}

TEST(Keygen, OutputAndAddress) {
  struct Case {
    std::vector<std::string> args;
    // Only a literal "--hybrid" argument, anywhere after keygen, turns hybrid on. The bare word
    // "hybrid" and extra words leave it off, as the expected line counts of 4 and 5 show.
    bool hybrid;
  } cases[] = {
      {{"keygen"}, false},
      {{"keygen", "hybrid"}, false},
      {{"keygen", "--hybrid", "more", "words"}, true},
      {{"keygen", "x", "--hybrid"}, true},
  };
  std::vector<std::string> seeds;
  for (const auto& c : cases) {
    auto r = run_process(z1_program(), c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto lines = lines_of(r.out);
    // Hybrid output has one more key line, making 5 lines instead of 4.
    ASSERT_EQ(lines.size(), c.hybrid ? 5u : 4u) << r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, std::regex("seed     ([0-9a-f]{64})"))) << lines[0];
    std::string seed = m[1];
    seeds.push_back(seed);
    ASSERT_TRUE(std::regex_match(lines[1], m, std::regex("address  ([0-9a-f]{64})"))) << lines[1];
    std::string addr = m[1];
    EXPECT_EQ(lines[2], "key      MlDsa65, 1952 byte public key");
    if (c.hybrid) {
      EXPECT_EQ(lines[3], "key      SlhDsaSha2_128s, 32 byte public key");
    }
    EXPECT_EQ(lines.back(), "Keep the seed secret. Anyone holding it controls the address.");
    auto ref = reference(seed, c.hybrid);
    ASSERT_FALSE(ref.empty());
    EXPECT_EQ(addr, ref[0]) << "seed " << seed;
  }
  // Every run draws a fresh seed.
  std::sort(seeds.begin(), seeds.end());
  // After sorting, unique returns end only when no two neighbouring seeds are equal, which means
  // all four seeds differ.
  EXPECT_EQ(std::unique(seeds.begin(), seeds.end()), seeds.end());
}

}  // namespace
}  // namespace z1::test
