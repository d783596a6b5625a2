// The node's metrics page, GET /metrics, in the Prometheus text exposition
// format (version 0.0.4). Every name starts with "z1_" and carries its unit
// (_seconds, _bytes) or _total for counters.
//
// The answer is made in three steps so that the node lock is held only for
// a copy: `snapshot_metrics` under the lock, `outside_figures` without it
// (the relay queue, the HTTP answer counts, the process's memory), then
// `format_metrics`, which is pure. The page never waits long for the lock:
// when it is busy, the copy the tick thread takes every tick (`MetricsCopy`)
// is shown, with its age.
//
// Also here: the count of HTTP answers by route group and status, which the
// HTTP server feeds once per answer through `count_http_answer`.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/metrics/recorder.h"

namespace z1 {

struct NodeState;  // node/runtime/node_state.h

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// What the node lock guards, copied.
struct MetricsSnapshot {
  uint64_t chain_height = 0;
  std::optional<uint64_t> last_block_ms;  // wall-clock time of the newest block; none before block 1
  uint64_t now_ms = 0;                    // the node's wall clock at the copy
  bool validator = false;
  bool consensus_active = false;
  uint64_t consensus_height = 0;
  uint32_t consensus_round = 0;
  int consensus_step = 0;  // 0 waiting for a proposal, 1 prevoted, 2 precommitted
  uint64_t index_height = 0;
  uint64_t index_waiting_blocks = 0;  // handed to the index's writer, not yet written
  uint64_t pool_transactions = 0;
  uint64_t pool_bytes = 0;
  uint64_t feed_transactions = 0;
  uint64_t feed_bytes = 0;
  uint64_t evidence_held = 0;
  uint64_t blocks_committed = 0;
  uint64_t transactions_committed = 0;
  Histogram commit_step{{}};
  Histogram submit_to_commit{{}};
  double replay_seconds = 0;
  uint64_t replayed_blocks = 0;
  std::vector<PeerHealth> peers;
  // How old the copy was when the page was made: 0 when it was taken for
  // the page itself.
  double copy_age_seconds = 0;
};

// Call with the node lock held.
MetricsSnapshot snapshot_metrics(const NodeState& node);

// The newest copy of the node's figures, kept beside the node lock (it has
// a small lock of its own, held only to copy).
class MetricsCopy {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  void put(MetricsSnapshot snapshot, Instant taken);
  // The copy and when it was taken; none before the first.
  std::optional<std::pair<MetricsSnapshot, Instant>> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::pair<MetricsSnapshot, Instant>> copy_;
};

// The most the page waits for the node lock before it shows the newest copy.
inline constexpr std::chrono::milliseconds kMetricsLockWait{5};

// The route groups HTTP answers are counted under; a fixed, small set so
// that odd request paths cannot grow the page.
std::string_view route_group(std::string_view method, std::string_view path);

// One HTTP answer: the request's method and target (the query is ignored)
// and the status sent. Safe from any thread, without the node lock.
void count_http_answer(std::string_view method, std::string_view target, unsigned status);

struct HttpCount {
  std::string_view group;
  unsigned status = 0;
  uint64_t answers = 0;
};
// Every (group, status) with at least one answer, by group then status.
std::vector<HttpCount> http_answer_counts();

// What waits to be relayed to one peer, and what was dropped for it.
struct RelayPeerFigures {
  std::string peer;  // its URL
  uint64_t queued = 0;
  uint64_t queued_bytes = 0;
  uint64_t dropped = 0;
};

struct OutsideFigures {
  uint64_t relay_queued = 0;  // the shared intake, before any peer's queue
  std::vector<RelayPeerFigures> relay_peers;
  std::optional<uint64_t> resident_bytes;  // from /proc/self/statm
  std::optional<uint64_t> virtual_bytes;
  std::vector<HttpCount> http;
};
// Everything but the relay figures, which the caller fills in.
OutsideFigures outside_figures();

std::string format_metrics(const MetricsSnapshot& snapshot, const OutsideFigures& outside);

}  // namespace z1
