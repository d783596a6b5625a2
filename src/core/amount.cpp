#include "core/amount.h"

namespace z1 {

namespace {

// Length of the UTF-8 encoded Unicode White_Space character starting at the
// front of `s`, or 0 if there is none.
size_t white_space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c = b(0);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (s.size() < 3) return 0;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80) {
    uint8_t t = b(2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF) return 3;
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the White_Space character ending `s`, or 0. A lead byte is never
// a continuation byte, so a whole sequence found at the end is one character.
size_t white_space_at_back(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (white_space_at_front(s.substr(s.size() - n)) == n) return n;
  return 0;
}

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  while (size_t n = white_space_at_front(s)) s.remove_prefix(n);
  while (size_t n = white_space_at_back(s)) s.remove_suffix(n);
  return s;
}

Result<uint64_t, std::string> parse_amount(std::string_view text) {
  std::string_view t = trim_white_space(text);
  std::string_view whole = t, fraction;
  if (size_t point = t.find('.'); point != std::string_view::npos) {
    whole = t.substr(0, point);
    fraction = t.substr(point + 1);
  }
  if ((whole.empty() && fraction.empty()) || !all_digits(whole) || !all_digits(fraction) ||
      fraction.size() > 6)
    return Err{std::string(kAmountNotANumber)};

  uint64_t coins = 0;
  for (char c : whole) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (coins > (UINT64_MAX - d) / 10) return Err{std::string(kAmountTooLarge)};
    coins = coins * 10 + d;
  }
  uint64_t units = 0;
  for (size_t i = 0; i < 6; ++i)
    units = units * 10 + (i < fraction.size() ? static_cast<uint64_t>(fraction[i] - '0') : 0);

  if (coins > (UINT64_MAX - units) / kUnitsPerCoin) return Err{std::string(kAmountTooLarge)};
  uint64_t amount = coins * kUnitsPerCoin + units;
  if (amount == 0) return Err{std::string(kAmountZero)};
  return amount;
}

std::string format_amount(uint64_t units) {
  std::string out = std::to_string(units / kUnitsPerCoin);
  uint64_t fraction = units % kUnitsPerCoin;
  if (fraction == 0) return out;
  std::string digits = std::to_string(fraction);
  digits.insert(0, 6 - digits.size(), '0');
  digits.erase(digits.find_last_not_of('0') + 1);
  return out + "." + digits;
}

}  // namespace z1
