// The `/api/` route families and the helpers their handlers share. Each
// family answers the paths it knows and nothing for the rest; `route_api`
// asks them in turn. Every handler runs with the node lock held, except the
// explorer family's, which read the derived database, and the contract
// summary; these take the lock only for short reads of their own; read-only contract calls are only admitted
// under the lock and run after it is let go (`run_queries`).
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "node/http/api.h"

namespace z1 {

// The request path after "/api/", split on "/".
std::vector<std::string_view> api_segments(std::string_view path);

// Chain and account routes (status, accounts, proofs, submission, queries,
// validators, faucet ...).
std::optional<ApiOutcome> route_chain_api(NodeState& node, const RequestContext& request,
                                          const std::vector<std::string_view>& segments);
// The chain routes that take the node lock themselves, only for copying:
// GET contract/{address}. Called WITHOUT the node lock.
std::optional<ApiResponse> route_chain_api_unlocked(NodeState& node, const RequestContext& request,
                                                   const std::vector<std::string_view>& segments);
// Node-to-node routes (blocks, commits, evidence, consensus messages, the
// transaction feed and relayed transactions).
// GET block/{height}/raw, answered without the node lock held: the record
// is checked against what is known of its block before it is served.
ApiResponse raw_block(NodeState& node, std::string_view height_text);
std::optional<ApiOutcome> route_node_api(NodeState& node, const RequestContext& request,
                                         const std::vector<std::string_view>& segments);
// Explorer, exchange-index and receipt routes, with the fee constants.
// Called WITHOUT the node lock.
std::optional<ApiResponse> route_explorer_api(NodeState& node, const RequestContext& request,
                                              const std::vector<std::string_view>& segments);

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
