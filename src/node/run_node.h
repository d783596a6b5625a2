// Running a node: start-up, the "Chain loaded" and address lines, the HTTP
// listener, the browser, and the threads (tick, relay, HTTP workers).
#pragma once

#include <optional>
#include <string>

#include "node/runtime/node_state.h"

namespace z1 {

// Serves until the HTTP workers end. Returns an error text only when the
// node could not start.
std::optional<std::string> run_node(const NodeSettings& settings);

}  // namespace z1
