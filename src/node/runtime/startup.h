// Node start-up: from a data folder and a few settings to a node state with
// its chain rebuilt (from the newest state checkpoint that matches the block
// log, the later blocks replayed through full validation; with `reindex`,
// every block, the derived database made anew) and its own unfinished
// consensus messages restored. No threads yet: those
// are node/run_node.h's.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "crypto/result.h"
#include "node/runtime/node_state.h"

namespace z1 {

// The start-up sequence without threads. `clock` and `workers` may be
// replaced by tests; by default the system clock and a pool of one thread
// per core.
Result<std::unique_ptr<NodeState>, std::string> start_node(const NodeSettings& settings,
                                                           Clock* clock = nullptr,
                                                           WorkerPool* workers = nullptr);

// A replay that lasts shows its progress: "Loading the chain: block <done>
// of <total> (<percent>%)" once `first` has passed, then every `every`.
struct ProgressPace {
  std::chrono::milliseconds first;
  std::chrono::milliseconds every;
};
ProgressPace replay_progress_pace();

}  // namespace z1
