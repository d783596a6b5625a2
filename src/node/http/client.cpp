/*
 * Performs one HTTP/1.1 GET or POST per call over a fresh TCP or TLS connection, with a single
 * deadline covering every step. The public functions take the deadline first, parse the URL into a
 * Target, build the request and pass it to exchange(). exchange() runs its own io_context through
 * name lookup, connect and an optional TLS handshake, then a Call writes the request and reads the
 * head and then the body. The io_context, streams, timer and Call all live on exchange's stack and
 * their handlers capture them by reference, which is why io.run_until is called before exchange
 * returns. The Exchange record the Call fills is then turned into the error texts that client.h
 * promises.
 */
#include "node/http/client.h"

#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <openssl/ssl.h>

#include "node/http/client_internal.h"

namespace z1 {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Our own short texts for the ways a request can fail; callers show them
// verbatim, so they stay fixed.
constexpr const char* kBadUrl = "not an http or https URL";
constexpr const char* kTimedOut = "timed out";
constexpr const char* kTooLarge = "answer too large";
constexpr const char* kTlsSetup = "TLS setup failed";
constexpr const char* kFailed = "request failed";
constexpr const char* kConnection = "connection failed";
constexpr const char* kWrite = "write failed";
constexpr const char* kRead = "read failed";
constexpr const char* kHandshake = "TLS handshake failed";
constexpr const char* kNotTrusted = "TLS certificate not trusted";
constexpr const char* kNoCertificates = "TLS certificates not loaded";

// The host is kept without brackets, so exchange re-adds them for the Host header whenever the
// host contains ':'.
struct Target {
  bool tls = false;
  std::string host;
  int port = 0;
  std::string path;  // what follows the host: path and query, at least "/"
};

// scheme "://" host [":" port] [path]; the host may be a bracketed IPv6
// literal. User names in the authority are not accepted.
std::optional<Target> parse_url(std::string_view url) {
  Target t;
  if (url.starts_with("http://")) {
    t.tls = false;
    t.port = 80;
    url.remove_prefix(7);
  } else if (url.starts_with("https://")) {
    t.tls = true;
    t.port = 443;
    url.remove_prefix(8);
  } else {
    return std::nullopt;
  }
  size_t end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);
  // A fragment never goes on the wire.
  rest = rest.substr(0, rest.find('#'));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host = authority;
  std::optional<std::string_view> port_text;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port_text = after.substr(1);
    }
  } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  if (port_text) {
    // More than five digits can never be a port. from_chars must consume the whole text, so "80a"
    // fails; "99999" passes the length check but fails the range check.
    if (port_text->empty() || port_text->size() > 5) return std::nullopt;
    int port = 0;
    auto [ptr, ec] = std::from_chars(port_text->data(), port_text->data() + port_text->size(), port);
    if (ec != std::errc() || ptr != port_text->data() + port_text->size() || port < 1 ||
        port > 65535) {
      return std::nullopt;
    }
    t.port = port;
  }
  t.host = std::string(host);
  t.path = rest.empty() || rest[0] != '/' ? "/" + std::string(rest) : std::string(rest);
  return t;
}

// Writing to a peer that has hung up raises SIGPIPE, which would end the
// whole node; the failed write is reported as an error instead. A handler
// someone installed on purpose is left alone.
void ignore_sigpipe_once() {
  static std::once_flag once;
  // call_once ensures the check and change happen once per process, even when several threads make
  // their first request together.
  std::call_once(once, [] {
    struct sigaction current {};
    // signal() changes the disposition for the whole process, so every thread's failed write
    // becomes an EPIPE error instead of ending the node.
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      signal(SIGPIPE, SIG_IGN);
    }
  });
}

// done with an empty error is a full answer. Under only_200, done with another status means the
// head was read but the body never was.
struct Exchange {
  bool done = false;       // the whole answer arrived
  bool head_seen = false;  // the status line and headers arrived
  int status = 0;
  std::string body;
  std::string error;  // our text when !done
};

// One request on a fresh connection, over a plain or a TLS stream, every
// step bounded by one deadline. The answer's body is read into a parser
// whose limit refuses an answer over `limit` as soon as it is known to be
// larger, and never holds more. With `only_200`, any other status ends the
// exchange after the head.
template <class Stream>
class Call {
 public:
  // stream and request are borrowed from exchange. Every completion path ends in exactly one call
  // to end_, which cancels the watchdog and the resolver so the io_context can run out of work.
  Call(Stream& stream, http::request<http::string_body>& request, size_t limit, bool only_200,
       Clock::time_point deadline, std::function<void()> end)
      : stream_(stream), request_(request), limit_(limit), only_200_(only_200), deadline_(deadline),
        end_(std::move(end)) {}

  // Runs after the TCP connection (and TLS handshake) is made.
  void send() {
    // This expiry covers the write and both reads. When it passes, Beast fails the pending
    // operation with beast::error::timeout.
    beast::get_lowest_layer(stream_).expires_at(deadline_);
    http::async_write(stream_, request_, [this](const error_code& ec, size_t) {
      if (ec) return fail(ec, kWrite);
      // The limits are set before the head is read. A Content-Length already over limit_ therefore
      // fails the header read itself with body_limit, so no body byte is read.
      parser_.header_limit(64 * 1024);
      parser_.body_limit(limit_);
      http::async_read_header(stream_, buffer_, parser_, [this](const error_code& e, size_t) { on_head(e); });
    });
  }

  Exchange ex;

 private:
  void on_head(const error_code& ec) {
    // The head was fully parsed even though the read failed, so the status can still be taken. A
    // non-200 under only_200 is reported as that status rather than as too large.
    if (ec == http::error::body_limit) {
      ex.head_seen = true;
      ex.status = static_cast<int>(parser_.get().result_int());
      if (only_200_ && ex.status != 200) return finish_not_200();
      return fail(ec, kRead);
    }
    if (ec) return fail(ec, kRead);
    ex.head_seen = true;
    ex.status = static_cast<int>(parser_.get().result_int());
    if (only_200_ && ex.status != 200) return finish_not_200();
    // The same buffer and parser carry on, so body bytes that arrived with the head are kept.
    http::async_read(stream_, buffer_, parser_, [this](const error_code& e, size_t) {
      if (e) return fail(e, kRead);
      ex.done = true;
      ex.body = std::move(parser_.get().body());
      end_();
    });
  }
  void finish_not_200() {
    ex.done = true;
    close();
  }
  void fail(const error_code& ec, const char* what) {
    // The deadline test also catches failures caused by the watchdog closing the socket, which
    // arrive with a code other than timeout.
    if (ec == beast::error::timeout || Clock::now() >= deadline_) {
      ex.error = kTimedOut;
    } else if (ec == http::error::body_limit) {
      ex.error = kTooLarge;
    } else {
      ex.error = what;
    }
    close();
  }
  void close() {
    error_code ignored;
    // Only the socket is closed; no TLS shutdown is sent, and close errors are ignored.
    beast::get_lowest_layer(stream_).socket().close(ignored);
    end_();
  }

  Stream& stream_;
  http::request<http::string_body>& request_;
  size_t limit_;
  bool only_200_;
  Clock::time_point deadline_;
  std::function<void()> end_;
  beast::flat_buffer buffer_;
  http::response_parser<http::string_body> parser_;
};

bool is_ip_literal(const std::string& host) {
  error_code ec;
  (void)net::ip::make_address(host, ec);
  return !ec;
}

// The caller's request is modified here. The Host header always carries the port: "::1" on 8443
// becomes "[::1]:8443", and "example.org" on 443 becomes "example.org:443".
Exchange exchange(const Target& target, http::request<http::string_body>& request, size_t limit, bool only_200,
                  Clock::time_point deadline) {
  Exchange failed;
  if (Clock::now() >= deadline) {
    failed.error = kTimedOut;
    return failed;
  }
  request.set(http::field::host, target.host.find(':') != std::string::npos
                                     ? "[" + target.host + "]:" + std::to_string(target.port)
                                     : target.host + ":" + std::to_string(target.port));
  request.set(http::field::connection, "close");
  request.prepare_payload();

  // The calling thread runs this io_context itself, so the call blocks until the exchange ends.
  net::io_context io;
  std::optional<ssl::context> tls;
  std::optional<beast::tcp_stream> plain_stream;
  std::optional<ssl::stream<beast::tcp_stream>> tls_stream;
  if (target.tls) {
    error_code ec;
    tls.emplace(ssl::context::tls_client);
    tls->set_verify_mode(ssl::verify_peer, ec);
    if (ec) {
      failed.error = kTlsSetup;
      return failed;
    }
    // If the system trust store cannot be loaded, the error is kNoCertificates rather than a
    // generic setup failure.
    tls->set_default_verify_paths(ec);
    if (ec) {
      failed.error = kNoCertificates;
      return failed;
    }
    tls_stream.emplace(io, *tls);
    // The certificate is checked against target.host. A zero return from SSL_set_tlsext_host_name
    // also counts as a setup failure.
    tls_stream->set_verify_callback(ssl::host_name_verification(target.host), ec);
    // Name the server for virtual hosting; an address is never sent as a name.
    if (ec || (!is_ip_literal(target.host) &&
               !SSL_set_tlsext_host_name(tls_stream->native_handle(), target.host.c_str()))) {
      failed.error = kTlsSetup;
      return failed;
    }
  } else {
    plain_stream.emplace(io);
  }
  // Both stream kinds expose the same TCP layer, so resolve, connect and fail are written once for
  // both.
  beast::tcp_stream& tcp_stream = tls_stream ? tls_stream->next_layer() : *plain_stream;
  tcp::resolver resolver(io);
  // Name lookup is not bounded by the stream's timer; this one stops it.
  net::steady_timer watchdog(io);
  auto end = [&] {
    watchdog.cancel();
    resolver.cancel();
  };
  // Only one of these is emplaced. result refers to that Call's Exchange, so failures before
  // send() are recorded in the same place the Call fills.
  std::optional<Call<beast::tcp_stream>> plain;
  std::optional<Call<ssl::stream<beast::tcp_stream>>> secure;
  if (tls_stream) {
    secure.emplace(*tls_stream, request, limit, only_200, deadline, end);
  } else {
    plain.emplace(*plain_stream, request, limit, only_200, deadline, end);
  }
  Exchange& result = secure ? secure->ex : plain->ex;
  // Failures here happen before any head arrives, so head_seen stays false.
  auto fail = [&](const error_code& ec, const char* what) {
    result.error = ec == beast::error::timeout || Clock::now() >= deadline ? kTimedOut : what;
    error_code ignored;
    tcp_stream.socket().close(ignored);
    end();
  };

  watchdog.expires_at(deadline);
  watchdog.async_wait([&](const error_code& ec) {
    // A set error code means end() cancelled the timer, so there is nothing to stop.
    if (ec) return;
    resolver.cancel();
    error_code ignored;
    tcp_stream.socket().close(ignored);
  });
  resolver.async_resolve(
      target.host, std::to_string(target.port), [&](const error_code& ec, tcp::resolver::results_type found) {
        if (ec) return fail(ec, kConnection);
        tcp_stream.expires_at(deadline);
        tcp_stream.async_connect(found, [&](const error_code& e, const tcp::endpoint&) {
          if (e) return fail(e, kConnection);
          error_code ignored;
          // Disabling Nagle's algorithm keeps the small request from being delayed.
          tcp_stream.socket().set_option(tcp::no_delay(true), ignored);
          if (!secure) return plain->send();
          tls_stream->async_handshake(ssl::stream_base::client, [&](const error_code& h) {
            if (h) {
              // A failed handshake with a verify result other than X509_V_OK means the chain or
              // name check failed, and it is reported as kNotTrusted.
              const bool untrusted = SSL_get_verify_result(tls_stream->native_handle()) != X509_V_OK;
              return fail(h, untrusted ? kNotTrusted : kHandshake);
            }
            secure->send();
          });
        });
      });
  // Every operation above ends by the deadline; the margin only covers
  // handlers already queued when it passed.
  io.run_until(deadline + std::chrono::milliseconds(500));
  Exchange out = std::move(result);
  // Stopping with nothing recorded means handlers were still pending when run_until gave up, which
  // counts as a timeout.
  if (!out.done && out.error.empty()) out.error = kTimedOut;
  return out;
}

}  // namespace

namespace detail {

Result<std::string, std::string> http_get_within(
    const std::string& url, std::chrono::milliseconds limit,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  try {
    // The deadline is taken first, so URL parsing and TLS setup count against the limit.
    const Clock::time_point deadline = Clock::now() + limit;
    ignore_sigpipe_once();
    std::optional<Target> target = parse_url(url);
    if (!target) return Err("cannot reach " + url + " (" + kBadUrl + ")");
    http::request<http::string_body> request(http::verb::get, target->path, 11);
    for (const auto& [name, value] : headers) request.set(name, value);
    // only_200 is true, so the body of a non-200 answer is never read.
    Exchange ex = exchange(*target, request, kGetAnswerLimit, true, deadline);
    if (ex.done && ex.status == 200) return std::move(ex.body);
    if (ex.done) return Err(url + " answered " + std::to_string(ex.status));
    if (!ex.head_seen) return Err("cannot reach " + url + " (" + ex.error + ")");
    return Err(std::move(ex.error));
  } catch (...) {
    // Any exception thrown during setup or the exchange becomes the fixed kFailed text.
    return Err(std::string(kFailed));
  }
}

Result<HttpAnswer, std::string> http_post_within(const std::string& url,
                                                 const std::string& content_type,
                                                 std::string_view body,
                                                 std::chrono::milliseconds limit) {
  try {
    const Clock::time_point deadline = Clock::now() + limit;
    ignore_sigpipe_once();
    std::optional<Target> target = parse_url(url);
    if (!target) return Err(std::string(kBadUrl));
    http::request<http::string_body> request(http::verb::post, target->path, 11);
    request.set(http::field::content_type, content_type);
    request.body() = std::string(body);
    // only_200 is false, so the body is read whatever the status, up to kPostAnswerLimit.
    Exchange ex = exchange(*target, request, kPostAnswerLimit, false, deadline);
    if (!ex.done) return Err(std::move(ex.error));
    return HttpAnswer{ex.status, std::move(ex.body)};
  } catch (...) {
    return Err(std::string(kFailed));
  }
}

}  // namespace detail

Result<std::string, std::string> http_get(const std::string& url,
                                          const std::vector<std::pair<std::string, std::string>>& headers) {
  // Every node caller uses the fixed kRequestSeconds limit.
  return detail::http_get_within(url, std::chrono::seconds(kRequestSeconds), headers);
}

Result<HttpAnswer, std::string> http_post(const std::string& url, const std::string& content_type,
                                          std::string_view body) {
  return detail::http_post_within(url, content_type, body, std::chrono::seconds(kRequestSeconds));
}

}  // namespace z1
