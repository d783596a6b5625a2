#include <gtest/gtest.h>

#include "node/cli/cli.h"
#include "node/cli/devnet.h"

namespace z1 {
namespace {

// The benchmark's seed domains as literal text: every key and state root it
// prints depends on them.
TEST(DevnetDomains, LiteralTexts) {
  EXPECT_EQ(devnet_domains::kAccount.name(), "l1.dev.acct.v1");
  EXPECT_EQ(devnet_domains::kAuthority.name(), "l1.dev.authority.v1");
  EXPECT_EQ(hash(devnet_domains::kAccount, {}), hash("l1.dev.acct.v1", {}));
  EXPECT_EQ(hash(devnet_domains::kAuthority, {}), hash("l1.dev.authority.v1", {}));
}

TEST(Flags, ValueLookup) {
  Args a = {"devnet", "--txs", "--blocks", "--blocks", "3", "--txs", "9"};
  // The word after the first occurrence, whatever it is.
  EXPECT_EQ(flag_value(a, "--txs"), "--blocks");
  EXPECT_EQ(flag_value(a, "--blocks"), "--blocks");
  EXPECT_EQ(flag_value(a, "--accounts"), std::nullopt);
  EXPECT_EQ(flag_value({"devnet", "--txs"}, "--txs"), std::nullopt);
  // The command word itself is searched too.
  EXPECT_EQ(flag_value({"--x", "y"}, "--x"), "y");
  EXPECT_TRUE(has_flag(a, "--blocks"));
  EXPECT_FALSE(has_flag(a, "blocks"));
}

TEST(Flags, NumberText) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"0", 0},
      {"+5", 5},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-5", std::nullopt},
      {"5x", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_u64(c.text), c.want) << '"' << c.text << '"';
}

}  // namespace
}  // namespace z1
