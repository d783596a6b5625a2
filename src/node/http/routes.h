// The `/api/` route families and the helpers their handlers share. Each
// family answers the paths it knows and nothing for the rest; `route_api`
// asks them in turn. Every handler runs with the node lock held.
#pragma once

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
// Node-to-node routes (blocks, commits, evidence, consensus messages, the
// transaction feed and relayed transactions).
std::optional<ApiOutcome> route_node_api(NodeState& node, const RequestContext& request,
                                         const std::vector<std::string_view>& segments);
// Explorer and exchange-index routes, with the fee constants.
std::optional<ApiOutcome> route_explorer_api(NodeState& node, const RequestContext& request,
                                             const std::vector<std::string_view>& segments);

// Trimmed of Unicode white space, 64 hex digits of either case.
std::optional<Address> parse_address(std::string_view text);
ApiResponse bad_address();

// The submission intake as an answer: {"id": ...}, relayed onwards when
// `relay`, or 400 with the refusal text.
ApiOutcome submit_transaction(NodeState& node, const RequestContext& request, bool relay);

}  // namespace z1
