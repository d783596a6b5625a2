// Running a node: start-up, the "Chain loaded" and address lines, the HTTP
// listener, the browser, the threads (tick, relay, HTTP workers) and the
// orderly stop.
#pragma once

#include <optional>
#include <string>

#include "node/runtime/node_state.h"

namespace z1 {

// Serves until SIGINT or SIGTERM, then stops in order and ends the process
// with status 0 (a second signal ends it at once). Returns only when the node
// could not start, with the error text.
std::optional<std::string> run_node(const NodeSettings& settings);

}  // namespace z1
