#include "node/http/server.h"

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace z1 {

namespace {

// Largest body the library itself lets through to a handler: one more than
// the largest limit, so over-long bodies reach our own 413 answer.
constexpr size_t kLibraryBodyCap = 8'388'608 + 1;

HttpRequest convert(const httplib::Request& req) {
  HttpRequest out;
  out.method = req.method;
  out.target = req.target;
  out.remote_addr = req.remote_addr;
  out.headers.assign(req.headers.begin(), req.headers.end());
  return out;
}

void write(httplib::Response& res, ApiResponse answer) {
  res.status = answer.status;
  for (const auto& [name, value] : common_headers()) res.set_header(name, value);
  res.set_content(std::move(answer.body), answer.content_type);
}

}  // namespace

struct HttpServer::Impl {
  ServerContext context;
  httplib::Server server;
};

HttpServer::HttpServer(ServerContext context) : impl_(std::make_unique<Impl>()) {
  impl_->context = std::move(context);
  Impl* impl = impl_.get();
  httplib::Server& s = impl->server;
  s.new_task_queue = [] { return new httplib::ThreadPool(kHttpWorkers); };
  s.set_payload_max_length(kLibraryBodyCap);
  auto without_body = [impl](const httplib::Request& req, httplib::Response& res) {
    HttpRequest r = convert(req);
    const std::string body = req.body;
    r.read_body = [&body](size_t limit, std::string& out) {
      out.assign(body, 0, std::min(body.size(), limit + 1));
      return true;
    };
    write(res, handle_request(impl->context, r));
  };
  auto with_body = [impl](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
    HttpRequest r = convert(req);
    r.read_body = [&reader](size_t limit, std::string& out) {
      bool complete = reader([&](const char* data, size_t n) {
        out.append(data, std::min(n, limit + 1 - out.size()));
        return out.size() <= limit;
      });
      return complete || out.size() > limit;
    };
    write(res, handle_request(impl->context, r));
  };
  s.Get(".*", without_body);
  s.Options(".*", without_body);
  s.Post(".*", with_body);
  s.Put(".*", with_body);
  s.Patch(".*", with_body);
  s.Delete(".*", with_body);
}

HttpServer::~HttpServer() = default;

std::optional<std::string> HttpServer::bind(uint16_t port) {
  errno = 0;
  if (port == 0) {
    int p = impl_->server.bind_to_any_port("0.0.0.0");
    if (p <= 0) return std::string(errno ? std::strerror(errno) : "cannot bind");
    port_ = static_cast<uint16_t>(p);
    return std::nullopt;
  }
  if (!impl_->server.bind_to_port("0.0.0.0", port)) {
    return std::string(errno ? std::strerror(errno) : "cannot bind");
  }
  port_ = port;
  return std::nullopt;
}

void HttpServer::serve() { impl_->server.listen_after_bind(); }

void HttpServer::stop() { impl_->server.stop(); }

}  // namespace z1
