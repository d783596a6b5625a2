// The devnet benchmark as a process: its exact output shape, deterministic
// chains, and the documented block sizes.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "process.h"

namespace z1::test {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

const char* kHeader = " block     txs      bytes  bytes/tx   build ms  verify ms verify tps";

TEST(Devnet, SmallRunFormatAndDeterminism) {
  std::string roots[2];
  for (int run = 0; run < 2; ++run) {
    auto r = run_process(z1_program(), {"devnet", "--accounts", "10", "--blocks", "2", "--txs", "5"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 8u) << r.out;
    EXPECT_EQ(lines[0], "Generating 10 ML-DSA-65 accounts...");
    EXPECT_EQ(lines[1], kHeader);
    // block, txs, bytes and bytes/tx are exact; the timings only have a shape.
    std::regex row1(R"(     1       5      27143      5428 +\d+\.\d +\d+\.\d +\d+)");
    std::regex row2(R"(     2       5      22616      4523 +\d+\.\d +\d+\.\d +\d+)");
    EXPECT_TRUE(std::regex_match(lines[2], row1)) << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], row2)) << lines[3];
    EXPECT_EQ(lines[2].size(), lines[1].size());
    EXPECT_EQ(lines[4], "");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[5], m, std::regex("state root   ([0-9a-f]{64})")));
    roots[run] = m[1];
    EXPECT_EQ(lines[6], "transactions 10 in 2 blocks, 4975 bytes each on average");
    EXPECT_TRUE(std::regex_match(
        lines[7], std::regex(R"(validation   \d+ tx/s on \d+ threads \(signature check \+ state update, no networking\))")))
        << lines[7];
  }
  EXPECT_EQ(roots[0], roots[1]);
  // Recomputed outside this code base from the ledger rules: pins the seed
  // domains, key derivation, transaction and block rules and state hashing
  // all at once.
  EXPECT_EQ(roots[0], "6b5f0ac88ab68208a4eaf36d4b974b5f5f9feccb577a99e71154608680d24659");
}

TEST(Devnet, ZeroBlocksAndRepeatedSenders) {
  auto none = run_process(z1_program(), {"devnet", "--accounts", "3", "--blocks", "0"});
  ASSERT_EQ(none.status, 0) << none.err;
  auto lines = lines_of(none.out);
  ASSERT_EQ(lines.size(), 6u) << none.out;
  EXPECT_EQ(lines[1], kHeader);
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[4], "transactions 0 in 0 blocks, 0 bytes each on average");
  EXPECT_TRUE(std::regex_match(lines[5], std::regex(R"(validation   NaN tx/s on \d+ threads .*)")))
      << lines[5];

  // More transactions than accounts: repeated senders reuse a nonce and are left out.
  auto crowded = run_process(z1_program(), {"devnet", "--accounts", "3", "--blocks", "1", "--txs", "7"});
  ASSERT_EQ(crowded.status, 0) << crowded.err;
  auto rows = lines_of(crowded.out);
  ASSERT_GE(rows.size(), 3u);
  EXPECT_TRUE(std::regex_match(rows[2], std::regex(R"(     1       3 .*)"))) << rows[2];
}

// Sizes that cannot fit in memory are refused before any work, as a fault
// stop with a text that names the option, not an allocation failure.
TEST(Devnet, RefusesSizesThatCannotFit) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"devnet", "--accounts", "100001"}, "--accounts is too large (at most 100000)\n"},
      {{"devnet", "--accounts", "18446744073709551615", "--blocks", "0"},
       "--accounts is too large (at most 100000)\n"},
      {{"devnet", "--accounts", "3", "--txs", "100001"}, "--txs is too large (at most 100000)\n"},
      {{"devnet", "--txs", "18446744073709551615"}, "--txs is too large (at most 100000)\n"},
  };
  for (const Case& c : cases) {
    auto r = run_process(z1_program(), c.args);
    EXPECT_EQ(r.status, 3) << c.args[2];
    EXPECT_EQ(r.err, c.err) << c.args[2];
    EXPECT_EQ(r.out, "") << c.args[2];
  }
}

}  // namespace
}  // namespace z1::test
