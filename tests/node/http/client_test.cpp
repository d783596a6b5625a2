// The HTTP client against real servers on 127.0.0.1: the tests' own small
// server for well-behaved answers, a raw socket server for misbehaving ones (silent,
// trickling, cut short, endless), and a TLS server with a certificate made
// here.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "http_test.h"
#include "node/http/client.h"
#include "node/http/client_internal.h"

namespace z1 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The limit the timing tests run with instead of kRequestSeconds.
constexpr auto kShortLimit = 1000ms;

using test::TestHttpServer;
using test::TestRequest;
using test::TestResponse;

// The number after `prefix` in the request's path, if the path is that.
std::optional<size_t> number_after(const TestRequest& req, std::string_view prefix) {
  // Yields a value only when the whole rest of the path is decimal digits. With prefix "/size/",
  // "/size/12" gives 12, while "/size/", "/other/12" and "/size/1a" give nothing, and the caller
  // answers those with 404.
  if (!req.path.starts_with(prefix) || req.path.size() == prefix.size()) return std::nullopt;
  const std::string digits = req.path.substr(prefix.size());
  // Checking for digits first keeps out signs and leading spaces, which std::stoul would otherwise
  // accept or skip.
  if (digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoul(digits);
}

// A server that answers `method` /size/N with N bytes of `fill`, and 404
// to anything else.
auto answer_of_size_asked(std::string method, char fill) {
  // The method is checked along with the path, so a client that sent the wrong method would get a
  // 404 and fail the size assertions.
  return [method = std::move(method), fill](const TestRequest& req, TestResponse& res) {
    const auto size = number_after(req, "/size/");
    if (req.method != method || !size) {
      res.status = 404;
      return;
    }
    res.set(std::string(*size, fill), "application/octet-stream");
  };
}

// Loops because send may take only part of the data. MSG_NOSIGNAL makes a peer that has already
// closed show up as an error return instead of a SIGPIPE that would end the test process. Returns
// false as soon as a send gives zero or an error.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Sleeps `total` in small steps; false when the server is shutting down.
bool pause_for(std::chrono::milliseconds total, const std::atomic<bool>& stopping) {
  // Sleeping in 5 ms steps lets a script notice the destructor's stop flag quickly, so joining the
  // server thread never waits out a script's full pause.
  auto until = Clock::now() + total;
  while (Clock::now() < until) {
    if (stopping) return false;
    std::this_thread::sleep_for(5ms);
  }
  return !stopping;
}

// A TCP server that reads each request's head and then hands the connection
// to a script, for answers no real server would give.
class RawServer {
 public:
  using Script = std::function<void(int fd, const std::atomic<bool>& stopping)>;
  // Binds port 0 on loopback so the OS picks a free port, then reads it back with getsockname. If
  // any step fails, port_ stays -1: started() is then false and run() returns at once.
  explicit RawServer(Script script) : script_(std::move(script)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (listener_ >= 0 && bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        listen(listener_, 16) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
      port_ = ntohs(a.sin_port);
    }
    // Started last because run() reads listener_ and port_, which must already be set.
    thread_ = std::thread([this] { run(); });
  }
  // The stop flag is set before the join so run() and any script in pause_for return. The listener
  // is closed only after the join, so run() never polls a closed descriptor.
  ~RawServer() {
    stopping_ = true;
    thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  std::string url(const std::string& rest = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + rest;
  }
  bool started() const { return port_ > 0; }

 private:
  // Serves one connection at a time on this thread. A second client waits in the listen backlog
  // until the script returns. The 20 ms poll timeout bounds how long a stop request can go unseen.
  void run() {
    while (!stopping_ && port_ > 0) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The connection is closed as soon as the script returns, which is how a script cuts a body
      // short.
      if (read_head(fd)) script_(fd, stopping_);
      close(fd);
    }
  }
  // Only the request head is waited for, until the blank line that ends it. Whatever was read is
  // then dropped, including any POST body, since the scripts never look at it. Returns false if
  // the peer closes, the server stops, or 5 s pass, and then the script is skipped.
  bool read_head(int fd) {
    std::string got;
    auto until = Clock::now() + 5s;
    while (got.find("\r\n\r\n") == std::string::npos) {
      if (stopping_ || Clock::now() >= until) return false;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  Script script_;
  int listener_ = -1;
  int port_ = -1;
  // Atomic because the destructor sets it from the test thread while run() and the scripts read it
  // on the server thread.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A port nothing listens on: the OS hands one out and it is closed again.
int closed_port() {
  // The socket is bound but never listens, so connecting to the port is refused once it is closed.
  // Returns -1 if bind or getsockname fails, and callers assert a positive port.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// --- GET ---------------------------------------------------------------

TEST(HttpGet, ReturnsTheBodyOfA200WithThePathAndQueryAsGiven) {
  TestHttpServer server([](const TestRequest& req, TestResponse& res) {
    if (req.method != "GET") {
      res.status = 405;
      return;
    }
    res.set("target=" + req.target, "text/plain");
  });
  ASSERT_TRUE(server.started());
  // The last two cases show the client turning an empty path into "/" and putting "/" in front of
  // a bare query.
  struct Case {
    std::string rest, target;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/api/status", "/api/status"},
      {"/api/blocks?from=3&to=9", "/api/blocks?from=3&to=9"},
      {"?x=1", "/?x=1"},
  };
  for (const auto& c : cases) {
    auto got = http_get(server.url(c.rest));
    ASSERT_TRUE(got.ok()) << c.rest << ": " << got.error();
    EXPECT_EQ(*got, "target=" + c.target) << c.rest;
  }
}

// Every status other than 200 is an error, including 204 and the 301 redirect, which is therefore
// not followed. /nowhere gets its 404 from the handler's fallback.
TEST(HttpGet, AnyOtherStatusIsReportedWithTheUrl) {
  TestHttpServer server([](const TestRequest& req, TestResponse& res) {
    const auto status = number_after(req, "/status/");
    if (req.method != "GET" || !status) {
      res.status = 404;
      return;
    }
    res.status = static_cast<int>(*status);
    // A 204 has no body.
    if (res.status != 204) res.set("some body", "text/plain");
  });
  ASSERT_TRUE(server.started());
  struct Case {
    std::string rest, status;
  } cases[] = {{"/nowhere", "404"},
               {"/status/500", "500"},
               {"/status/301", "301"},
               {"/status/204", "204"}};
  for (const auto& c : cases) {
    std::string url = server.url(c.rest);
    auto got = http_get(url);
    ASSERT_FALSE(got.ok()) << c.rest;
    EXPECT_EQ(got.error(), url + " answered " + c.status);
  }
}

// Staying under 0.5 s, about half of kShortLimit, shows the client returns right after the head
// instead of waiting for the 100000 promised bytes.
TEST(HttpGet, TheBodyOfAnotherStatusIsNotRead) {
  // The head promises a body that never comes: reading it would run into
  // the limit instead of reporting the status.
  RawServer server([](int fd, const std::atomic<bool>& stopping) {
    send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 100000\r\n\r\n");
    pause_for(3s, stopping);
  });
  ASSERT_TRUE(server.started());
  auto start = Clock::now();
  auto got = detail::http_get_within(server.url("/x"), kShortLimit);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), server.url("/x") + " answered 404");
  EXPECT_LT(seconds_since(start), 0.5);
}

TEST(HttpGet, NothingListeningCannotBeReached) {
  int port = closed_port();
  ASSERT_GT(port, 0);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/status";
  auto got = http_get(url);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "cannot reach " + url + " (connection failed)");
}

// Each text is refused before any connection is tried, with the same message. The list covers the
// wrong scheme, a missing scheme or host, ports 0 and 65536, a non-numeric or empty port, user
// info, and a single slash.
TEST(HttpGet, TextsThatAreNotHttpUrlsCannotBeReached) {
  for (std::string url : {"ftp://127.0.0.1/", "127.0.0.1:8080", "http://", "http://:80/",
                          "http://127.0.0.1:0/", "http://127.0.0.1:65536/", "http://127.0.0.1:8a/",
                          "http://127.0.0.1:/", "http://user@127.0.0.1/", "HTTP:/127.0.0.1"}) {
    auto got = http_get(url);
    ASSERT_FALSE(got.ok()) << url;
    EXPECT_EQ(got.error(), "cannot reach " + url + " (not an http or https URL)");
  }
}

// When the head never comes, the error carries the "cannot reach <url>" wrapper. The same timeout
// after the head (see the tests below) is a bare "timed out". The bounds allow scheduling slack
// around the 1 s limit.
TEST(HttpGet, AnAnswerWhoseHeadNeverComesRunsIntoTheLimit) {
  RawServer server([](int, const std::atomic<bool>& stopping) { pause_for(5s, stopping); });
  ASSERT_TRUE(server.started());
  auto start = Clock::now();
  auto got = detail::http_get_within(server.url(), kShortLimit);
  double took = seconds_since(start);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "cannot reach " + server.url() + " (timed out)");
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 2.5);
}

// With the head at 0.6 s, a fresh 1 s read timeout would end near 1.6 s. The 1.5 s upper bound
// only holds if the one deadline set at the start is kept.
TEST(HttpGet, ABodyThatStallsLateRunsIntoTheLimitOnTime) {
  // The head comes late and the body then stops: a read that started after
  // the head would on its own wait a whole read timeout past the limit.
  RawServer server([](int fd, const std::atomic<bool>& stopping) {
    if (!pause_for(600ms, stopping)) return;
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    pause_for(5s, stopping);
  });
  ASSERT_TRUE(server.started());
  auto start = Clock::now();
  auto got = detail::http_get_within(server.url(), kShortLimit);
  double took = seconds_since(start);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "timed out");
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 1.5);
}

// In the roughly 1 s before the limit, about 20 bytes should arrive. Requiring at least 10 proves
// the request timed out while data was still flowing.
TEST(HttpGet, ATrickledBodyRunsIntoTheOverallLimit) {
  // A byte every 50 ms keeps every single read far inside any per-read
  // timeout; only a limit on the whole request ends this (it would take
  // 50 s to finish).
  std::atomic<int> sent{0};
  RawServer server([&sent](int fd, const std::atomic<bool>& stopping) {
    if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n")) return;
    for (int i = 0; i < 1000; ++i) {
      if (!pause_for(50ms, stopping) || !send_all(fd, "x")) return;
      ++sent;
    }
  });
  ASSERT_TRUE(server.started());
  auto start = Clock::now();
  auto got = detail::http_get_within(server.url(), kShortLimit);
  double took = seconds_since(start);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "timed out");
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 2.5);
  EXPECT_GE(sent.load(), 10);  // the body really was arriving
}

// The GET limit is 8 MiB (8 × 1024 × 1024). A body of exactly that size is taken whole, and one
// byte more is refused.
TEST(HttpGet, AnswersUpToTheLimitAreTakenAndLargerOnesRefused) {
  TestHttpServer server(answer_of_size_asked("GET", 'b'));
  ASSERT_TRUE(server.started());
  ASSERT_EQ(kGetAnswerLimit, 8'388'608u);
  auto exact = http_get(server.url("/size/" + std::to_string(kGetAnswerLimit)));
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_EQ(exact->size(), kGetAnswerLimit);
  EXPECT_EQ(exact->find_first_not_of('b'), std::string::npos);

  auto over = http_get(server.url("/size/" + std::to_string(kGetAnswerLimit + 1)));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "answer too large");
}

// kCap is 256 MiB and only stops the server if the client never hangs up. Each chunk header
// "10000" is hex for 0x10000 = 65536 bytes. The 10 s limit is long enough that the size check, not
// the clock, has to end the request.
TEST(HttpGet, AnEndlessBodyIsCutOffAtTheLimit) {
  // Chunked, so no length is declared up front: the limit must be checked
  // as the bytes arrive.
  constexpr size_t kCap = 256u << 20;
  std::atomic<size_t> sent{0};
  RawServer server([&sent](int fd, const std::atomic<bool>& stopping) {
    if (!send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
    std::string chunk = "10000\r\n" + std::string(0x10000, 'e') + "\r\n";
    while (!stopping && sent < kCap) {
      if (!send_all(fd, chunk)) return;
      sent += 0x10000;
    }
  });
  ASSERT_TRUE(server.started());
  auto got = detail::http_get_within(server.url(), 10s);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "answer too large");
  // More than the limit minus one chunk sent means the client read close to the limit before
  // giving up. Less than kCap means it gave up early instead of draining everything. The server
  // loop ends when its send fails after the client closes.
  EXPECT_GT(sent.load(), kGetAnswerLimit - 0x10000);
  EXPECT_LT(sent.load(), kCap);
}

// The script returns after 10 of the 100 declared bytes, and run() then closes the socket, so the
// client sees end of stream mid-body.
TEST(HttpGet, ABodyCutShortIsAnError) {
  RawServer server([](int fd, const std::atomic<bool>&) {
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
  });
  ASSERT_TRUE(server.started());
  auto got = detail::http_get_within(server.url(), 5s);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "read failed");
}

// --- POST --------------------------------------------------------------

TEST(HttpPost, SendsTheContentTypeAndBody) {
  // The handler echoes the Content-Type header and the body, joined by "|", so one assertion
  // checks both arrived unchanged.
  TestHttpServer server([](const TestRequest& req, TestResponse& res) {
    if (req.method != "POST" || req.path != "/api/submit") {
      res.status = 404;
      return;
    }
    res.set(req.header("Content-Type") + "|" + req.body, "text/plain");
  });
  ASSERT_TRUE(server.started());
  // The explicit length of 10 keeps the leading NUL and the 0xff byte, so the case checks that
  // binary bytes survive both ways. The empty JSON body checks a zero-length POST.
  const std::string body("\x00\x01 binary\xff", 10);
  struct Case {
    std::string type, body;
  } cases[] = {{"application/octet-stream", body}, {"application/json", "{\"a\":1}"},
               {"application/json", ""}};
  for (const auto& c : cases) {
    auto got = http_post(server.url("/api/submit"), c.type, c.body);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, c.type + "|" + c.body);
  }
}

// Unlike http_get, http_post returns any status as a normal answer with its body: here both the
// handler's 500 and its fallback 404.
TEST(HttpPost, ErrorStatusesAreOrdinaryAnswers) {
  TestHttpServer server([](const TestRequest& req, TestResponse& res) {
    if (req.method != "POST" || req.path != "/broken") {
      res.status = 404;
      return;
    }
    res.status = 500;
    res.set("{\"error\":\"broken\"}", "application/json");
  });
  ASSERT_TRUE(server.started());
  auto broken = http_post(server.url("/broken"), "application/json", "{}");
  ASSERT_TRUE(broken.ok()) << broken.error();
  EXPECT_EQ(broken->status, 500);
  EXPECT_EQ(broken->body, "{\"error\":\"broken\"}");

  auto missing = http_post(server.url("/missing"), "application/json", "{}");
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_EQ(missing->status, 404);
}

// POST errors are the bare reason, without the "cannot reach <url>" wrapper that GET errors carry.
TEST(HttpPost, RefusedConnectionsAndBadUrlsAreErrors) {
  int port = closed_port();
  ASSERT_GT(port, 0);
  auto refused = http_post("http://127.0.0.1:" + std::to_string(port) + "/x", "text/plain", "hi");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "connection failed");

  auto bad = http_post("gopher://127.0.0.1/", "text/plain", "hi");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "not an http or https URL");
}

// The POST limit is 10 MiB (10 × 1024 × 1024). One byte past the GET limit and exactly the POST
// limit are both accepted, and one byte more is refused.
TEST(HttpPost, AnswersUpToTheirOwnLimitAreTaken) {
  TestHttpServer server(answer_of_size_asked("POST", 'p'));
  ASSERT_TRUE(server.started());
  ASSERT_EQ(kPostAnswerLimit, 10'485'760u);
  // Over the GET limit but within the POST one.
  for (size_t size : {kGetAnswerLimit + 1, kPostAnswerLimit}) {
    auto got = http_post(server.url("/size/" + std::to_string(size)), "text/plain", "");
    ASSERT_TRUE(got.ok()) << size << ": " << got.error();
    EXPECT_EQ(got->body.size(), size);
  }
  auto over = http_post(server.url("/size/" + std::to_string(kPostAnswerLimit + 1)), "text/plain",
                        "");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "answer too large");
}

// The server reads the head and then stays silent for 5 s, so only the 1 s request limit can end
// the call.
TEST(HttpPost, AnAnswerThatNeverComesRunsIntoTheLimit) {
  RawServer server([](int, const std::atomic<bool>& stopping) { pause_for(5s, stopping); });
  ASSERT_TRUE(server.started());
  auto start = Clock::now();
  auto got = detail::http_post_within(server.url(), "application/json", "{}", kShortLimit);
  double took = seconds_since(start);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "timed out");
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 2.5);
}

// --- TLS ---------------------------------------------------------------

TEST(HttpsGet, NothingListeningCannotBeReached) {
  int port = closed_port();
  ASSERT_GT(port, 0);
  std::string url = "https://127.0.0.1:" + std::to_string(port);
  auto got = http_get(url);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "cannot reach " + url + " (connection failed)");
}

// A self-signed certificate for 127.0.0.1 and its key.
struct Credentials {
  // Owns both OpenSSL objects and frees them in the destructor. ok() is false if key generation,
  // allocation or signing failed.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  Credentials() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    if (key == nullptr || cert == nullptr) return;
    // Version value 2 is X.509 v3, which extensions such as subjectAltName require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago to an hour ahead, so small clock differences cannot make it not yet
    // valid during the test.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer set to subject and signed with its own key makes the certificate self-signed:
    // trusting this file alone is enough to verify it.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // Puts the address into subjectAltName as an IP entry as well as the CN. A failure here is
    // ignored and the certificate is still signed.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    if (san != nullptr) {
      X509_add_ext(cert, san, -1);
      X509_EXTENSION_free(san);
    }
    // If signing fails, the certificate is freed and nulled so that ok() reports the failure and
    // the destructor does not free it twice.
    if (X509_sign(cert, key, EVP_sha256()) == 0) {
      X509_free(cert);
      cert = nullptr;
    }
  }
  ~Credentials() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  bool ok() const { return key != nullptr && cert != nullptr; }
  // Closes the file even when the PEM write failed. Returns true only if both the write and the
  // close succeeded.
  bool write_cert(const std::string& path) const {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    bool written = PEM_write_X509(f, cert) == 1;
    return std::fclose(f) == 0 && written;
  }
};

// Points OpenSSL's default trust store (which the client uses) at one file
// for the life of the object.
class TrustOnly {
 public:
  // SSL_CERT_FILE is read by OpenSSL when it loads its default certificate locations. The earlier
  // value is kept so the destructor restores it, or unsets the variable if there was none.
  explicit TrustOnly(const std::string& file) {
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
    setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  ~TrustOnly() {
    if (old_) {
      setenv("SSL_CERT_FILE", old_->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
  }

 private:
  std::optional<std::string> old_;
};

class HttpsServer : public ::testing::Test {
 protected:
  // server.pem is the certificate the server presents. other.pem is an unrelated self-signed
  // certificate used as the wrong trust anchor. The directory name carries the process ID so that
  // separate test processes do not share files.
  void SetUp() override {
    ASSERT_TRUE(server_creds_.ok());
    ASSERT_TRUE(other_creds_.ok());
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("z1-https-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    ASSERT_TRUE(server_creds_.write_cert((dir_ / "server.pem").string()));
    ASSERT_TRUE(other_creds_.write_cert((dir_ / "other.pem").string()));
    // Passes raw pointers owned by server_creds_. That member is declared before server_ and so
    // outlives it.
    const test::TlsIdentity identity{server_creds_.cert, server_creds_.key};
    server_ = std::make_unique<TestHttpServer>(
        [](const TestRequest& req, TestResponse& res) {
          if (req.method == "GET" && req.path == "/api/hello") {
            res.set("hello over tls", "text/plain");
          } else if (req.method == "POST" && req.path == "/api/echo") {
            res.status = 202;
            res.set(req.body, "text/plain");
          } else {
            res.status = 404;
          }
        },
        "127.0.0.1", &identity);
    ASSERT_TRUE(server_->started());
  }
  // The server is stopped before its directory is removed. The error_code overload keeps a failed
  // removal from throwing during teardown.
  void TearDown() override {
    server_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Credentials server_creds_, other_creds_;
  std::filesystem::path dir_;
  std::unique_ptr<TestHttpServer> server_;
};

// Trusting the server's own certificate lets both methods through TLS, and the 202 status and the
// echoed body come back as sent.
TEST_F(HttpsServer, GetAndPostWorkWithATrustedCertificate) {
  TrustOnly trust((dir_ / "server.pem").string());
  auto got = http_get(server_->url("/api/hello"));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, "hello over tls");

  auto posted = http_post(server_->url("/api/echo"), "application/octet-stream", "sealed");
  ASSERT_TRUE(posted.ok()) << posted.error();
  EXPECT_EQ(posted->status, 202);
  EXPECT_EQ(posted->body, "sealed");
}

TEST_F(HttpsServer, AnUntrustedCertificateIsRefused) {
  TrustOnly trust((dir_ / "other.pem").string());
  std::string url = server_->url("/api/hello");
  auto got = http_get(url);
  ASSERT_FALSE(got.ok());
  // rfind with position 0 is a prefix test. Only the start of the message is fixed, so the TLS
  // details after it may vary.
  EXPECT_EQ(got.error().rfind("cannot reach " + url + " (TLS ", 0), 0u) << got.error();
}

}  // namespace
}  // namespace z1
