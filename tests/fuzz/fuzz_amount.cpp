// Coin texts typed by people: parse, print, parse again.
#include <cstring>

#include "core/amount.h"
#include "fuzz_support.h"

using namespace z1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = parse_amount(fuzz::text(data, size));
  if (parsed.ok()) {
    // Parsing refuses zero, so any accepted amount is nonzero.
    fuzz::require(parsed.value() != 0, "zero is refused");
    const std::string shown = format_amount(parsed.value());
    auto again = parse_amount(shown);
    fuzz::require(again.ok() && again.value() == parsed.value(), "printed amount parses back");
    fuzz::require(format_amount(again.value()) == shown, "printing is stable");
  } else {
    const std::string& e = parsed.error();
    // A refusal carries one of the three fixed texts only.
    fuzz::require(e == kAmountNotANumber || e == kAmountTooLarge || e == kAmountZero, "one of the fixed texts");
  }
  // Any unit count prints to a text that reads back (zero aside).
  if (size >= 8) {
    uint64_t units = 0;
    // The first 8 bytes are read in host byte order as a unit count, so any count from 0 to the
    // largest uint64 can be tried.
    std::memcpy(&units, data, 8);
    auto back = parse_amount(format_amount(units));
    if (units == 0) {
      fuzz::require(!back.ok() && back.error() == kAmountZero, "zero reads as zero");
    } else {
      fuzz::require(back.ok() && back.value() == units, "any amount prints and parses back");
    }
  }
  return 0;
}
