// A state checkpoint: what the chain needs to go on from a height without
// replaying the blocks before it — every state entry, and the validator set
// that signed that height's block (the one fact not derivable from the state
// itself). Tip height, hash, time and version come from that block's header
// in the block log, which is also what the rebuilt state is checked against;
// nothing in a checkpoint is trusted before those checks pass.
//
// Format (little-endian): "z1ck", u32 format 1, u64 height, 32-byte block
// hash, the signing ValidatorSet, u64 entry count, then per entry a 32-byte
// key, u32 length and the value, keys strictly increasing; last, the
// 32-byte hash of everything before it under "z1.checkpoint.v1", so that a
// damaged body is refused before any of it is used.
#pragma once

#include <cstdint>
#include <string>

#include "core/chain.h"
#include "crypto/bytes.h"
#include "crypto/result.h"

namespace z1 {

Bytes encode_checkpoint(const Chain& chain);

struct RestoredCheckpoint {
  uint64_t height = 0;
  Hash hash{};
  State state;
  ValidatorSet signing_set;  // the set that signed block `height`
};
// Errors: a short reason ("it is damaged", "it cannot be read").
Result<RestoredCheckpoint, std::string> decode_checkpoint(ByteView body);

}  // namespace z1
