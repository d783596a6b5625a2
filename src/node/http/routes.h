// The `/api/` routes: one table (route_table.cpp) with a row per method and
// path, saying which handler answers it, whether that handler runs with the
// node lock held, whether it may wait (and so runs on the handler pool
// rather than on the connection's loop), its body limit and what one client
// may hold of it. The dispatch, the server's loop-or-pool choice and the
// body limits all read the row; nothing else lists routes.
//
// Below the table: the handlers, one per row, grouped by family, and the
// helpers they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/light_client.h"
#include "node/http/api.h"

namespace z1 {

// The request path after "/api/", split on "/".
using Segments = std::vector<std::string_view>;
Segments api_segments(std::string_view path);

// GET block/{height}/raw, answered without the node lock held: the record
// is checked against what is known of its block before it is served.
ApiResponse raw_block(NodeState& node, std::string_view height_text);

// GET light/{height}, answered without the node lock held (light_api.cpp).
ApiResponse light_block(NodeState& node, std::string_view height_text);
// The light-client fields of the `light` and `proof` answers: the parent
// header, the registry in its state and the one in the block's own state,
// each with its proof, as hex.
void add_light_fields(nlohmann::json& j, const Header& parent, const ProvedRegistry& parent_registry,
                      const ProvedRegistry& registry);
// A `light` or `proof` answer read back as a light block (for a node that
// checks a peer's headers); nothing when a field is missing or unreadable.
// Without the next registry fields the block has no `registry`.
std::optional<LightBlock> parse_light_answer(const nlohmann::json& j);

// Every handler has this shape; the segments are the request's, matched
// against the row's pattern already.
using RouteHandler = ApiOutcome (*)(NodeState& node, const RequestContext& request, const Segments& segments);

enum class Lock : uint8_t {
  Held,  // the dispatch holds the node lock around the handler
  Own,   // the handler takes it itself, only for short copies, or never
};

// What one client may hold of a route at once, beyond the server's limits on
// connections and bodies: requests of this route running or waiting on the
// handler pool (0 for routes answered on the loop, which never queue).
// Read-only contract calls are further metered by the query window, item by
// item, inside their handlers.
struct ClientBudget {
  uint16_t in_flight = 0;
};

inline constexpr size_t kNodeBodyLimit = 8'388'608;  // blocks, commits, evidence, messages
inline constexpr size_t kWalletBodyLimit = 204'800;   // everything else

struct Route {
  std::string_view method;
  // After "/api/"; a segment "{name}" stands for any one non-empty segment.
  std::string_view path;
  RouteHandler handler;
  Lock lock;
  // Might wait or run long (disk, contract calls, signing, peers, the index):
  // answered on the handler pool so that its loop's other connections are
  // not held up. Otherwise answered at once on the connection's loop.
  bool may_wait;
  ClientBudget budget;
  // The group its answers are counted under on the metrics page.
  std::string_view group;
  size_t body_limit = kWalletBodyLimit;
};

// Every route, in no order that matters: no two rows match the same request.
std::span<const Route> route_table();
// The row for `method` and `path` (the whole path, "/api/..."); null when
// none matches.
const Route* find_route(std::string_view method, std::string_view path);
// Runs the row's handler, taking the node lock first when the row says so.
ApiOutcome call_route(const Route& route, NodeState& node, const RequestContext& request, const Segments& segments);

// The handlers of the rows, by family.
namespace handlers {
// Chain and account (chain_api.cpp, faucet.cpp).
ApiOutcome status(NodeState&, const RequestContext&, const Segments&);
ApiOutcome genesis(NodeState&, const RequestContext&, const Segments&);
ApiOutcome account(NodeState&, const RequestContext&, const Segments&);
ApiOutcome proof(NodeState&, const RequestContext&, const Segments&);
ApiOutcome submit_tx(NodeState&, const RequestContext&, const Segments&);
ApiOutcome query(NodeState&, const RequestContext&, const Segments&);
ApiOutcome queries(NodeState&, const RequestContext&, const Segments&);
ApiOutcome validators(NodeState&, const RequestContext&, const Segments&);
ApiOutcome own_standing(NodeState&, const RequestContext&, const Segments&);
ApiOutcome stake_proof(NodeState&, const RequestContext&, const Segments&);
ApiOutcome unbonding(NodeState&, const RequestContext&, const Segments&);
ApiOutcome contract(NodeState&, const RequestContext&, const Segments&);
ApiOutcome contract_storage(NodeState&, const RequestContext&, const Segments&);
ApiOutcome faucet(NodeState&, const RequestContext&, const Segments&);
ApiOutcome faucet_direct(NodeState&, const RequestContext&, const Segments&);
// Node to node (node_api.cpp).
ApiOutcome relayed_tx(NodeState&, const RequestContext&, const Segments&);
ApiOutcome feed_page(NodeState&, const RequestContext&, const Segments&);
ApiOutcome take_block(NodeState&, const RequestContext&, const Segments&);
ApiOutcome raw_block(NodeState&, const RequestContext&, const Segments&);
ApiOutcome latest_commit(NodeState&, const RequestContext&, const Segments&);
ApiOutcome checkpoint_manifest(NodeState&, const RequestContext&, const Segments&);
ApiOutcome checkpoint_piece(NodeState&, const RequestContext&, const Segments&);
ApiOutcome take_commit(NodeState&, const RequestContext&, const Segments&);
ApiOutcome evidence(NodeState&, const RequestContext&, const Segments&);
ApiOutcome take_evidence(NodeState&, const RequestContext&, const Segments&);
ApiOutcome messages(NodeState&, const RequestContext&, const Segments&);
ApiOutcome take_messages(NodeState&, const RequestContext&, const Segments&);
// Light clients (light_api.cpp).
ApiOutcome light_block(NodeState&, const RequestContext&, const Segments&);
// Explorer, receipts, fees and the exchange index (explorer_api.cpp); they
// answer "Unknown API path" on a node without a derived database.
ApiOutcome fees(NodeState&, const RequestContext&, const Segments&);
ApiOutcome pending(NodeState&, const RequestContext&, const Segments&);
ApiOutcome blocks(NodeState&, const RequestContext&, const Segments&);
ApiOutcome transactions(NodeState&, const RequestContext&, const Segments&);
ApiOutcome contracts(NodeState&, const RequestContext&, const Segments&);
ApiOutcome events(NodeState&, const RequestContext&, const Segments&);
ApiOutcome block(NodeState&, const RequestContext&, const Segments&);
ApiOutcome tx(NodeState&, const RequestContext&, const Segments&);
ApiOutcome receipt(NodeState&, const RequestContext&, const Segments&);
ApiOutcome address(NodeState&, const RequestContext&, const Segments&);
ApiOutcome address_transactions(NodeState&, const RequestContext&, const Segments&);
ApiOutcome search(NodeState&, const RequestContext&, const Segments&);
ApiOutcome dex_events(NodeState&, const RequestContext&, const Segments&);
ApiOutcome dex_pair(NodeState&, const RequestContext&, const Segments&);
ApiOutcome dex_asset(NodeState&, const RequestContext&, const Segments&);
ApiOutcome dex_totals(NodeState&, const RequestContext&, const Segments&);
ApiOutcome dex_latest_block(NodeState&, const RequestContext&, const Segments&);
}  // namespace handlers

ApiResponse unknown_api_path();

inline constexpr uint32_t kQueryWindowLimit = 200;
inline constexpr size_t kMaxQueries = 25;
// While other clients have used the window lately, one client's part of it.
inline constexpr uint32_t kQueryClientShare = kQueryWindowLimit / 2;

// Without the node lock: runs admitted read-only calls on the node's query
// runner and answers with their receipts, or with the window's refusal when
// the runner is full.
ApiResponse run_queries(NodeState& node, const std::string& client, const outcome::RunQueries& calls);

// Trimmed of Unicode white space, 64 hex digits of either case.
std::optional<Address> parse_address(std::string_view text);
ApiResponse bad_address();
// Exactly 64 hex digits of either case, nothing trimmed.
std::optional<Hash> parse_tx_id(std::string_view text);
// A receipt as wallets read it; `message` carries the failure text.
nlohmann::json receipt_json(const Receipt& r);

// The submission intake as an answer: {"id": ...}, relayed onwards when
// `relay` (to every peer but `from`, the peer it came from), or 400 with the
// refusal text.
ApiOutcome submit_transaction(NodeState& node, const RequestContext& request, bool relay,
                              std::optional<size_t> from = std::nullopt);

// POST faucet (`direct` false) and faucet/direct (`direct` true).
ApiOutcome faucet_request(NodeState& node, const RequestContext& request, bool direct);
// Without the node lock: offers the body to each peer's faucet in turn and
// answers with the first peer that holds one. All peers together get
// kFaucetPassOnTime; it stops as soon as `client_gone` says nobody waits
// for the answer any more, and answers 503 at once when
// kFaucetPassOnsAtOnce pass-ons are running already.
ApiResponse faucet_pass_on(const std::vector<std::string>& peers, const std::string& body,
                           const std::function<bool()>& client_gone = {});

}  // namespace z1
