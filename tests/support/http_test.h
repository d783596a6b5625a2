// A small synchronous HTTP/1.1 client and server for the tests, on loopback
// only. The client talks to the real program the way an ordinary browser or
// script would; the server stands in for peers and other nodes that the
// program's own client talks to. Neither is part of the program, and both
// are kept deliberately plain: a request, an answer, no retries beyond one
// reconnect of a kept-alive connection the other side had already closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace z1::test {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The answer to one request; `status` is 0 and `error` says why when there
// was no answer at all.
struct HttpResult {
  int status = 0;
  std::string body;
  HttpHeaders headers;
  std::string error;
  explicit operator bool() const { return status != 0; }
  // The first header of that name (any case), or "".
  std::string header(std::string_view name) const;
};

// Requests to 127.0.0.1:`port`. By default each request has a connection of
// its own; with keep-alive the connection is reused for as long as the
// server keeps it open.
class TestHttpClient {
 public:
  explicit TestHttpClient(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(20));
  ~TestHttpClient();
  TestHttpClient(const TestHttpClient&) = delete;
  TestHttpClient& operator=(const TestHttpClient&) = delete;

  void set_keep_alive(bool on) { keep_alive_ = on; }
  // For each whole request: connecting, sending and the whole answer.
  void set_limit(std::chrono::milliseconds limit) { limit_ = limit; }

  HttpResult get(const std::string& target, const HttpHeaders& headers = {});
  HttpResult post(const std::string& target, std::string_view body, const std::string& content_type,
                  const HttpHeaders& headers = {});
  HttpResult request(const std::string& method, const std::string& target, std::string_view body,
                     const HttpHeaders& headers);

 private:
  struct Connection;
  uint16_t port_;
  std::chrono::milliseconds limit_;
  bool keep_alive_ = false;
  std::unique_ptr<Connection> connection_;
};

// One-off requests on a fresh connection.
HttpResult test_get(uint16_t port, const std::string& target,
                    std::chrono::milliseconds limit = std::chrono::seconds(20));
HttpResult test_post(uint16_t port, const std::string& target, std::string_view body,
                     const std::string& content_type, std::chrono::milliseconds limit = std::chrono::seconds(20));

struct TestRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target without its query
  std::string body;
  HttpHeaders headers;
  std::string header(std::string_view name) const;
};

struct TestResponse {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain";
  void set(std::string body_text, std::string type) {
    body = std::move(body_text);
    content_type = std::move(type);
  }
};

using TestHandler = std::function<void(const TestRequest&, TestResponse&)>;

// A certificate and its key for a TLS server; the caller keeps both alive
// while the server runs.
struct TlsIdentity {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
};

// A server on `address` (a port the system picks), one thread per
// connection, every request answered by `handler` (which may be called
// from several threads at once). Serves until destroyed; destruction waits
// for handlers still running.
class TestHttpServer {
 public:
  explicit TestHttpServer(TestHandler handler, const std::string& address = "127.0.0.1",
                          const TlsIdentity* tls = nullptr);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  bool started() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https) followed by `rest`.
  std::string url(const std::string& rest = "") const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  bool tls_ = false;
};

}  // namespace z1::test
