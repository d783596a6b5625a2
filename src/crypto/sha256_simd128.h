// The WebAssembly SIMD implementation behind sha256.h; internal. Only the
// wallet module is built with simd128, so only it has this path.
#pragma once

#if defined(__wasm_simd128__)

#include "crypto/sha256.h"

namespace z1::sha256::detail {

// compress_each four blocks at a time, one block per 32-bit lane.
void compress_each_simd128(const State& start, const uint8_t* data, State* out, size_t count);

}  // namespace z1::sha256::detail

#endif
