/*
 * A small HTTP/1.1 client and server for tests, built on Boost.Beast. The client runs each
 * asynchronous step to completion on its own io_context, so every call is synchronous and bounded
 * by a time limit. It keeps one connection alive between requests and retries once when a reused
 * connection turns out to be closed. The server accepts on one polling thread and serves each
 * connection on its own thread, optionally over TLS, passing each parsed request to the handler.
 * Its destructor stops accepting, wakes blocked connections and joins every thread.
 */
#include "http_test.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <openssl/ssl.h>

namespace z1::test {

namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// Answers and requests larger than this are refused; far above anything a
// test sends or the program answers.
constexpr size_t kBodyLimit = 64u << 20;

std::string text(beast::string_view v) { return std::string(v.data(), v.size()); }

// The match ignores case and returns the first matching header; an absent header and an empty one
// both give "".
std::string find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (beast::iequals(n, beast::string_view(name.data(), name.size()))) return v;
  }
  return "";
}

// Runs one asynchronous step on `io` to its end (the stream's own time
// limit ends it early) and returns its error.
template <class Start>
error_code run_step(net::io_context& io, Start start) {
  // The handler keeps only the error and ignores any byte count. restart() is needed because an
  // earlier run() leaves the context stopped, and a stopped context would return at once without
  // running the step.
  error_code result;
  start([&result](const error_code& ec, auto&&...) { result = ec; });
  io.restart();
  io.run();
  return result;
}

}  // namespace

std::string HttpResult::header(std::string_view name) const { return find_header(headers, name); }
std::string TestRequest::header(std::string_view name) const { return find_header(headers, name); }

// --- client --------------------------------------------------------------

struct TestHttpClient::Connection {
  net::io_context io;
  beast::tcp_stream stream{io};
  beast::flat_buffer buffer;
  // Whether the next request may reuse this connection: set after connecting, cleared on any
  // failure or when either side declines keep-alive.
  bool open = false;
};

TestHttpClient::TestHttpClient(uint16_t port, std::chrono::milliseconds limit) : port_(port), limit_(limit) {}
TestHttpClient::~TestHttpClient() = default;

HttpResult TestHttpClient::get(const std::string& target, const HttpHeaders& headers) {
  return request("GET", target, {}, headers);
}

HttpResult TestHttpClient::post(const std::string& target, std::string_view body, const std::string& content_type,
                                const HttpHeaders& headers) {
  HttpHeaders all = headers;
  all.emplace_back("Content-Type", content_type);
  return request("POST", target, body, all);
}

HttpResult TestHttpClient::request(const std::string& method, const std::string& target, std::string_view body,
                                   const HttpHeaders& headers) {
  HttpResult out;
  // A kept-alive connection the server has closed meanwhile fails before
  // any answer arrives; the request then goes once more on a new one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Computed before any reconnect, so only a request on a reused connection is retried; a
    // failure on a fresh connection is reported.
    const bool reused = connection_ && connection_->open;
    if (!reused) {
      connection_ = std::make_unique<Connection>();
      Connection& c = *connection_;
      // The stream's expiry covers everything until it is reset, so it is set here for the connect
      // and again below for each request's write and read together.
      c.stream.expires_after(limit_);
      const tcp::endpoint to(net::ip::address_v4::loopback(), port_);
      if (error_code ec = run_step(c.io, [&](auto handler) { c.stream.async_connect(to, handler); })) {
        out.error = "connect: " + ec.message();
        return out;
      }
      error_code ignored;
      c.stream.socket().set_option(tcp::no_delay(true), ignored);
      c.open = true;
    }
    Connection& c = *connection_;
    c.stream.expires_after(limit_);

    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    // The default Host is loopback and the port; a caller's Host header replaces it instead of
    // adding a second one.
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    for (const auto& [name, value] : headers) {
      if (beast::iequals(name, "Host")) {
        req.set(http::field::host, value);
      } else {
        req.insert(name, value);
      }
    }
    // A body is attached when there is one, or always for POST and PUT, so an empty POST still
    // sends Content-Length: 0 while a plain GET sends no length.
    if (!body.empty() || method == "POST" || method == "PUT") {
      req.body() = std::string(body);
      req.prepare_payload();
    }
    req.keep_alive(keep_alive_);
    if (error_code ec = run_step(c.io, [&](auto handler) { http::async_write(c.stream, req, handler); })) {
      c.open = false;
      if (reused) continue;
      out.error = "write: " + ec.message();
      return out;
    }
    http::response_parser<http::string_body> parser;
    parser.header_limit(1u << 20);
    parser.body_limit(kBodyLimit);
    // An answer to HEAD has no body even when it states a length; skip stops the parser from
    // waiting for one.
    if (method == "HEAD") parser.skip(true);
    if (error_code ec =
            run_step(c.io, [&](auto handler) { http::async_read(c.stream, c.buffer, parser, handler); })) {
      c.open = false;
      // Retries only when nothing of the answer arrived, with no parsed bytes and no buffered
      // bytes. A partly received answer is reported as an error instead.
      if (reused && !parser.got_some() && c.buffer.size() == 0) continue;
      out.error = "read: " + ec.message();
      return out;
    }
    const auto& res = parser.get();
    out.status = static_cast<int>(res.result_int());
    out.body = res.body();
    for (const auto& field : res) out.headers.emplace_back(text(field.name_string()), text(field.value()));
    // The connection is kept only when both this client and the server's answer allow it;
    // otherwise it is dropped so the next request connects anew.
    c.open = keep_alive_ && res.keep_alive();
    if (!c.open) connection_.reset();
    return out;
  }
  out.error = "the connection closed twice before an answer";
  return out;
}

// A new client per call, so each call uses a fresh connection.
HttpResult test_get(uint16_t port, const std::string& target, std::chrono::milliseconds limit) {
  TestHttpClient client(port, limit);
  return client.get(target);
}

HttpResult test_post(uint16_t port, const std::string& target, std::string_view body, const std::string& content_type,
                     std::chrono::milliseconds limit) {
  TestHttpClient client(port, limit);
  return client.post(target, body, content_type);
}

// --- server --------------------------------------------------------------

struct TestHttpServer::Impl {
  TestHandler handler;
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  // Set by the destructor and checked by the accept loop and between requests on each connection.
  std::atomic<bool> stopping{false};
  std::thread accepter;
  std::mutex mu;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> connections;  // guarded by mu
  // File descriptors of connections still being served, so the destructor can shut them down to
  // unblock their reads.
  std::set<int> open_fds;                // guarded by mu

  void accept_loop() {
    while (!stopping) {
      pollfd p{acceptor.native_handle(), POLLIN, 0};
      // The acceptor is non-blocking and polled with a 50 ms timeout, so the loop notices stopping
      // within about that time.
      if (::poll(&p, 1, 50) <= 0) continue;
      tcp::socket socket(io);
      error_code ec;
      acceptor.accept(socket, ec);
      if (ec) continue;
      // serve reads and writes synchronously, so the accepted socket must block.
      socket.non_blocking(false, ec);
      std::lock_guard<std::mutex> hold(mu);
      if (stopping) break;
      // Threads whose connection has ended are joined as new ones come.
      for (auto it = connections.begin(); it != connections.end();) {
        if (*it->done) {
          it->thread.join();
          it = connections.erase(it);
        } else {
          ++it;
        }
      }
      // Registered before the worker starts, so the destructor can see the connection even before
      // it is served.
      open_fds.insert(socket.native_handle());
      auto done = std::make_shared<std::atomic<bool>>(false);
      connections.push_back(Worker{std::thread([this, done, s = std::move(socket)]() mutable {
                                     serve(std::move(s));
                                     *done = true;
                                   }),
                                   done});
    }
  }

  void serve(tcp::socket socket) {
    const int fd = socket.native_handle();
    if (tls) {
      ssl::stream<tcp::socket&> stream(socket, *tls);
      error_code ec;
      stream.handshake(ssl::stream_base::server, ec);
      if (!ec) exchange(stream);
    } else {
      exchange(socket);
    }
    // Removal and close both happen under mu, so the destructor never shuts down a descriptor
    // number that closing has freed for reuse.
    std::lock_guard<std::mutex> hold(mu);
    open_fds.erase(fd);
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  template <class Stream>
  void exchange(Stream& stream) {
    beast::flat_buffer buffer;
    // At most 10,000 requests per connection; stopping is checked only between requests.
    for (int i = 0; i < 10'000 && !stopping; ++i) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(1u << 20);
      parser.body_limit(kBodyLimit);
      error_code ec;
      http::read(stream, buffer, parser, ec);
      if (ec) return;
      const auto& req = parser.get();
      TestRequest request;
      request.method = text(req.method_string());
      request.target = text(req.target());
      // The path is the target up to the first '?', or the whole target when there is none.
      request.path = request.target.substr(0, request.target.find('?'));
      request.body = req.body();
      for (const auto& field : req) request.headers.emplace_back(text(field.name_string()), text(field.value()));
      TestResponse answer;
      handler(request, answer);
      http::response<http::string_body> res;
      res.version(11);
      res.result(static_cast<unsigned>(answer.status));
      if (!answer.content_type.empty()) res.set(http::field::content_type, answer.content_type);
      res.body() = std::move(answer.body);
      // Keep-alive follows the request (HTTP/1.1 keeps the connection unless the request asks to
      // close it); after a closing answer the loop ends.
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(stream, res, ec);
      if (ec || !res.keep_alive()) return;
    }
  }
};

// Any failure, whether the certificate, key, address, bind or listen, returns early without
// starting the accept thread, so nothing is ever accepted.
TestHttpServer::TestHttpServer(TestHandler handler, const std::string& address, const TlsIdentity* tls)
    : impl_(std::make_unique<Impl>()), tls_(tls != nullptr) {
  impl_->handler = std::move(handler);
  if (tls != nullptr) {
    impl_->tls.emplace(ssl::context::tls_server);
    SSL_CTX* ctx = impl_->tls->native_handle();
    if (SSL_CTX_use_certificate(ctx, tls->cert) != 1 || SSL_CTX_use_PrivateKey(ctx, tls->key) != 1) return;
  }
  error_code ec;
  tcp::acceptor& a = impl_->acceptor;
  // Port 0 lets the system pick a free port, which is read back below into port_.
  const tcp::endpoint endpoint(net::ip::make_address(address, ec), 0);
  if (ec) return;
  // Each call returns the error code it set, so the chain stops at the first failure.
  if (a.open(endpoint.protocol(), ec) || a.set_option(tcp::acceptor::reuse_address(true), ec) ||
      a.bind(endpoint, ec) || a.listen(net::socket_base::max_listen_connections, ec) ||
      a.non_blocking(true, ec)) {
    return;
  }
  const auto bound = a.local_endpoint(ec);
  if (ec) return;
  port_ = bound.port();
  // The thread holds a raw Impl pointer; the destructor joins it before impl_ is destroyed.
  impl_->accepter = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

// The order matters: joining the accepter first means no new workers appear, and the list is
// swapped out under mu but joined outside it, because each worker takes mu at the end of serve and
// joining under the lock would deadlock.
TestHttpServer::~TestHttpServer() {
  impl_->stopping = true;
  if (impl_->accepter.joinable()) impl_->accepter.join();
  std::vector<Impl::Worker> connections;
  {
    std::lock_guard<std::mutex> hold(impl_->mu);
    // Wakes connections waiting for a request; a handler still running
    // finishes first.
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    connections.swap(impl_->connections);
  }
  for (auto& w : connections) w.thread.join();
}

// The scheme follows whether a TLS identity was given.
std::string TestHttpServer::url(const std::string& rest) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + rest;
}

}  // namespace z1::test
