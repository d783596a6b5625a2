// Pruning the block log (`run --prune-blocks N`): a node that keeps state
// checkpoints need not keep every block to restart. Once the newest
// checkpoint is on disk, the blocks up to N below it are dropped from
// "blocks.bin" (a new file is written beside it and renamed over it), so
// the log holds about N blocks plus those since the checkpoint. The
// default, N = 0, keeps every block: a full archive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "node/runtime/node_state.h"

namespace z1 {

// The height below which the log may drop its blocks now: the newest
// checkpoint the derived database holds (written, not only handed over)
// minus `prune_blocks`, or nothing when no prune is due.
std::optional<uint64_t> prune_target(NodeState& node);

// One prune when one is due: plans under the node lock, copies the kept
// records without it, and puts the new file in place under it. True when
// the log was pruned; an error text when the copy could not be made (the
// log is left as it was).
std::optional<std::string> prune_once(NodeState& node, bool& pruned);

// Forever: a prune whenever one is due, looked for every second; a failure
// is written to standard output once until a prune succeeds again.
[[noreturn]] void pruner_thread(NodeState* node);

}  // namespace z1
