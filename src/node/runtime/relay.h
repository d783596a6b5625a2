// The relay: transactions this node newly admitted, pushed to its peers'
// "tx/relay". Every peer has a bounded queue of its own and a sender thread
// of its own, so a slow or dead peer delays no one else, and what waits for
// it cannot grow without end: when its queue is full the oldest entries are
// dropped and counted, with one line per episode.
//
// Handlers and peer threads put entries on the intake queue (RelayQueue)
// after releasing the node lock; a dispatcher thread hands each entry to
// every peer's queue except the one it came from. Nothing here touches the
// node state or takes the node lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/bytes.h"
#include "node/runtime/peers.h"
#include "node/runtime/pool.h"

namespace z1 {

// Most entries and bytes waiting for one peer.
inline constexpr size_t kRelayPeerEntries = 1'000;
inline constexpr uint64_t kRelayPeerBytes = 4'194'304;

// The query a relaying node adds to "tx/relay": its own validator address,
// by which the receiver knows which of its peers sent the transaction.
inline constexpr const char* kRelayFromParam = "from";

// What waits for one peer. Safe on any thread.
class PeerRelayQueue {
 public:
  explicit PeerRelayQueue(size_t max_entries = kRelayPeerEntries, uint64_t max_bytes = kRelayPeerBytes)
      : max_entries_(max_entries), max_bytes_(max_bytes) {}

  // Adds an entry, dropping the oldest while over a limit. True when this
  // push began an episode of drops (the queue had drained since the last).
  bool push(std::shared_ptr<const Bytes> entry);
  // Waits while empty.
  std::shared_ptr<const Bytes> take();

  size_t size() const;
  uint64_t bytes() const;
  uint64_t dropped() const { return dropped_.load(); }

 private:
  const size_t max_entries_;
  const uint64_t max_bytes_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<const Bytes>> items_;
  uint64_t bytes_ = 0;
  bool dropping_ = false;  // in an episode of drops, until the queue drains
  std::atomic<uint64_t> dropped_{0};
};

class Relay {
 public:
  // `own_id`: this node's validator address as hex, sent with each post.
  Relay(std::vector<std::string> peers, PeerClient client, std::string own_id);
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Where handlers and peer threads put entries.
  RelayQueue& intake() { return intake_; }

  // Starts the dispatcher and one sender per peer; they run for the life of
  // the process, so the relay must too.
  void start();

  // The waiting entries, their bytes and the entries dropped so far, per
  // peer in peer-list order; safe on any thread.
  struct PeerFigures {
    std::string url;
    size_t queued = 0;
    uint64_t queued_bytes = 0;
    uint64_t dropped = 0;
  };
  std::vector<PeerFigures> figures() const;

 private:
  struct Peer {
    std::string url;
    PeerRelayQueue queue;
  };
  [[noreturn]] void dispatch();
  [[noreturn]] void send(Peer& peer);

  RelayQueue intake_;
  std::vector<std::unique_ptr<Peer>> peers_;
  PeerClient client_;
  std::string own_id_;
};

}  // namespace z1
