// Coin amounts: balances, fees and stakes are whole units held in 64 bits;
// one coin is 1,000,000 units. People read and write coin texts such as
// "12.5"; these two functions convert between the forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/result.h"

namespace z1 {

inline constexpr uint64_t kUnitsPerCoin = 1'000'000;

// The three texts parse_amount fails with, shown to users as they stand.
inline constexpr std::string_view kAmountNotANumber = "Amount must be a number with at most 6 decimals";
inline constexpr std::string_view kAmountTooLarge = "Amount too large";
inline constexpr std::string_view kAmountZero = "Amount must be more than zero";

// `s` without the Unicode White_Space characters (UTF-8) at either end.
std::string_view trim_white_space(std::string_view s);

// Reads a coin text: optional surrounding Unicode white space, ASCII digits,
// optionally a point and at most six more digits (".5" and "5." allowed).
// Shape is checked before size, size before zero, so "0.0000001" is not a
// number rather than zero. Returns the amount in units.
Result<uint64_t, std::string> parse_amount(std::string_view text);

// The shortest coin text of an amount: no sign, no grouping, no trailing
// fraction zeros ("0", "0.000001", "1.23", "10000"). Every non-zero result
// parses back to the same amount.
std::string format_amount(uint64_t units);

}  // namespace z1
