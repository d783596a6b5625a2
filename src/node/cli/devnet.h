// The devnet benchmark's fixed seed domains: account k's key comes from the
// hash of k (u64 little-endian) under the first, the authority's from the
// hash of nothing under the second. Changing either changes every key, block
// and state root the benchmark produces.
#pragma once

#include "crypto/hash.h"

namespace z1::devnet_domains {

inline constexpr Domain kAccount{"l1.dev.acct.v1"};
inline constexpr Domain kAuthority{"l1.dev.authority.v1"};

}  // namespace z1::devnet_domains
