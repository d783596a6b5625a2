#include "node/http/server.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "node/http/budgets.h"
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

// Request line and headers together.
constexpr size_t kMaxHead = 32 * 1024;
// Requests answered on one connection before it is closed.
constexpr size_t kRequestsPerConnection = 100;
// After an answer that closes the connection, what the client still sends
// is read and dropped for up to this long and this many bytes, so that the
// close does not reset the connection before the client has read the answer.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 16u << 20;
constexpr size_t kSinkSize = 4096;
// Where the first bytes of each request are read (most requests fit whole).
constexpr size_t kFirstRead = 512;
constexpr size_t kWorkingBuffer = 16 * 1024;
// Allocations from this size on are mapped pages of their own.
constexpr int kOwnPagesFrom = 1 << 20;
// Most bytes taken from the socket in one read of a head.
constexpr size_t kHeadRead = 16 * 1024;

const char* kBusy = "The node is busy. Try again in a moment.";
const char* kTooManyConnections = "Too many connections from this address. Try again in a moment.";

std::string text(beast::string_view v) { return std::string(v.data(), v.size()); }

// The time `bytes` take at `rate` bytes per second.
SteadyClock::duration time_for(size_t bytes, size_t rate) {
  return std::chrono::duration_cast<SteadyClock::duration>(
      std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(rate)));
}

Parser& fresh(std::optional<Parser>& parser) {
  parser.emplace();
  parser->header_limit(kMaxHead);
  // Bodies are limited per path once the head is in (`plan_body`).
  parser->body_limit(boost::none);
  return *parser;
}

// Finds a folded header line (a line break followed by a space or a tab
// inside the head) in a request's bytes as they arrive, before the parser
// sees them: the parser would join it to the line before, and a folded
// Transfer-Encoding or Content-Length would then be read differently here
// than by a proxy in front. Stops at the end of the head.
class FoldScan {
 public:
  void feed(std::string_view bytes) {
    for (const char c : bytes) {
      if (done_) return;
      switch (state_) {
        case 0:
          if (c == '\r') state_ = 1;
          break;
        case 1:
          state_ = c == '\n' ? 2 : c == '\r' ? 1 : 0;
          break;
        case 2:
          if (c == ' ' || c == '\t') {
            folded_ = done_ = true;
          } else {
            state_ = c == '\r' ? 3 : 0;
          }
          break;
        default:  // a line break, then a carriage return
          if (c == '\n') {
            done_ = true;  // the empty line that ends the head
          } else {
            state_ = c == '\r' ? 1 : 0;
          }
      }
    }
  }
  bool folded() const { return folded_; }

 private:
  int state_ = 0;  // 0 in a line, 1 after CR, 2 after CRLF, 3 after CRLF CR
  bool folded_ = false;
  bool done_ = false;
};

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
  // HTTP/1.1 names its host exactly once; two Host lines could be read
  // differently by a proxy in front and by the routes here.
  const size_t hosts = req.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && req.version() >= 11)) return {BodyPlan::Refused, 0};
  const bool has_te = req.count(http::field::transfer_encoding) > 0;
  const bool has_cl = req.count(http::field::content_length) > 0;
  // HTTP/1.0 has no transfer codings: such a request's framing is not to be
  // trusted, whatever else it says.
  if (has_te && req.version() < 11) return {BodyPlan::Refused, 0};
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

// A budget said no: 503, and when to ask again.
WireAnswer busy(const char* message) {
  return WireAnswer{json_error(503, message), {{"Retry-After", std::to_string(kRetryAfterSeconds)}}};
}

// HEAD is answered as GET would be, without the body (the wire answer
// keeps the length).
HttpRequest request_of(Parser& parser, std::string remote_addr, uint16_t local_port) {
  const auto& req = parser.get();
  HttpRequest out;
  out.method = req.method() == http::verb::head ? std::string("GET") : text(req.method_string());
  out.target = text(req.target());
  out.remote_addr = std::move(remote_addr);
  out.local_port = local_port;
  for (const auto& field : req) out.headers.emplace_back(text(field.name_string()), text(field.value()));
  if (auto length = parser.content_length()) out.declared_length = *length;
  // The body is handed over, not copied: the parser is done with it.
  std::string& body = parser.get().body();
  out.read_body = [&body](size_t limit, std::string& to) {
    to = std::move(body);
    if (to.size() > limit + 1) to.resize(limit + 1);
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
    field("Keep-Alive", "timeout=" + std::to_string(kIdleTime.count()) +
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

// Who a remote address is for the budgets: an IPv4 address, or the /64 an
// IPv6 address belongs to. IPv4 clients reaching a dual-stack socket are
// named by their IPv4 address.
net::ip::address plain(const net::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  return a;
}

std::string client_key(const net::ip::address& a) {
  if (a.is_v4()) return a.to_string();
  auto bytes = a.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return net::ip::address_v6(bytes).to_string() + "/64";
}

// The configured peers' addresses: the literal ones at once, names as soon
// as they resolve (looked up once, off the start-up path).
class PeerAddresses {
 public:
  void add(const net::ip::address& a) {
    std::lock_guard<std::mutex> hold(mu_);
    known_.insert(plain(a).to_string());
  }
  bool contains(const std::string& plain_address) const {
    std::lock_guard<std::mutex> hold(mu_);
    return known_.contains(plain_address);
  }

 private:
  mutable std::mutex mu_;
  absl::flat_hash_set<std::string> known_;
};

// The host of an http(s) URL: a bracketed IPv6 literal without its
// brackets, or the text before the port.
std::string url_host(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (const size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (url.starts_with("[")) return std::string(url.substr(1, url.find(']') - 1));
  return std::string(url.substr(0, url.find(':')));
}

// What every connection shares.
struct Shared {
  ServerContext context;
  net::thread_pool handlers{kHttpWorkers};
  ClientBudgets budgets;
  std::shared_ptr<PeerAddresses> peers = std::make_shared<PeerAddresses>();
};

// One connection. Every step, the request's handler included, runs on the
// one worker thread whose event loop owns the connection's socket.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // The connection already counts against its client's budget; the
  // session gives it back when it ends.
  Session(tcp::socket socket, Shared& shared, std::string remote_addr, std::string client, ClientBudgets::Kind kind)
      : stream_(std::move(socket)),
        shared_(shared),
        remote_addr_(std::move(remote_addr)),
        client_(std::move(client)),
        kind_(kind) {
    error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
    stream_.socket().set_option(net::socket_base::send_buffer_size(kSendBuffer), ec);
    // Answers are written without waiting whenever the socket takes them.
    stream_.socket().non_blocking(true, ec);
    const auto local = stream_.socket().local_endpoint(ec);
    if (!ec) local_port_ = local.port();
  }
  ~Session() {
    release_body();
    shared_.budgets.close_connection(client_);
  }

  void start() { next_request(); }
  auto executor() { return stream_.get_executor(); }

 private:
  // Between requests the connection holds no read buffer and no parser:
  // the first bytes of a request are read into a small array inside the
  // session, and only then is the buffer made and the parser set up. An idle
  // keep-alive connection then costs its socket and a few hundred bytes.
  void next_request() {
    fold_ = FoldScan();
    scanned_ = 0;
    if (buffer_.size() > 0) {
      // Pipelined: the next request has begun already.
      fresh(parser_);
      began_ = SteadyClock::now();
      read_head();
      return;
    }
    parser_.reset();
    buffer_.shrink_to_fit();
    stream_.expires_after(kIdleTime);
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

  // Every byte of the head is looked at for folded lines before the parser
  // takes it; the head must be whole within kRequestTime.
  void read_head() {
    for (;;) {
      const auto data = buffer_.data();
      const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
      fold_.feed(bytes.substr(scanned_));
      scanned_ = bytes.size();
      if (fold_.folded()) return send(WireAnswer{json_error(400, "Could not read the request"), {}}, false);
      if (bytes.empty()) break;
      error_code ec;
      const size_t used = parser_->put(data, ec);
      buffer_.consume(used);
      scanned_ -= used;
      if (ec == http::error::need_more) {
        if (used == 0) break;
        continue;
      }
      if (ec || parser_->is_header_done()) return on_head(ec);
    }
    stream_.expires_at(began_ + kRequestTime);
    stream_.async_read_some(buffer_.prepare(kHeadRead), [self = shared_from_this()](const error_code& ec, size_t n) {
      if (ec) return self->on_head(ec);
      self->buffer_.commit(n);
      self->read_head();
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
    // The body counts against the budget for bodies in flight from now
    // until its answer is written: all of an announced length, or the
    // route's limit for a chunked one.
    const auto length = parser_->content_length();
    const size_t bytes = length ? static_cast<size_t>(*length) : plan.limit;
    if (!shared_.budgets.take_body(bytes)) return send(busy(kBusy), false);
    body_held_ = bytes;
    parser_->body_limit(plan.limit);
    body_read_ = 0;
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

  // After the request's first kRequestTime, what has arrived of the body
  // must average kMinReceiveRate; a client that falls below is dropped at
  // the moment it does.
  void read_body() {
    if (parser_->is_done()) return answer();
    stream_.expires_at(began_ + std::max<SteadyClock::duration>(kRequestTime, time_for(body_read_, kMinReceiveRate)));
    http::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](const error_code& ec, size_t n) {
      if (ec) return self->send(WireAnswer{body_refusal(ec), {}}, false);
      self->body_read_ += n;
      self->read_body();
    });
  }

  // Runs the request's handler here, on this worker thread, or hands it to
  // the handler threads when it may wait or run long.
  void answer() {
    ++served_;
    HttpRequest request = request_of(*parser_, remote_addr_, local_port_);
    if (answered_in_loop(request)) {
      WireAnswer answer = answer_request(shared_.context, request);
      return send(std::move(answer), may_keep(*parser_, served_));
    }
    // The person at this computer and the configured peers are bound only
    // by the handler queue as a whole.
    const size_t bound =
        kind_ == ClientBudgets::Kind::Anonymous ? handler_routes_per_client(request) : kHandlerQueue;
    if (!shared_.budgets.start_handler(client_, bound)) {
      return send(busy(kBusy), may_keep(*parser_, served_));
    }
    // Nothing reads the socket while the handler runs, so a peek sees
    // whether the client has closed it.
    request.client_gone = [fd = stream_.socket().native_handle()] {
      char c;
      const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    };
    // The handler may wait for the node lock or run for a while; it runs on
    // the handler threads, and the loop serves its other connections. No
    // operation on this connection is pending meanwhile, so nothing else
    // touches the session until the answer is handed back.
    net::post(shared_.handlers, [self = shared_from_this(), request = std::move(request)] {
      WireAnswer answer = answer_request(self->shared_.context, request);
      self->shared_.budgets.end_handler(self->client_);
      net::post(self->executor(), [self, answer = std::move(answer)]() mutable {
        self->send(std::move(answer), may_keep(*self->parser_, self->served_));
      });
    });
  }

  void send(WireAnswer answer, bool keep_alive) {
    release_body();
    const bool head = parser_ && parser_->is_header_done() && is_head(*parser_);
    // Every answer counted once, the parser's refusals included (their
    // method and path are empty when the request line never arrived).
    const auto& req = parser_->get();
    count_http_answer(std::string_view(req.method_string().data(), req.method_string().size()),
                      std::string_view(req.target().data(), req.target().size()), answer.response.status);
    out_ = wire_response(std::move(answer), head, keep_alive, served_);
    written_ = 0;
    write_began_ = SteadyClock::now();
    writing_ = true;
    write_more(keep_alive);
  }

  // Writes what the socket takes now; waits for room only when it is full.
  void write_more(bool keep_alive) {
    const size_t head_size = out_.head.size();
    const size_t total = head_size + out_.body.size();
    while (written_ < total) {
      const size_t in_head = std::min(written_, head_size);
      const size_t in_body = written_ - in_head;
      const std::array<net::const_buffer, 2> bytes{
          net::buffer(out_.head.data() + in_head, head_size - in_head),
          net::buffer(out_.body.data() + in_body, out_.body.size() - in_body)};
      error_code ec;
      const size_t n = stream_.socket().write_some(bytes, ec);
      if (ec == net::error::would_block || ec == net::error::try_again) return wait_writable(keep_alive);
      if (ec) return close_now();
      written_ += n;
    }
    writing_ = false;
    if (write_timer_) write_timer_->cancel();
    out_ = {};
    if (keep_alive) return next_request();
    linger();
  }

  // After kSendGrace, the client must have taken the answer at
  // kMinSendRate on average, or it is dropped.
  void wait_writable(bool keep_alive) {
    const auto deadline = write_began_ + std::max<SteadyClock::duration>(kSendGrace, time_for(written_, kMinSendRate));
    if (SteadyClock::now() >= deadline) return drop();
    if (!write_timer_) write_timer_.emplace(stream_.get_executor());
    write_timer_->expires_at(deadline);
    write_timer_->async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec && self->writing_) self->drop();
    });
    stream_.socket().async_wait(tcp::socket::wait_write, [self = shared_from_this(), keep_alive](const error_code& ec) {
      if (ec) return self->close_now();
      self->write_more(keep_alive);
    });
  }

  // A client too slow to read its answer: the connection is reset, so that
  // the kernel lets go of what it still holds for it at once.
  void drop() {
    writing_ = false;
    error_code ignored;
    stream_.socket().set_option(net::socket_base::linger(true, 0), ignored);
    stream_.socket().close(ignored);
  }

  void release_body() {
    if (body_held_ == 0) return;
    shared_.budgets.give_body(body_held_);
    body_held_ = 0;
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
  Shared& shared_;
  std::string remote_addr_;
  std::string client_;
  ClientBudgets::Kind kind_;
  uint16_t local_port_ = 0;
  char first_[kFirstRead];
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  FoldScan fold_;
  size_t scanned_ = 0;  // bytes of buffer_ the fold scan has seen
  size_t body_held_ = 0;  // bytes taken from the bodies-in-flight budget
  size_t body_read_ = 0;
  Outgoing out_;
  size_t written_ = 0;
  bool writing_ = false;
  SteadyClock::time_point write_began_;
  std::optional<net::steady_timer> write_timer_;
  SteadyClock::time_point began_;
  size_t served_ = 0;
  SteadyClock::time_point linger_until_;
  size_t drained_ = 0;
  // Only a closing connection needs somewhere to drop bytes.
  std::unique_ptr<char[]> sink_;
};

// Refuses a connection beyond its client's budget without a session: one
// short answer if the socket takes it at once, then the close.
void refuse_connection(tcp::socket& socket) {
  static const std::string kAnswer = [] {
    Outgoing out = wire_response(busy(kTooManyConnections), false, false, 0);
    return out.head + out.body;
  }();
  (void)::send(socket.native_handle(), kAnswer.data(), kAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  count_http_answer("", "", 503);
  error_code ignored;
  socket.close(ignored);
}

size_t open_descriptors() {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace

// Each worker thread runs an event loop of its own, and every connection
// belongs to one of them: a request is read, answered and written by one
// thread, with no hand-off between threads on the way. Connections are dealt
// to the loops in turn, once their client's budget has room for them.
struct HttpServer::Impl {
  using Guard = net::executor_work_guard<net::io_context::executor_type>;
  Shared shared;
  std::vector<std::unique_ptr<net::io_context>> loops;
  std::vector<Guard> guards;
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::steady_timer> retry;
  size_t next_loop = 0;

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

  ClientBudgets::Kind kind_of(const net::ip::address& a) const {
    if (shared.peers->contains(a.to_string())) return ClientBudgets::Kind::Peer;
    if (a == net::ip::address_v4::loopback() || a == net::ip::address_v6::loopback()) {
      return ClientBudgets::Kind::Local;
    }
    return ClientBudgets::Kind::Anonymous;
  }

  void accept() {
    net::io_context& loop = *loops[next_loop];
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
      error_code e;
      const auto remote = socket.remote_endpoint(e);
      if (e) {
        socket.close(e);
        return accept();
      }
      const net::ip::address address = plain(remote.address());
      std::string client = client_key(address);
      const ClientBudgets::Kind kind = kind_of(address);
      if (!shared.budgets.open_connection(client, kind)) {
        refuse_connection(socket);
        return accept();
      }
      next_loop = (next_loop + 1) % loops.size();
      // The session starts on its own loop's thread, which alone touches it.
      auto session = std::make_shared<Session>(std::move(socket), shared, address.to_string(), std::move(client), kind);
      net::post(session->executor(), [session] { session->start(); });
      accept();
    });
  }

  // Literal peer addresses now; names on a thread of their own, so that a
  // slow name server does not hold up the start.
  void learn_peers() {
    std::vector<std::string> names;
    for (const std::string& url : shared.context.peers) {
      const std::string host = url_host(url);
      error_code ec;
      const auto a = net::ip::make_address(host, ec);
      if (!ec) {
        shared.peers->add(a);
      } else if (!host.empty()) {
        names.push_back(host);
      }
    }
    if (names.empty()) return;
    std::thread([peers = shared.peers, names = std::move(names)] {
      net::io_context io;
      tcp::resolver resolver(io);
      for (const std::string& name : names) {
        error_code ec;
        for (const auto& entry : resolver.resolve(name, "", ec)) peers->add(entry.endpoint().address());
      }
    }).detach();
  }
};

HttpServer::HttpServer(ServerContext context) : impl_(std::make_unique<Impl>()) {
  // Large bodies get pages of their own, handed back to the system as soon
  // as they are freed: memory taken by a burst of bodies returns after it,
  // rather than staying with the allocator (which by default raises this
  // threshold to the largest block it has freed).
  ::mallopt(M_MMAP_THRESHOLD, kOwnPagesFrom);
  impl_->shared.context = std::move(context);
  impl_->learn_peers();
  prepare_builtin_files();
}

HttpServer::~HttpServer() = default;

std::optional<std::string> HttpServer::bind(uint16_t port, const std::optional<std::string>& address) {
  // Idle connections cost a descriptor each; allow as many as the system
  // lets this process have, and share them out.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    // Each event loop takes a few descriptors of its own once it runs.
    impl_->shared.budgets.set_descriptors(files.rlim_cur, open_descriptors() + 3 * kHttpWorkers);
  }
  error_code ec;
  tcp::acceptor& a = *impl_->acceptor;
  auto listen_on = [&](const tcp::endpoint& endpoint, bool dual_stack) {
    // Only SO_REUSEADDR: SO_REUSEPORT would let a second node bind the same
    // port and share its requests.
    if (!a.open(endpoint.protocol(), ec) && !a.set_option(tcp::acceptor::reuse_address(true), ec) &&
        (!dual_stack || !a.set_option(net::ip::v6_only(false), ec)) && !a.bind(endpoint, ec) &&
        !a.listen(net::socket_base::max_listen_connections, ec)) {
      port_ = a.local_endpoint(ec).port();
      if (!ec) return true;
    }
    error_code ignored;
    a.close(ignored);
    return false;
  };
  if (address) {
    const auto chosen = net::ip::make_address(*address, ec);
    if (ec) return "\"" + *address + "\" is not an IP address";
    if (listen_on(tcp::endpoint(chosen, port), false)) return std::nullopt;
    return ec.message();
  }
  // All interfaces: one socket for IPv6 and IPv4 together, or IPv4 alone
  // where the system has no IPv6.
  if (listen_on(tcp::endpoint(net::ip::address_v6::any(), port), true)) return std::nullopt;
  if (listen_on(tcp::endpoint(net::ip::address_v4::any(), port), false)) return std::nullopt;
  return ec.message();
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
  // No loop runs any more, so nothing else touches the listener: closed
  // here, new connections are refused rather than left waiting in its queue.
  error_code ignored;
  impl_->acceptor->close(ignored);
}

void HttpServer::stop() {
  net::post(*impl_->loops[0], [impl = impl_.get()] {
    error_code ignored;
    impl->acceptor->close(ignored);
  });
  for (auto& guard : impl_->guards) guard.reset();
  for (auto& loop : impl_->loops) loop->stop();
  impl_->shared.handlers.stop();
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
    FoldScan fold;
    fold.feed(input);
    if (fold.folded()) {
      write(WireAnswer{json_error(400, "Could not read the request"), {}}, false);
      break;
    }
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
