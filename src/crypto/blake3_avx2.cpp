// Eight chunks side by side in 256-bit registers. Chosen at run time only on
// CPUs that report AVX2.
#if defined(__x86_64__)

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/blake3.h"
#include "crypto/simd_target.h"

// Everything from here to Z1_TARGET_END, the included lanes template too, is built for AVX2, so
// the instantiations below use 256-bit registers. impl_named offers these kernels only after the
// CPU reports AVX2.
Z1_TARGET_BEGIN("avx2")

#include "crypto/blake3_lanes.h"

namespace z1::blake3 {

namespace {

// The vector operations that hash_lanes and parent_lanes are instantiated with. Each V holds the
// same 32-bit state or message word of eight inputs side by side, one input per lane.
struct Avx2 {
  using V = __m256i;
  static constexpr size_t kLanes = 8;
  static V set1(uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
  // These are the aligned forms, so p must be 32-byte aligned. Input bytes enter only through
  // load_block, which uses unaligned loads.
  static V load(const uint32_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
  static void store(uint32_t* p, V v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }
  static V add(V a, V b) { return _mm256_add_epi32(a, b); }
  static V xor_(V a, V b) { return _mm256_xor_si256(a, b); }
  // Rotations by 16 and 8 move whole bytes, so each is one byte shuffle per word. Rotations by 12
  // and 7 need two shifts and an OR.
  static V rot16(V x) {
    return _mm256_shuffle_epi8(x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2,  //
                                                  13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
  }
  static V rot8(V x) {
    return _mm256_shuffle_epi8(x, _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1,  //
                                                  12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
  }
  static V rot12(V x) { return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20)); }
  static V rot7(V x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }

  // Words 0..15 of the block at `offset` in each lane, word-major: two 8x8
  // transposes (32-bit pairs, then 64-bit pairs, then 128-bit halves).
  static void load_block(const uint8_t* const* lane, size_t offset, V m[16]) {
    // h = 0 yields words 0..7 and h = 1 yields words 8..15. All 64 bytes at lane[j] + offset are
    // read for each of the eight lanes.
    for (int h = 0; h < 2; ++h) {
      V r[8];
      for (int j = 0; j < 8; ++j) r[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lane[j] + offset + 32 * h));
      V t[8], u[8];
      for (int g = 0; g < 2; ++g) {
        // Unpacking works inside each 128-bit half. The low half gets word 0 of lanes 4g and 4g+1,
        // then word 1 of both; the high half does the same for words 4 and 5.
        t[4 * g] = _mm256_unpacklo_epi32(r[4 * g], r[4 * g + 1]);
        t[4 * g + 1] = _mm256_unpackhi_epi32(r[4 * g], r[4 * g + 1]);
        t[4 * g + 2] = _mm256_unpacklo_epi32(r[4 * g + 2], r[4 * g + 3]);
        t[4 * g + 3] = _mm256_unpackhi_epi32(r[4 * g + 2], r[4 * g + 3]);
        u[4 * g] = _mm256_unpacklo_epi64(t[4 * g], t[4 * g + 2]);      // words 0 | 4
        u[4 * g + 1] = _mm256_unpackhi_epi64(t[4 * g], t[4 * g + 2]);  // words 1 | 5
        u[4 * g + 2] = _mm256_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);  // words 2 | 6
        u[4 * g + 3] = _mm256_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);  // words 3 | 7
      }
      for (int k = 0; k < 4; ++k) {
        // 0x20 joins the low halves of u[k] (lanes 0..3) and u[4 + k] (lanes 4..7), giving word 8h
        // + k of all eight lanes in order. 0x31 joins the high halves for word 8h + 4 + k. For
        // example, h = 1 and k = 2 fill m[10] and m[14].
        m[8 * h + k] = _mm256_permute2x128_si256(u[k], u[4 + k], 0x20);
        m[8 * h + 4 + k] = _mm256_permute2x128_si256(u[k], u[4 + k], 0x31);
      }
    }
  }
};

}  // namespace

// chunk_cvs and parent_cvs call these only for batches of 5 to 8, because the AVX2 level sends 4
// or fewer to the SSE4.1 kernels.
void hash_lanes_avx2(const ChunkLane* in, size_t n, Words8* out) {
  hash_lanes<Avx2>(in, n, out);
}

void parent_lanes_avx2(const ParentLane* in, size_t n, Words8* out) {
  parent_lanes<Avx2>(in, n, out);
}

}  // namespace z1::blake3

Z1_TARGET_END

#endif  // __x86_64__
