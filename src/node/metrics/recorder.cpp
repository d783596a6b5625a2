#include "node/metrics/recorder.h"

#include <algorithm>

namespace z1 {

Histogram::Histogram(std::vector<double> upper_bounds)
    : bounds(std::move(upper_bounds)), counts(bounds.size() + 1, 0) {}

void Histogram::observe(double seconds) {
  const size_t bucket = static_cast<size_t>(std::lower_bound(bounds.begin(), bounds.end(), seconds) - bounds.begin());
  ++counts[bucket];
  sum += seconds;
  ++count;
}

std::vector<double> commit_step_bounds() {
  return {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

std::vector<double> submit_to_commit_bounds() { return {0.25, 0.5, 1, 2, 3, 5, 10, 20, 30, 60, 120, 300}; }

void SubmissionTimes::taken(const Hash& id, Instant at) {
  at_.insert_or_assign(id, at);
  order_.emplace_back(id, at);
  // Drop entries already answered from the front, then the oldest living
  // ones while over the limit (of entries, or of the queue, which also
  // holds answered entries behind a living one).
  while (!order_.empty()) {
    auto it = at_.find(order_.front().first);
    const bool stale = it == at_.end() || it->second != order_.front().second;
    if (!stale && at_.size() <= limit_ && order_.size() <= 2 * limit_) break;
    if (!stale) at_.erase(it);
    order_.pop_front();
  }
}

std::optional<SubmissionTimes::Instant> SubmissionTimes::committed(const Hash& id) {
  auto it = at_.find(id);
  if (it == at_.end()) return std::nullopt;
  Instant at = it->second;
  at_.erase(it);
  return at;
}

void NodeMetrics::set_peer(size_t index, PeerHealth health) {
  if (peers.size() <= index) peers.resize(index + 1, PeerHealth::Unknown);
  peers[index] = health;
}

}  // namespace z1
