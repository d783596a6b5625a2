// The explorer's and exchange indexers' routes, and the fee constants that
// are dispatched with them.
#include "core/execution.h"
#include "core/transaction.h"
#include "node/http/routes.h"

namespace z1 {

namespace {

ApiResponse fees(const NodeState& node) {
  nlohmann::json j;
  j["fee_per_byte"] = "0.000001";
  j["gas_per_smallest_unit"] = kGasPerUnit;
  j["transaction_gas_limit"] = kTxGasLimit;
  j["block_gas_limit"] = kBlockGasLimit;
  j["max_transaction_bytes"] = kMaxTxSize;
  j["max_block_transactions"] = node.chain.params.max_block_txs;
  j["typical_transfer_fee"] = "0.0035";
  j["decimals"] = 6;
  return json_ok(j);
}

}  // namespace

std::optional<ApiOutcome> route_explorer_api(NodeState& node, const RequestContext& request,
                                             const std::vector<std::string_view>& seg) {
  if (request.method != "GET") return std::nullopt;
  if (seg.size() == 1 && seg[0] == "fees") return outcome::Reply{fees(node)};
  return std::nullopt;
}

}  // namespace z1
