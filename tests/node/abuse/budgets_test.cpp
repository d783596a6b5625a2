// What one anonymous client can hold of a node, seen from raw sockets on
// loopback against the real program: connections held with a promised
// body, bodies that never come, many large bodies at once, clients that
// never read their answers, and faucet requests that wait on a silent peer.
// Meanwhile an ordinary client (from 127.0.0.1) must keep being answered,
// and another node must keep reaching this one as a peer.
//
// The node runs with a small open-files limit (1,024), so that what a
// flood of connections does to a node at its limit shows with a couple of
// thousand connections instead of tens of thousands. Abusive clients come
// from other loopback addresses (127.0.0.2 and up), each its own client.
//
// Z1_BUDGETS_PROGRAM may name another build of the program to run these
// against instead of this one (an older build, to see it fail them).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/genesis.h"
#include "http_test.h"
#include "network.h"
#include "node_process.h"
#include "process.h"

namespace z1::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kNodeDescriptors = 1024;

std::string program_under_test() {
  const char* other = std::getenv("Z1_BUDGETS_PROGRAM");
  return other != nullptr && *other != '\0' ? other : z1_program();
}

// A script that runs the program with the small open-files limit, so that
// the node's own raising of its limit stops there.
std::string limited_program(const std::string& folder) {
  const std::string path = folder + "/limited-z1-ozer";
  std::ofstream(path) << "#!/bin/sh\nexec prlimit --nofile=" << kNodeDescriptors << ":" << kNodeDescriptors
                      << " -- '" << program_under_test() << "' \"$@\"\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// Each held connection is a descriptor on this side too.
void allow_many_descriptors() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The machine's TCP memory in pages of 4 KiB, from /proc/net/sockstat.
long tcp_memory_pages() {
  std::ifstream in("/proc/net/sockstat");
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find(" mem ");
    if (line.starts_with("TCP:") && at != std::string::npos) return std::stol(line.substr(at + 5));
  }
  return 0;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 1e9;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A non-blocking TCP connection to 127.0.0.1:port from the loopback
// address `source`.
class Raw {
 public:
  Raw(const std::string& source, uint16_t port) {
    // Not handed on to the node processes this test starts.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  bool ok() const { return fd_ >= 0; }

  // Sends what the socket takes within `limit`; false once the node has
  // closed the connection.
  bool send(std::string_view data, milliseconds limit = milliseconds(2000)) {
    const auto end = Clock::now() + limit;
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (Clock::now() >= end) return true;
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 20);
    }
    return true;
  }
  // True once the node has closed the connection; bytes it sent are kept.
  bool closed() {
    char buf[65536];
    for (int i = 0; i < 64; ++i) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        received_.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) return true;
      return errno != EAGAIN && errno != EWOULDBLOCK;
    }
    return false;
  }
  // Waits until the node closed the connection or `limit` passed.
  bool wait_closed(milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (closed()) return true;
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 50);
    }
    return false;
  }
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  std::string received_;
};

int status_of(const std::string& answer) {
  if (answer.size() < 12 || answer.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return std::stoi(answer.substr(9, 3));
}

// The n-th client address beyond the ordinary client's 127.0.0.1.
std::string abuser(int n) { return "127.0." + std::to_string(1 + n / 250) + "." + std::to_string(2 + n % 250); }

// Status answer times of an ordinary client on fresh connections: `count`
// requests, or fewer when the bound runs out; failures are listed.
struct StatusFigures {
  std::vector<double> ms;
  std::vector<std::string> failures;
};
StatusFigures ordinary_status(uint16_t port, int count, milliseconds bound = seconds(30)) {
  StatusFigures out;
  const auto end = Clock::now() + bound;
  for (int i = 0; i < count && Clock::now() < end; ++i) {
    const auto t = Clock::now();
    const HttpResult r = test_get(port, "/api/status", seconds(5));
    out.ms.push_back(ms_since(t));
    if (r.status != 200) out.failures.push_back(r ? std::to_string(r.status) : r.error);
    std::this_thread::sleep_for(milliseconds(20));
  }
  return out;
}

class Budgets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    allow_many_descriptors();
    net_ = new Network("budgets", 1, limited_program(temp_dir("budgets-program")));
    started_ = net_->start(0);
    Address to{};
    to.fill(0x3c);
    // One block, for the follower to fetch.
    if (started_) started_ = net_->transfer(0, 1000, to).has_value() && net_->wait_height(0, 1, seconds(30));
  }
  static void TearDownTestSuite() {
    delete net_;
    net_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(started_) << net_->log(0); }
  uint16_t port() const { return net_->port(0); }
  pid_t pid() const { return net_->pid(0); }

  static Network* net_;
  static bool started_;
};
Network* Budgets::net_ = nullptr;
bool Budgets::started_ = false;

TEST_F(Budgets, HeldConnectionsFromOneAddressLeaveOthersAndPeersServed) {
  // 2,000 connections from one address, each with the head of a block and
  // the promise of 8 MiB that never comes.
  const std::string head =
      "POST /api/block HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\nContent-Length: 8388607\r\n\r\n";
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 2000; ++i) {
    held.push_back(std::make_unique<Raw>("127.0.0.2", port()));
    if (held.back()->ok()) held.back()->send(head, milliseconds(100));
  }
  const StatusFigures status = ordinary_status(port(), 40);
  std::printf("status while 2,000 connections are held from one address: median %.1f ms over %zu, %zu failed\n",
              median(status.ms), status.ms.size(), status.failures.size());
  EXPECT_TRUE(status.failures.empty()) << status.failures.size() << " failed, first: " << status.failures.front();
  EXPECT_LT(median(status.ms), 50.0);

  // A follower whose peers are a silent one and this node: it asks both for
  // the genesis at once, so the silent one holds up nothing, and fetches
  // the chain while the connections are held. It listens on IPv4 loopback
  // only.
  SilentListener silent;
  const size_t follower =
      net_->add_node("follower", {"--peers", silent.url() + "," + net_->url(0), "--listen", "127.0.0.1"});
  const auto starting = Clock::now();
  ASSERT_TRUE(net_->start(follower, {}, seconds(40)))
      << net_->log(follower) << (net_->process(follower) ? net_->process(follower)->err() : "");
  EXPECT_LT(ms_since(starting), 15'000);
  const uint64_t height = net_->height(0).value_or(0);
  EXPECT_GE(height, 1u);
  EXPECT_TRUE(net_->wait_height(follower, height, seconds(30))) << net_->log(follower);
  std::istringstream lines(net_->log(follower));
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.starts_with("Peer problem") && line.find(net_->url(0)) != std::string::npos) << line;
  }
  // Beyond its budget, the held address was refused at once, with a 503.
  int refused = 0;
  for (auto& c : held) {
    if (c->ok() && c->closed() && status_of(c->received()) == 503) ++refused;
  }
  EXPECT_GT(refused, 1000);

  // --listen 127.0.0.1: nothing on IPv6 loopback.
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(net_->port(follower));
  to.sin6_addr = in6addr_loopback;
  EXPECT_NE(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  ::close(fd);
  net_->kill(follower);
}

TEST_F(Budgets, SilentBodyPromiseIsDroppedWhileASlowBodyArrives) {
  Raw silent("127.0.0.3", port());
  Raw chunked("127.0.0.3", port());
  Raw slow("127.0.0.4", port());
  ASSERT_TRUE(silent.ok() && chunked.ok() && slow.ok());
  const auto start = Clock::now();
  silent.send("POST /api/block HTTP/1.1\r\nHost: x\r\nContent-Length: 8388607\r\n\r\n");
  chunked.send("POST /api/block HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  // 1 MiB at about 100 KiB/s: slower than the first ten seconds allow for
  // the whole, faster than the floor.
  constexpr size_t kSlowBody = 1 << 20;
  std::atomic<bool> slow_cut{false};
  std::thread sender([&] {
    if (!slow.send("POST /api/block HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                   std::to_string(kSlowBody) + "\r\n\r\n")) {
      slow_cut = true;
    }
    const std::string piece(10 * 1024, 'b');
    auto next = Clock::now();
    for (size_t sent = 0; sent < kSlowBody; sent += piece.size()) {
      next += milliseconds(100);
      std::this_thread::sleep_until(next);
      if (!slow.send(std::string_view(piece).substr(0, std::min(piece.size(), kSlowBody - sent)))) {
        slow_cut = true;
        return;
      }
    }
  });
  const bool silent_dropped = silent.wait_closed(seconds(20));
  const double silent_ms = ms_since(start);
  const bool chunked_dropped =
      chunked.wait_closed(std::chrono::duration_cast<milliseconds>(seconds(20) - (Clock::now() - start)));
  const double chunked_ms = ms_since(start);
  sender.join();
  std::printf("silent promise dropped after %.0f ms, chunked after %.0f ms\n", silent_ms, chunked_ms);
  EXPECT_TRUE(silent_dropped);
  EXPECT_LT(silent_ms, 15'000);
  EXPECT_TRUE(chunked_dropped);
  EXPECT_LT(chunked_ms, 15'000);
  // The slow body arrived whole and was answered for what it is (not a
  // block), not cut off.
  EXPECT_FALSE(slow_cut);
  slow.wait_closed(seconds(10));
  const std::string answer = slow.received();
  EXPECT_EQ(status_of(answer), 400) << answer.substr(0, 300);
  EXPECT_EQ(answer.find("Could not read the request"), std::string::npos) << answer.substr(0, 300);
  EXPECT_EQ(answer.find("Request too large"), std::string::npos) << answer.substr(0, 300);
}

TEST_F(Budgets, ManyLargeBodiesAtOnceStayWithinTheirBudget) {
  constexpr size_t kBody = 8 << 20;
  constexpr long kBudgetKib = 64 * 1024;
  const std::string body(kBody, 'k');
  const std::string head = "POST /api/block HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n"
                           "Connection: close\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
  const long before = rss_kib(pid());
  std::atomic<long> peak{before};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), rss_kib(pid()));
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  std::mutex m;
  std::vector<int> statuses;
  std::vector<std::thread> senders;
  for (int i = 0; i < 40; ++i) {
    senders.emplace_back([&, i] {
      Raw c(abuser(10 + i), port());
      if (!c.ok()) return;
      c.send(head);
      c.send(body, seconds(30));
      c.wait_closed(seconds(30));
      std::lock_guard<std::mutex> hold(m);
      statuses.push_back(status_of(c.received()));
    });
  }
  for (auto& t : senders) t.join();
  sampling = false;
  sampler.join();
  // Every body was answered: read whole and refused as a block (400), or
  // turned away at once for the budget (503).
  ASSERT_EQ(statuses.size(), 40u);
  int taken = 0, busy = 0;
  for (int s : statuses) {
    EXPECT_TRUE(s == 400 || s == 503) << s;
    taken += s == 400;
    busy += s == 503;
  }
  EXPECT_GT(taken, 0);
  EXPECT_GT(busy, 0);
  const long growth = peak - before;
  EXPECT_LT(growth, kBudgetKib + 100 * 1024) << "RSS " << before / 1024 << " -> " << peak / 1024 << " MiB";
  // And the memory comes back after the burst.
  EXPECT_TRUE(eventually([&] { return rss_kib(pid()) - before < 48 * 1024; }, seconds(15)))
      << "RSS " << before / 1024 << " -> " << rss_kib(pid()) / 1024 << " MiB";
  std::printf("bodies in flight: %d read, %d turned away; RSS %ld -> peak %ld -> %ld MiB\n", taken, busy,
              before / 1024, peak.load() / 1024, rss_kib(pid()) / 1024);
  const StatusFigures status = ordinary_status(port(), 10);
  EXPECT_TRUE(status.failures.empty());
}

TEST_F(Budgets, ClientsThatNeverReadLeaveOthersServed) {
  // 300 clients, each on an address of its own, ask for the wallet module
  // over and over on one connection and never read an answer.
  const long memory_before = tcp_memory_pages();
  std::string asks;
  for (int i = 0; i < 40; ++i) asks += "GET /pkg/l1_wasm_bg.wasm HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<Raw>> readers;
  for (int i = 0; i < 300; ++i) {
    readers.push_back(std::make_unique<Raw>(abuser(100 + i), port()));
    if (readers.back()->ok()) readers.back()->send(asks, milliseconds(50));
  }
  std::this_thread::sleep_for(milliseconds(500));
  const StatusFigures status = ordinary_status(port(), 60);
  // The most the kernel holds for them over the next seconds, until the
  // node drops them for reading too slowly.
  long memory_held = 0;
  for (int i = 0; i < 25; ++i) {
    memory_held = std::max(memory_held, tcp_memory_pages() - memory_before);
    std::this_thread::sleep_for(milliseconds(200));
  }
  EXPECT_TRUE(status.failures.empty()) << status.failures.size() << " failed, first: " << status.failures.front();
  EXPECT_LT(median(status.ms), 50.0);
  std::printf("status while 300 clients do not read: median %.1f ms over %zu; TCP memory held %ld pages\n",
              median(status.ms), status.ms.size(), memory_held);
  // What the machine's kernel holds for them stays bounded: the node's send
  // buffer for each (the kernel doubles what is asked) and the client's own
  // receive buffer, well under 1 MiB a client.
  EXPECT_LT(memory_held, 300L * 256);
  // The node lets go of them: each is dropped once it reads too slowly
  // (what it had sent is read here only now, to see the end).
  const auto end = Clock::now() + seconds(40);
  size_t dropped = 0;
  for (auto& r : readers) {
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
    if (r->ok() && left.count() > 0 && r->wait_closed(left)) ++dropped;
  }
  EXPECT_EQ(dropped, readers.size());
}

// A network whose genesis names a faucet, at a node without the faucet key
// whose one peer never answers.
TEST(BudgetsFaucet, FaucetRequestsDoNotHoldTheHandlerRoutes) {
  allow_many_descriptors();
  const std::string root = temp_dir("budgets-faucet");
  auto made = run_process(z1_program(), {"new-network", "--validators", "1", "--out", root + "/net"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string folder = root + "/net/node1";
  auto genesis = parse_genesis(read_file(folder + "/genesis.json"));
  ASSERT_TRUE(genesis.ok());
  Address faucet{};
  faucet.fill(0x51);
  genesis->faucet_address = to_hex(faucet);
  std::ofstream(folder + "/genesis.json", std::ios::binary | std::ios::trunc) << genesis_file_text(genesis.value());
  SilentListener silent;
  const uint16_t port = free_port();
  NodeProcess node(program_under_test(),
                   {"run", "--data", folder, "--port", std::to_string(port), "--peers", silent.url()},
                   {"L1_VALIDATOR_SECRET", "L1_NO_BROWSER=1"});
  ASSERT_TRUE(node.wait_for_output("On this computer:", seconds(40))) << node.out() << node.err();
  Address to{};
  to.fill(0x61);
  const std::string ask = "{\"address\":\"" + to_hex(to) + "\"}";
  const std::string request = "POST /api/faucet HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(ask.size()) + "\r\n\r\n" + ask;
  // 64 requests, each client hanging up at once.
  for (int i = 0; i < 64; ++i) {
    Raw c("127.0.0.5", port);
    if (c.ok()) c.send(request);
  }
  // Explorer lists and blocks keep answering meanwhile.
  std::vector<double> ms;
  std::vector<std::string> failures;
  for (int i = 0; i < 10; ++i) {
    for (const char* path : {"/api/blocks", "/api/block/0", "/api/transactions"}) {
      const auto t = Clock::now();
      const HttpResult r = test_get(port, path, seconds(5));
      ms.push_back(ms_since(t));
      if (r.status == 0 || r.status >= 500) {
        failures.push_back(std::string(path) + ": " + (r ? std::to_string(r.status) : r.error));
      }
    }
    std::this_thread::sleep_for(milliseconds(100));
    if (failures.size() > 3) break;
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
  EXPECT_LT(*std::max_element(ms.begin(), ms.end()), 2000.0);
  // 64 faucet clients that wait: each is answered, 503 at the latest when
  // the peers' time is up.
  std::mutex m;
  std::vector<int> statuses;
  std::vector<std::thread> clients;
  for (int i = 0; i < 64; ++i) {
    clients.emplace_back([&] {
      TestHttpClient c(port, seconds(30));
      const HttpResult r = c.post("/api/faucet", ask, "application/json");
      std::lock_guard<std::mutex> hold(m);
      statuses.push_back(r.status);
    });
  }
  for (auto& t : clients) t.join();
  ASSERT_EQ(statuses.size(), 64u);
  for (int s : statuses) EXPECT_EQ(s, 503);
  const HttpResult lists = test_get(port, "/api/blocks", seconds(5));
  EXPECT_EQ(lists.status, 200);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace
}  // namespace z1::test
