// The routes other nodes use among themselves. Bodies are canonical
// encodings ("application/octet-stream"); answers to pushes are small JSON
// objects. Intake refusals of commits, evidence and messages are not told to
// the sender: a peer cannot do anything useful with them, and telling would
// only invite retries.
#include <algorithm>

#include "node/cli/cli.h"
#include "node/http/routes.h"
#include "node/runtime/driver.h"
#include "node/runtime/peers.h"
#include "node/runtime/relay.h"
#include "node/runtime/state_sync.h"
#include "node/runtime/trace.h"

namespace z1 {

namespace {

constexpr const char* kOctets = "application/octet-stream";

ApiOutcome reply(ApiResponse r) { return outcome::Reply{std::move(r)}; }
ApiOutcome octets(const Bytes& b) { return reply(ApiResponse{kOctets, 200, std::string(b.begin(), b.end())}); }
ApiOutcome empty_object() { return reply(json_ok(nlohmann::json::object())); }

ApiOutcome feed_page(NodeState& node, std::string_view from_text) {
  auto from = parse_u64(from_text);
  if (!from) return reply(json_error(400, "Bad request"));
  auto [next, entries] = node.feed.page(*from);
  return octets(encode_feed_page(FeedPage{next, std::move(entries)}));
}

// Which of this node's peers relayed a transaction: the one whose validator
// address the sender named, once the peer thread has learnt it.
std::optional<size_t> relay_sender(const NodeState& node, std::string_view query) {
  auto from = query_param(query, kRelayFromParam);
  if (!from) return std::nullopt;
  auto id = from_hex_array<32>(*from);
  if (!id) return std::nullopt;
  for (size_t i = 0; i < node.peer_ids.size(); ++i) {
    if (node.peer_ids[i] == *id) return i;
  }
  return std::nullopt;
}

ApiOutcome take_block(NodeState& node, const RequestContext& request) {
  // The sender stops pushing at a refusal; this node fetches the block
  // itself once its index's writer has caught up.
  if (index_backlogged(node)) return reply(json_error(503, "This node takes no new blocks until its index catches up"));
  auto taken = take_block_bytes(node, as_bytes(request.body));
  if (!taken.ok()) return reply(json_error(400, taken.error()));
  return reply(json_ok({{"height", taken.value()}}));
}

ApiOutcome latest_commit(NodeState& node) {
  if (!node.last) return reply(json_error(404, "No blocks yet"));
  return octets(encode_commit_message(node.last->header.height, node.last->commit));
}

ApiOutcome take_commit(NodeState& node, const RequestContext& request) {
  auto message = decode_commit_message(as_bytes(request.body));
  if (!message) return reply(json_error(400, "Commit is not readable"));
  improve_last_commit(node, message->first, message->second);
  return empty_object();
}

ApiOutcome take_evidence_list(NodeState& node, const RequestContext& request) {
  auto records = decode_evidence_list(as_bytes(request.body));
  if (!records) return reply(json_error(400, "Evidence is not readable"));
  const size_t n = std::min(records->size(), kEvidenceIntake);
  for (size_t i = 0; i < n; ++i) take_evidence(node, (*records)[i]);
  return empty_object();
}

// The rounds whose proposals the asker says it holds ("have=0,2"); what
// does not read as a list of rounds counts as none.
std::vector<uint32_t> held_rounds(std::string_view query) {
  std::vector<uint32_t> rounds;
  auto text = query_param(query, kHeldProposalsParam);
  if (!text) return rounds;
  std::string_view rest = *text;
  while (!rest.empty() && rounds.size() <= kMaxHeldRounds) {
    const size_t comma = rest.find(',');
    auto round = parse_u64(rest.substr(0, comma));
    if (!round || *round > UINT32_MAX) return {};
    rounds.push_back(static_cast<uint32_t>(*round));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  return rounds;
}

ApiOutcome serve_messages(NodeState& node, const RequestContext& request, std::string_view height_text,
                          std::string_view from_text) {
  auto height = parse_u64(height_text);
  auto from = parse_u64(from_text);
  if (!height || !from) return reply(json_error(400, "Bad consensus request"));
  const std::vector<uint32_t> held = held_rounds(request.query);
  const bool own = query_param(request.query, kOwnProposalsParam) == std::optional<std::string>("1");
  return octets(encode_byte_list(messages_for(node, *height, *from, std::nullopt, held, own).first));
}

// A pushing node names itself as a relaying one does, so its messages are
// not offered back to it.
ApiOutcome take_pushed_messages(NodeState& node, const RequestContext& request) {
  auto items = decode_byte_list(as_bytes(request.body));
  if (!items) return reply(json_error(400, "Messages are not readable"));
  if (tracing()) trace("pushed-in", node.chain.tip_height + 1, "n" + std::to_string(items->size()));
  take_messages(node, *items, relay_sender(node, request.query));
  return empty_object();
}

// The newest checkpoint's manifest, and its pieces: made from the derived
// database without the node lock, so they are served like blocks.
ApiOutcome checkpoint_manifest(NodeState& node) {
  auto served = newest_served_checkpoint(node);
  if (!served) return reply(json_error(404, "This node has no state checkpoint yet"));
  return octets(encode_manifest(served->manifest));
}

ApiOutcome checkpoint_piece(NodeState& node, std::string_view height_text, std::string_view piece_text) {
  auto height = parse_u64(height_text);
  auto piece = parse_u64(piece_text);
  if (!height || !piece) return reply(json_error(400, "Checkpoint height and piece must be numbers"));
  auto served = newest_served_checkpoint(node);
  if (!served || served->manifest.height != *height) {
    return reply(json_error(404, "This node no longer holds the checkpoint at that height; ask for its newest"));
  }
  if (*piece >= served->manifest.chunks.size()) return reply(json_error(404, "No such piece"));
  const ByteView bytes = served->chunk(static_cast<size_t>(*piece));
  return reply(ApiResponse{kOctets, 200, std::string(bytes.begin(), bytes.end())});
}

}  // namespace

// The record is found under the lock and read and checked after it: a
// record once in the log never changes, and checking a full block's roots
// takes milliseconds the lock should not wait for.
std::variant<Bytes, ApiResponse> checked_block_record(NodeState& node, std::string_view height_text) {
  auto height = parse_u64(height_text);
  if (!height) return json_error(400, "Block height must be a number");
  std::optional<BlockIndexEntry> entry;
  uint64_t base = 0;
  {
    std::lock_guard<std::mutex> hold(node.lock);
    entry = node.block_log.entry(*height);
    base = node.block_log.base();
  }
  if (*height >= 1 && *height <= base) return json_error(kPrunedStatus, pruned_record_text(*height, base));
  if (!entry) return json_error(404, "No such block");
  BlockRead read = read_checked_block_at(node.block_log, *height, *entry);
  switch (read.status) {
    case BlockRead::Status::Ok: return std::move(read.payload);
    case BlockRead::Status::NotFound: return json_error(404, "No such block");
    case BlockRead::Status::Damaged:
      report_block_damage(read);
      return json_error(500, kDamagedBlockText);
    case BlockRead::Status::Pruned: {
      // Pruned between the look-up and the read.
      std::lock_guard<std::mutex> hold(node.lock);
      return json_error(kPrunedStatus, pruned_record_text(*height, node.block_log.base()));
    }
    case BlockRead::Status::Failed: break;
  }
  return json_error(500, "Could not read the block from disk");
}

ApiResponse raw_block(NodeState& node, std::string_view height_text) {
  auto record = checked_block_record(node, height_text);
  if (auto* answer = std::get_if<ApiResponse>(&record)) return std::move(*answer);
  const Bytes& bytes = std::get<Bytes>(record);
  return ApiResponse{kOctets, 200, std::string(bytes.begin(), bytes.end())};
}

namespace handlers {

// A relayed transaction newly admitted here goes on to the other peers, so it
// crosses a line of nodes that each name only the next; the pool refuses
// what it already holds, which ends the round trips of a ring.
ApiOutcome relayed_tx(NodeState& node, const RequestContext& request, const Segments&) {
  return submit_transaction(node, request, true, relay_sender(node, request.query));
}
ApiOutcome feed_page(NodeState& node, const RequestContext&, const Segments& seg) {
  return z1::feed_page(node, seg[1]);
}
ApiOutcome take_block(NodeState& node, const RequestContext& request, const Segments&) {
  return z1::take_block(node, request);
}
ApiOutcome raw_block(NodeState& node, const RequestContext&, const Segments& seg) {
  return outcome::Reply{z1::raw_block(node, seg[1])};
}
ApiOutcome latest_commit(NodeState& node, const RequestContext&, const Segments&) { return z1::latest_commit(node); }
ApiOutcome checkpoint_manifest(NodeState& node, const RequestContext&, const Segments&) {
  return z1::checkpoint_manifest(node);
}
ApiOutcome checkpoint_piece(NodeState& node, const RequestContext&, const Segments& seg) {
  return z1::checkpoint_piece(node, seg[1], seg[2]);
}
ApiOutcome take_commit(NodeState& node, const RequestContext& request, const Segments&) {
  return z1::take_commit(node, request);
}
ApiOutcome evidence(NodeState& node, const RequestContext&, const Segments&) {
  return octets(encode_evidence_list(node.evidence));
}
ApiOutcome take_evidence(NodeState& node, const RequestContext& request, const Segments&) {
  return take_evidence_list(node, request);
}
ApiOutcome messages(NodeState& node, const RequestContext& request, const Segments& seg) {
  return serve_messages(node, request, seg[1], seg[2]);
}
ApiOutcome take_messages(NodeState& node, const RequestContext& request, const Segments&) {
  return take_pushed_messages(node, request);
}

}  // namespace handlers

}  // namespace z1
