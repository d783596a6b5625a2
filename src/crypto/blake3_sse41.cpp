// Four chunks side by side in 128-bit registers. Chosen at run time only on
// CPUs that report SSE4.1.
#if defined(__x86_64__)

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/blake3.h"
#include "crypto/simd_target.h"

// The kernel header is included inside the target region, so this file's copy of hash_lanes and
// parent_lanes is compiled with SSE4.1 enabled for the Sse41 operations below.
Z1_TARGET_BEGIN("sse4.1")

#include "crypto/blake3_lanes.h"

namespace z1::blake3 {

namespace {

struct Sse41 {
  using V = __m128i;
  // A 128-bit register holds four 32-bit words, so each state register carries the same word for
  // four chunks or parents at once.
  static constexpr size_t kLanes = 4;
  static V set1(uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
  // The load and store are aligned and need 16-byte aligned arrays, which the kernel's alignas(64)
  // buffers give.
  static V load(const uint32_t* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }
  static void store(uint32_t* p, V v) { _mm_store_si128(reinterpret_cast<__m128i*>(p), v); }
  static V add(V a, V b) { return _mm_add_epi32(a, b); }
  static V xor_(V a, V b) { return _mm_xor_si128(a, b); }
  static V rot16(V x) {
    // Rotating by 16 only swaps byte pairs within each word, so one byte shuffle does it: for word
    // 0, destination byte 0 takes source byte 2 and byte 2 takes byte 0.
    return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
  }
  static V rot8(V x) {
    // Rotating right by 8 likewise moves source byte 1 into byte 0, byte 2 into 1, byte 3 into 2
    // and byte 0 into 3.
    return _mm_shuffle_epi8(x, _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
  }
  // Counts of 12 and 7 are not whole bytes, so these use two shifts and an or.
  static V rot12(V x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
  static V rot7(V x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }

  // Words 0..15 of the block at `offset` in each lane, word-major.
  static void load_block(const uint8_t* const* lane, size_t offset, V m[16]) {
    // Each pass reads 16 bytes, four words, of every lane, and four passes cover the 64-byte
    // block; the loads are unaligned because lane pointers may point into caller data.
    for (int q = 0; q < 4; ++q) {
      V r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lane[0] + offset + 16 * q));
      V r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lane[1] + offset + 16 * q));
      V r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lane[2] + offset + 16 * q));
      V r3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lane[3] + offset + 16 * q));
      // A 4x4 transpose: for example a holds word 0 of lanes 0 and 1, c holds word 0 of lanes 2
      // and 3, so the low halves joined give word 0 of lanes 0..3.
      const V a = _mm_unpacklo_epi32(r0, r1), b = _mm_unpackhi_epi32(r0, r1);
      const V c = _mm_unpacklo_epi32(r2, r3), d = _mm_unpackhi_epi32(r2, r3);
      m[4 * q] = _mm_unpacklo_epi64(a, c);
      m[4 * q + 1] = _mm_unpackhi_epi64(a, c);
      m[4 * q + 2] = _mm_unpacklo_epi64(b, d);
      m[4 * q + 3] = _mm_unpackhi_epi64(b, d);
    }
  }
};

}  // namespace

// Both entry points take at most four lanes per call, as the kernel's n <= kLanes requires.
void hash_lanes_sse41(const ChunkLane* in, size_t n, Words8* out) {
  hash_lanes<Sse41>(in, n, out);
}

void parent_lanes_sse41(const ParentLane* in, size_t n, Words8* out) {
  parent_lanes<Sse41>(in, n, out);
}

}  // namespace z1::blake3

Z1_TARGET_END

#endif  // __x86_64__
