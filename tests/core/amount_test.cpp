#include "core/amount.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace z1 {
namespace {

struct ParseCase {
  std::string text;
  uint64_t units;     // expected amount when `error` is empty
  std::string error;  // expected error text otherwise
};

const std::string kNaN(kAmountNotANumber);
const std::string kBig(kAmountTooLarge);
const std::string kZero(kAmountZero);

TEST(ParseAmount, Table) {
  const std::vector<ParseCase> cases = {
      {"1", 1000000, ""},
      {" 2.5 ", 2500000, ""},
      {".5", 500000, ""},
      {"5.", 5000000, ""},
      {"007", 7000000, ""},
      {"000000000000000000000000000001.5", 1500000, ""},  // zeros never overflow
      {"0.000001", 1, ""},
      {"123.456789", 123456789, ""},
      {"18446744073709.551615", 18446744073709551615ull, ""},
      {"18446744073709", 18446744073709000000ull, ""},
      {"0", 0, kZero},
      {"0.0", 0, kZero},
      {"000.000000", 0, kZero},
      {".", 0, kNaN},
      {"", 0, kNaN},
      {"   ", 0, kNaN},
      {"1.2345678", 0, kNaN},
      {"0.0000001", 0, kNaN},  // too many decimals wins over zero
      {"-1", 0, kNaN},
      {"+1", 0, kNaN},
      {"1.2.3", 0, kNaN},
      {"1e6", 0, kNaN},
      {"1 000", 0, kNaN},
      {"1,000", 0, kNaN},
      {"x1.12345678", 0, kNaN},  // bad character and too many decimals
      {"99999999999999999999.1234567", 0, kNaN},  // shape before size
      {"１", 0, kNaN},  // a full-width digit is not an ASCII digit
      {"18446744073709.551616", 0, kBig},
      {"18446744073709552", 0, kBig},
      {"99999999999999999999", 0, kBig},
      {"18446744073709551615", 0, kBig},  // fits as a number but not times a coin
      {"18446744073709551616", 0, kBig},  // does not fit even as a whole number
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE("input \"" + c.text + "\"");
    auto r = parse_amount(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.units);
    } else {
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// Any Unicode White_Space character is trimmed at either end, in UTF-8.
TEST(ParseAmount, TrimsUnicodeWhiteSpace) {
  const std::vector<std::string> spaces = {
      "\t", "\n", "\v", "\f", "\r", " ",
      "\xC2\x85",      // U+0085 next line
      "\xC2\xA0",      // U+00A0 no-break space
      "\xE1\x9A\x80",  // U+1680 ogham space mark
      "\xE2\x80\x80",  // U+2000 en quad
      "\xE2\x80\x8A",  // U+200A hair space
      "\xE2\x80\xA8",  // U+2028 line separator
      "\xE2\x80\xA9",  // U+2029 paragraph separator
      "\xE2\x80\xAF",  // U+202F narrow no-break space
      "\xE2\x81\x9F",  // U+205F medium mathematical space
      "\xE3\x80\x80",  // U+3000 ideographic space
  };
  for (const std::string& s : spaces) {
    SCOPED_TRACE(testing::PrintToString(s));
    auto r = parse_amount(s + "2.5" + s + s);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, 2500000u);
    // Only the ends are trimmed; inside, white space is a bad character.
    auto inner = parse_amount("1" + s + "5");
    ASSERT_FALSE(inner.ok());
    EXPECT_EQ(inner.error(), kNaN);
    // White space alone trims to nothing.
    auto alone = parse_amount(s);
    ASSERT_FALSE(alone.ok());
    EXPECT_EQ(alone.error(), kNaN);
  }
}

// Characters that look like spaces but are not White_Space stay and fail.
TEST(ParseAmount, NonWhiteSpaceIsNotTrimmed) {
  const std::vector<std::string> others = {
      "\xE2\x80\x8B",  // U+200B zero width space
      "\xE2\x81\xA0",  // U+2060 word joiner
      "\xEF\xBB\xBF",  // U+FEFF byte order mark
      "\xC2",          // a lone lead byte
      std::string("\0", 1),
  };
  for (const std::string& s : others) {
    SCOPED_TRACE(testing::PrintToString(s));
    EXPECT_EQ(parse_amount(s + "1").error(), kNaN);
    EXPECT_EQ(parse_amount("1" + s).error(), kNaN);
  }
}

TEST(FormatAmount, Table) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0"},
      {1, "0.000001"},
      {10, "0.00001"},
      {1000000, "1"},
      {1230000, "1.23"},
      {1500000, "1.5"},
      {10000000000, "10000"},
      {123456789, "123.456789"},
      {18446744073709551615ull, "18446744073709.551615"},
  };
  for (const auto& [units, text] : cases) EXPECT_EQ(format_amount(units), text) << units;
}

TEST(FormatAmount, RoundTripsEveryNonZeroAmount) {
  const std::vector<uint64_t> amounts = {1,       9,          10,         999999,
                                         1000001, 1000000000, 4294967296, 18446744073709551615ull,
                                         18446744073709551614ull};
  for (uint64_t a : amounts) {
    auto r = parse_amount(format_amount(a));
    ASSERT_TRUE(r.ok()) << a;
    EXPECT_EQ(*r, a);
  }
}

}  // namespace
}  // namespace z1
