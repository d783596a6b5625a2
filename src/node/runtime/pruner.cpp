#include "node/runtime/pruner.h"

#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

#include "node/store/block_log.h"
#include "node/store/derived_db.h"

namespace z1 {

std::optional<uint64_t> prune_target(NodeState& node) {
  uint64_t keep = 0, base = 0, height = 0;
  std::shared_ptr<DerivedDb> derived;
  {
    std::lock_guard<std::mutex> hold(node.lock);
    keep = node.prune_blocks;
    base = node.block_log.base();
    height = node.block_log.height();
    derived = node.derived;
  }
  if (keep == 0 || !derived) return std::nullopt;
  // The checkpoint a restart begins from must be on disk before the blocks
  // below it go: the one handed over to the writer may still be waiting.
  uint64_t newest = 0;
  {
    DerivedDb::Reader reader = derived->read();
    SqlStatement& q = reader.db().prepare("SELECT max(height) FROM checkpoints WHERE height <= ?");
    q.bind(1, reader.height());
    if (q.step()) newest = q.u64(0);
    q.reset();
  }
  if (newest <= keep) return std::nullopt;
  const uint64_t target = newest - keep;
  if (target <= base || target >= height) return std::nullopt;
  return target;
}

std::optional<std::string> prune_once(NodeState& node, bool& pruned) {
  pruned = false;
  const std::optional<uint64_t> target = prune_target(node);
  if (!target) return std::nullopt;
  std::optional<PruneCopy> copy;
  {
    std::lock_guard<std::mutex> hold(node.lock);
    // Checked again under the lock: nothing else prunes, but be exact.
    if (*target <= node.block_log.base() || *target >= node.block_log.height()) return std::nullopt;
    auto started = start_prune(node.block_log, *target);
    if (!started.ok()) return started.error();
    copy.emplace(std::move(started.value()));
  }
  // The bulk of the kept records, without the lock: records never change
  // once written, and blocks appended meanwhile are copied at the end.
  if (auto copied = copy->copy(); !copied.ok()) return copied.error();
  std::lock_guard<std::mutex> hold(node.lock);
  auto finished = finish_prune(node.block_log, std::move(*copy));
  if (!finished.ok()) return finished.error();
  pruned = true;
  return std::nullopt;
}

void pruner_thread(NodeState* node) {
  bool reported = false;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    bool pruned = false;
    if (auto failed = prune_once(*node, pruned)) {
      if (!reported) std::cout << ("Cannot prune the block log: " + *failed + "\n") << std::flush;
      reported = true;
    } else if (pruned) {
      reported = false;
    }
  }
}

}  // namespace z1
