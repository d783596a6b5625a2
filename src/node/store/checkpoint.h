// A state checkpoint: what the chain needs to go on from a height without
// replaying the blocks before it — every state entry after that height's
// block, and the staking registry as it stood one block earlier with its
// proof against that earlier block's state root. The set that signed the
// checkpoint's block follows from that registry, so nothing in a checkpoint
// is taken on its own word: the state is checked against the state root in
// the block's header, the earlier header against the block's parent hash,
// and the registry against the earlier header's state root.
//
// Format (little-endian): "z1ck", u32 format 2, u64 height, 32-byte block
// hash, u8 0/1 and, for 1 (every height above 1), the previous block's
// Header, its registry as u32 length and bytes, and the registry's Proof;
// then u64 entry count, then per entry a 32-byte key, u32 length and the
// value, keys strictly increasing; last, the 32-byte hash of everything
// before it under "z1.checkpoint.v1", so that a damaged body is refused
// before any of it is used. Format 1 (a stored set, not derived) is not
// read: such a checkpoint is not used, and a newer one is written later.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/chain.h"
#include "core/header.h"
#include "crypto/bytes.h"
#include "crypto/result.h"
#include "state/proof.h"

namespace z1 {

// The registry after the block before the checkpoint's, as proved against
// that block's header: where the checkpoint's signing set comes from.
struct ParentRegistry {
  Header header;
  Bytes registry;  // encoded Registry
  Proof proof;     // of registry_key() under header.state_root
  bool operator==(const ParentRegistry&) const = default;
};

struct RestoredCheckpoint {
  uint64_t height = 0;
  Hash hash{};
  State state;
  std::optional<ParentRegistry> parent;  // absent only at height 1
};

// `parent` is required above height 1 (a fault stop otherwise).
Bytes encode_checkpoint(const Chain& chain, const std::optional<ParentRegistry>& parent);
// The same for a checkpoint taken apart (tests of damaged checkpoints).
Bytes encode_checkpoint(const RestoredCheckpoint& cp);

// Errors: a short reason ("it is damaged", "it cannot be read", "it has an
// unknown format").
Result<RestoredCheckpoint, std::string> decode_checkpoint(ByteView body);

// The set that signed the checkpoint's block `block`: at height 1 the
// genesis set `first`; above it, the set of the proved earlier registry.
// Errors say which link does not hold.
Result<ValidatorSet, std::string> checkpoint_signing_set(const RestoredCheckpoint& cp, const Header& block,
                                                         const ValidatorSet& first);

}  // namespace z1
