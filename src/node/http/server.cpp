#include "node/http/server.h"

#include <httplib.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "node/http/gate.h"
#include "node/metrics/metrics.h"

namespace z1 {

namespace {

// Largest body the library itself lets through to a handler: one more than
// the largest limit, so over-long bodies reach our own 413 answer.
constexpr size_t kLibraryBodyCap = 8'388'608 + 1;

// Time limits and sizes. A connection waits in the request gate (gate.h)
// until a whole request has arrived: 5 s for the first byte of each
// request, 10 s from there for the head and a small body. The slow, the
// idle and the incomplete wait there by the thousand without holding a
// worker, so the 32 workers only ever run whole requests.
constexpr auto kIdle = std::chrono::seconds(5);
constexpr auto kRequestTime = std::chrono::seconds(10);
// Bodies a worker reads itself (chunked, "Expect: 100-continue", or past
// the gate's memory budget): each read may wait this long, and the whole
// request this long.
constexpr int kWorkerReadMs = 5000;
constexpr auto kWorkerRequestTime = std::chrono::seconds(60);
// A write to a client that does not read its answer.
constexpr int kWriteMs = 5000;
// Requests served on one connection before it is closed.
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

using SteadyClock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events`, at most `ms`.
bool ready(int fd, short events, long long ms) {
  if (ms <= 0) return false;
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, static_cast<int>(ms));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// A connection as the library's request parser reads and writes it: first
// the bytes the gate gathered, then the socket, within the worker's limits.
class ConnectionStream final : public httplib::Stream {
 public:
  explicit ConnectionStream(Connection& c) : c_(c) {}
  void start_request() { deadline_ = SteadyClock::now() + kWorkerRequestTime; }

  bool is_readable() const override { return !c_.pending().empty() || ready(c_.fd, POLLIN, read_wait()); }
  bool is_writable() const override { return ready(c_.fd, POLLOUT, kWriteMs); }

  ssize_t read(char* ptr, size_t size) override {
    if (c_.pending().empty() && !fill()) return -1;
    const size_t n = std::min(size, c_.pending().size());
    std::memcpy(ptr, c_.pending().data(), n);
    c_.consumed += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      const ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !ready(c_.fd, POLLOUT, kWriteMs)) return -1;
    }
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.remote_ip;
    port = c_.remote_port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.local_ip;
    port = c_.local_port;
  }
  socket_t socket() const override { return c_.fd; }

 private:
  long long read_wait() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - SteadyClock::now()).count();
    return std::min<long long>(left, kWorkerReadMs);
  }
  bool fill() {
    c_.compact();
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(c_.fd, buf, sizeof buf, 0);
      if (n > 0) {
        c_.buffered.append(buf, static_cast<size_t>(n));
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !ready(c_.fd, POLLIN, read_wait())) return false;
    }
  }

  Connection& c_;
  SteadyClock::time_point deadline_ = SteadyClock::now() + kWorkerRequestTime;
};

class Workers;

// The library's accept loop and request parser, with connections handed to
// the gate instead of straight to a worker.
class Listener final : public httplib::Server {
 public:
  // One request from `stream`; false when the connection is done for.
  bool answer(httplib::Stream& stream, bool last, bool& closed) {
    return process_request(stream, last, closed, nullptr);
  }
  // The library listens with a backlog of 5, so a burst of new
  // connections would wait for the kernel's SYN retries (one second and
  // more) before the accept loop even sees them; listening again on the
  // bound socket widens the queue to the system's limit.
  void widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }
  Workers* workers = nullptr;  // set while serving

 private:
  bool process_and_close_socket(socket_t sock) override;
};

GateLimits gate_limits() {
  GateLimits limits;
  limits.idle = kIdle;
  limits.request = kRequestTime;
  limits.max_gathered_body = kLibraryBodyCap;
  // Leave half the descriptors the process may open to the block log,
  // peers and static files.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    limits.max_connections = std::min<size_t>(limits.max_connections, files.rlim_cur / 2);
  }
  return limits;
}

// The library's task queue for one run of the accept loop: the gate and
// the 32 worker threads. The loop's per-connection job runs at once, on
// the loop's thread; it only gives the socket to the gate.
class Workers final : public httplib::TaskQueue {
 public:
  explicit Workers(Listener& server)
      : server_(server), pool_(kHttpWorkers), gate_(gate_limits(), [this](std::unique_ptr<Connection> c) {
          Connection* raw = c.release();
          pool_.enqueue([this, raw] { serve(std::unique_ptr<Connection>(raw)); });
        }) {
    server_.workers = this;
  }
  void enqueue(std::function<void()> job) override { job(); }
  void shutdown() override {
    stopping_ = true;
    server_.workers = nullptr;
    gate_.stop();
    pool_.shutdown();
  }
  void admit(socket_t sock) { gate_.admit(sock); }

 private:
  // Answers the whole requests on a connection, then gives it back to the
  // gate to wait for the next one.
  void serve(std::unique_ptr<Connection> c) {
    ConnectionStream stream(*c);
    for (;;) {
      stream.start_request();
      const bool last = ++c->requests >= kRequestsPerConnection;
      bool closed = false;
      if (!server_.answer(stream, last, closed) || closed || last || stopping_) return;
      c->compact();
      if (request_extent(c->pending(), gate_.limits()).arrival != Arrival::Whole) break;
    }
    gate_.give_back(std::move(c));
  }

  Listener& server_;
  std::atomic<bool> stopping_{false};
  httplib::ThreadPool pool_;
  RequestGate gate_;
};

bool Listener::process_and_close_socket(socket_t sock) {
  if (!workers) {
    ::close(sock);
    return false;
  }
  workers->admit(sock);
  return true;
}

}  // namespace

struct HttpServer::Impl {
  ServerContext context;
  Listener server;
};

HttpServer::HttpServer(ServerContext context) : impl_(std::make_unique<Impl>()) {
  impl_->context = std::move(context);
  Impl* impl = impl_.get();
  Listener& s = impl->server;
  s.new_task_queue = [&s] { return new Workers(s); };
  s.set_payload_max_length(kLibraryBodyCap);
  s.set_socket_options(listener_options);
  s.set_tcp_nodelay(true);
  // Every answer the library sends, ours and its own, counted once.
  s.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    count_http_answer(req.method, req.path, static_cast<unsigned>(res.status));
  });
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
    impl_->server.widen_backlog();
    return std::nullopt;
  }
  if (!impl_->server.bind_to_port("0.0.0.0", port)) {
    return std::string(errno ? std::strerror(errno) : "cannot bind");
  }
  port_ = port;
  impl_->server.widen_backlog();
  return std::nullopt;
}

void HttpServer::serve() { impl_->server.listen_after_bind(); }

void HttpServer::stop() { impl_->server.stop(); }

}  // namespace z1
