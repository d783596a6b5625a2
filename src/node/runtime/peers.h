// Talking with other nodes: the byte forms of what nodes exchange, one
// synchronisation pass with a peer, and the peer thread that repeats it.
//
// A peer thread polls one peer and pushes to it what it lacks: heights and
// evidence are compared, whole blocks are fetched or pushed until both are
// level, the last commit is evened out, the consensus messages of the height
// in progress are exchanged both ways, and the peer's newly accepted
// transactions are pulled. The node lock is taken for each local step and is
// never held while a request is in flight, so a slow or dead peer never holds
// up the node.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/staking.h"
#include "core/validators.h"
#include "crypto/bytes.h"
#include "crypto/result.h"
#include "node/http/client.h"
#include "node/runtime/node_state.h"

namespace z1 {

inline constexpr std::chrono::milliseconds kBusyPeerInterval{200};
inline constexpr std::chrono::milliseconds kIdlePeerInterval{600};
inline constexpr std::chrono::milliseconds kPeerRetryPause{2000};
// Nodes of a network started together come up seconds apart, the later
// ones still replaying their chain: a peer that has not answered once since
// this node started is reported only when it still fails after this long.
inline constexpr std::chrono::milliseconds kPeerStartGrace{10'000};
inline constexpr uint64_t kCatchUpBatch = 200;
// Blocks a node behind asks one peer for at once while it checks the
// earliest: enough to hide a long link's round trip behind the checking,
// and within the share of handler routes a peer grants one client.
inline constexpr size_t kFetchAhead = 4;
inline constexpr uint64_t kPushBatch = 50;
inline constexpr size_t kEvidenceIntake = 64;

// u32 count, then per item a u32 length and the bytes.
Bytes encode_byte_list(const std::vector<Bytes>& items);
std::optional<std::vector<Bytes>> decode_byte_list(ByteView data);

// The transaction feed page: u64 next, then a list of byte strings.
struct FeedPage {
  uint64_t next = 0;
  std::vector<Bytes> entries;
};
Bytes encode_feed_page(const FeedPage& page);
std::optional<FeedPage> decode_feed_page(ByteView data);

// u64 height, then the commit.
Bytes encode_commit_message(uint64_t height, const Commit& commit);
std::optional<std::pair<uint64_t, Commit>> decode_commit_message(ByteView data);

// u32 count, then each record.
Bytes encode_evidence_list(const std::vector<Evidence>& records);
std::optional<std::vector<Evidence>> decode_evidence_list(ByteView data);

// The part of a peer's status answer a pass reads.
struct PeerStatus {
  uint64_t height = 0;
  uint64_t evidence = 0;
  uint64_t commit_sigs = 0;
};
// The status JSON's three fields, or the parser's complaint.
Result<PeerStatus, std::string> parse_peer_status(std::string_view body);

// The query by which a node asking for a peer's consensus messages names
// the rounds whose proposals it holds ("have=0,2"), and the most it names.
inline constexpr const char* kHeldProposalsParam = "have";
inline constexpr size_t kMaxHeldRounds = 128;
// "own=1": only the peer's own proposals, while their proposers are still
// sending theirs; for this long after the last block (past the start
// delay) a node asks so.
inline constexpr const char* kOwnProposalsParam = "own";
inline constexpr std::chrono::milliseconds kOthersProposalsAfter{1600};

// What a peer thread remembers between passes; lost at restart. The peer's
// pusher shares it: every field changes only under the node lock.
struct PeerCursor {
  uint64_t height = 0;    // the height in progress the rest refers to
  uint64_t received = 0;  // peer's logged messages of that height fetched
  uint64_t sent = 0;      // own message log served to the peer up to here
  uint64_t feed = 0;      // next position of the peer's transaction feed
  uint64_t own_sent = 0;  // the pusher has sent the node's own messages before here
};

// The two requests a pass makes; the node's client in the program, a
// stand-in with a shorter time limit in tests.
struct PeerClient {
  std::function<Result<std::string, std::string>(const std::string& url)> get;
  std::function<Result<HttpAnswer, std::string>(const std::string& url, const std::string& type,
                                                std::string_view body)>
      post;
};
PeerClient node_client();

// One pass with the peer at `url`, number `index` in the peer list. Takes
// the node lock only around local steps.
Result<Unit, std::string> sync_with_peer(NodeState& node, const PeerClient& client, const std::string& url,
                                         size_t index, PeerCursor& cursor);

// Most pushes to one peer in flight at once: a height needs two or three
// (proposal, prevote, precommit), and a peer that never answers ties up
// no more than this many threads, each for the client's time limit.
inline constexpr size_t kPushesInFlight = 4;

// Sends the peer the node's own new consensus messages as soon as they are
// logged, waking on the node's news, without waiting for the answer to an
// earlier push: over a long link that answer takes a round trip, and a
// vote made meanwhile would wait for it. What the node took from others
// goes on at the next pass, which is also the safety net for the rest.
[[noreturn]] void peer_pusher(NodeState* node, PeerClient client, std::string url, size_t index,
                              std::shared_ptr<PeerCursor> cursor);

// The pause before the next pass: short while the node has work in flight.
std::chrono::milliseconds peer_pause(NodeState& node);

// How often a peer thread asks its peer for its validator address.
inline constexpr std::chrono::seconds kPeerIdCheck{60};

// Asks the peer's GET "/api/node" for its validator address and keeps it as
// peer `index`'s identity; false (and nothing changes) when the answer does
// not say.
bool learn_peer_id(NodeState& node, const PeerClient& client, const std::string& url, size_t index);

// Runs passes forever, writing one "Peer problem" line when the peer
// starts failing (for a peer not yet reached, once the start-up grace has
// passed) and one "is reachable again" line when it recovers. The outcome
// of the latest pass is kept for the metrics page. Learns the peer's
// identity after a pass while it is unknown, and now and then.
[[noreturn]] void peer_thread(NodeState* node, std::string url, size_t index);

}  // namespace z1
