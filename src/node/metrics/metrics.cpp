/*
 * Collects node figures and renders them as a Prometheus text exposition page. `snapshot_metrics`
 * copies figures out of `NodeState`, and `MetricsCopy` holds the newest snapshot behind a mutex so
 * it can be shown when no fresh one is taken. `count_http_answer` tallies each HTTP answer in a
 * lock-free table indexed by route group and status. `outside_figures` adds process memory and
 * those tallies. `format_metrics` writes every family through `Page`, which appends HELP, TYPE and
 * sample lines to one string.
 */
#include "node/metrics/metrics.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>

#include "node/http/routes.h"
#include "node/runtime/node_state.h"
#include "node/store/derived_db.h"

namespace z1 {

namespace {

// Route groups, in the order the page lists them.
constexpr std::array<std::string_view, 11> kGroups = {"chain",   "submit", "query", "faucet",  "explorer", "dex",
                                                      "peer",    "static", "metrics", "options", "unknown"};
constexpr unsigned kLowestStatus = 100;
// Statuses 100 to 599 get one counter each; any other status is not counted.
constexpr unsigned kStatuses = 500;  // 100..599

// Counted without any lock: one relaxed increment per answer.
std::array<std::array<std::atomic<uint64_t>, kStatuses>, kGroups.size()> g_answers{};

// Linear search over the eleven groups. A name not in the list is counted under the last group,
// "unknown".
size_t group_index(std::string_view group) {
  for (size_t i = 0; i < kGroups.size(); ++i)
    if (kGroups[i] == group) return i;
  return kGroups.size() - 1;
}

// The shortest text that reads back exactly, without an exponent, so that
// times since 1970 keep their milliseconds in view.
std::string number(double v) {
  // Fixed notation of the largest doubles needs over 300 digits. Without a precision argument,
  // `to_chars` writes the shortest text that reads back exactly.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

// A label value as the text format writes it: backslash, double quote and
// line feed escaped.
std::string label_value(std::string_view v) {
  // For example, `a"b` becomes `a\"b`, and a line feed becomes the two characters `\n`.
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

class Page {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  void sample(std::string_view name, std::string_view labels, std::string_view value) {
    out_ += name;
    // Empty labels write no braces at all.
    if (!labels.empty()) {
      out_ += '{';
      out_ += labels;
      out_ += '}';
    }
    out_ += ' ';
    out_ += value;
    out_ += '\n';
  }
  void sample(std::string_view name, std::string_view labels, uint64_t value) {
    sample(name, labels, std::to_string(value));
  }
  // One family with one unlabelled sample.
  void gauge(std::string_view name, std::string_view help, uint64_t value) {
    family(name, "gauge", help);
    sample(name, "", value);
  }
  void counter(std::string_view name, std::string_view help, uint64_t value) {
    family(name, "counter", help);
    sample(name, "", value);
  }
  // Bucket counts are kept per bucket, but the text format wants cumulative counts, hence the
  // running sum. With bounds {0.1, 1} and counts {2, 3, 1}, the lines are le 0.1 → 2, le 1 → 5,
  // +Inf → 6. The entry past the last bound becomes +Inf.
  void histogram(const std::string& name, std::string_view help, const Histogram& h) {
    family(name, "histogram", help);
    uint64_t cumulative = 0;
    for (size_t i = 0; i < h.counts.size(); ++i) {
      cumulative += h.counts[i];
      const std::string le = i < h.bounds.size() ? number(h.bounds[i]) : "+Inf";
      sample(name + "_bucket", "le=\"" + le + "\"", cumulative);
    }
    sample(name + "_sum", "", number(h.sum));
    sample(name + "_count", "", h.count);
  }
  // Moves the text out, so a `Page` is built and taken once.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace

MetricsSnapshot snapshot_metrics(const NodeState& node) {
  MetricsSnapshot s;
  s.chain_height = node.chain.tip_height;
  if (node.last) s.last_block_ms = node.last->header.time_ms;
  s.now_ms = node.clock->wall_ms();
  s.validator = is_validator(node);
  s.consensus_active = node.engine.active();
  // When the engine is idle, the height shown is the next one after the tip, and round and step
  // are 0.
  s.consensus_height = node.engine.active() ? node.engine.height() : node.chain.tip_height + 1;
  s.consensus_round = node.engine.active() ? node.engine.round() : 0;
  s.consensus_step = node.engine.active() ? node.engine.my_step() : 0;
  if (node.derived) {
    s.index_height = node.derived->mark().height;
    s.index_waiting_blocks = node.derived->waiting_blocks();
  }
  s.pool_transactions = node.pool.pending_count();
  s.pool_bytes = node.pool.size_bytes();
  s.feed_transactions = node.feed.size();
  s.feed_bytes = node.feed.held_bytes();
  s.evidence_held = node.evidence.size();
  const NodeMetrics& m = node.metrics;
  s.blocks_committed = m.blocks_committed;
  s.transactions_committed = m.transactions_committed;
  s.commit_step = m.commit_step;
  s.submit_to_commit = m.submit_to_commit;
  s.replay_seconds = m.replay_seconds;
  s.replayed_blocks = m.replayed_blocks;
  s.peers = m.peers;
  // Pads with `Unknown` (or trims) so there is one entry per configured peer, even for peers not
  // yet recorded in the metrics.
  s.peers.resize(node.peers.size(), PeerHealth::Unknown);
  return s;
}

// Replaces any earlier copy, so only the newest snapshot and its time are kept.
void MetricsCopy::put(MetricsSnapshot snapshot, Instant taken) {
  std::lock_guard<std::mutex> hold(mu_);
  copy_.emplace(std::move(snapshot), taken);
}

// Returns a copy taken under the lock, so the caller formats its own copy without holding the
// mutex.
std::optional<std::pair<MetricsSnapshot, MetricsCopy::Instant>> MetricsCopy::get() const {
  std::lock_guard<std::mutex> hold(mu_);
  return copy_;
}

// Order matters: OPTIONS is matched for any path, `/metrics` and non-API GETs are sorted before
// the route table is consulted, and other methods on those paths fall to "unknown".
std::string_view route_group(std::string_view method, std::string_view path) {
  if (method == "OPTIONS") return "options";
  if (path == "/metrics") return method == "GET" ? "metrics" : "unknown";
  if (!path.starts_with("/api/")) return method == "GET" ? "static" : "unknown";
  const Route* route = find_route(method, path);
  return route != nullptr ? route->group : "unknown";
}

void count_http_answer(std::string_view method, std::string_view target, unsigned status) {
  if (status < kLowestStatus || status >= kLowestStatus + kStatuses) return;
  // Drops the query string; without a `?`, `find` gives `npos` and the whole target is kept.
  const std::string_view path = target.substr(0, target.find('?'));
  g_answers[group_index(route_group(method, path))][status - kLowestStatus].fetch_add(1, std::memory_order_relaxed);
}

// Each cell is read on its own, so counts bumped while this runs may show in one cell and not
// another. Only non-zero cells are returned.
std::vector<HttpCount> http_answer_counts() {
  std::vector<HttpCount> out;
  for (size_t g = 0; g < kGroups.size(); ++g) {
    for (unsigned s = 0; s < kStatuses; ++s) {
      const uint64_t n = g_answers[g][s].load(std::memory_order_relaxed);
      if (n != 0) out.push_back(HttpCount{kGroups[g], kLowestStatus + s, n});
    }
  }
  return out;
}

// On a system without `/proc/self/statm`, or when it does not parse, both memory figures stay
// unset, and `format_metrics` then omits them.
OutsideFigures outside_figures() {
  OutsideFigures f;
  // statm: total program size and resident set, in pages.
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    unsigned long long size = 0, resident = 0;
    const long page = ::sysconf(_SC_PAGESIZE);
    if (std::fscanf(statm, "%llu %llu", &size, &resident) == 2 && page > 0) {
      f.virtual_bytes = size * static_cast<uint64_t>(page);
      f.resident_bytes = resident * static_cast<uint64_t>(page);
    }
    std::fclose(statm);
  }
  f.http = http_answer_counts();
  return f;
}

std::string format_metrics(const MetricsSnapshot& s, const OutsideFigures& o) {
  Page p;
  p.gauge("z1_chain_height", "Height of the newest block in the chain.", s.chain_height);
  if (s.last_block_ms) {
    p.family("z1_chain_last_block_timestamp_seconds", "gauge", "Time of the newest block, in seconds since 1970.");
    p.sample("z1_chain_last_block_timestamp_seconds", "", number(static_cast<double>(*s.last_block_ms) / 1000.0));
    // Clamped at 0 when this node's clock is behind the block's time, since the subtraction is
    // unsigned.
    const uint64_t age_ms = s.now_ms > *s.last_block_ms ? s.now_ms - *s.last_block_ms : 0;
    p.family("z1_chain_last_block_age_seconds", "gauge", "Seconds since the newest block's time, by this node's clock.");
    p.sample("z1_chain_last_block_age_seconds", "", number(static_cast<double>(age_ms) / 1000.0));
  }
  p.gauge("z1_index_height",
          "Height of the newest block whose explorer rows and receipts are written; below z1_chain_height while "
          "the database's writer catches up.",
          s.index_height);
  p.gauge("z1_index_queue_blocks",
          "Blocks handed to the database's writer and not yet written. At the writer's bound the node takes no "
          "new block (starts no height, takes none from peers) until the writer has caught up.",
          s.index_waiting_blocks);
  p.gauge("z1_validator", "1 when this node's key is in the current validator set, else 0.", s.validator ? 1 : 0);

  p.gauge("z1_consensus_active", "1 while a consensus height is in progress, else 0.", s.consensus_active ? 1 : 0);
  p.gauge("z1_consensus_height", "Height the consensus engine works on (the next block).", s.consensus_height);
  p.gauge("z1_consensus_round", "Round of the height in progress (0 when idle).", s.consensus_round);
  p.gauge("z1_consensus_step",
          "This node's step in the round: 0 waiting for a proposal, 1 prevoted, 2 precommitted.",
          static_cast<uint64_t>(s.consensus_step));

  // Counts peers into three slots by the numeric value of `PeerHealth`.
  uint64_t by_health[3] = {0, 0, 0};
  for (PeerHealth h : s.peers) ++by_health[static_cast<size_t>(h)];
  p.family("z1_peers", "gauge",
           "Configured peers by the outcome of the last exchange: reachable, unreachable, or unknown before the "
           "first.");
  p.sample("z1_peers", "state=\"reachable\"", by_health[static_cast<size_t>(PeerHealth::Reachable)]);
  p.sample("z1_peers", "state=\"unreachable\"", by_health[static_cast<size_t>(PeerHealth::Unreachable)]);
  p.sample("z1_peers", "state=\"unknown\"", by_health[static_cast<size_t>(PeerHealth::Unknown)]);

  p.gauge("z1_pool_transactions", "Transactions waiting in the pool.", s.pool_transactions);
  p.gauge("z1_pool_bytes", "Encoded size of the transactions waiting in the pool.", s.pool_bytes);
  p.gauge("z1_feed_transactions", "Accepted transactions held in the feed peers poll.", s.feed_transactions);
  p.gauge("z1_feed_bytes", "Encoded size of the transactions held in the feed.", s.feed_bytes);
  p.gauge("z1_relay_queue_transactions", "Transactions waiting to be relayed to peers.", o.relay_queued);
  // The HELP and TYPE lines are written even when there are no peers, leaving a family with no
  // samples.
  p.family("z1_relay_peer_queue_transactions", "gauge", "Transactions waiting to be sent to one peer.");
  for (const RelayPeerFigures& r : o.relay_peers) {
    p.sample("z1_relay_peer_queue_transactions", "peer=\"" + label_value(r.peer) + "\"", r.queued);
  }
  p.family("z1_relay_peer_queue_bytes", "gauge", "Encoded size of the transactions waiting to be sent to one peer.");
  for (const RelayPeerFigures& r : o.relay_peers) {
    p.sample("z1_relay_peer_queue_bytes", "peer=\"" + label_value(r.peer) + "\"", r.queued_bytes);
  }
  p.family("z1_relay_peer_dropped_total", "counter",
           "Transactions dropped unsent because one peer's queue was full.");
  for (const RelayPeerFigures& r : o.relay_peers) {
    p.sample("z1_relay_peer_dropped_total", "peer=\"" + label_value(r.peer) + "\"", r.dropped);
  }
  p.gauge("z1_evidence_held", "Double-sign evidence records waiting for a block.", s.evidence_held);

  p.counter("z1_blocks_committed_total", "Blocks joined to the chain since start, start-up replay excluded.",
            s.blocks_committed);
  p.counter("z1_transactions_committed_total",
            "Transactions in blocks joined since start, start-up replay excluded.", s.transactions_committed);
  p.histogram("z1_commit_step_seconds",
              "Time to join one block: validation, application, the flush to disk and indexing.", s.commit_step);
  p.histogram("z1_transaction_submit_to_commit_seconds",
              "Time from a transaction's POST to this node until its block joined the chain here.",
              s.submit_to_commit);

  p.family("z1_http_requests_total", "counter", "HTTP answers by route group and status code.");
  // Only group and status pairs with at least one answer appear.
  for (const HttpCount& c : o.http) {
    p.sample("z1_http_requests_total",
             "group=\"" + std::string(c.group) + "\",code=\"" + std::to_string(c.status) + "\"", c.answers);
  }

  p.family("z1_startup_replay_seconds", "gauge", "Time start-up took to replay the stored blocks.");
  p.sample("z1_startup_replay_seconds", "", number(s.replay_seconds));
  p.gauge("z1_startup_replayed_blocks", "Blocks replayed from the block log at start-up.", s.replayed_blocks);

  p.family("z1_metrics_copy_age_seconds", "gauge",
           "Age of the node's figures on this page: 0 when they were copied for it; more when the node lock was "
           "busy and the tick thread's newest copy is shown.");
  p.sample("z1_metrics_copy_age_seconds", "", number(s.copy_age_seconds));

  // Written only when `outside_figures` could read the process's page counts.
  if (o.resident_bytes) p.gauge("z1_process_resident_memory_bytes", "Resident memory of the process.", *o.resident_bytes);
  if (o.virtual_bytes) p.gauge("z1_process_virtual_memory_bytes", "Virtual memory of the process.", *o.virtual_bytes);
  return p.take();
}

}  // namespace z1
