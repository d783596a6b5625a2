// What one client, and all clients together, may hold of the HTTP service:
// connections, time, bodies in flight and handler threads. Every budget is
// named here with what it protects, so that an anonymous client can take
// its share and never the node's ability to answer others or reach its
// peers. A "client" is one IPv4 address or one IPv6 /64 (a single
// customer's usual allocation, so that an address range does not multiply
// the share); the server computes that key.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include <absl/container/flat_hash_map.h>

namespace z1 {

struct HttpRequest;

// --- connections ---------------------------------------------------------

// Open connections one client may hold: a browser opens six or so per
// host, a wallet or explorer behind a shared address a few dozen.
inline constexpr size_t kConnectionsPerClient = 64;
// The same for 127.0.0.1, ::1 and the configured peers' addresses: the
// person at this computer (or a local proxy carrying every client it
// fronts), and the nodes this one trusts to carry its chain. In effect the
// total budget alone bounds them.
inline constexpr size_t kConnectionsPerTrustedClient = 16384;
// One descriptor in this many (and at least kPeerReserveLeast) is kept for
// the node's own connections to its peers and for configured peers
// connecting here; anonymous clients together may use the rest.
inline constexpr size_t kPeerReserveShare = 16;
inline constexpr size_t kPeerReserveLeast = 64;

// --- time and rates ------------------------------------------------------

// A connection waits at most this for the first byte of each request ...
inline constexpr auto kIdleTime = std::chrono::seconds(5);
// ... and from there this for the head, and as the grace time of a body:
// after it, what has arrived of the body must average kMinReceiveRate, so
// a large block on a slow line still arrives and a silent promise of one
// is dropped within seconds.
inline constexpr auto kRequestTime = std::chrono::seconds(10);
inline constexpr size_t kMinReceiveRate = 64 * 1024;  // bytes per second
// An answer is written within this, or, when longer, the client must read
// it at kMinSendRate on average; a client that reads slower is dropped.
inline constexpr auto kSendGrace = std::chrono::seconds(5);
inline constexpr size_t kMinSendRate = 64 * 1024;  // bytes per second
// The kernel's send buffer of each connection (the kernel doubles it): a
// client that never reads pins no more than this of the machine's memory.
inline constexpr int kSendBuffer = 256 * 1024;

// --- memory --------------------------------------------------------------

// Request bodies being read or waiting for their answer, across all
// connections. A body that would go over it is answered 503 at once.
inline constexpr size_t kBodiesInFlight = 64u << 20;

// --- handler threads -----------------------------------------------------

// Requests waiting for or running on a handler thread, node-wide; beyond
// it, 503 at once rather than an ever longer queue.
inline constexpr size_t kHandlerQueue = 256;
// Handler routes one client may have in flight at once, for a route whose
// row in the route table names no budget of its own.
inline constexpr size_t kHandlerRoutesPerClient = 8;

// How many handler routes one client may have in flight at once when it
// asks for this one: the budget in the route's row.
size_t handler_routes_per_client(const HttpRequest& request);

// The faucet's pass-on: all peers together get this long, and at most this
// many pass-ons run at once; more are answered 503 at once.
inline constexpr auto kFaucetPassOnTime = std::chrono::seconds(5);
inline constexpr int kFaucetPassOnsAtOnce = 4;

// The answer given when a budget refuses: 503 with a Retry-After of this.
inline constexpr int kRetryAfterSeconds = 1;

// --- the counts ----------------------------------------------------------

// Connections, handler routes and body bytes in flight, per client and in
// total; thread-safe. Every take that succeeds is given back exactly once.
class ClientBudgets {
 public:
  enum class Kind {
    Anonymous,  // ordinary share, no part of the peers' reserve
    Local,      // 127.0.0.1 / ::1: a larger share, no part of the reserve
    Peer,       // a configured peer's address: a larger share and the reserve
  };
  // `descriptors`: the process's open-files limit; `in_use`: descriptors
  // already open when the server starts (files, event loops).
  void set_descriptors(size_t descriptors, size_t in_use);

  bool open_connection(const std::string& client, Kind kind);
  void close_connection(const std::string& client);

  // `per_client`: the route's own bound (handler_routes_per_client).
  bool start_handler(const std::string& client, size_t per_client);
  void end_handler(const std::string& client);

  bool take_body(size_t bytes);
  void give_body(size_t bytes);

  size_t connections() const;
  size_t body_bytes() const;

 private:
  struct Counts {
    size_t connections = 0;
    size_t handlers = 0;
  };
  void forget_if_idle(const std::string& client);

  mutable std::mutex mu_;
  absl::flat_hash_map<std::string, Counts> clients_;
  size_t connections_ = 0;
  size_t handlers_ = 0;
  size_t body_bytes_ = 0;
  size_t anonymous_limit_ = SIZE_MAX;
  size_t peer_limit_ = SIZE_MAX;
};

}  // namespace z1
