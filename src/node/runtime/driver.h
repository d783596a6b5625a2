// The consensus driver and the block commit: the node-side operations around
// the pure consensus engine. They decide when a height starts, keep its
// time-outs, carry out the engine's outputs (log own messages before anyone
// can see them, commit decided blocks, hold double-sign evidence) and take
// in blocks, commits, evidence and messages from other nodes.
//
// Every function here runs with the node lock held; none of them sleeps or
// touches the network.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/block.h"
#include "core/consensus.h"
#include "crypto/bytes.h"
#include "crypto/result.h"
#include "node/runtime/node_state.h"

namespace z1 {

inline constexpr std::chrono::milliseconds kTickInterval{50};
inline constexpr std::chrono::milliseconds kStartDelay{600};

// Fires expired time-outs, then starts the next height when transactions or
// evidence wait, the last block is at least 600 ms old and the index's
// writer is not backlogged.
void tick(NodeState& node);
// Whether the index's writer has as many blocks waiting as it may. The node
// then takes no new block (starts no height, fetches or takes none from
// peers) until the writer has caught up; the commit step itself never
// waits for it.
bool index_backlogged(NodeState& node);
// Starts the engine for the newest height + 1 unless it is active.
void start_height(NodeState& node);
void process_outputs(NodeState& node, const Outputs& outputs);

// The one way a block joins the chain. A refusal changes nothing.
Result<Unit, std::string> commit_block(NodeState& node, const Block& block, const Commit& commit);
// The start-up replay form: validation, application and indexing only.
std::optional<std::string> replay_block(NodeState& node, const Block& block, const Commit& commit);

// Consensus intake; `origin` is the index of the peer they came from.
void take_messages(NodeState& node, const std::vector<Bytes>& messages, std::optional<size_t> origin);
// (messages of the log from position `from` on, leaving out those from
// `excluded`, and the log's length); empty unless `height` is in progress.
// Proposals of the rounds in `held_proposals`, which the asker holds
// already, are given as empty items in their places. With `own_proposals`
// the list ends before the first other node's proposal the asker lacks:
// its proposer is sending it, and the asker takes it from here only if it
// still lacks it later.
std::pair<std::vector<Bytes>, uint64_t> messages_for(const NodeState& node, uint64_t height, uint64_t from,
                                                     std::optional<size_t> excluded,
                                                     std::span<const uint32_t> held_proposals = {},
                                                     bool own_proposals = false);
// What this node sends peer `peer` of its log from `from` on: as
// `messages_for` excluding that peer, but of the proposals only its own. A
// proposal carries a whole block, and its proposer sends it to every peer
// itself; a peer that missed it fetches it from whoever it asks.
// With `own_only`, only the node's own messages (what it sends the moment
// it makes them); otherwise all, less the own ones before `own_sent`, which
// went that way already.
std::pair<std::vector<Bytes>, uint64_t> messages_to_push(const NodeState& node, uint64_t height, uint64_t from,
                                                         size_t peer, bool own_only = false,
                                                         uint64_t own_sent = 0);
// The rounds whose proposal this node holds at the height in progress.
std::vector<uint32_t> held_proposal_rounds(const NodeState& node);
// When the tick thread wakes next: at `regular`, or earlier at the moment
// the next height falls due (the start delay after the last block) when
// the node has work waiting and no height in progress, so that the height
// starts then and not up to a tick interval later.
Instant next_wake(const NodeState& node, Instant regular);
// Wakes every peer's pusher: the message log or the chain changed.
void announce(NodeState& node);
void improve_last_commit(NodeState& node, uint64_t height, const Commit& commit);
void take_evidence(NodeState& node, const Evidence& evidence);
// A block message (block then commit): the new height, "block is not
// readable", or the commit step's refusal.
Result<uint64_t, std::string> take_block_bytes(NodeState& node, ByteView bytes);

// The proposal builder handed to the engine.
Block build_proposal(NodeState& node);
// The engine's callbacks bound to this node.
ConsensusCallbacks engine_callbacks(NodeState& node);

// The submission intake shared by every way a transaction arrives as bytes:
// decode ("Transaction is not readable"), admit, and add to the feed.
Result<Hash, std::string> relay_offer(NodeState& node, ByteView bytes,
                                      const std::optional<WitnessVerdict>& verdict = std::nullopt);

}  // namespace z1
