/*
 * Converts bytes to lower-case hex and back, and zeroes memory in a way the compiler must keep.
 */
#include "crypto/bytes.h"

#include <cstring>

namespace z1 {

std::string to_hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The high nibble comes first, so 0xA5 becomes "a5".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Bytes> from_hex(std::string_view text) {
  // Odd length fails before anything is allocated; empty text gives empty bytes.
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
    // One bad digit anywhere discards the whole result.
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

void secure_wipe(void* p, size_t n) {
  // Nothing is written or passed to the barrier when there is nothing to wipe.
  if (n == 0) return;
  std::memset(p, 0, n);
  // The asm barrier tells the compiler the zeroed memory is observed.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace z1
