// How the real program reads requests off the wire, seen through our own
// bytes on a raw socket (no HTTP library on this side): a request hidden in
// the unread body of another is never answered and the connection closes
// after the answer; conflicting lengths are refused; pipelined requests are
// answered in order; the validator's stake consent is given only to the
// node's own page on this computer; the wallet's files carry their security
// headers and come compressed when asked.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network.h"
#include "node_process.h"

namespace z1::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A socket to 127.0.0.1:port.
class Conn {
 public:
  // ok() reports whether connect_loopback gave back a non-negative descriptor, and the destructor
  // closes only such a descriptor, so a failed connect is never closed.
  explicit Conn(uint16_t port) : fd_(connect_loopback(port)) {}
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Sends what the peer accepts; a peer that closed early stops it.
  void send(std::string_view data) {
    // A ten-second overall deadline bounds the loop. MSG_DONTWAIT keeps a single send from
    // blocking past it. MSG_NOSIGNAL turns a write to a closed peer into an error return instead
    // of SIGPIPE ending the test process. Partial sends advance the view by the count written, and
    // any other error or a zero return drops the rest.
    auto end = Clock::now() + seconds(10);
    while (!data.empty() && Clock::now() < end) {
      pollfd p{fd_, POLLOUT, 0};
      // A poll timeout or error just loops again, so the deadline is rechecked every 100 ms.
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Everything until the server closes; `closed` tells whether it did
  // within `limit`.
  std::string read_to_close(milliseconds limit, bool& closed) {
    // `closed` becomes true only when recv returns zero or an error. If the deadline passes with
    // the socket still open, it stays false and `out` holds whatever arrived.
    std::string out;
    closed = false;
    char buf[65536];
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      // The short 50 ms poll lets the loop notice the deadline even when nothing arrives.
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Reads until `count` whole answers have arrived (or `limit` passes).
  std::string read_answers(size_t count, milliseconds limit);

 private:
  int fd_ = -1;
};

struct Answer {
  int status = 0;
  std::string head;  // status line and headers, each line ending in "\r\n"
  std::string body;
  // Searching for "\r\n" + name + ": " means the status line never matches and a name is found
  // only at the start of a header line, case-sensitively, with exactly one space; the first
  // duplicate wins. Example: head "HTTP/1.1 200 OK\r\nConnection: close\r\n" with "Connection"
  // gives a key of 14 bytes found at 15, so `from` is 29 and the value is "close".
  std::string header(const std::string& name) const {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head.find(key);
    // "(none)" is the marker the tests compare against for an absent header.
    if (at == std::string::npos) return "(none)";
    const size_t from = at + key.size();
    return head.substr(from, head.find("\r\n", from) - from);
  }
};

// Splits a byte stream into answers (each with a Content-Length, or none
// for a 204); whatever cannot be parsed ends the list.
std::vector<Answer> parse_answers(std::string_view bytes) {
  std::vector<Answer> out;
  // Any bytes that do not begin with this status-line prefix end the list, including a partial
  // answer still arriving.
  while (bytes.starts_with("HTTP/1.1 ")) {
    const size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) break;
    Answer a;
    // The head keeps the CRLF that ends its last header line, so header() can find where that last
    // value ends.
    a.head = std::string(bytes.substr(0, end + 2));
    // The status is the three characters after the nine-byte "HTTP/1.1 " prefix.
    a.status = std::stoi(std::string(bytes.substr(9, 3)));
    size_t length = 0;
    const std::string cl = a.header("Content-Length");
    // Without Content-Length the body is taken as empty, which fits a 204. A HEAD answer that
    // declares a length would wrongly swallow the following bytes, so that test splits answers by
    // hand.
    if (cl != "(none)") length = std::stoul(cl);
    // An answer whose body has not fully arrived stops the parse. Example: the blank line found at
    // 40 with Content-Length 17 needs 40 + 4 + 17 = 61 bytes.
    if (bytes.size() < end + 4 + length) break;
    a.body = std::string(bytes.substr(end + 4, length));
    out.push_back(std::move(a));
    bytes.remove_prefix(end + 4 + length);
  }
  return out;
}

// The whole buffer is re-parsed after each read until `count` answers parse, the peer closes or
// fails, or `limit` passes. Unlike read_to_close it does not wait for a close, so it works on
// connections kept alive.
std::string Conn::read_answers(size_t count, milliseconds limit) {
  std::string out;
  char buf[65536];
  auto end = Clock::now() + limit;
  while (Clock::now() < end && parse_answers(out).size() < count) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Window bits of 15 + 16 make zlib expect a gzip wrapper. A failed init returns an empty string.
std::string gunzip(const std::string& in) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return {};
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  // Inflate runs in 64 KiB steps while it returns Z_OK. Only Z_STREAM_END yields the text; any
  // other ending gives the "(bad gzip)" marker.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // The bytes produced are the buffer size minus the output space inflate left unused.
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string("(bad gzip)");
}

// Z1_FRAMING_PROGRAM may name another build of the program to run these
// against instead of this one (an older build, to see it fail them).
std::string program_under_test() {
  // Unset yields an empty string; the value is handed to Network as it is.
  const char* other = std::getenv("Z1_FRAMING_PROGRAM");
  return other != nullptr ? other : "";
}

class Framing : public ::testing::Test {
 protected:
  // One network with one node, index 0, serves every test in the suite. Whether it started is kept
  // so that each test's SetUp can fail with the node's log instead of running against nothing.
  static void SetUpTestSuite() {
    net_ = new Network("http-framing", 1, program_under_test());
    started_ = net_->start(0);
  }
  static void TearDownTestSuite() {
    delete net_;
    net_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(started_) << net_->log(0); }
  uint16_t port() const { return net_->port(0); }
  // The Host value that names this node on IPv4 loopback with its own port.
  std::string local_host() const { return "127.0.0.1:" + std::to_string(port()); }
  // The node's token, as its console was given it.
  std::string token_header() const { return "X-Node-Token: " + read_file(net_->folder(0) + "/node-token.hex") + "\r\n"; }
  // The request an attacker hides: it would be answered 200 with the
  // validator's consent if it were read as a request of its own.
  std::string hidden() const {
    // The 64-character id, this node's own Host, the token and a closing blank line make it a
    // complete request by itself. The first test then checks that the word proof never comes back.
    return "GET /api/node/stake-proof/" + std::string(64, 'a') + " HTTP/1.1\r\nHost: " + local_host() + "\r\n" +
           token_header() + "\r\n";
  }

  static Network* net_;
  static bool started_;
};
Network* Framing::net_ = nullptr;
bool Framing::started_ = false;

TEST_F(Framing, UnreadBodiesAndConflictingLengthsCloseTheConnection) {
  const std::string in = hidden();
  // Content-Length is exactly the length of the hidden request, so a server that skips reading the
  // body would find a whole request next on the connection.
  const std::string n = std::to_string(in.size());
  struct Case {
    const char* what;
    std::string bytes;
    int status;
  };
  // 0x32001 is 204801 bytes, the same size as the Content-Length case. The 5 added to some lengths
  // covers "0\r\n\r\n", the final chunk. Under Content-Length that body spans the final chunk plus
  // the hidden request, while under chunked the hidden request would follow it, so the two
  // readings disagree.
  const std::vector<Case> cases = {
      {"a body a static path does not read",
       "POST /index.html HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 203.0.113.9\r\nContent-Length: " + n + "\r\n\r\n" + in,
       404},
      {"a body on GET", "GET /api/status HTTP/1.1\r\nHost: x\r\nContent-Length: " + n + "\r\n\r\n" + in, 200},
      {"a body on OPTIONS", "OPTIONS /api/tx HTTP/1.1\r\nHost: x\r\nContent-Length: " + n + "\r\n\r\n" + in, 204},
      {"a body over the limit",
       "POST /api/tx HTTP/1.1\r\nHost: x\r\nContent-Length: 204801\r\n\r\n" + in + std::string(204801 - in.size(), 'p'),
       413},
      {"a chunked body over the limit",
       "POST /api/tx HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n32001\r\n" + std::string(0x32001, 'c') +
           "\r\n0\r\n\r\n" + in,
       413},
      {"Content-Length then Transfer-Encoding",
       "POST /api/tx HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(5 + in.size()) +
           "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + in,
       400},
      {"Transfer-Encoding then Content-Length",
       "POST /api/tx HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: " +
           std::to_string(5 + in.size()) + "\r\n\r\n0\r\n\r\n" + in,
       400},
      {"a Transfer-Encoding other than chunked",
       "POST /api/tx HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + in, 400},
      {"two different Content-Lengths",
       "POST /api/tx HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: " + n + "\r\n\r\n" + in, 400},
      {"a request line that is not one", "G@T /api/status HTTP/1.1\r\nHost: x\r\n\r\n" + in, 400},
      {"a bare line feed inside a header", "GET /api/status HTTP/1.1\r\nHost: x\nX: y\r\n\r\n" + in, 400},
      {"a target over the head limit", "GET /" + std::string(40'000, 't') + " HTTP/1.1\r\n\r\n" + in, 414},
      {"headers over the head limit",
       "GET /api/status HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(40'000, 'h') + "\r\n\r\n" + in, 431},
      {"a folded header line", "GET /api/status HTTP/1.1\r\nHost: x\r\nX-Note: a\r\n b\r\n\r\n" + in, 400},
      {"a folded Transfer-Encoding",
       "POST /api/tx HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nX-Note: a\r\n\tTransfer-Encoding: chunked\r\n\r\n0" +
           in,
       400},
      {"Transfer-Encoding on HTTP/1.0",
       "POST /api/tx HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
           in,
       400},
      {"HTTP/1.1 without Host", "GET /api/status HTTP/1.1\r\n\r\n" + in, 400},
      {"two Host lines", "GET /api/status HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + in, 400},
      {"two Host lines with the same name",
       "GET /api/status HTTP/1.1\r\nHost: " + local_host() + "\r\nHost: " + local_host() + "\r\n\r\n" + in, 400},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh connection because each is expected to end with the server closing
    // it.
    Conn conn(port());
    ASSERT_TRUE(conn.ok());
    conn.send(c.bytes);
    bool closed = false;
    const std::string got = conn.read_to_close(seconds(15), closed);
    const std::vector<Answer> answers = parse_answers(got);
    // Exactly one answer: a second one would mean the hidden request was read as a request of its
    // own.
    EXPECT_EQ(answers.size(), 1u) << c.what << ":\n" << got.substr(0, 600);
    if (answers.empty()) continue;
    EXPECT_EQ(answers[0].status, c.status) << c.what << ":\n" << answers[0].head << answers[0].body;
    EXPECT_EQ(answers[0].header("Connection"), "close") << c.what;
    EXPECT_EQ(answers[0].header("Cache-Control"), "no-store") << c.what;
    EXPECT_EQ(answers[0].header("Access-Control-Allow-Origin"), "*") << c.what;
    // The whole received stream is searched, not just the first answer, so proof text arriving
    // after it is also caught.
    EXPECT_EQ(got.find("proof"), std::string::npos) << c.what;
    EXPECT_TRUE(closed) << c.what;
  }
}

TEST_F(Framing, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  Conn conn(port());
  ASSERT_TRUE(conn.ok());
  const std::string tx_body = "not a transaction";
  // All four requests go out in one write. The POST carries the exact Content-Length of its text,
  // so the third request starts right after the body.
  conn.send("GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n"
            "POST /api/tx HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(tx_body.size()) + "\r\n\r\n" +
            tx_body +
            "GET /api/nothing HTTP/1.1\r\nHost: x\r\n\r\n"
            "GET /api/fees HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::vector<Answer> answers = parse_answers(conn.read_answers(4, seconds(15)));
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_NE(answers[0].body.find("\"height\""), std::string::npos) << answers[0].body;
  // A body that is not a transaction gets 400 without closing, since the later answers still
  // arrive on this connection.
  EXPECT_EQ(answers[1].status, 400);
  EXPECT_EQ(answers[2].status, 404);
  EXPECT_EQ(answers[2].body, "{\"error\":\"Unknown API path\"}");
  EXPECT_EQ(answers[3].status, 200);
  // The connection stays open, and says for how long and how many more.
  EXPECT_EQ(answers[0].header("Connection"), "keep-alive");
  EXPECT_EQ(answers[0].header("Keep-Alive"), "timeout=5, max=99");
  // max counts down by one per answer: 99, 98, 97, then 96 on the fourth.
  EXPECT_EQ(answers[3].header("Keep-Alive"), "timeout=5, max=96");
}

TEST_F(Framing, StakeConsentOnlyForTheNodesOwnPageOnThisComputer) {
  const std::string path = "/api/node/stake-proof/" + std::string(64, 'b');
  const std::string own = std::to_string(port());
  struct Case {
    std::string headers;
    int status;
  };
  // The cases cover Host in several loopback spellings and with foreign names, as well as Origin
  // with another host, another port, "null" or the https scheme. An X-Forwarded-For claiming
  // loopback is not enough either. A missing Host or two Hosts is a 400 before consent is even
  // considered.
  const std::vector<Case> cases = {
      {"Host: " + local_host() + "\r\n", 200},
      {"Host: localhost:" + own + "\r\n", 200},
      {"Host: LOCALHOST\r\n", 200},
      {"Host: [::1]:" + own + "\r\n", 200},
      {"Host: 127.0.0.1\r\nOrigin: http://127.0.0.1:" + own + "\r\n", 200},
      {"Host: localhost:" + own + "\r\nOrigin: http://localhost:" + own + "\r\n", 200},
      {"Host: evil.example\r\n", 403},
      {"Host: evil.example:" + own + "\r\n", 403},
      {"Host: 127.0.0.1.evil.example\r\n", 403},
      {"", 400},
      {"Host: 127.0.0.1\r\nHost: evil.example\r\n", 400},
      {"Host: 127.0.0.1\r\nOrigin: http://evil.example\r\n", 403},
      {"Host: 127.0.0.1\r\nOrigin: http://127.0.0.1:1\r\n", 403},
      {"Host: 127.0.0.1\r\nOrigin: null\r\n", 403},
      {"Host: 127.0.0.1\r\nOrigin: https://127.0.0.1:" + own + "\r\n", 403},
      {"Host: 127.0.0.1\r\nX-Forwarded-For: 127.0.0.1\r\n", 403},
  };
  for (const Case& c : cases) {
    Conn conn(port());
    ASSERT_TRUE(conn.ok());
    // Every case sends the same request line and token, so only the case's headers differ between
    // a 200 and a refusal.
    conn.send("GET " + path + " HTTP/1.1\r\n" + c.headers + token_header() + "\r\n");
    const std::vector<Answer> answers = parse_answers(conn.read_answers(1, seconds(10)));
    ASSERT_EQ(answers.size(), 1u) << c.headers;
    EXPECT_EQ(answers[0].status, c.status) << c.headers << answers[0].body.substr(0, 200);
    if (c.status == 403) {
      EXPECT_EQ(answers[0].body, "{\"error\":\"Only the person running this node can stake behind it\"}");
    }
    if (c.status == 200) {
      EXPECT_NE(answers[0].body.find("\"proof\""), std::string::npos);
    }
  }
}

TEST_F(Framing, WalletFilesCarryThePagePolicyAndComeCompressedWhenAsked) {
  Conn conn(port());
  ASSERT_TRUE(conn.ok());
  // Three wallet files and one API path on one connection: "/" with no Accept-Encoding, "br,
  // gzip;q=0.5", gzip refused with q=0, and gzip offered to the API.
  conn.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"
            "GET /index.html HTTP/1.1\r\nHost: x\r\nAccept-Encoding: br, gzip;q=0.5\r\n\r\n"
            "GET /app.js HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip;q=0\r\n\r\n"
            "GET /api/status HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n");
  const std::vector<Answer> a = parse_answers(conn.read_answers(4, seconds(15)));
  ASSERT_EQ(a.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a[i].status, 200);
    EXPECT_NE(a[i].header("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_NE(a[i].header("Content-Security-Policy").find("script-src 'self' 'wasm-unsafe-eval'"), std::string::npos);
    EXPECT_EQ(a[i].header("X-Frame-Options"), "DENY");
    EXPECT_EQ(a[i].header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(a[i].header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(a[i].header("Cross-Origin-Opener-Policy"), "same-origin");
    EXPECT_EQ(a[i].header("Cache-Control"), "no-store");
  }
  EXPECT_EQ(a[0].header("Content-Encoding"), "(none)");
  // gzip is chosen because it is accepted with a non-zero q.
  EXPECT_EQ(a[1].header("Content-Encoding"), "gzip");
  EXPECT_LT(a[1].body.size(), a[0].body.size());
  // The compressed /index.html must be smaller and inflate to the same bytes served for "/".
  EXPECT_EQ(gunzip(a[1].body), a[0].body);
  // gzip;q=0 means gzip is not acceptable, so the file comes plain.
  EXPECT_EQ(a[2].header("Content-Encoding"), "(none)");
  // API answers keep their own headers only.
  EXPECT_EQ(a[3].header("Content-Encoding"), "(none)");
  EXPECT_EQ(a[3].header("Content-Security-Policy"), "(none)");
  EXPECT_EQ(a[3].header("Content-Type"), "application/json");
}

TEST_F(Framing, HeadIsAnsweredAsGetWithoutTheBody) {
  Conn conn(port());
  ASSERT_TRUE(conn.ok());
  // Each HEAD, then a GET on the same connection: the connection stays in
  // step because no body follows a HEAD answer.
  conn.send("GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n"
            "HEAD /index.html HTTP/1.1\r\nHost: x\r\n\r\n"
            "HEAD /api/status HTTP/1.1\r\nHost: x\r\n\r\n"
            "HEAD /api/nothing HTTP/1.1\r\nHost: x\r\n\r\n"
            "GET /api/fees HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The last GET asks for Connection: close, so the server's close marks the end of the stream and
  // read_to_close collects everything.
  bool closed = false;
  const std::string got = conn.read_to_close(seconds(15), closed);
  EXPECT_TRUE(closed);
  // HEAD answers carry the length of the body they leave out; split them
  // by hand.
  std::vector<std::string> heads;
  size_t at = 0;
  // Answers 1 to 3 belong to the HEAD requests: their Content-Length is read but no body is
  // skipped. The GETs at 0 and 4 skip their bodies.
  for (int i = 0; i < 5 && at < got.size(); ++i) {
    const size_t end = got.find("\r\n\r\n", at);
    ASSERT_NE(end, std::string::npos) << got.substr(at, 300);
    heads.push_back(got.substr(at, end + 4 - at));
    size_t length = 0;
    const size_t cl = heads.back().find("Content-Length: ");
    // stoul stops at the "\r" after the digits, so the rest of the head is ignored.
    if (cl != std::string::npos) length = std::stoul(heads.back().substr(cl + 16));
    const bool head_request = i >= 1 && i <= 3;
    at = end + 4 + (head_request ? 0 : length);
  }
  ASSERT_EQ(heads.size(), 5u) << got.substr(0, 400);
  // The value starts after the leading "\r\n", the name and ": ", which are 4 bytes plus the name.
  // The end search starts at p + 2 so that leading CRLF is not found as the end.
  auto header = [](const std::string& head, const std::string& name) {
    const size_t p = head.find("\r\n" + name + ": ");
    return p == std::string::npos ? std::string("(none)")
                                  : head.substr(p + name.size() + 4, head.find("\r\n", p + 2) - p - name.size() - 4);
  };
  EXPECT_TRUE(heads[0].starts_with("HTTP/1.1 200 ")) << heads[0];
  EXPECT_TRUE(heads[1].starts_with("HTTP/1.1 200 ")) << heads[1];
  // A HEAD answer declares the same length its GET's body has.
  EXPECT_EQ(header(heads[1], "Content-Length"), header(heads[0], "Content-Length"));
  EXPECT_EQ(header(heads[1], "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(heads[1], "X-Frame-Options"), "DENY");
  EXPECT_TRUE(heads[2].starts_with("HTTP/1.1 200 ")) << heads[2];
  EXPECT_EQ(header(heads[2], "Content-Type"), "application/json");
  EXPECT_TRUE(heads[3].starts_with("HTTP/1.1 404 ")) << heads[3];
  EXPECT_TRUE(heads[4].starts_with("HTTP/1.1 200 ")) << heads[4];
  // Ending exactly at the stream's end shows no body bytes followed any HEAD answer.
  EXPECT_EQ(at, got.size()) << "bytes after the last answer: " << got.substr(at, 200);
}

TEST_F(Framing, AnsweredOnIpv6LoopbackToo) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(port());
  to.sin6_addr = in6addr_loopback;
  const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  // errno is saved straight after connect, before close can change it. The descriptor is closed
  // before the assertion can return, so a failed connect does not leave it open.
  const int error = errno;
  if (connected != 0) ::close(fd);
  ASSERT_EQ(connected, 0) << "connect to [::1]: " << std::strerror(error);
  const std::string request = "GET /api/status HTTP/1.1\r\nHost: [::1]:" + std::to_string(port()) +
                              "\r\nConnection: close\r\n\r\n";
  // One blocking send must write the whole short request.
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string got;
  char buf[4096];
  const auto end = Clock::now() + seconds(10);
  // The loop reads until the server closes, which Connection: close asks for, or until ten seconds
  // pass.
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const std::vector<Answer> answers = parse_answers(got);
  ASSERT_EQ(answers.size(), 1u) << got.substr(0, 300);
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_NE(answers[0].body.find("\"height\""), std::string::npos);
}

}  // namespace
}  // namespace z1::test
