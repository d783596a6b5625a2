#include "node/http/client.h"

#include <httplib.h>
#include <signal.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "node/http/client_internal.h"

// The packaged httplib is a compiled library; its header must be read with
// the same switches it was built with (they come from its pkg-config file),
// and https peers and seeds need the TLS part.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#error "httplib must be compiled with its OpenSSL support"
#endif

namespace z1 {
namespace {

using Clock = std::chrono::steady_clock;

// Our own short texts for the ways a request can fail; callers show them
// verbatim, so they stay fixed.
constexpr const char* kBadUrl = "not an http or https URL";
constexpr const char* kTimedOut = "timed out";
constexpr const char* kTooLarge = "answer too large";
constexpr const char* kTlsSetup = "TLS setup failed";
constexpr const char* kFailed = "request failed";

constexpr std::chrono::milliseconds kPhaseMargin{50};

std::string error_text(httplib::Error error) {
  switch (error) {
    case httplib::Error::Connection: return "connection failed";
    case httplib::Error::ConnectionTimeout: return "connection timed out";
    case httplib::Error::Read: return "read failed";
    case httplib::Error::Write: return "write failed";
    case httplib::Error::SSLConnection: return "TLS handshake failed";
    case httplib::Error::SSLLoadingCerts: return "TLS certificates not loaded";
    case httplib::Error::SSLServerVerification: return "TLS certificate not trusted";
    case httplib::Error::Compression: return "bad compressed answer";
    case httplib::Error::Canceled: return "canceled";
    default: return kFailed;
  }
}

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

// httplib's timeouts apply to each connect, read and write separately; this
// stops the request when the overall limit runs out. stop() only shuts the
// socket down while a request is in flight, which makes the waiting read or
// write fail at once.
class Watchdog {
 public:
  Watchdog(httplib::ClientImpl& client, Clock::time_point deadline)
      : thread_([this, &client, deadline] {
          std::unique_lock lock(mutex_);
          if (!wake_.wait_until(lock, deadline, [this] { return done_; })) {
            fired_ = true;
            lock.unlock();
            client.stop();
          }
        }) {}
  ~Watchdog() { finish(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Ends the watch; true when the limit had run out and the request was
  // stopped.
  bool finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;  // last: it uses the members above
};

// Writing to a peer that has hung up raises SIGPIPE, which would end the
// whole node; the failed write is reported as an error instead. A handler
// someone installed on purpose is left alone.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      signal(SIGPIPE, SIG_IGN);
    }
  });
}

enum class Stop { none, not_200, too_large, timed_out };

struct Exchange {
  bool done = false;       // the whole answer arrived
  bool head_seen = false;  // the status line and headers arrived
  int status = 0;
  std::string body;
  std::string error;  // the client's text when !done
  Stop stop = Stop::none;
};

// One request on a fresh connection, finished by `deadline`. The body is
// collected as it arrives so that an answer over `limit` is dropped as soon
// as it gets there, and never held whole. With `only_200`, any other status
// ends the exchange after the head.
Exchange exchange(const Target& target, httplib::Request& request, size_t limit, bool only_200,
                  Clock::time_point deadline) {
  Exchange ex;
  auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  if (remaining.count() <= 0) {
    ex.error = kTimedOut;
    return ex;
  }

  std::unique_ptr<httplib::ClientImpl> client;
  if (target.tls) {
    client = std::make_unique<httplib::SSLClient>(target.host, target.port);
  } else {
    client = std::make_unique<httplib::ClientImpl>(target.host, target.port);
  }
  if (!client->is_valid()) {
    ex.error = kTlsSetup;
    return ex;
  }
  client->set_keep_alive(false);
  client->set_follow_location(false);
  // Head and body leave in separate writes; without this the body waits for
  // the peer's delayed acknowledgement of the head, about 40 ms a request.
  client->set_tcp_nodelay(true);
  // Each phase may take what is left of the limit and a little more, so that
  // running out of time is always noticed by the watchdog or the deadline,
  // and reported as such, rather than as a read that happened to end first.
  const auto phase = remaining + kPhaseMargin;
  client->set_connection_timeout(phase);
  client->set_read_timeout(phase);
  client->set_write_timeout(phase);

  request.response_handler = [&ex, limit, only_200](const httplib::Response& answer) {
    ex.head_seen = true;
    ex.status = answer.status;
    if (only_200 && answer.status != 200) {
      ex.stop = Stop::not_200;
      return false;
    }
    // A declared length over the limit is refused before any of it is read;
    // a compressed body's length says nothing about its size once unpacked.
    if (!answer.has_header("Content-Encoding") && answer.has_header("Content-Length")) {
      std::string declared = answer.get_header_value("Content-Length");
      uint64_t length = 0;
      auto [ptr, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
      if (ec == std::errc::result_out_of_range ||
          (ec == std::errc() && ptr == declared.data() + declared.size() && length > limit)) {
        ex.stop = Stop::too_large;
        return false;
      }
    }
    return true;
  };
  request.content_receiver = [&ex, limit, deadline](const char* data, size_t size, uint64_t,
                                                    uint64_t) {
    if (Clock::now() >= deadline) {
      ex.stop = Stop::timed_out;
      return false;
    }
    if (size > limit - ex.body.size()) {
      ex.stop = Stop::too_large;
      return false;
    }
    ex.body.append(data, size);
    return true;
  };

  httplib::Response answer;
  httplib::Error error = httplib::Error::Success;
  bool sent;
  bool stopped;
  {
    Watchdog watchdog(*client, deadline);
    sent = client->send(request, answer, error);
    stopped = watchdog.finish();
  }
  if (sent) {
    ex.done = true;
    ex.head_seen = true;
    ex.status = answer.status;
    return ex;
  }
  if (ex.stop == Stop::too_large) {
    ex.error = kTooLarge;
  } else if (ex.stop == Stop::timed_out || stopped || Clock::now() >= deadline) {
    ex.error = kTimedOut;
  } else {
    ex.error = error_text(error);
  }
  return ex;
}

}  // namespace

namespace detail {

Result<std::string, std::string> http_get_within(const std::string& url,
                                                 std::chrono::milliseconds limit) {
  try {
    const Clock::time_point deadline = Clock::now() + limit;
    ignore_sigpipe_once();
    std::optional<Target> target = parse_url(url);
    if (!target) return Err("cannot reach " + url + " (" + kBadUrl + ")");
    httplib::Request request;
    request.method = "GET";
    request.path = target->path;
    Exchange ex = exchange(*target, request, kGetAnswerLimit, true, deadline);
    // A 204 arrives complete without the head being offered first, having
    // no body, so the status is checked here as well.
    if (ex.done && ex.status == 200) return std::move(ex.body);
    if (ex.done || ex.stop == Stop::not_200) {
      return Err(url + " answered " + std::to_string(ex.status));
    }
    if (!ex.head_seen) return Err("cannot reach " + url + " (" + ex.error + ")");
    return Err(std::move(ex.error));
  } catch (...) {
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
    httplib::Request request;
    request.method = "POST";
    request.path = target->path;
    request.set_header("Content-Type", content_type);
    request.body = std::string(body);
    Exchange ex = exchange(*target, request, kPostAnswerLimit, false, deadline);
    if (!ex.done) return Err(std::move(ex.error));
    return HttpAnswer{ex.status, std::move(ex.body)};
  } catch (...) {
    return Err(std::string(kFailed));
  }
}

}  // namespace detail

Result<std::string, std::string> http_get(const std::string& url) {
  return detail::http_get_within(url, std::chrono::seconds(kRequestSeconds));
}

Result<HttpAnswer, std::string> http_post(const std::string& url, const std::string& content_type,
                                          std::string_view body) {
  return detail::http_post_within(url, content_type, body, std::chrono::seconds(kRequestSeconds));
}

}  // namespace z1
