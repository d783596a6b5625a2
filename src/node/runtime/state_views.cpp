#include "node/runtime/state_views.h"

#include <algorithm>
#include <mutex>

#include "node/runtime/node_state.h"

namespace z1 {

StateHistory::StateHistory() : open_(std::make_shared<StateChanges>()) {}

void StateHistory::block_joined(StateWrites replaced) {
  // Views hold the link they started at, and every older link holds the
  // next; so a link held by this history alone is needed by no view.
  if (open_.use_count() == 1) return;
  const auto by_key = [](const State::KeyValue& a, const State::KeyValue& b) { return a.first < b.first; };
  if (!std::is_sorted(replaced.begin(), replaced.end(), by_key) ||
      std::adjacent_find(replaced.begin(), replaced.end(),
                         [](const auto& a, const auto& b) { return a.first == b.first; }) != replaced.end()) {
    // A key written twice: its first entry holds the value before the block.
    std::stable_sort(replaced.begin(), replaced.end(), by_key);
    replaced.erase(std::unique(replaced.begin(), replaced.end(),
                               [](const auto& a, const auto& b) { return a.first == b.first; }),
                   replaced.end());
  }
  open_->replaced = std::move(replaced);
  open_->next = std::make_shared<StateChanges>();
  open_ = open_->next;
}

StateView StateView::take(NodeState& node) {
  StateView v;
  v.node_ = &node;
  v.from_ = node.history.now();
  v.height_ = node.chain.tip_height;
  v.time_ms_ = node.chain.tip_time;
  return v;
}

std::optional<Bytes> StateView::get(const Hash& key) const {
  std::lock_guard<std::mutex> hold(node_->lock);
  for (const StateChanges* link = from_.get(); link->next; link = link->next.get()) {
    auto it = std::lower_bound(link->replaced.begin(), link->replaced.end(), key,
                               [](const State::KeyValue& kv, const Hash& k) { return kv.first < k; });
    if (it != link->replaced.end() && it->first == key) return it->second;
  }
  return node_->chain.state.get(key);
}

}  // namespace z1
