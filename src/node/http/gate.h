// The request gate: one thread that holds every connection while its next
// request is still arriving, and hands a connection to a worker only once a
// whole request is in memory. A worker is therefore never tied up by a
// client that connects and sends nothing, sends its head a byte at a time,
// or stops short of its body: those wait here, many at once, each against
// its deadline, and are closed when it passes. When a worker has answered,
// the connection comes back here to wait for its next request.
//
// Bodies larger than wallet traffic (blocks and consensus messages from
// peers), chunked bodies and requests that ask for "100 Continue" go to a
// worker as soon as their head is in; the worker reads those bodies with
// its own time limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace z1 {

// One client connection: its socket (non-blocking, owned) and the bytes
// read from it that no request has consumed yet.
struct Connection {
  explicit Connection(int fd);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd = -1;
  std::string buffered;
  size_t consumed = 0;  // bytes of `buffered` already handed to a request
  size_t requests = 0;  // requests answered on this connection
  std::string remote_ip, local_ip;
  int remote_port = 0, local_port = 0;

  std::string_view pending() const { return std::string_view(buffered).substr(consumed); }
  // Drops the consumed bytes, so a long-lived connection keeps no history.
  void compact();
};

struct GateLimits {
  // A connection waiting for the first byte of its next request.
  std::chrono::milliseconds idle{5000};
  // From its first byte, the whole request (head, and a small body) must
  // have arrived within this.
  std::chrono::milliseconds request{10000};
  // A gathered body may take longer than `request`: one more second for
  // every this many bytes it announces.
  size_t min_body_rate = 64 * 1024;
  // Request line and headers together.
  size_t max_head = 32 * 1024;
  // Bodies up to this are gathered here before a worker sees the request.
  size_t max_gathered_body = 8'388'609;
  // All bytes held here at once; past it, requests go to a worker after
  // their head.
  size_t max_held_bytes = 64u << 20;
  // Connections held here at once; past it, the one waiting longest is
  // closed to make room.
  size_t max_connections = 4096;
};

// How far the bytes of the next request have arrived.
enum class Arrival {
  Partial,      // keep reading
  Whole,        // hand the connection to a worker
  HeadTooLong,  // over `max_head` with the head still unfinished
  LineTooLong,  // the same, without even a whole request line
};
struct Extent {
  Arrival arrival = Arrival::Partial;
  // For a Partial request whose head is in: the bytes it takes in all.
  size_t wanted = 0;
};
Extent request_extent(std::string_view bytes, const GateLimits& limits);

class RequestGate {
 public:
  using Dispatch = std::function<void(std::unique_ptr<Connection>)>;
  // `dispatch` runs on the gate's thread and must not block.
  RequestGate(GateLimits limits, Dispatch dispatch);
  ~RequestGate();
  RequestGate(const RequestGate&) = delete;
  RequestGate& operator=(const RequestGate&) = delete;

  // A newly accepted socket; the gate owns it from here.
  void admit(int fd);
  // A connection whose answer has been written, to wait for its next request.
  void give_back(std::unique_ptr<Connection> connection);
  // Closes every held connection and ends the thread.
  void stop();

  const GateLimits& limits() const { return limits_; }

 private:
  struct Impl;
  GateLimits limits_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace z1
