// A one-validator node on loopback under abusive clients. While each kind of
// abuse runs, a well-behaved client keeps asking GET /api/status and posting
// transfers on fresh connections; the node must keep answering it within a
// bounded time, keep its memory roughly flat, keep producing blocks and lose
// none of the transfers it took. Every abusive client talks only to
// 127.0.0.1, every loop is bounded in count and time, and a table of the
// measured answer times and memory is printed at the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_test.h"
#include "network.h"
#include "node_process.h"

namespace z1::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The well-behaved client must be answered within this, whatever the abuse.
constexpr auto kAnswerBound = seconds(5);
// The node closes a connection that has sent nothing for this long, and
// never sooner.
constexpr auto kIdleLimit = milliseconds(5000);

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Resident memory of a process in KiB, from /proc/<pid>/status.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A raw, non-blocking TCP connection to 127.0.0.1:port.
class Raw {
 public:
  explicit Raw(uint16_t port) : fd_(connect_loopback(port)) {
    if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  bool ok() const { return fd_ >= 0; }

  // Sends what the socket takes within `limit`; false once the node has
  // closed or reset the connection.
  bool send(std::string_view data, milliseconds limit = milliseconds(2000)) {
    const auto end = Clock::now() + limit;
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (Clock::now() >= end) return true;  // the node reads no more: fine
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 50);
    }
    return true;
  }
  // True once the node has closed the connection (end of stream or reset);
  // any bytes it sent are kept.
  bool closed_by_node() {
    char buf[4096];
    for (int i = 0; i < 64; ++i) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        received_.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) return true;
      return errno != EAGAIN && errno != EWOULDBLOCK;
    }
    return false;
  }
  // What the node sent until it closed or `limit` passed.
  std::string read_until_closed(milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!closed_by_node() && Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 50);
    }
    return received_;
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

// What the abusive clients saw, for the checks of each scenario.
struct AbuseSeen {
  int connections = 0;
  int closed_by_node = 0;            // connections the node closed on its own
  double slowest_close_ms = 0;       // longest a held connection lasted
  int not_opened = 0;                // connections that could not be made
  // Held connections seen closed before `earliest_close` had passed since
  // their connect began (the close happened no later than it was seen).
  int closed_early = 0;
  std::map<int, int> statuses;       // status of each answer (0: closed, none)
  std::vector<std::string> surprises;  // answers outside the expected set
};

using Abuse = std::function<AbuseSeen(uint16_t port)>;

// How many connections saw `status` (0: closed with no answer).
int answers_with(const AbuseSeen& seen, int status) {
  const auto it = seen.statuses.find(status);
  return it == seen.statuses.end() ? 0 : it->second;
}

// Many connections held open, each sending `prefix` and then one byte per
// `pace`, for `hold` after the last one is opened; records how long until the
// node closed each, and which it closed sooner than `earliest_close`.
AbuseSeen hold_connections(uint16_t port, int count, const std::string& prefix, milliseconds pace,
                           milliseconds hold, milliseconds earliest_close = milliseconds(0)) {
  AbuseSeen seen;
  std::vector<std::unique_ptr<Raw>> conns;
  std::vector<Clock::time_point> opened;
  std::vector<bool> closed;
  for (int i = 0; i < count; ++i) {
    // Taken before connecting: the node's clocks for this connection start
    // no sooner than this.
    opened.push_back(Clock::now());
    conns.push_back(std::make_unique<Raw>(port));
    closed.push_back(!conns.back()->ok());
    if (!conns.back()->ok()) ++seen.not_opened;
    if (conns.back()->ok() && !prefix.empty()) conns.back()->send(prefix);
  }
  seen.connections = count;
  const auto end = Clock::now() + hold;
  auto next_byte = Clock::now() + pace;
  while (Clock::now() < end) {
    const bool trickle = pace.count() > 0 && Clock::now() >= next_byte;
    for (int i = 0; i < count; ++i) {
      const auto k = static_cast<size_t>(i);
      if (closed[k]) continue;
      Raw& c = *conns[k];
      if (c.closed_by_node() || (trickle && !c.send("a"))) {
        // The close happened before this moment.
        const auto seen_at = Clock::now();
        closed[k] = true;
        ++seen.closed_by_node;
        if (seen_at - opened[k] < earliest_close) ++seen.closed_early;
        seen.slowest_close_ms = std::max(seen.slowest_close_ms, ms_since(opened[k]));
        seen.statuses[status_of(c.received())]++;
      }
    }
    if (trickle) next_byte += pace;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return seen;
}

// Rounds of connections, one per request, each sending its request at once;
// then what comes back until the node closes them or `per_round` passes.
// `expected` lists the statuses allowed for the first answer (0: the node
// closed the connection without one).
AbuseSeen one_shot(uint16_t port, const std::vector<std::pair<std::string, std::set<int>>>& requests, int rounds,
                   milliseconds budget, milliseconds per_round = milliseconds(3000)) {
  AbuseSeen seen;
  const auto end = Clock::now() + budget;
  for (int r = 0; r < rounds && Clock::now() < end; ++r) {
    std::vector<std::unique_ptr<Raw>> conns;
    for (const auto& request : requests) {
      conns.push_back(std::make_unique<Raw>(port));
      if (conns.back()->ok()) conns.back()->send(request.first);
    }
    const auto round_end = Clock::now() + per_round;
    for (auto& c : conns) {
      if (c->ok()) c->read_until_closed(std::chrono::duration_cast<milliseconds>(round_end - Clock::now()));
    }
    for (size_t i = 0; i < conns.size(); ++i) {
      if (!conns[i]->ok()) continue;
      ++seen.connections;
      const std::string& answer = conns[i]->received();
      const int status = status_of(answer);
      seen.statuses[status]++;
      if (!requests[i].second.count(status)) {
        seen.surprises.push_back(requests[i].first.substr(0, 40) + " -> " + answer.substr(0, 80));
      }
    }
  }
  return seen;
}

// Bodies that stop short of their announced length: the client stalls,
// then leaves.
AbuseSeen short_bodies(uint16_t port, int count, milliseconds stall, int rounds) {
  AbuseSeen seen;
  for (int r = 0; r < rounds; ++r) {
    std::vector<std::unique_ptr<Raw>> conns;
    for (int i = 0; i < count; ++i) {
      conns.push_back(std::make_unique<Raw>(port));
      if (!conns.back()->ok()) continue;
      ++seen.connections;
      conns.back()->send("POST /api/tx HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n"
                         "Content-Length: 5000\r\n\r\n" +
                         std::string(100, 't'));
    }
    std::this_thread::sleep_for(stall);
    for (auto& c : conns) {
      c->closed_by_node();
      seen.statuses[status_of(c->received())]++;
    }
  }
  return seen;
}

// Read-only calls from several keep-alive clients at once, as fast as the
// node answers, for `length`.
AbuseSeen query_flood(uint16_t port, int clients, milliseconds length) {
  AbuseSeen seen;
  std::mutex m;
  const std::string body = "{\"contract\":\"" + std::string(64, '0') + "\",\"input\":\"00\"}";
  const std::string refusal = "{\"error\":\"Too many queries right now. Try again in a moment.\"}";
  const auto end = Clock::now() + length;
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&] {
      TestHttpClient c(port, seconds(10));
      c.set_keep_alive(true);
      for (int i = 0; i < 100'000 && Clock::now() < end; ++i) {
        const HttpResult r = c.post("/api/query", body, "application/json");
        std::lock_guard<std::mutex> hold(m);
        ++seen.connections;
        const int status = r.status;
        seen.statuses[status]++;
        if (status == 429 && r.body != refusal) seen.surprises.push_back("429 with " + r.body);
        if (status != 200 && status != 429) seen.surprises.push_back("query answered " + std::to_string(status));
      }
    });
  }
  for (auto& t : threads) t.join();
  return seen;
}

// The well-behaved client: GET /api/status and POST /api/tx of a valid
// transfer, each on a fresh connection, until told to stop.
class WellBehaved {
 public:
  WellBehaved(Network& net, Address to) : net_(net), to_(to) {}

  struct Figures {
    std::vector<double> status_ms, tx_ms;
    std::vector<std::string> failures;
  };

  void start() {
    stop_ = false;
    figures_ = {};
    thread_ = std::thread([this] { run(); });
  }
  Figures stop() {
    stop_ = true;
    thread_.join();
    return figures_;
  }
  const std::vector<std::string>& taken() const { return taken_; }

 private:
  void run() {
    for (int i = 0; i < 1000 && !stop_; ++i) {
      auto t = Clock::now();
      const HttpResult s = test_get(net_.port(0), "/api/status", seconds(15));
      figures_.status_ms.push_back(ms_since(t));
      if (s.status != 200) figures_.failures.push_back("status: " + (s ? std::to_string(s.status) : s.error));

      Signer_& founder = net_.founder();
      const Transaction tx = net_.signed_tx(founder, Action::Transfer{to_, 1000});
      const Bytes bytes = encode(tx);
      t = Clock::now();
      const HttpResult r = test_post(net_.port(0), "/api/tx", std::string(bytes.begin(), bytes.end()),
                                     "application/octet-stream", seconds(15));
      figures_.tx_ms.push_back(ms_since(t));
      if (r.status == 200) {
        taken_.push_back(nlohmann::json::parse(r.body)["id"].get<std::string>());
        ++founder.next_nonce;
        founder.revealed = true;
      } else {
        figures_.failures.push_back("tx: " + (r ? std::to_string(r.status) + " " + r.body : r.error));
        resync();
      }
      std::this_thread::sleep_for(milliseconds(150));
    }
  }
  // After a failed submission the node may or may not hold the transfer.
  void resync() {
    auto account = get_json(net_.port(0), "/api/account/" + to_hex(net_.founder().address));
    if (!account.is_object()) return;
    net_.founder().next_nonce = account["next_nonce"].get<uint64_t>();
    net_.founder().revealed = account["next_keys"].get<uint64_t>() != 0;
  }

  Network& net_;
  Address to_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  Figures figures_;
  std::vector<std::string> taken_;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double worst(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

std::string junk_bytes(uint32_t seed, size_t n) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

struct Scenario {
  std::string name;
  Abuse abuse;
  // Checks on what the abusive clients saw.
  std::function<void(const AbuseSeen&)> check;
  // When set, the well-behaved client's median answer time must stay below.
  std::optional<milliseconds> median_bound = std::nullopt;
};

// Runs every scenario against `program` (empty: this build's) and prints
// its table; the checks apply only when `check` is set.
void run_scenarios(const std::string& program, bool check) {
  Network net(check ? "abuse" : "abuse-before", 1, program);
  ASSERT_TRUE(net.start(0));
  const uint16_t port = net.port(0);
  const pid_t pid = net.process(0)->pid();
  Address to{};
  to.fill(0x7e);
  // A quiet chain makes no blocks; the transfers sent below keep it moving.
  ASSERT_TRUE(net.transfer(0, 1000, to));
  ASSERT_TRUE(net.wait_height(0, 1, seconds(30)));
  // Warm up every worker and the well-behaved path before the first reading.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(get_json(port, "/api/status").is_object());
  const long rss_start = rss_kib(pid);

  const std::set<int> refused = {0, 400, 414, 431};
  const std::string not_found = "{\"error\":\"Not found\"}";
  std::vector<Scenario> scenarios = {
      {"slow headers: 200 clients, a byte each per 500 ms",
       [](uint16_t p) {
         return hold_connections(p, 200, "GET /api/status HTTP/1.1\r\nHost: x\r\nX-Slow: ", milliseconds(500),
                                 seconds(13));
       },
       [](const AbuseSeen& s) {
         // Every slow client is dropped within the node's head time-out.
         EXPECT_EQ(s.closed_by_node, s.connections);
         EXPECT_LE(s.slowest_close_ms, 12'500);
         EXPECT_EQ(s.statuses.count(200), 0u);
       }},
      {"idle connections: 300 clients that send nothing",
       [](uint16_t p) { return hold_connections(p, 300, "", milliseconds(0), seconds(8), kIdleLimit); },
       [](const AbuseSeen& s) {
         EXPECT_EQ(s.not_opened, 0);
         EXPECT_EQ(s.closed_by_node, s.connections);
         EXPECT_EQ(s.closed_early, 0);
         EXPECT_EQ(answers_with(s, 0), s.connections) << "an idle connection was sent an answer";
         EXPECT_LE(s.slowest_close_ms, 7'500);
       }},
      {"10,000 idle connections held at once for 4 s",
       [](uint16_t p) { return hold_connections(p, 10'000, "", milliseconds(0), seconds(4), kIdleLimit); },
       [](const AbuseSeen& s) {
         // Idle connections cost the node a socket each, not a thread: each
         // stays open until its own idle time has run out (opening all of
         // them may take longer than that on a busy machine, so some may
         // have reached it), and the well-behaved client is answered
         // meanwhile (the median bound below).
         EXPECT_EQ(s.not_opened, 0);
         EXPECT_EQ(s.closed_early, 0);
         EXPECT_EQ(answers_with(s, 0), s.closed_by_node) << "an idle connection was sent an answer";
       },
       milliseconds(50)},
      {"oversized heads and request lines",
       [&](uint16_t p) {
         std::string many_headers = "GET /api/status HTTP/1.1\r\n";
         for (int i = 0; i < 20'000; ++i) many_headers += "X-" + std::to_string(i) + ": v\r\n";
         many_headers += "\r\n";
         return one_shot(p,
                         {{"GET /" + std::string(100'000, 'a') + " HTTP/1.1\r\n\r\n", refused},
                          {"GET /api/status HTTP/1.1\r\nX-Big: " + std::string(100'000, 'b') + "\r\n\r\n", refused},
                          {many_headers, refused},
                          {"GET /" + std::string(4'000'000, 'c'), refused}},
                         40, seconds(8));
       },
       [](const AbuseSeen& s) { EXPECT_TRUE(s.surprises.empty()) << s.surprises.front(); }},
      {"bodies short of Content-Length: 150 clients stall 3 s, then leave",
       [](uint16_t p) { return short_bodies(p, 150, milliseconds(3000), 2); },
       [](const AbuseSeen& s) {
         // Nothing is answered for a body that never arrived.
         EXPECT_EQ(s.statuses.size(), 1u);
         EXPECT_EQ(s.statuses.count(0), 1u);
       }},
      {"junk: garbage, non-HTTP, null bytes, .. paths, pipelined junk",
       [&](uint16_t p) {
         return one_shot(
             p,
             {{junk_bytes(1, 3000), refused},
              {std::string(2000, '\0'), refused},
              {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + junk_bytes(2, 500), refused},
              {"SSH-2.0-OpenSSH_9.2\r\n", refused},
              {"HELLO\r\n\r\n", refused},
              {"GET /a\0b HTTP/1.1\r\nHost: x\r\n\r\n", {0, 400, 404}},
              {"GET /../../etc/passwd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", {404}},
              {"GET /..%2f..%2fetc/passwd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", {404}},
              {"GET /pkg/../../secret HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", {404}},
              {"GET /api/../status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", {404}},
              {"GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n" + junk_bytes(3, 800), {200}},
              {"GET /api/status HTTP/1.1\r\nHost: x\r\n\r\nBREW / HTCPCP/1.0\r\n\r\n" + std::string(50, '\0'), {200}}},
             20, seconds(8), milliseconds(2000));
       },
       [&](const AbuseSeen& s) { EXPECT_TRUE(s.surprises.empty()) << s.surprises.front(); }},
      {"query flood: 12 keep-alive clients for 4 s",
       [](uint16_t p) { return query_flood(p, 12, seconds(4)); },
       [](const AbuseSeen& s) {
         EXPECT_TRUE(s.surprises.empty()) << s.surprises.front();
         EXPECT_GT(s.statuses.count(429) ? s.statuses.at(429) : 0, 0);
         // The node-wide window: at most 200 calls in each of the (at most
         // six) windows the flood can touch.
         EXPECT_LE(s.statuses.count(200) ? s.statuses.at(200) : 0, 200 * 6);
       }},
  };

  struct Row {
    std::string name;
    int connections;
    WellBehaved::Figures figures;
    long rss_before, rss_after;
    uint64_t height_before, height_after;
    AbuseSeen seen;
  };
  std::vector<Row> rows;
  WellBehaved client(net, to);
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    const long rss_before = rss_kib(pid);
    const uint64_t height_before = net.height(0).value_or(0);
    client.start();
    std::this_thread::sleep_for(milliseconds(300));
    const AbuseSeen seen = sc.abuse(port);
    WellBehaved::Figures figures = client.stop();
    std::this_thread::sleep_for(milliseconds(1000));
    const uint64_t height_after = net.height(0).value_or(0);
    const long rss_after = rss_kib(pid);
    rows.push_back({sc.name, seen.connections, figures, rss_before, rss_after, height_before, height_after, seen});

    if (!check) continue;
    sc.check(seen);
    EXPECT_TRUE(figures.failures.empty()) << figures.failures.size() << " failed, first: " << figures.failures.front();
    const double bound_ms = std::chrono::duration<double, std::milli>(kAnswerBound).count();
    if (sc.median_bound) {
      EXPECT_LE(median(figures.status_ms), static_cast<double>(sc.median_bound->count()));
      EXPECT_LE(median(figures.tx_ms), static_cast<double>(sc.median_bound->count()));
    }
    EXPECT_LE(worst(figures.status_ms), bound_ms);
    EXPECT_LE(worst(figures.tx_ms), bound_ms);
    EXPECT_GE(figures.status_ms.size(), 3u);
    EXPECT_GT(height_after, height_before);  // blocks kept coming with the transfers
    ASSERT_FALSE(net.process(0)->wait_exit(milliseconds(1)).has_value()) << net.process(0)->err();
  }

  // Every transfer the node took ends up in a block.
  std::vector<std::string> missing;
  for (const std::string& id : client.taken()) {
    const bool found = eventually(
        [&] {
          auto r = get_json(port, "/api/receipt/" + id);
          return r.is_object() && r["found"] == true && r["ok"] == true;
        },
        seconds(30));
    if (!found) missing.push_back(id);
  }
  if (check) {
    EXPECT_TRUE(missing.empty()) << missing.size() << " of " << client.taken().size() << " transfers not in a block";
    EXPECT_GE(client.taken().size(), 10u);
  }
  const long rss_end = rss_kib(pid);

  std::printf("\n%s\n%-68s %6s %20s %20s %5s %16s %10s\n",
              program.empty() ? "This build:" : ("Before (" + program + "):").c_str(), "scenario", "conns", "status worst/med", "tx worst/med",
              "fails", "RSS before/after", "height");
  for (const Row& r : rows) {
    std::printf("%-68s %6d %9.1f/%6.1f ms %9.1f/%6.1f ms %5zu %7.1f/%6.1f MiB %4llu->%llu\n", r.name.c_str(),
                r.connections, worst(r.figures.status_ms), median(r.figures.status_ms), worst(r.figures.tx_ms),
                median(r.figures.tx_ms), r.figures.failures.size(), r.rss_before / 1024.0, r.rss_after / 1024.0,
                static_cast<unsigned long long>(r.height_before), static_cast<unsigned long long>(r.height_after));
    std::string statuses;
    for (const auto& [status, n] : r.seen.statuses) statuses += " " + std::to_string(status) + ":" + std::to_string(n);
    std::printf("    abusive side: closed by the node %d, longest held %.0f ms, answers (status:count, 0 = none)%s\n",
                r.seen.closed_by_node, r.seen.slowest_close_ms, statuses.c_str());
  }
  std::printf("RSS at start %.1f MiB, at end %.1f MiB; %zu transfers taken, %zu missing from blocks\n",
              rss_start / 1024.0, rss_end / 1024.0, client.taken().size(), missing.size());
  std::fflush(stdout);
  // Flat within a generous margin: a leak or an unbounded buffer would show
  // as hundreds of megabytes after the oversized heads alone.
  if (check) {
    EXPECT_LT(rss_end - rss_start, 96 * 1024);
  }
}

// Each idle connection is a descriptor on this side too.
void allow_many_descriptors() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

// With Z1_ABUSE_BEFORE naming another build of the program, the same
// scenarios run against it first, for a table to compare with.
TEST(Abuse, NodeKeepsServingOthersUnderAbusiveClients) {
  allow_many_descriptors();
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_GE(files.rlim_cur, 10'500u) << "the idle-connection scenario needs more descriptors (ulimit -n)";
  if (const char* before = std::getenv("Z1_ABUSE_BEFORE"); before != nullptr && *before != '\0') {
    run_scenarios(before, false);
  }
  run_scenarios("", true);
}

}  // namespace
}  // namespace z1::test
