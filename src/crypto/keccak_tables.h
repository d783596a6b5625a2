// Keccak-f[1600] constants, derived at compile time from their definitions in
// FIPS 202 rather than typed in. Internal to the Keccak implementations.
#pragma once

#include <array>
#include <cstdint>

namespace z1::keccak::tables {

// rc(t) of FIPS 202: the output bit of a degree-8 LFSR after t steps.
constexpr bool lfsr_bit(unsigned t) {
  unsigned r = 1;
  for (unsigned i = 0; i < t % 255; ++i) {
    r <<= 1;
    if (r & 0x100) r ^= 0x171;  // feeds bit 8 back into bits 0, 4, 5, 6
  }
  return r & 1;
}

// Round i sets bit 2^j - 1 to rc(j + 7i).
constexpr std::array<uint64_t, 24> make_round_constants() {
  std::array<uint64_t, 24> rc{};
  for (unsigned i = 0; i < 24; ++i)
    for (unsigned j = 0; j < 7; ++j)
      if (lfsr_bit(j + 7 * i)) rc[i] |= uint64_t(1) << ((1u << j) - 1);
  return rc;
}

// Rotation offset of lane x + 5y, walking (x, y) -> (y, 2x + 3y) from (1, 0).
constexpr std::array<unsigned, 25> make_rho() {
  std::array<unsigned, 25> r{};
  unsigned x = 1, y = 0;
  for (unsigned t = 0; t < 24; ++t) {
    r[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
    unsigned nx = y, ny = (2 * x + 3 * y) % 5;
    x = nx;
    y = ny;
  }
  return r;
}

// Where pi moves lane x + 5y: to lane y + 5 * ((2x + 3y) mod 5).
constexpr std::array<unsigned, 25> make_pi() {
  std::array<unsigned, 25> p{};
  for (unsigned x = 0; x < 5; ++x)
    for (unsigned y = 0; y < 5; ++y) p[x + 5 * y] = y + 5 * ((2 * x + 3 * y) % 5);
  return p;
}

inline constexpr auto kRoundConstants = make_round_constants();
inline constexpr auto kRho = make_rho();
inline constexpr auto kPi = make_pi();
static_assert(kRoundConstants[0] == 1 && kRoundConstants[23] == 0x8000000080008008ull);
static_assert(kRho[1] == 1 && kRho[24] == 14);

}  // namespace z1::keccak::tables
