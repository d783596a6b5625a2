// The x86-64 SHA-extension implementation behind sha256.h; internal.
#pragma once

#if defined(__x86_64__)

#include "crypto/sha256.h"

namespace z1::sha256::detail {

// The processor has the SHA extensions and SSE4.1.
bool x86_sha_supported();
void compress_x86_sha(State& state, const uint8_t* data, size_t blocks);
void compress_each_x86_sha(const State& start, const uint8_t* data, State* out, size_t count);

}  // namespace z1::sha256::detail

#endif
