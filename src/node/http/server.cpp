#include "node/http/server.h"

#include <httplib.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace z1 {

namespace {

// Largest body the library itself lets through to a handler: one more than
// the largest limit, so over-long bodies reach our own 413 answer.
constexpr size_t kLibraryBodyCap = 8'388'608 + 1;

// A client gets this long for each read and each write before the worker
// gives up on it, and an idle kept-alive connection this long before it is
// closed: a stalled or departed client frees its worker within seconds.
constexpr time_t kReadSeconds = 5;
constexpr time_t kWriteSeconds = 5;
constexpr time_t kIdleSeconds = 5;
// Requests served on one connection before it is closed, so a few busy
// clients cannot keep every worker to themselves.
constexpr size_t kRequestsPerConnection = 100;

// Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, which
// would let a second node bind the same port and share its requests.
void listener_options(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

const std::vector<std::string> kLibraryMethods = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"};

HttpRequest convert(const httplib::Request& req) {
  HttpRequest out;
  out.method = req.method;
  out.target = req.target;
  out.remote_addr = req.remote_addr;
  out.headers.assign(req.headers.begin(), req.headers.end());
  if (req.has_header("Content-Length")) out.declared_length = req.get_header_value<uint64_t>("Content-Length");
  return out;
}

void write(httplib::Response& res, ApiResponse answer) {
  res.status = answer.status;
  for (const auto& [name, value] : common_headers()) res.set_header(name, value);
  res.set_content(std::move(answer.body), answer.content_type);
}

// Answers the library makes itself, before any handler runs: a request it
// could not parse, a body over its own cap, a method it has no handler
// table for. They get the same shape and headers as every other answer.
// Called for every answer of status 400 or more, ours included; ours
// already carry the headers and are left alone.
httplib::Server::HandlerResponse library_error(ServerContext& context, const httplib::Request& req,
                                               httplib::Response& res) {
  if (res.has_header("Cache-Control")) return httplib::Server::HandlerResponse::Unhandled;
  ApiResponse answer;
  const bool known = std::find(kLibraryMethods.begin(), kLibraryMethods.end(), req.method) != kLibraryMethods.end();
  if (res.status == 400 && !req.method.empty() && !known && !req.path.empty()) {
    // A method the library parses but has no table for (TRACE, CONNECT):
    // answered as our own routing answers any method it does not serve.
    // The body is never read for them. Made-up method words never get this
    // far: the library refuses the request line itself, and they get the
    // 400 below.
    HttpRequest r = convert(req);
    r.read_body = [](size_t, std::string& out) {
      out.clear();
      return true;
    };
    answer = handle_request(context, r);
  } else if (res.status == 413) {
    answer = json_error(413, "Request too large");
  } else {
    answer = json_error(static_cast<uint16_t>(res.status), "Could not read the request");
  }
  write(res, std::move(answer));
  return httplib::Server::HandlerResponse::Handled;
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
  s.set_socket_options(listener_options);
  s.set_tcp_nodelay(true);
  s.set_read_timeout(kReadSeconds, 0);
  s.set_write_timeout(kWriteSeconds, 0);
  s.set_keep_alive_timeout(kIdleSeconds);
  s.set_keep_alive_max_count(kRequestsPerConnection);
  s.set_error_handler(httplib::Server::HandlerWithResponse(
      [impl](const httplib::Request& req, httplib::Response& res) { return library_error(impl->context, req, res); }));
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
