// The HTTP listener: one socket on all interfaces (IPv6 and IPv4) or on one
// chosen address, and 32 worker threads, each running an event loop that
// owns the connections dealt to it. Small, frequent requests are answered on
// the connection's own loop thread; requests that may wait or run long go to
// a pool of 32 handler threads. A connection that is idle, slow or stalled
// costs a socket and a timer, never a thread, and what each client may hold
// (connections, bodies in flight, handler threads) is bounded by the budgets
// of budgets.h: beyond them, 503 at once.
//
// Framing is strict: a request whose body is left unread (too large, not
// wanted by its route, or cut short) is answered and its connection closed,
// so that bytes the server has not read as a body can never be read as a
// request. Conflicting lengths (Content-Length with Transfer-Encoding, or two
// different Content-Lengths) are refused the same way.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/http/api.h"

namespace z1 {

inline constexpr int kHttpWorkers = 32;

class HttpServer {
 public:
  explicit HttpServer(ServerContext context);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on `port` of `address` (an IP address), or of every interface,
  // IPv6 and IPv4, when there is none; the error is the system's text.
  std::optional<std::string> bind(uint16_t port, const std::optional<std::string>& address = std::nullopt);
  // The port actually bound (for port 0).
  uint16_t port() const { return port_; }
  // Serves until `stop`; returns when every worker has ended, with the
  // listener closed.
  void serve();
  // Safe from any thread: no new request is read from then on; connections
  // are dropped unanswered.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

// What the server writes to a connection from `remote_addr` (arriving on
// `local_port`) that sends `input` and then stops sending: every answer in
// order, through the same parser, limits and framing rules as the real
// connections. For tests and the fuzz target; no socket is involved.
struct ServedAnswer {
  std::string bytes;          // status line, headers and body as written
  bool head_request = false;  // the answer to HEAD: a length, but no body
};
std::vector<ServedAnswer> serve_bytes(ServerContext& context, std::string_view input, const std::string& remote_addr,
                                      uint16_t local_port);

}  // namespace z1
