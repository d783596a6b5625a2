// Keccak-f[1600] and the SHAKE128 / SHAKE256 extendable-output functions
// (FIPS 202), as incremental absorb/squeeze sponges, plus a four-way
// interleaved form used where several independent streams are needed at once
// (ML-DSA matrix and mask expansion).
//
// The portable permutation is always present. On x86_64 a four-way AVX2
// permutation is chosen at run time when the CPU supports it; everything else
// (other architectures, wasm32) uses four portable permutations.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/bytes.h"

namespace z1::keccak {

using State = std::array<uint64_t, 25>;

// 24 rounds of Keccak-f[1600] on one state (lane x + 5y at index x + 5y):
// the AVX-512 form where the CPU has it (the same test as has_avx512vl),
// else the portable one.
void permute(State& s);
// The portable permutation.
void permute_portable(State& s);

// Four states, interleaved so that lane i of state j is at 4 * i + j: one
// 256-bit load picks up the same lane of all four.
struct alignas(32) State4 {
  uint64_t lanes[100];
};

// Best available four-way permutation.
void permute4(State4& s);
// Reference four-way permutation: four calls of `permute`.
void permute4_portable(State4& s);
// True when the AVX2 four-way permutation is usable on this CPU.
bool has_avx2();
// True when the AVX-512VL four-way permutation is usable on this CPU.
bool has_avx512vl();
#if defined(__x86_64__)
// Require AVX2, respectively AVX-512F and AVX-512VL (check first).
void permute4_avx2(State4& s);
void permute4_avx512vl(State4& s);
void permute_avx512(State& s);
#endif

// Eight states, interleaved the same way (lane i of state j at 8 * i + j).
struct alignas(64) State8 {
  uint64_t lanes[200];
};

// Best available eight-way permutation: AVX-512 where the CPU has it (the
// same test as has_avx512vl), else eight calls of `permute`.
void permute8(State8& s);
// Reference eight-way permutation: eight calls of `permute`.
void permute8_portable(State8& s);
#if defined(__x86_64__)
// Requires AVX-512F and AVX-512VL (check has_avx512vl first).
void permute8_avx512(State8& s);
#endif

// A sponge with `Rate` bytes of rate and the given padding byte (0x1F for
// SHAKE, 0x06 for SHA-3). Absorb any number of times, then squeeze any number
// of times; the first squeeze pads. The state is wiped on destruction, since
// it often holds secret material.
template <size_t Rate, uint8_t Pad>
class Sponge {
 public:
  static constexpr size_t kRate = Rate;

  Sponge() = default;
  Sponge(const Sponge&) = default;
  Sponge& operator=(const Sponge&) = default;
  ~Sponge();

  void absorb(const uint8_t* data, size_t len);
  void absorb(ByteView data) { absorb(data.data(), data.size()); }
  void absorb_byte(uint8_t b) { absorb(&b, 1); }

  // Pads and switches to squeezing (called by the first squeeze if needed).
  void finalize();
  void squeeze(uint8_t* out, size_t len);
  // Whole rate-sized blocks; requires that squeezing is at a block boundary
  // (true right after finalize and after earlier whole-block squeezes).
  void squeeze_blocks(uint8_t* out, size_t blocks);

 private:
  State s_{};
  size_t pos_ = 0;  // bytes absorbed into / squeezed from the current block
  bool squeezing_ = false;
};

using Shake128 = Sponge<168, 0x1F>;
using Shake256 = Sponge<136, 0x1F>;
using Sha3_256 = Sponge<136, 0x06>;
using Sha3_512 = Sponge<72, 0x06>;

// One-shot helpers.
void shake128(uint8_t* out, size_t out_len, ByteView in);
void shake256(uint8_t* out, size_t out_len, ByteView in);
std::array<uint8_t, 32> sha3_256(ByteView in);
std::array<uint8_t, 64> sha3_512(ByteView in);

// Four SHAKE instances run side by side over inputs of one common length,
// absorbed in one go and squeezed block by block.
template <size_t Rate>
class Shake4 {
 public:
  static constexpr size_t kRate = Rate;

  Shake4() = default;
  Shake4(const Shake4&) = delete;
  Shake4& operator=(const Shake4&) = delete;
  ~Shake4();

  // Absorbs in[j][0..len) into instance j and pads.
  void absorb_once(const uint8_t* const in[4], size_t len);
  // Writes `blocks` whole blocks of instance j to out[j].
  void squeeze_blocks(uint8_t* const out[4], size_t blocks);

 private:
  State4 s_{};
};

using Shake128x4 = Shake4<168>;
using Shake256x4 = Shake4<136>;

// Eight SHAKE instances side by side, as Shake4.
template <size_t Rate>
class Shake8 {
 public:
  static constexpr size_t kRate = Rate;

  Shake8() = default;
  Shake8(const Shake8&) = delete;
  Shake8& operator=(const Shake8&) = delete;
  ~Shake8();

  void absorb_once(const uint8_t* const in[8], size_t len);
  void squeeze_blocks(uint8_t* const out[8], size_t blocks);

 private:
  State8 s_{};
};

using Shake128x8 = Shake8<168>;
using Shake256x8 = Shake8<136>;

}  // namespace z1::keccak
