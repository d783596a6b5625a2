// Byte containers and the hex text form used for hashes, addresses and keys.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace z1 {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using Hash = std::array<uint8_t, 32>;
using Address = Hash;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Lower-case hex, no prefix.
std::string to_hex(ByteView bytes);
template <size_t N>
std::string to_hex(const std::array<uint8_t, N>& a) {
  return to_hex(ByteView(a.data(), N));
}

// Accepts upper and lower case digits; absent on odd length or a non-digit.
std::optional<Bytes> from_hex(std::string_view text);

// Exactly N bytes of hex, or absent.
template <size_t N>
std::optional<std::array<uint8_t, N>> from_hex_array(std::string_view text) {
  if (text.size() != 2 * N) return std::nullopt;
  auto b = from_hex(text);
  if (!b) return std::nullopt;
  std::array<uint8_t, N> out;
  for (size_t i = 0; i < N; ++i) out[i] = (*b)[i];
  return out;
}

// Overwrites memory in a way the optimiser may not drop (for secrets).
void secure_wipe(void* p, size_t n);

}  // namespace z1
