// The node state: everything the threads of a running node share, kept
// behind one lock (`NodeState::lock`). Every thread takes the lock for
// short, bounded work and never while making a network request, sleeping or
// waiting; there is no other lock and so no lock order. The relay queue is
// the only structure used without it.
//
// Also here: the node's settings and the clock it reads (replaceable by
// tests), and the block observers that indexes register.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/block.h"
#include "core/chain.h"
#include "core/consensus.h"
#include "core/contracts.h"
#include "core/execution.h"
#include "core/genesis.h"
#include "core/light_client.h"
#include "crypto/keys.h"
#include "node/metrics/metrics.h"
#include "node/metrics/recorder.h"
#include "node/runtime/pool.h"
#include "node/runtime/query_runner.h"
#include "node/runtime/signature_cache.h"
#include "node/runtime/state_views.h"
#include "node/store/block_log.h"
#include "node/store/folder_lock.h"
#include "node/store/vote_log.h"

namespace z1 {

using Instant = std::chrono::steady_clock::time_point;

class DerivedDb;  // node/store/derived_db.h
class Relay;      // node/runtime/relay.h
struct ServedCheckpoint;  // node/runtime/state_sync.h

// Monotonic time for time-outs, wall-clock milliseconds for block times.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual uint64_t wall_ms() const = 0;
};
Clock& system_clock();

// A clock that moves only when told to, for driving a node step by step
// (tests, fuzzing): it starts far from zero so that subtracting time-outs
// never wraps, and at a plausible wall-clock date.
class ManualClock final : public Clock {
 public:
  Instant now() const override { return t_; }
  uint64_t wall_ms() const override { return wall_; }
  void advance(std::chrono::milliseconds ms) {
    t_ += ms;
    wall_ += static_cast<uint64_t>(ms.count());
  }

 private:
  Instant t_ = Instant{} + std::chrono::hours(1000);
  uint64_t wall_ = 1'760'000'000'000;
};

struct NodeSettings {
  std::string data_folder = "data";
  uint16_t port = 8080;
  // The one address to listen on (an IP address); every interface, IPv6
  // and IPv4, when absent.
  std::optional<std::string> listen_address;
  std::optional<std::string> site_folder;
  std::vector<std::string> peers;  // as given; trimmed and filtered at start-up
  std::optional<std::string> genesis_file;
  bool follow_network = false;
  bool open_browser = false;
  // Delete the derived database and rebuild it from the block log.
  bool reindex = false;
  // Blocks between state checkpoints, and the least chain time between them.
  uint64_t checkpoint_every = 1000;
  uint64_t checkpoint_min_ms = 300'000;
  // Blocks kept below the newest checkpoint; 0 keeps every block.
  uint64_t prune_blocks = 0;
  // With an empty folder, start from the peers' newest checkpoint.
  bool state_sync = false;
};

inline constexpr size_t kEvidenceHeld = 64;
inline constexpr size_t kRecentBlockTimes = 21;

// The newest block: its header, its commit (improved as more signatures
// arrive) and the set that signed it.
struct LastBlock {
  Header header;
  Commit commit;
  ValidatorSet set;
};

// A consensus message of the height in progress, as made or received.
struct LoggedMessage {
  Bytes bytes;
  std::optional<size_t> peer;  // index of the peer it came from; none for own
  bool own = false;            // made by this node
  // For a proposal, its round: a peer that already holds that round's
  // proposal need not be sent the block again.
  std::optional<uint32_t> proposal_round;
};

struct Timer {
  Instant deadline;
  uint64_t height = 0;
  uint32_t round = 0;
  Phase phase = Phase::Propose;
};

// One client's use of the query window: its count in the window that
// started at `window_start`, and when it last asked.
struct QueryClient {
  Instant window_start{};
  uint32_t count = 0;
  Instant last_seen{};
};

// A block that has just joined the chain, with what its check worked out:
// `set` signed it, and each transaction's receipt, id and encoded size.
struct CommittedBlock {
  const Block& block;
  const Commit& commit;
  const ValidatorSet& set;
  const std::vector<Receipt>& receipts;
  std::span<const Hash> ids;
  std::span<const uint64_t> sizes;
  BlockIndexEntry record{};  // where the block lies in the block log (offset 0: not known)
  // The registry in the state after the block, proved against its state
  // root: kept so that light clients can be served this height later.
  const ProvedRegistry* registry = nullptr;
};

// A header with the registry in its state, proved against its state root:
// what a light client needs about one height beyond its commit.
struct LightState {
  Header header;
  ProvedRegistry registry;
};

// Told of every block that joins the chain, in height order (replay
// included), inside the commit step.
class BlockObserver {
 public:
  virtual ~BlockObserver() = default;
  virtual void on_block(const CommittedBlock& b) = 0;
  // Returns once the work for every block told so far is done.
  virtual void drain() {}
};

// The transactions of the blocks committed here whose index rows are not
// yet written: while the index's writer catches up, the explorer can still
// tell a committed transaction from an unknown one. As many blocks as wait
// for the writer, so bounded by its bound.
class UnindexedTxs {
 public:
  void add(uint64_t height, std::span<const Hash> ids) {
    blocks_.emplace_back(height, std::vector<Hash>(ids.begin(), ids.end()));
    for (const Hash& id : ids) heights_[id] = height;
  }
  // Forgets the blocks up to `height`: their rows are written.
  void written_through(uint64_t height) {
    while (!blocks_.empty() && blocks_.front().first <= height) {
      for (const Hash& id : blocks_.front().second) heights_.erase(id);
      blocks_.pop_front();
    }
  }
  // The height of the block that holds `id`, when it is one of them.
  std::optional<uint64_t> height_of(const Hash& id) const {
    auto it = heights_.find(id);
    if (it == heights_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::deque<std::pair<uint64_t, std::vector<Hash>>> blocks_;  // oldest first
  absl::flat_hash_map<Hash, uint64_t> heights_;
};

struct NodeState {
  NodeState(uint32_t chain_id, Signer signer) : signer(signer), engine(chain_id, std::move(signer)) {
    engine.use_verifier(signatures);
    pool.use_verifier(signatures);
  }
  NodeState(const NodeState&) = delete;
  NodeState& operator=(const NodeState&) = delete;

  // The node lock.
  std::mutex lock;

  // Signatures verified and keys prepared; usable with or without the node
  // lock (it has its own). Declared early: the engine and pool use it.
  SignatureCache signatures;

  // Fixed after start-up.
  FolderLock folder_lock;  // held for the life of the process
  std::string data_folder;
  Genesis genesis;
  uint64_t genesis_supply = 0;
  std::vector<std::string> peers;
  // The relay's intake and figures, set before the threads start and used
  // without the node lock (they have their own); null in a node without
  // threads.
  RelayQueue* relay_intake = nullptr;
  const Relay* relay = nullptr;
  Signer signer;                 // the validator key and its one-key policy
  Address validator_address{};
  std::shared_ptr<const Keypair> faucet_key;  // null: this node holds no faucet
  Clock* clock = &system_clock();
  WorkerPool* workers = &inline_pool();
  std::unique_ptr<WorkerPool> own_workers;  // when the node made its own

  Chain chain;
  std::optional<LastBlock> last;
  // The tip's header and registry, and those of the block before it, for
  // the light-client fields of the `proof` answer; the genesis one is fixed
  // after start-up (block 1's parent).
  std::optional<LightState> light_tip;
  std::optional<LightState> light_parent;
  LightState light_genesis;
  BlockLog block_log;
  VoteLog vote_log;
  // Each peer's validator address once its peer thread has learnt it, in
  // peer-list order: how a relayed transaction's sender is recognised.
  std::vector<std::optional<Address>> peer_ids;
  ConsensusState engine;
  std::vector<LoggedMessage> messages;
  // Counts every change a peer should hear of at once (a message logged, a
  // block joined). Bumped under the node lock; each peer's pusher waits on
  // it without the lock.
  std::atomic<uint64_t> news{0};
  // Heights some peer thread is fetching right now, so that no other one
  // fetches the same block from another peer meanwhile.
  absl::flat_hash_set<uint64_t> blocks_in_flight;
  std::vector<Timer> timers;
  Instant last_block_time{};
  std::vector<Evidence> evidence;
  TxPool pool;
  TxFeed feed;
  uint64_t tx_count = 0;
  std::deque<uint64_t> recent_block_times;  // newest last, at most kRecentBlockTimes
  std::vector<BlockObserver*> observers;
  // The derived database (indexes, receipts, checkpoints); its readers need
  // no node lock. Set at start-up.
  std::shared_ptr<DerivedDb> derived;
  // The chain index: the observer that writes the database's rows.
  std::shared_ptr<BlockObserver> chain_index;
  // What the commit step handed to the database's writer and is not written.
  UnindexedTxs unindexed;
  Hash genesis_hash{};
  // Blocks between state checkpoints, and the least chain time between them.
  uint64_t checkpoint_every = 1000;
  uint64_t checkpoint_min_ms = 300'000;
  // Blocks kept below the newest checkpoint; 0 keeps every block.
  uint64_t prune_blocks = 0;
  // The newest checkpoint cut into pieces for nodes that state-sync from
  // this one; made when first asked for.
  std::shared_ptr<const ServedCheckpoint> served_checkpoint;
  // The newest checkpoint written or started from: height and chain time.
  uint64_t last_checkpoint_height = 0;
  uint64_t last_checkpoint_time = 0;
  // Figures for the metrics page.
  NodeMetrics metrics;
  // The newest copy of them, for a page made while the lock is busy; used
  // without the node lock (it has its own).
  MetricsCopy metrics_copy;

  // The read-only contract call window, node-wide: calls counted since
  // `query_window_start`, restarted once a whole second has passed.
  Instant query_window_start{};
  uint32_t query_window_count = 0;
  // The window's users by client address, so that while several share it
  // none can take all of it.
  absl::flat_hash_map<std::string, QueryClient> query_clients;
  // What later blocks replaced, for read-only calls that read the state at
  // an earlier block without the lock.
  StateHistory history;
  // When each address last received test coins from this node's faucet.
  absl::flat_hash_map<Address, Instant> faucet_last_grant;
  // Runs read-only calls; usable with or without the node lock (it has its
  // own). Declared last: it goes first, after any call still reading.
  QueryRunner query_runner;
};

// The validator key's policy is a member of the current validator set.
bool is_validator(const NodeState& node);

// `header` with the registry in `state` (the state after that header's
// block) proved against it.
LightState light_state(const State& state, const Header& header);

}  // namespace z1
