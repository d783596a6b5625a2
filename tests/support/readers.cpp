/*
 * Drives a running Network of node processes over loopback HTTP for the reader tests.
 * deploy_spinner and fill_events submit signed transactions through node 0, advance the founder's
 * local nonce only after node 0 accepts, and wait for receipts. Flood runs one thread per node and
 * connection; each thread repeats requests round robin and merges its status counts when it ends.
 * measure runs a transfer sender, a low-rate query client and one watcher per node at the same
 * time, sharing posted ids and observed times under one mutex, and then turns those timestamps
 * into per-node figures.
 */
#include "readers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "http_test.h"
#include <nlohmann/json.hpp>

#include "core/contracts.h"
#include "crypto/encoding.h"

namespace z1::test {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Takes a copy so sorting leaves the caller's data alone. An empty vector gives 0, and an even
// count averages the middle pair, e.g. {4, 1, 3, 2} sorts to 1 2 3 4 and gives 2.5.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double worst(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

void pause_for(milliseconds ms) { std::this_thread::sleep_for(ms); }

bool receipt_found(uint16_t port, const Hash& id) {
  auto j = get_json(port, "/api/receipt/" + to_hex(id));
  return j.is_object() && j.value("found", false);
}

// One POST on a fresh connection from the loopback address `from`; status
// 0 when no answer came within `limit`.
HttpReply post_from(const char* from, uint16_t port, const std::string& path, const std::string& body,
                    milliseconds limit) {
  HttpReply reply;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return reply;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The local port stays 0 so the kernel picks one, while the local address makes the node see the
  // request as coming from `from`.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return reply;
  }
  const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                              "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  std::string_view rest = request;
  while (!rest.empty()) {
    // Sends until the whole request is out, since send may take only part of it; MSG_NOSIGNAL
    // turns a closed peer into an error instead of SIGPIPE.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return reply;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  std::string answer;
  const auto end = Clock::now() + limit;
  char buf[4096];
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Short 50 ms polls keep the deadline checked; the loop ends early when the node closes the
    // connection, as Connection: close asks.
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // The status is the three characters after "HTTP/1.1 ", e.g. "HTTP/1.1 429 Too Many" gives 429,
  // and the size check keeps that substring three characters long. The body is everything after
  // the first blank line.
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return reply;
  reply.status = std::stoi(answer.substr(9, 3));
  size_t at = answer.find("\r\n\r\n");
  if (at != std::string::npos) reply.body = answer.substr(at + 4);
  return reply;
}

}  // namespace

Bytes spin_program() {
  std::ifstream in(Z1_SPIN_ELF, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Address first_contract_of_founder(Network& net) { return contract_address(net.founder().address, 0); }

std::optional<Address> deploy_spinner(Network& net, milliseconds limit) {
  Signer_& founder = net.founder();
  // The address comes from the founder's next_nonce as it stands before the nonce is advanced
  // below.
  const Address at = contract_address(founder.address, founder.next_nonce);
  Transaction tx = net.signed_tx(founder, Action::Deploy{spin_program(), {}, 0}, 1'000'000);
  auto id = net.submit(0, tx);
  if (!id) return std::nullopt;
  // The local nonce advances only after node 0 accepted, so a refusal leaves the founder as it
  // was.
  ++founder.next_nonce;
  founder.revealed = true;
  // Each node gets its own full limit, so the wait can reach net.size() times limit.
  for (size_t i = 0; i < net.size(); ++i) {
    if (!eventually([&] { return receipt_found(net.port(i), *id); }, limit)) return std::nullopt;
  }
  auto code = get_json(net.port(0), "/api/contract/" + to_hex(at));
  if (!code.is_object() || !code.value("exists", false)) return std::nullopt;
  return at;
}

bool fill_events(Network& net, const Address& spinner, int calls, milliseconds limit) {
  Signer_& founder = net.founder();
  std::vector<Hash> ids;
  for (int k = 0; k < calls; ++k) {
    Transaction tx = net.signed_tx(founder, Action::Call{spinner, Bytes{0x01}, 0}, 100'000);
    // All through one node: the others may not have seen the previous nonce yet.
    const Bytes b = encode(tx);
    HttpReply r = http_post(net.port(0), "/api/tx", std::string(b.begin(), b.end()));
    // Parsed without exceptions: a malformed body yields a non-object and is reported as a
    // refusal.
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (r.status != 200 || !j.is_object() || !j.contains("id")) {
      std::fprintf(stderr, "event call %d refused: %d %s\n", k, r.status, r.body.c_str());
      return false;
    }
    // The id must decode from hex into 32 bytes; otherwise the run stops without advancing the
    // nonce.
    auto id = from_hex_array<32>(j["id"].get<std::string>());
    if (!id) return false;
    ++founder.next_nonce;
    founder.revealed = true;
    ids.push_back(*id);
  }
  // Receipts are awaited only after all calls are posted, each id with its own limit.
  for (const Hash& id : ids) {
    if (!eventually([&] { return receipt_found(net.port(0), id); }, limit)) return false;
  }
  return true;
}

std::string spin_batch(const Address& spinner) {
  nlohmann::json batch = nlohmann::json::array();
  for (int i = 0; i < 25; ++i) batch.push_back({{"contract", to_hex(spinner)}, {"input", ""}});
  return batch.dump();
}

std::string pong_query(const Address& spinner) {
  return nlohmann::json({{"contract", to_hex(spinner)}, {"input", "02"}}).dump();
}

Flood::Flood(const Network& net, std::vector<FloodRequest> requests, int per_node, std::chrono::seconds limit,
             int max_per_connection) {
  const auto end = Clock::now() + limit;
  for (size_t node = 0; node < net.size(); ++node) {
    for (int c = 0; c < per_node; ++c) {
      // Each of the net.size() × per_node threads owns its client, its port and its own copy of
      // the requests.
      threads_.emplace_back([this, port = net.port(node), requests, end, max_per_connection, c] {
        TestHttpClient client(port, std::chrono::seconds(30));
        client.set_keep_alive(true);
        std::map<int, int> mine;
        for (int k = 0; k < max_per_connection && !stop_ && Clock::now() < end; ++k) {
          // Offsetting by the connection number starts connections on different requests, e.g.
          // with 3 requests connection 1 sends 1, 2, 0, 1, and so on.
          const FloodRequest& r = requests[static_cast<size_t>(k + c) % requests.size()];
          const HttpResult answer =
              r.method == "GET" ? client.get(r.path) : client.post(r.path, r.body, "application/json");
          const int status = answer.status;
          ++mine[status];
          // Status 0 (no answer) and 429 both back off 10 ms before the next request.
          if (status == 429 || status == 0) pause_for(milliseconds(10));
        }
        // Counts merge only when the thread ends, so statuses() called before stop() leaves out
        // threads that are still running.
        std::lock_guard<std::mutex> g(mu_);
        for (auto [status, count] : mine) statuses_[status] += count;
      });
    }
  }
}

Flood::~Flood() { stop(); }

void Flood::stop() {
  // The flag is read before each request, so a request already in flight finishes first.
  // joinable() makes a second call, as from the destructor, do nothing.
  stop_ = true;
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
}

std::map<int, int> Flood::statuses() const {
  std::lock_guard<std::mutex> g(mu_);
  return statuses_;
}

PhaseFigures measure(Network& net, Signer_& sender, const std::string& low_rate_body, milliseconds duration,
                     milliseconds pace, milliseconds settle) {
  const size_t n = net.size();
  std::atomic<bool> done{false};
  std::mutex mu;
  struct Posted {
    Hash id;
    Clock::time_point at;
  };
  std::vector<Posted> posted;
  // Per node: when each height was first seen, and when each transfer's
  // receipt was.
  std::vector<std::map<uint64_t, Clock::time_point>> heights(n);
  std::vector<std::map<Hash, Clock::time_point>> receipts(n);

  std::vector<std::thread> watchers;
  for (size_t i = 0; i < n; ++i) {
    watchers.emplace_back([&, i] {
      TestHttpClient c(net.port(i), std::chrono::seconds(10));
      c.set_keep_alive(true);
      while (!done) {
        const HttpResult s = c.get("/api/status");
        if (s.status == 200) {
          auto j = nlohmann::json::parse(s.body, nullptr, false);
          if (j.is_object()) {
            std::lock_guard<std::mutex> g(mu);
            // emplace keeps the first time each height was seen, which is what the interval
            // figures are built from.
            heights[i].emplace(j["height"].get<uint64_t>(), Clock::now());
          }
        }
        // Ids are copied out under the lock so the slow receipt requests run without holding it.
        std::vector<Hash> open;
        {
          std::lock_guard<std::mutex> g(mu);
          for (const Posted& p : posted)
            if (!receipts[i].count(p.id)) open.push_back(p.id);
        }
        for (const Hash& id : open) {
          const HttpResult r = c.get("/api/receipt/" + to_hex(id));
          if (r.status != 200) continue;
          auto j = nlohmann::json::parse(r.body, nullptr, false);
          if (j.is_object() && j.value("found", false)) {
            std::lock_guard<std::mutex> g(mu);
            receipts[i].emplace(id, Clock::now());
          }
        }
        pause_for(milliseconds(20));
      }
    });
  }

  PhaseFigures f;
  std::vector<double> post_ms, low_ms;
  std::thread low_rate([&] {
    const auto end = Clock::now() + duration;
    for (size_t k = 0; Clock::now() < end; ++k) {
      const auto t = Clock::now();
      HttpReply r = post_from("127.0.0.2", net.port(k % n), "/api/query", low_rate_body, milliseconds(20'000));
      const double took = ms_between(t, Clock::now());
      ++f.low_rate_asked;
      auto j = nlohmann::json::parse(r.body, nullptr, false);
      if (r.status == 200 && j.is_object() && j.value("ok", false)) {
        ++f.low_rate_answered;
        low_ms.push_back(took);
      }
      // Pacing counts from the start of each query, so a slow answer shortens the wait and one
      // taking over 500 ms is followed at once.
      std::this_thread::sleep_until(t + milliseconds(500));
    }
  });

  const auto start = Clock::now();
  const auto end = start + duration;
  for (size_t k = 0; Clock::now() < end; ++k) {
    const auto t = Clock::now();
    Address to{};
    // Each transfer goes to an address filled with the byte k, so the recipients repeat after 256
    // transfers.
    to.fill(static_cast<uint8_t>(k));
    Transaction tx = net.signed_tx(sender, Action::Transfer{to, 1'000});
    const Bytes b = encode(tx);
    // Taken after signing and encoding, so post_ms and finality both start at the HTTP request.
    const auto sent = Clock::now();
    // All to one node: a node refuses a nonce whose predecessor has not yet
    // reached it, and every validator's finality is measured all the same.
    HttpReply r = http_post(net.port(0), "/api/tx", std::string(b.begin(), b.end()));
    post_ms.push_back(ms_between(sent, Clock::now()));
    ++f.transfers_sent;
    if (r.status != 200) {
      std::fprintf(stderr, "POST tx %zu to node 1: status %d %s\n", k, r.status, r.body.c_str());
    }
    if (r.status == 200) {
      ++f.transfers_taken;
      // The nonce advances only on 200, so the next transfer reuses a refused transfer's nonce.
      ++sender.next_nonce;
      sender.revealed = true;
      std::lock_guard<std::mutex> g(mu);
      posted.push_back({tx.body.id(), sent});
    }
    std::this_thread::sleep_until(t + pace);
  }
  low_rate.join();
  // Waits until every node shows a receipt for every taken transfer, or until settle passes.
  // Figures are computed either way, and receipts still absent count as missing.
  eventually(
      [&] {
        std::lock_guard<std::mutex> g(mu);
        for (size_t i = 0; i < n; ++i)
          if (receipts[i].size() < posted.size()) return false;
        return true;
      },
      settle);
  // Watchers stop only after the settle wait, since they are the ones recording receipts.
  done = true;
  for (std::thread& w : watchers) w.join();

  f.post_median_ms = median(post_ms);
  f.post_worst_ms = worst(post_ms);
  f.low_rate_median_ms = median(low_ms);
  f.low_rate_worst_ms = worst(low_ms);
  for (size_t i = 0; i < n; ++i) {
    NodeFigures nf;
    std::vector<double> gaps, finality;
    std::optional<std::pair<uint64_t, Clock::time_point>> previous;
    for (const auto& [h, t] : heights[i]) {
      if (t < start || t > end) continue;
      // A height the watcher missed shares the gap with the next one.
      if (previous) gaps.push_back(ms_between(previous->second, t) / static_cast<double>(h - previous->first));
      // Worked example: height 10 seen at 0 ms and height 12 seen at 1000 ms add one 500 ms gap
      // and 2 blocks. The first height in the window adds neither.
      if (previous) nf.blocks += static_cast<int>(h - previous->first);
      previous = {h, t};
    }
    for (const Posted& p : posted) {
      auto it = receipts[i].find(p.id);
      if (it == receipts[i].end()) {
        ++nf.receipts_missing;
        continue;
      }
      // Finality runs from the moment the transfer was sent to the first time this node's watcher
      // found its receipt.
      finality.push_back(ms_between(p.at, it->second));
    }
    nf.interval_median_ms = median(gaps);
    nf.finality_median_ms = median(finality);
    nf.finality_worst_ms = worst(finality);
    f.nodes.push_back(nf);
  }
  return f;
}

std::string describe(const std::string& phase, const PhaseFigures& f) {
  std::ostringstream out;
  char line[256];
  for (size_t i = 0; i < f.nodes.size(); ++i) {
    const NodeFigures& n = f.nodes[i];
    std::snprintf(line, sizeof line,
                  "%-16s node%zu  blocks %3d  interval median %7.0f ms  finality median %7.0f ms  worst %7.0f ms"
                  "  missing %d\n",
                  phase.c_str(), i + 1, n.blocks, n.interval_median_ms, n.finality_median_ms, n.finality_worst_ms,
                  n.receipts_missing);
    out << line;
  }
  std::snprintf(line, sizeof line,
                "%-16s POST tx %d sent, %d taken, median %.1f ms, worst %.1f ms; low-rate query %d/%d answered, "
                "median %.1f ms, worst %.1f ms\n",
                phase.c_str(), f.transfers_sent, f.transfers_taken, f.post_median_ms, f.post_worst_ms,
                f.low_rate_answered, f.low_rate_asked, f.low_rate_median_ms, f.low_rate_worst_ms);
  out << line;
  return out.str();
}

}  // namespace z1::test
