#include "node/http/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "node/http/routes.h"
#include "node/metrics/metrics.h"

namespace z1 {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using Parser = http::request_parser<http::string_body>;
using SteadyClock = std::chrono::steady_clock;

// A connection waits at most this for the first byte of each request ...
constexpr auto kIdle = std::chrono::seconds(5);
// ... and from there, this for the whole request: head and body.
constexpr auto kRequestTime = std::chrono::seconds(10);
// A body announced larger than a wallet's gets one more second for every
// this many bytes, so that a peer's 8 MiB block on a slow line still
// arrives; a chunked body is given the time of its path's limit.
constexpr size_t kSlowestBodyRate = 64 * 1024;
// Request line and headers together.
constexpr size_t kMaxHead = 32 * 1024;
// Requests answered on one connection before it is closed.
constexpr size_t kRequestsPerConnection = 100;
// Writing an answer: this, plus a second for every kSlowestBodyRate bytes.
constexpr auto kWriteTime = std::chrono::seconds(5);
// After an answer that closes the connection, what the client still sends
// is read and dropped for up to this long and this many bytes, so that the
// close does not reset the connection before the client has read the answer.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 16u << 20;
constexpr size_t kSinkSize = 4096;
// Where the first bytes of each request are read (most requests fit whole).
constexpr size_t kFirstRead = 512;
constexpr size_t kWorkingBuffer = 16 * 1024;

std::string text(beast::string_view v) { return std::string(v.data(), v.size()); }

auto slow_allowance(uint64_t bytes) { return std::chrono::seconds(bytes / kSlowestBodyRate); }

Parser& fresh(std::optional<Parser>& parser) {
  parser.emplace();
  parser->header_limit(kMaxHead);
  // Bodies are limited per path once the head is in (`plan_body`).
  parser->body_limit(boost::none);
  return *parser;
}

// What to do with a request's body once its head has arrived.
struct BodyPlan {
  enum Kind {
    None,      // no body: answer at once
    Unread,    // a body its route does not read: answer, then close
    Read,      // read up to `limit`, then answer
    TooLarge,  // announced over `limit`: 413, then close
    Refused,   // framing that two readers could take differently: 400, then close
  } kind = None;
  size_t limit = 0;
};

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

BodyPlan plan_body(const Parser& parser) {
  const auto& req = parser.get();
  const bool has_te = req.count(http::field::transfer_encoding) > 0;
  const bool has_cl = req.count(http::field::content_length) > 0;
  // The parser refuses most of these itself; a Transfer-Encoding without
  // chunked last, or one given alongside a Content-Length in either order,
  // is refused here.
  if (has_te && (has_cl || !parser.chunked())) return {BodyPlan::Refused, 0};
  const auto length = parser.content_length();
  if (!parser.chunked() && (!length || *length == 0)) return {BodyPlan::None, 0};
  const std::string_view method(req.method_string().data(), req.method_string().size());
  const std::string_view path = path_of(std::string_view(req.target().data(), req.target().size()));
  const bool reads = path.size() >= 5 && path.starts_with("/api/") && method != "GET" && method != "HEAD" &&
                     method != "OPTIONS";
  if (!reads) return {BodyPlan::Unread, 0};
  const size_t limit = body_limit(path);
  if (length && *length > limit) return {BodyPlan::TooLarge, limit};
  return {BodyPlan::Read, limit};
}

// The answer to a head the parser refused, or nothing when the client went
// away or ran out of time (nobody is left to read an answer).
std::optional<ApiResponse> head_refusal(const error_code& ec, const Parser& parser) {
  if (ec == http::error::header_limit) {
    // The parser takes in the request line as soon as it is whole; without
    // one, it is the target that is too long.
    const uint16_t status = parser.get().method_string().empty() ? 414 : 431;
    return json_error(status, "Could not read the request");
  }
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == beast::error::timeout ||
      ec == net::error::eof || ec == net::error::connection_reset || ec == net::error::operation_aborted) {
    return std::nullopt;
  }
  return json_error(400, "Could not read the request");
}

ApiResponse body_refusal(const error_code& ec) {
  if (ec == http::error::body_limit) return json_error(413, "Request too large");
  return json_error(400, "Could not read the request");
}

HttpRequest request_of(const Parser& parser, std::string remote_addr, uint16_t local_port) {
  const auto& req = parser.get();
  HttpRequest out;
  out.method = text(req.method_string());
  out.target = text(req.target());
  out.remote_addr = std::move(remote_addr);
  out.local_port = local_port;
  for (const auto& field : req) out.headers.emplace_back(text(field.name_string()), text(field.value()));
  if (auto length = parser.content_length()) out.declared_length = *length;
  const std::string& body = req.body();
  out.read_body = [&body](size_t limit, std::string& to) {
    to.assign(body, 0, std::min(body.size(), limit + 1));
    return true;
  };
  return out;
}

// An answer as it goes on the wire: the status line and headers in one
// string, the body apart so that it is never copied again. The head is
// written here rather than by the library's serializer, which walks a
// buffer sequence per header field on every write.
struct Outgoing {
  std::string head;
  std::string body;
};

// The answer with the five common headers, then `extra`, its length and
// how the connection goes on. `served` counts the requests answered on the
// connection, this one included.
Outgoing wire_response(WireAnswer answer, bool head_request, bool keep_alive, size_t served) {
  Outgoing out;
  std::string& h = out.head;
  h.reserve(512);
  const auto status = answer.response.status;
  h += "HTTP/1.1 ";
  h += std::to_string(status);
  h += ' ';
  const auto reason = http::obsolete_reason(http::int_to_status(status));
  h.append(reason.data(), reason.size());
  h += "\r\n";
  auto field = [&h](std::string_view name, std::string_view value) {
    h += name;
    h += ": ";
    h += value;
    h += "\r\n";
  };
  field("Content-Type", answer.response.content_type);
  for (const auto& [name, value] : common_headers()) field(name, value);
  for (const auto& [name, value] : answer.headers) field(name, value);
  if (status != 204) field("Content-Length", std::to_string(answer.response.body.size()));
  if (keep_alive) {
    field("Connection", "keep-alive");
    field("Keep-Alive", "timeout=" + std::to_string(kIdle.count()) +
                            ", max=" + std::to_string(kRequestsPerConnection - served));
  } else {
    field("Connection", "close");
  }
  h += "\r\n";
  if (!head_request) out.body = std::move(answer.response.body);
  return out;
}

// Requests answered at once on the connection's own loop thread: the
// wallet's files, the node's figures, refusals, and the routes whose row
// says they never wait. The others go to the handler threads, so that one
// slow request holds up no other connection of its loop.
bool answered_in_loop(const HttpRequest& request) {
  const std::string_view path = path_of(request.target);
  if (!path.starts_with("/api/")) return true;
  const Route* route = find_route(request.method, path);
  return route == nullptr || !route->may_wait;
}

bool is_head(const Parser& parser) { return parser.get().method() == http::verb::head; }

// A request read to its end may leave the connection open.
bool may_keep(const Parser& parser, size_t served) {
  return parser.is_done() && parser.keep_alive() && served < kRequestsPerConnection;
}

// One connection. Every step, the request's handler included, runs on the
// one worker thread whose event loop owns the connection's socket.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, ServerContext& context, net::thread_pool& handlers)
      : stream_(std::move(socket)), context_(context), handlers_(handlers) {
    error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
    const auto remote = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_addr_ = remote.address().to_string();
    const auto local = stream_.socket().local_endpoint(ec);
    if (!ec) local_port_ = local.port();
  }

  void start() { next_request(); }
  auto executor() { return stream_.get_executor(); }

 private:
  // Between requests the connection holds no read buffer and no parser:
  // the first bytes of a request are read into a small array inside the
  // session, and only then is the buffer made and the parser set up. An idle
  // keep-alive connection then costs its socket and a few hundred bytes.
  void next_request() {
    if (buffer_.size() > 0) {
      // Pipelined: the next request has begun already.
      fresh(parser_);
      began_ = SteadyClock::now();
      read_head();
      return;
    }
    parser_.reset();
    buffer_.shrink_to_fit();
    stream_.expires_after(kIdle);
    stream_.async_read_some(net::buffer(first_), [self = shared_from_this()](const error_code& ec, size_t n) {
      if (ec) return self->close_now();
      self->began_ = SteadyClock::now();
      fresh(self->parser_);
      // Room for the rest of a typical request (a signed transaction is
      // about 10 KB), so that it arrives in one more read at most.
      self->buffer_.reserve(kWorkingBuffer);
      self->buffer_.commit(net::buffer_copy(self->buffer_.prepare(n), net::buffer(self->first_, n)));
      self->read_head();
    });
  }

  void read_head() {
    stream_.expires_at(began_ + kRequestTime);
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](const error_code& ec, size_t) {
      self->on_head(ec);
    });
  }

  void on_head(const error_code& ec) {
    if (ec) {
      auto refusal = head_refusal(ec, *parser_);
      if (!refusal) return close_now();
      return send(WireAnswer{std::move(*refusal), {}}, false);
    }
    const BodyPlan plan = plan_body(*parser_);
    switch (plan.kind) {
      case BodyPlan::None:
      case BodyPlan::Unread:
        return answer();
      case BodyPlan::TooLarge:
        return send(WireAnswer{json_error(413, "Request too large"), {}}, false);
      case BodyPlan::Refused:
        return send(WireAnswer{json_error(400, "Could not read the request"), {}}, false);
      case BodyPlan::Read:
        break;
    }
    parser_->body_limit(plan.limit);
    const auto length = parser_->content_length();
    stream_.expires_at(began_ + kRequestTime + slow_allowance(length ? *length : plan.limit));
    const auto expect = parser_->get()[http::field::expect];
    if (beast::iequals(expect, "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue), [self = shared_from_this()](const error_code& ec, size_t) {
        if (ec) return self->close_now();
        self->read_body();
      });
      return;
    }
    read_body();
  }

  void read_body() {
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](const error_code& ec, size_t) {
      if (ec) return self->send(WireAnswer{body_refusal(ec), {}}, false);
      self->answer();
    });
  }

  // Runs the request's handler here, on this worker thread; it may take the
  // node lock and wait for it.
  void answer() {
    ++served_;
    HttpRequest request = request_of(*parser_, remote_addr_, local_port_);
    if (answered_in_loop(request)) {
      WireAnswer answer = answer_request(context_, request);
      return send(std::move(answer), may_keep(*parser_, served_));
    }
    // The handler may wait for the node lock or run for a while; it runs on
    // the handler threads, and the loop serves its other connections. No
    // operation on this connection is pending meanwhile, so nothing else
    // touches the session until the answer is handed back.
    net::post(handlers_, [self = shared_from_this(), request = std::move(request)] {
      WireAnswer answer = answer_request(self->context_, request);
      net::post(self->executor(), [self, answer = std::move(answer)]() mutable {
        self->send(std::move(answer), may_keep(*self->parser_, self->served_));
      });
    });
  }

  void send(WireAnswer answer, bool keep_alive) {
    const bool head = parser_ && parser_->is_header_done() && is_head(*parser_);
    // Every answer counted once, the parser's refusals included (their
    // method and path are empty when the request line never arrived).
    const auto& req = parser_->get();
    count_http_answer(std::string_view(req.method_string().data(), req.method_string().size()),
                      std::string_view(req.target().data(), req.target().size()), answer.response.status);
    out_ = wire_response(std::move(answer), head, keep_alive, served_);
    stream_.expires_after(kWriteTime + slow_allowance(out_.body.size()));
    const std::array<net::const_buffer, 2> bytes{net::buffer(out_.head), net::buffer(out_.body)};
    net::async_write(stream_, bytes, [self = shared_from_this(), keep_alive](const error_code& ec, size_t) {
      if (ec) return self->close_now();
      self->out_ = {};
      if (keep_alive) return self->next_request();
      self->linger();
    });
  }

  // No more requests on this connection: stop sending, then drop what the
  // client still sends until it closes, for a short while.
  void linger() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.clear();
    buffer_.shrink_to_fit();
    sink_ = std::make_unique<char[]>(kSinkSize);
    linger_until_ = SteadyClock::now() + kLinger;
    drain();
  }

  void drain() {
    if (drained_ >= kLingerBytes || SteadyClock::now() >= linger_until_) return close_now();
    stream_.expires_at(linger_until_);
    stream_.async_read_some(net::buffer(sink_.get(), kSinkSize),
                            [self = shared_from_this()](const error_code& ec, size_t n) {
                              if (ec) return self->close_now();
                              self->drained_ += n;
                              self->drain();
                            });
  }

  void close_now() {
    error_code ignored;
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  ServerContext& context_;
  net::thread_pool& handlers_;
  std::string remote_addr_;
  uint16_t local_port_ = 0;
  char first_[kFirstRead];
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  Outgoing out_;
  SteadyClock::time_point began_;
  size_t served_ = 0;
  SteadyClock::time_point linger_until_;
  size_t drained_ = 0;
  // Only a closing connection needs somewhere to drop bytes.
  std::unique_ptr<char[]> sink_;
};

}  // namespace

// Each worker thread runs an event loop of its own, and every connection
// belongs to one of them: a request is read, answered and written by one
// thread, with no hand-off between threads on the way. Connections are dealt
// to the loops in turn.
struct HttpServer::Impl {
  using Guard = net::executor_work_guard<net::io_context::executor_type>;
  ServerContext context;
  std::vector<std::unique_ptr<net::io_context>> loops;
  std::vector<Guard> guards;
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::steady_timer> retry;
  size_t next_loop = 0;
  // Where requests that may wait or take long are answered.
  net::thread_pool handlers{kHttpWorkers};

  Impl() {
    for (int i = 0; i < kHttpWorkers; ++i) {
      // One thread per loop: the loop may skip the locking it needs when
      // several threads share it.
      loops.push_back(std::make_unique<net::io_context>(1));
      guards.emplace_back(loops.back()->get_executor());
    }
    acceptor.emplace(*loops[0]);
    retry.emplace(*loops[0]);
  }

  void accept() {
    net::io_context& loop = *loops[next_loop];
    next_loop = (next_loop + 1) % loops.size();
    acceptor->async_accept(loop, [this](const error_code& ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
      if (ec) {
        // Out of descriptors, most likely: try again shortly, while the
        // connections already open time out and make room.
        retry->expires_after(std::chrono::milliseconds(50));
        retry->async_wait([this](const error_code& e) {
          if (!e) accept();
        });
        return;
      }
      // The session starts on its own loop's thread, which alone touches it.
      auto session = std::make_shared<Session>(std::move(socket), context, handlers);
      net::post(session->executor(), [session] { session->start(); });
      accept();
    });
  }
};

HttpServer::HttpServer(ServerContext context) : impl_(std::make_unique<Impl>()) {
  impl_->context = std::move(context);
  prepare_builtin_files();
}

HttpServer::~HttpServer() = default;

std::optional<std::string> HttpServer::bind(uint16_t port) {
  // Idle connections cost a descriptor each; allow as many as the system
  // lets this process have.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  error_code ec;
  tcp::acceptor& a = *impl_->acceptor;
  const tcp::endpoint endpoint(net::ip::address_v4::any(), port);
  // Only SO_REUSEADDR: SO_REUSEPORT would let a second node bind the same
  // port and share its requests.
  if (!a.open(endpoint.protocol(), ec) && !a.set_option(tcp::acceptor::reuse_address(true), ec) &&
      !a.bind(endpoint, ec) && !a.listen(net::socket_base::max_listen_connections, ec)) {
    port_ = a.local_endpoint(ec).port();
    if (!ec) return std::nullopt;
  }
  std::string message = ec.message();
  a.close(ec);
  return message;
}

void HttpServer::serve() {
  impl_->accept();
  auto run = [](net::io_context& loop) {
    // A fault inside the library ends the one operation it happened in;
    // the loop goes on serving everything else.
    for (;;) {
      try {
        loop.run();
        return;
      } catch (...) {
      }
    }
  };
  std::vector<std::thread> workers;
  for (size_t i = 1; i < impl_->loops.size(); ++i) workers.emplace_back(run, std::ref(*impl_->loops[i]));
  run(*impl_->loops[0]);
  for (auto& t : workers) t.join();
}

void HttpServer::stop() {
  net::post(*impl_->loops[0], [impl = impl_.get()] {
    error_code ignored;
    impl->acceptor->close(ignored);
  });
  for (auto& guard : impl_->guards) guard.reset();
  for (auto& loop : impl_->loops) loop->stop();
  impl_->handlers.stop();
}

std::vector<ServedAnswer> serve_bytes(ServerContext& context, std::string_view input, const std::string& remote_addr,
                                      uint16_t local_port) {
  std::vector<ServedAnswer> out;
  std::optional<Parser> parser;
  size_t served = 0;
  auto write = [&](WireAnswer answer, bool keep_alive) {
    const bool head = parser && parser->is_header_done() && is_head(*parser);
    Outgoing wire = wire_response(std::move(answer), head, keep_alive, served);
    out.push_back(ServedAnswer{wire.head + wire.body, head});
  };
  // Feeds the parser from `input` until it wants no more or `input` ends.
  auto feed = [&](bool header_only, error_code& ec) {
    for (;;) {
      if (header_only ? parser->is_header_done() : parser->is_done()) return;
      if (input.empty()) {
        parser->put_eof(ec);
        if (!ec) ec = http::error::partial_message;
        return;
      }
      const size_t used = parser->put(net::buffer(input.data(), input.size()), ec);
      input.remove_prefix(used);
      if (ec == http::error::need_more) {
        ec = {};
        // Everything left was offered; the parser keeps the unfinished head
        // in the buffer, so without more bytes it can do no more.
        if (used == 0) {
          parser->put_eof(ec);
          if (!ec) ec = http::error::partial_message;
          return;
        }
        continue;
      }
      if (ec) return;
    }
  };
  while (!input.empty()) {
    fresh(parser);
    parser->eager(false);
    error_code ec;
    feed(true, ec);
    if (ec) {
      auto refusal = head_refusal(ec, *parser);
      if (refusal) write(WireAnswer{std::move(*refusal), {}}, false);
      break;
    }
    const BodyPlan plan = plan_body(*parser);
    if (plan.kind == BodyPlan::TooLarge) {
      write(WireAnswer{json_error(413, "Request too large"), {}}, false);
      break;
    }
    if (plan.kind == BodyPlan::Refused) {
      write(WireAnswer{json_error(400, "Could not read the request"), {}}, false);
      break;
    }
    if (plan.kind == BodyPlan::Read) {
      parser->body_limit(plan.limit);
      feed(false, ec);
      if (ec) {
        write(WireAnswer{body_refusal(ec), {}}, false);
        break;
      }
    }
    ++served;
    const bool keep = may_keep(*parser, served);
    write(answer_request(context, request_of(*parser, remote_addr, local_port)), keep);
    if (!keep) break;
  }
  return out;
}

}  // namespace z1
