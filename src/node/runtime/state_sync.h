// Handing a state checkpoint to a node that has none, in pieces it can
// check one by one. A serving node describes its newest checkpoint in a
// manifest: the checkpoint's height and block hash, the body's length, the
// piece size and the hash of every piece. A fetching node takes the pieces
// from several peers at once (peers holding the same checkpoint give the
// same manifest and the same pieces), keeps a piece only when it hashes to
// the manifest's entry (asking another peer for it otherwise), and takes
// the whole only when the checkpoint it decodes to names the manifest's
// block, and that block's header — checked by the caller against what it
// trusts — carries the rebuilt state's root.
//
// Manifest encoding (canonical, little-endian): u64 height, 32-byte block
// hash, u64 body length, u32 piece size, u32 count, then each piece's
// 32-byte hash under "l1.statesync.chunk.v1".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/header.h"
#include "crypto/bytes.h"
#include "crypto/hash.h"
#include "crypto/result.h"
#include "node/runtime/node_state.h"
#include "node/runtime/peers.h"
#include "core/chain.h"
#include "node/store/checkpoint.h"

namespace z1 {

inline constexpr uint32_t kCheckpointChunk = 1u << 20;
inline constexpr Domain kCheckpointChunkDomain{"l1.statesync.chunk.v1"};

struct CheckpointManifest {
  uint64_t height = 0;
  Hash block_hash{};
  uint64_t length = 0;
  uint32_t chunk_size = kCheckpointChunk;
  std::vector<Hash> chunks;
  bool operator==(const CheckpointManifest&) const = default;
};

Bytes encode_manifest(const CheckpointManifest& m);
// Nothing when it does not decode, leaves bytes over, or does not describe
// a body of its length in pieces of its size.
std::optional<CheckpointManifest> decode_manifest(ByteView data);

// A checkpoint body cut into pieces, with its manifest.
struct ServedCheckpoint {
  CheckpointManifest manifest;
  Bytes body;
  ByteView chunk(size_t i) const;
};
std::shared_ptr<const ServedCheckpoint> serve_checkpoint(uint64_t height, const Hash& block_hash, Bytes body,
                                                         uint32_t chunk_size = kCheckpointChunk);

// The node's newest checkpoint as the derived database holds it, cut into
// pieces; made once per checkpoint and kept in the node state. Takes the
// node lock only to look at and keep the cache. Nothing when the node has
// no checkpoint.
std::shared_ptr<const ServedCheckpoint> newest_served_checkpoint(NodeState& node);

// GET "/api/checkpoint" of `url`.
Result<CheckpointManifest, std::string> fetch_manifest(const PeerClient& client, const std::string& url);

// Every piece of `m`, from the peers at `urls` in turn (one request in
// flight per peer), each checked before it is kept; a piece a peer fails
// to give, or gives wrong, is asked of the next peer. Errors: a piece that
// no peer gave right.
Result<Bytes, std::string> fetch_checkpoint_body(const PeerClient& client, const std::vector<std::string>& urls,
                                                 const CheckpointManifest& m);

// The checkpoint in `body`, taken only when it is the manifest's, the
// header `block` (trusted by the caller: checked from the genesis) is that
// block's, and the state it holds has that header's state root.
Result<RestoredCheckpoint, std::string> checked_checkpoint(ByteView body, const CheckpointManifest& m,
                                                           const Header& block);

// A node with an empty folder and peers starts from its peers' newest
// checkpoint instead of from the genesis: the checkpoint's header is
// checked from the genesis with the light client (light routes of the
// peers), its pieces are fetched and checked, its state must give that
// header's root. Then the block log is made to begin at the checkpoint's
// block (a pruned log holding only that block, with the commit the light
// client checked), and the derived database takes the checkpoint, that
// block's rows and a mark at it, all in one transaction; start-up then
// loads the chain from that checkpoint like any other. Heights below it
// are never fetched or replayed.
//
// Done only when the folder holds no chain of its own: no checkpoint, and
// a block log that is empty or is such a start left unfinished by a crash
// (a log beginning above the genesis with no checkpoint to stand on),
// which is done again from the start. When no peer offers a checkpoint
// yet, nothing is done (the node catches up block by block; one line says
// so when the operator `asked` for state sync). Errors: why the checkpoint
// could not be taken, in words.
// Whether the folder holds no chain of its own, as above.
bool wants_state_sync(NodeState& node);
std::optional<std::string> start_from_checkpoint(NodeState& node, const Chain& genesis, const PeerClient& client,
                                                 bool asked);

}  // namespace z1
