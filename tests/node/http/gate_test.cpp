// The request gate: where a request's bytes end, and which connections it
// hands on, answers or drops, over socket pairs with short time limits.
#include "node/http/gate.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace z1 {
namespace {

using std::chrono::milliseconds;

TEST(RequestExtent, Table) {
  GateLimits limits;
  limits.max_head = 100;
  limits.max_gathered_body = 50;
  const std::string head = "POST /api/tx HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
  struct Case {
    std::string bytes;
    Arrival arrival;
    size_t wanted;
  };
  const std::vector<Case> cases = {
      {"", Arrival::Partial, 0},
      {"GET / HTTP/1.1\r\nHost: x\r\n", Arrival::Partial, 0},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", Arrival::Whole, 0},
      {"GET / HTTP/1.1\nHost: x\n\r\n", Arrival::Whole, 0},
      {"\r\n", Arrival::Whole, 0},
      {head, Arrival::Partial, head.size() + 10},
      {head + "12345", Arrival::Partial, head.size() + 10},
      {head + "1234567890", Arrival::Whole, 0},
      {head + "1234567890GET", Arrival::Whole, 0},  // pipelined bytes after it
      {"POST / HTTP/1.1\r\ncontent-LENGTH:  10 \r\n\r\n", Arrival::Partial, 41 + 10},
      // The worker's parser decides these: over the gathered size, chunked,
      // 100-continue, doubtful lengths.
      {"POST / HTTP/1.1\r\nContent-Length: 51\r\n\r\n", Arrival::Whole, 0},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", Arrival::Whole, 0},
      {"POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", Arrival::Whole, 0},
      {"POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", Arrival::Whole, 0},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", Arrival::Whole, 0},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", Arrival::Whole, 0},
      // Over the head limit.
      {"GET /" + std::string(100, 'a'), Arrival::LineTooLong, 0},
      {"GET / HTTP/1.1\r\nX: " + std::string(100, 'a'), Arrival::HeadTooLong, 0},
      {"GET / HTTP/1.1\r\nX: " + std::string(90, 'a') + "\r\n\r\n", Arrival::HeadTooLong, 0},
      {"GET / HTTP/1.1\r\nX: " + std::string(70, 'a') + "\r\n\r\n", Arrival::Whole, 0},
  };
  for (const Case& c : cases) {
    const Extent e = request_extent(c.bytes, limits);
    EXPECT_EQ(e.arrival, c.arrival) << c.bytes;
    EXPECT_EQ(e.wanted, c.wanted) << c.bytes;
  }
}

// A gate with short limits whose dispatched connections are collected.
struct GateUnderTest {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Connection>> dispatched;
  RequestGate gate;

  explicit GateUnderTest(GateLimits limits)
      : gate(limits, [this](std::unique_ptr<Connection> c) {
          std::lock_guard<std::mutex> hold(m);
          dispatched.push_back(std::move(c));
          cv.notify_all();
        }) {}
  // The client end of a new connection held by the gate.
  int connect() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    gate.admit(sv[1]);
    return sv[0];
  }
  size_t wait_dispatched(size_t n, milliseconds limit) {
    std::unique_lock<std::mutex> hold(m);
    cv.wait_for(hold, limit, [&] { return dispatched.size() >= n; });
    return dispatched.size();
  }
};

// What the gate sent before closing, or "open" when it is still open after `limit`.
std::string outcome(int fd, milliseconds limit) {
  timeval tv{0, static_cast<suseconds_t>(limit.count() * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    const bool reset = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
    return n == 0 || reset ? got + "<closed>" : got + "<open>";
  }
}

TEST(RequestGate, HandsOnWholeRequestsOnlyAndDropsTheRest) {
  GateLimits limits;
  limits.idle = milliseconds(300);
  limits.request = milliseconds(600);
  limits.max_head = 200;
  GateUnderTest t(limits);

  const int whole = t.connect();
  const int slow = t.connect();
  const int idle = t.connect();
  const int big = t.connect();
  ASSERT_EQ(::send(slow, "GET / HTTP/1.1\r\nHo", 18, 0), 18);
  const std::string request = "POST /x HTTP/1.1\r\nContent-Length: 4\r\n\r\nab";
  ASSERT_EQ(::send(whole, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  const std::string over = "GET /" + std::string(300, 'a');
  ASSERT_EQ(::send(big, over.data(), over.size(), 0), static_cast<ssize_t>(over.size()));

  // Half a body is not yet a request.
  EXPECT_EQ(t.wait_dispatched(1, milliseconds(150)), 0u);
  ASSERT_EQ(::send(whole, "cdGET", 5, 0), 5);
  ASSERT_EQ(t.wait_dispatched(1, milliseconds(2000)), 1u);
  // Read up to the request's end; what follows stays for the worker.
  EXPECT_EQ(std::string(t.dispatched[0]->pending()), request + "cd");

  const std::string refused = outcome(big, milliseconds(2000));
  EXPECT_EQ(refused.rfind("HTTP/1.1 414 URI Too Long\r\n", 0), 0u) << refused;
  EXPECT_NE(refused.find("{\"error\":\"Could not read the request\"}<closed>"), std::string::npos) << refused;
  EXPECT_EQ(outcome(idle, milliseconds(2000)), "<closed>");
  EXPECT_EQ(outcome(slow, milliseconds(2000)), "<closed>");
  EXPECT_EQ(t.wait_dispatched(2, milliseconds(10)), 1u);

  // Given back with a whole pipelined request in hand: handed on at once.
  std::unique_ptr<Connection> back = std::move(t.dispatched[0]);
  back->consumed = request.size() + 2;
  back->buffered += "GET / HTTP/1.1\r\n\r\n";
  t.gate.give_back(std::move(back));
  EXPECT_EQ(t.wait_dispatched(2, milliseconds(2000)), 2u);
  for (int fd : {whole, slow, idle, big}) ::close(fd);
}

TEST(RequestGate, FullGateClosesTheLongestWaiting) {
  GateLimits limits;
  limits.max_connections = 3;
  GateUnderTest t(limits);
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) {
    fds.push_back(t.connect());
    std::this_thread::sleep_for(milliseconds(30));
  }
  EXPECT_EQ(outcome(fds[0], milliseconds(1000)), "<closed>");
  for (int i = 1; i < 4; ++i) EXPECT_EQ(outcome(fds[static_cast<size_t>(i)], milliseconds(100)), "<open>");
  for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace z1
