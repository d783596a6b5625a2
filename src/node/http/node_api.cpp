// The routes other nodes use among themselves. Bodies are canonical
// encodings ("application/octet-stream").
#include "node/http/routes.h"

namespace z1 {

std::optional<ApiOutcome> route_node_api(NodeState& node, const RequestContext& request,
                                         const std::vector<std::string_view>& seg) {
  const bool post = request.method == "POST";
  const size_t n = seg.size();
  // A relayed transaction is never relayed again: it spreads by polling.
  if (post && n == 2 && seg[0] == "tx" && seg[1] == "relay") return submit_transaction(node, request, false);
  return std::nullopt;
}

}  // namespace z1
