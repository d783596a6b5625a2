// What a running node records about its own work for the metrics page:
// counts of committed blocks and transactions, how long the commit step
// takes, how long a transaction posted here waits for its block, how long
// start-up replay took, and whether each peer last answered. It lives in
// the node state and is only touched under the node lock; reading it is a
// copy of a few hundred bytes, so the metrics answer holds the lock for
// microseconds and formats its text after releasing it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "crypto/bytes.h"

namespace z1 {

// Observations in seconds, counted in buckets by upper bound (the last
// bucket, above every bound, is +Inf). Counts are per bucket, not
// cumulative; the exposition adds them up.
struct Histogram {
  explicit Histogram(std::vector<double> upper_bounds);
  void observe(double seconds);

  std::vector<double> bounds;    // ascending
  std::vector<uint64_t> counts;  // bounds.size() + 1 entries
  double sum = 0;
  uint64_t count = 0;
};

// Bucket bounds for the commit step (validation, application and the flush
// of one block: milliseconds to seconds) and for a transaction's wait from
// its POST to its block (a block takes about a second; a busy pool longer).
std::vector<double> commit_step_bounds();
std::vector<double> submit_to_commit_bounds();

// Last outcome of a peer thread's pass with its peer.
enum class PeerHealth : uint8_t { Unknown, Reachable, Unreachable };

// When each transaction posted to this node was taken, until the block that
// holds it commits. At most `limit` are remembered; past that the oldest are
// forgotten, so transactions that never make it into a block (replaced,
// dropped on a re-check) cannot grow it without bound.
class SubmissionTimes {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  explicit SubmissionTimes(size_t limit) : limit_(limit) {}
  void taken(const Hash& id, Instant at);
  // The instant `id` was taken, forgotten once asked; none when unknown.
  std::optional<Instant> committed(const Hash& id);
  size_t size() const { return at_.size(); }

 private:
  size_t limit_;
  absl::flat_hash_map<Hash, Instant> at_;
  std::deque<std::pair<Hash, Instant>> order_;  // oldest first; stale entries skipped
};

struct NodeMetrics {
  // Blocks joined live (from consensus or peers), start-up replay excluded.
  uint64_t blocks_committed = 0;
  uint64_t transactions_committed = 0;
  Histogram commit_step{commit_step_bounds()};
  Histogram submit_to_commit{submit_to_commit_bounds()};
  double replay_seconds = 0;
  uint64_t replayed_blocks = 0;
  std::vector<PeerHealth> peers;  // by peer index
  SubmissionTimes submissions{20'000};

  void set_peer(size_t index, PeerHealth health);
};

}  // namespace z1
