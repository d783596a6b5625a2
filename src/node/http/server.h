// The HTTP listener: one socket on all interfaces, 32 worker threads taking
// requests from it, each request handled by `handle_request`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "node/http/api.h"

namespace z1 {

inline constexpr int kHttpWorkers = 32;

class HttpServer {
 public:
  explicit HttpServer(ServerContext context);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 0.0.0.0:`port`; the error is the system's text.
  std::optional<std::string> bind(uint16_t port);
  // The port actually bound (for port 0).
  uint16_t port() const { return port_; }
  // Serves until `stop`; returns when every worker has ended.
  void serve();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace z1
