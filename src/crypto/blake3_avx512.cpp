// Sixteen chunks side by side in 512-bit registers, with the AVX-512 rotate;
// also four and eight side by side in 128- and 256-bit registers with the
// same rotate (one instruction where SSE4.1 and AVX2 need two or three).
// Chosen at run time only on CPUs that report AVX-512F and AVX-512VL.
#if defined(__x86_64__)

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/blake3.h"
#include "crypto/simd_target.h"

// Everything from here to Z1_TARGET_END, the included lanes template too, is built for AVX-512F
// and AVX-512VL. VL is what gives 128- and 256-bit registers the single-instruction rotate.
// impl_named checks for both features before choosing any kernel here.
Z1_TARGET_BEGIN("avx512f,avx512vl")
// GCC 12's 512-bit intrinsics pass a deliberately undefined register as the
// unused merge source, which its own uninitialised-use check then reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "crypto/blake3_lanes.h"

namespace z1::blake3 {

namespace {

// Sixteen 32-bit lanes, one chunk or parent per lane. Each V holds the same state or message word
// of all sixteen inputs.
struct Avx512 {
  using V = __m512i;
  static constexpr size_t kLanes = 16;
  static V set1(uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
  // These are the aligned forms, so p must be 64-byte aligned. Input bytes enter only through
  // load_block's unaligned loads.
  static V load(const uint32_t* p) { return _mm512_load_si512(p); }
  static void store(uint32_t* p, V v) { _mm512_store_si512(p, v); }
  static V add(V a, V b) { return _mm512_add_epi32(a, b); }
  static V xor_(V a, V b) { return _mm512_xor_si512(a, b); }
  // Each rotate is a single per-element right rotate by an immediate, where AVX2 needs a byte
  // shuffle or two shifts and an OR.
  static V rot16(V x) { return _mm512_ror_epi32(x, 16); }
  static V rot12(V x) { return _mm512_ror_epi32(x, 12); }
  static V rot8(V x) { return _mm512_ror_epi32(x, 8); }
  static V rot7(V x) { return _mm512_ror_epi32(x, 7); }

  // The whole block of each of the 16 lanes, word-major: a 16x16 transpose
  // (32-bit pairs and 64-bit pairs inside each 128-bit part, then the
  // 128-bit parts in two steps).
  static void load_block(const uint8_t* const* lane, size_t offset, V m[16]) {
    // A lane's whole block arrives in one unaligned load, so 64 bytes at lane[j] + offset must be
    // readable for every one of the sixteen lanes.
    V r[16], u[16];
    for (int j = 0; j < 16; ++j) r[j] = _mm512_loadu_si512(lane[j] + offset);
    for (int g = 0; g < 4; ++g) {
      // 128-bit part p of r holds words 4p..4p+3 of a lane. Each part goes through the same 4x4
      // transpose that the four-lane layout uses.
      const V a = _mm512_unpacklo_epi32(r[4 * g], r[4 * g + 1]);
      const V b = _mm512_unpackhi_epi32(r[4 * g], r[4 * g + 1]);
      const V c = _mm512_unpacklo_epi32(r[4 * g + 2], r[4 * g + 3]);
      const V d = _mm512_unpackhi_epi32(r[4 * g + 2], r[4 * g + 3]);
      // u[4g + k]: words k, k + 4, k + 8, k + 12 of lanes 4g..4g+3.
      u[4 * g] = _mm512_unpacklo_epi64(a, c);
      u[4 * g + 1] = _mm512_unpackhi_epi64(a, c);
      u[4 * g + 2] = _mm512_unpacklo_epi64(b, d);
      u[4 * g + 3] = _mm512_unpackhi_epi64(b, d);
    }
    for (int k = 0; k < 4; ++k) {
      // With _MM_SHUFFLE(1, 0, 1, 0), lo01 becomes parts 0 and 1 of u[k], then parts 0 and 1 of
      // u[4 + k]. That is words k and k + 4 of lanes 0..3, then words k and k + 4 of lanes 4..7.
      // hi01 does the same for words k + 8 and k + 12, and lo23 and hi23 do the same for lanes
      // 8..15.
      const V lo01 = _mm512_shuffle_i32x4(u[k], u[4 + k], _MM_SHUFFLE(1, 0, 1, 0));
      const V hi01 = _mm512_shuffle_i32x4(u[k], u[4 + k], _MM_SHUFFLE(3, 2, 3, 2));
      const V lo23 = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], _MM_SHUFFLE(1, 0, 1, 0));
      const V hi23 = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], _MM_SHUFFLE(3, 2, 3, 2));
      // _MM_SHUFFLE(2, 0, 2, 0) takes parts 0 and 2 of each source, which places word k of lanes
      // 0..15 in lane order. _MM_SHUFFLE(3, 1, 3, 1) takes parts 1 and 3 for word k + 4. For
      // example, k = 1 fills m[1], m[5], m[9] and m[13].
      m[k] = _mm512_shuffle_i32x4(lo01, lo23, _MM_SHUFFLE(2, 0, 2, 0));
      m[k + 4] = _mm512_shuffle_i32x4(lo01, lo23, _MM_SHUFFLE(3, 1, 3, 1));
      m[k + 8] = _mm512_shuffle_i32x4(hi01, hi23, _MM_SHUFFLE(2, 0, 2, 0));
      m[k + 12] = _mm512_shuffle_i32x4(hi01, hi23, _MM_SHUFFLE(3, 1, 3, 1));
    }
  }
};

// Four and eight lanes: the SSE4.1 and AVX2 layouts with one-instruction
// rotates.
struct Avx512Vl4 {
  using V = __m128i;
  static constexpr size_t kLanes = 4;
  static V set1(uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
  static V load(const uint32_t* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }
  static void store(uint32_t* p, V v) { _mm_store_si128(reinterpret_cast<__m128i*>(p), v); }
  static V add(V a, V b) { return _mm_add_epi32(a, b); }
  static V xor_(V a, V b) { return _mm_xor_si128(a, b); }
  static V rot16(V x) { return _mm_ror_epi32(x, 16); }
  static V rot12(V x) { return _mm_ror_epi32(x, 12); }
  static V rot8(V x) { return _mm_ror_epi32(x, 8); }
  static V rot7(V x) { return _mm_ror_epi32(x, 7); }
  // Each pass q reads 16 bytes, words 4q..4q+3, from every lane. After the transpose, m[4q + i]
  // holds word 4q + i of lanes 0..3. Four passes cover the whole 64-byte block.
  static void load_block(const uint8_t* const* lane, size_t offset, V m[16]) {
    for (int q = 0; q < 4; ++q) {
      V r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lane[0] + offset + 16 * q));
      V r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lane[1] + offset + 16 * q));
      V r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lane[2] + offset + 16 * q));
      V r3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lane[3] + offset + 16 * q));
      const V a = _mm_unpacklo_epi32(r0, r1), b = _mm_unpackhi_epi32(r0, r1);
      const V c = _mm_unpacklo_epi32(r2, r3), d = _mm_unpackhi_epi32(r2, r3);
      m[4 * q] = _mm_unpacklo_epi64(a, c);
      m[4 * q + 1] = _mm_unpackhi_epi64(a, c);
      m[4 * q + 2] = _mm_unpacklo_epi64(b, d);
      m[4 * q + 3] = _mm_unpackhi_epi64(b, d);
    }
  }
};

// The same transpose as the AVX2 kernel's load_block; only the rotates differ.
struct Avx512Vl8 {
  using V = __m256i;
  static constexpr size_t kLanes = 8;
  static V set1(uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
  static V load(const uint32_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
  static void store(uint32_t* p, V v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }
  static V add(V a, V b) { return _mm256_add_epi32(a, b); }
  static V xor_(V a, V b) { return _mm256_xor_si256(a, b); }
  static V rot16(V x) { return _mm256_ror_epi32(x, 16); }
  static V rot12(V x) { return _mm256_ror_epi32(x, 12); }
  static V rot8(V x) { return _mm256_ror_epi32(x, 8); }
  static V rot7(V x) { return _mm256_ror_epi32(x, 7); }
  static void load_block(const uint8_t* const* lane, size_t offset, V m[16]) {
    for (int h = 0; h < 2; ++h) {
      V r[8], t[8], u[8];
      for (int j = 0; j < 8; ++j) r[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lane[j] + offset + 32 * h));
      for (int g = 0; g < 2; ++g) {
        t[4 * g] = _mm256_unpacklo_epi32(r[4 * g], r[4 * g + 1]);
        t[4 * g + 1] = _mm256_unpackhi_epi32(r[4 * g], r[4 * g + 1]);
        t[4 * g + 2] = _mm256_unpacklo_epi32(r[4 * g + 2], r[4 * g + 3]);
        t[4 * g + 3] = _mm256_unpackhi_epi32(r[4 * g + 2], r[4 * g + 3]);
        u[4 * g] = _mm256_unpacklo_epi64(t[4 * g], t[4 * g + 2]);
        u[4 * g + 1] = _mm256_unpackhi_epi64(t[4 * g], t[4 * g + 2]);
        u[4 * g + 2] = _mm256_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
        u[4 * g + 3] = _mm256_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
      }
      for (int k = 0; k < 4; ++k) {
        m[8 * h + k] = _mm256_permute2x128_si256(u[k], u[4 + k], 0x20);
        m[8 * h + 4 + k] = _mm256_permute2x128_si256(u[k], u[4 + k], 0x31);
      }
    }
  }
};

}  // namespace

// chunk_cvs uses this for chunk batches of 1 to 4. parent_cvs uses its parent counterpart only for
// 2 to 4 parents, since a lone parent goes to the portable kernel.
void hash_lanes_avx512vl4(const ChunkLane* in, size_t n, Words8* out) {
  hash_lanes<Avx512Vl4>(in, n, out);
}

// Used for batches of 5 to 8 chunks, and the parent counterpart for 5 to 8 parents.
void hash_lanes_avx512vl8(const ChunkLane* in, size_t n, Words8* out) {
  hash_lanes<Avx512Vl8>(in, n, out);
}

void parent_lanes_avx512vl4(const ParentLane* in, size_t n, Words8* out) {
  parent_lanes<Avx512Vl4>(in, n, out);
}

void parent_lanes_avx512vl8(const ParentLane* in, size_t n, Words8* out) {
  parent_lanes<Avx512Vl8>(in, n, out);
}

// Used only when a batch holds more than 8 inputs, up to the level's 16.
void hash_lanes_avx512(const ChunkLane* in, size_t n, Words8* out) {
  hash_lanes<Avx512>(in, n, out);
}

void parent_lanes_avx512(const ParentLane* in, size_t n, Words8* out) {
  parent_lanes<Avx512>(in, n, out);
}

}  // namespace z1::blake3

#pragma GCC diagnostic pop
Z1_TARGET_END

#endif  // __x86_64__
