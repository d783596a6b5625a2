// How transactions travel between real z1-ozer processes on loopback: feed
// pages a restarted peer can always take, a relay that a dead peer cannot
// stall, and relaying across every hop of a line or a ring without sending
// a transaction back where it came from.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "crypto/encoding.h"
#include "network.h"
#include "process.h"

namespace z1::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;


// A stand-in node on loopback, answering with raw HTTP/1.1: a peer at
// height 0 with nothing to offer and the validator address `id`, which
// records every transaction posted to its "tx/relay" with the sender named
// in the query.
class RecordingPeer {
 public:
  explicit RecordingPeer(const Address& id) : id_(to_hex(id)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 128), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingPeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Posts of the transaction `tx` (encoded) by sender id (hex).
  std::map<std::string, int> posts_of(const Bytes& tx) const {
    std::lock_guard<std::mutex> hold(mu_);
    std::map<std::string, int> out;
    for (const auto& [from, body] : posts_)
      if (body == tx) ++out[from];
    return out;
  }
  int identity_asks() const { return identity_asks_.load(); }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      answer(c);
      ::close(c);
    }
  }

  void answer(int c) {
    std::string in;
    char buf[65536];
    size_t head_end = std::string::npos;
    size_t need = 0;
    for (;;) {
      if (head_end != std::string::npos && in.size() >= head_end + 4 + need) break;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
      if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
        const std::string head = in.substr(0, head_end);
        std::string lower = head;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const size_t cl = lower.find("content-length:");
        if (cl != std::string::npos) need = std::stoul(head.substr(cl + 15));
      }
    }
    const std::string line = in.substr(0, in.find("\r\n"));
    const std::string target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    const std::string body = in.substr(head_end + 4, need);
    std::string type = "application/json", out = "{}";
    if (target == "/api/status") {
      out = "{\"height\":0,\"evidence\":0,\"commit_sigs\":0}";
    } else if (target == "/api/node") {
      ++identity_asks_;
      out = "{\"validator_address\":\"" + id_ + "\"}";
    } else if (target.rfind("/api/consensus/", 0) == 0) {
      type = "application/octet-stream", out = std::string(4, '\0');
    } else if (target.rfind("/api/txs/", 0) == 0) {
      type = "application/octet-stream", out = std::string(12, '\0');
    } else if (target.rfind("/api/tx/relay", 0) == 0) {
      const size_t q = target.find("from=");
      std::lock_guard<std::mutex> hold(mu_);
      posts_.emplace_back(q == std::string::npos ? "" : target.substr(q + 5), Bytes(body.begin(), body.end()));
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
                              std::to_string(out.size()) + "\r\nConnection: close\r\n\r\n" + out;
    (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  std::string id_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Bytes>> posts_;
  std::atomic<int> identity_asks_{0};
};

// The founder's next nonce as node i counts it: past `nonce` once the node
// holds that transaction, waiting or committed.
bool holds_nonce(Network& net, size_t i, uint64_t nonce) {
  auto a = get_json(net.port(i), "/api/account/" + to_hex(net.founder().address));
  return a.is_object() && a["next_nonce"].get<uint64_t>() > nonce;
}

uint64_t pending(const Network& net, size_t i) {
  auto s = net.status(i);
  return s.is_object() ? s["pending"].get<uint64_t>() : 0;
}

std::string validator_id(const Network& net, size_t i) {
  auto n = get_json(net.port(i), "/api/node");
  return n.is_object() ? n["validator_address"].get<std::string>() : "";
}

// A signed transaction from the founder, counted as sent.
Transaction next_tx(Network& net, Action action, uint64_t max_fee = 10'000) {
  Transaction tx = net.signed_tx(net.founder(), std::move(action), max_fee);
  ++net.founder().next_nonce;
  net.founder().revealed = true;
  return tx;
}

// A feed larger than the 8 MiB a peer accepts in one answer: a peer that
// starts with its cursor at 0 still takes all of it, page by page, and does
// so again after a restart.
TEST(Relay, FeedOverEightMebibytesIsDrainedByARestartedPeer) {
  Network net("relay-feed", 1);
  const std::string genesis = net.folder(0) + "/genesis.json";
  const size_t holder = net.add_node("holder", {"--genesis", genesis});
  ASSERT_TRUE(net.start(holder)) << net.log(holder);
  constexpr int kTxs = 72;  // about 8.9 MB of feed
  uint64_t feed_bytes = 0;
  for (int i = 0; i < kTxs; ++i) {
    Transaction tx = next_tx(net, Action::Deploy{Bytes(120'000, static_cast<uint8_t>(i)), {}, 0}, 200'000);
    feed_bytes += encode(tx).size();
    ASSERT_TRUE(net.submit(holder, tx)) << i;
  }
  ASSERT_GT(feed_bytes, 8'388'608u);
  ASSERT_EQ(pending(net, holder), static_cast<uint64_t>(kTxs));

  const size_t reader = net.add_node("reader", {"--peers", net.url(holder)});
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ASSERT_TRUE(net.start(reader)) << net.log(reader);
    EXPECT_TRUE(eventually([&] { return pending(net, reader) == kTxs; }, seconds(60)))
        << pending(net, reader) << "\n" << net.log(reader);
    net.kill(reader);
    EXPECT_EQ(net.log(reader).find("Peer problem"), std::string::npos) << net.log(reader);
  }
}

// A first peer that takes connections and never answers delays no one: each
// transaction submitted to the follower reaches the validator, its live
// peer, within seconds (a post to the silent peer waits its full 20 s).
TEST(Relay, SilentFirstPeerDelaysNoOne) {
  Network net("relay-silent", 1);
  SilentListener silent;
  ASSERT_TRUE(net.start(0)) << net.log(0);
  const size_t follower =
      net.add_node("follower", {"--genesis", net.folder(0) + "/genesis.json", "--peers", silent.url() + "," + net.url(0)});
  ASSERT_TRUE(net.start(follower)) << net.log(follower);
  for (uint8_t k = 1; k <= 4; ++k) {
    SCOPED_TRACE(static_cast<int>(k));
    const uint64_t nonce = net.founder().next_nonce;
    const auto sent = Clock::now();
    ASSERT_TRUE(net.transfer(follower, 1'000'000, Address{k}));
    EXPECT_TRUE(eventually([&] { return holds_nonce(net, 0, nonce); }, seconds(8)));
    std::cout << "relay to the live peer took "
              << std::chrono::duration_cast<milliseconds>(Clock::now() - sent).count() << " ms\n";
  }
}

// A line of followers, each naming only the next, in front of a validator:
// a transaction posted at the far end travels every hop and is committed.
TEST(Relay, TransactionCrossesALineOfFollowers) {
  Network net("relay-line", 1);
  ASSERT_TRUE(net.start(0)) << net.log(0);
  const std::string genesis = net.folder(0) + "/genesis.json";
  size_t next = 0;
  for (const char* name : {"f1", "f2", "f3"}) {
    const size_t f = net.add_node(name, {"--genesis", genesis, "--peers", net.url(next)});
    ASSERT_TRUE(net.start(f)) << net.log(f);
    next = f;
  }
  auto id = net.transfer(next, 1'000'000, Address{9});
  ASSERT_TRUE(id);
  EXPECT_TRUE(eventually(
      [&] {
        auto r = get_json(net.port(0), "/api/receipt/" + to_hex(*id));
        return r.is_object() && r["found"] == true;
      },
      seconds(60)))
      << net.log(0);
}

// A ring of followers, each naming the next and a recording stand-in node:
// a transaction goes round once and stops where it started, each node posts
// it to the stand-in once, and one that came from the stand-in is never
// posted back to it by the node it entered.
TEST(Relay, RingPassesEachTransactionOnOnceAndNeverBack) {
  Network net("relay-ring", 1);
  const std::string genesis = net.folder(0) + "/genesis.json";
  Address recorder_id{};
  recorder_id.fill(0xAB);
  RecordingPeer recorder(recorder_id);
  std::vector<size_t> ring;
  for (const char* name : {"a", "b", "c"}) ring.push_back(net.add_node(name, {"--genesis", genesis}));
  for (size_t k = 0; k < 3; ++k) {
    std::ofstream(net.folder(ring[k]) + "/peers.txt") << net.url(ring[(k + 1) % 3]) << "\n" << recorder.url() << "\n";
  }
  for (size_t i : ring) ASSERT_TRUE(net.start(i)) << net.log(i);
  // Every node has learnt who the stand-in is.
  ASSERT_TRUE(eventually([&] { return recorder.identity_asks() >= 3; }, seconds(30)));
  std::vector<std::string> ids;
  for (size_t i : ring) ids.push_back(validator_id(net, i));
  const std::map<std::string, int> once_each = {{ids[0], 1}, {ids[1], 1}, {ids[2], 1}};

  // Submitted to a: round the ring once, each node telling the stand-in.
  const Transaction first = next_tx(net, Action::Transfer{Address{1}, 1'000'000});
  ASSERT_TRUE(net.submit(ring[0], first));
  EXPECT_TRUE(eventually([&] { return recorder.posts_of(encode(first)).size() == 3; }, seconds(30)));

  // Relayed into a by the stand-in: never back to it from a.
  const Transaction second = next_tx(net, Action::Transfer{Address{2}, 1'000'000});
  const Bytes second_bytes = encode(second);
  const auto posted = http_post(net.port(ring[0]), "/api/tx/relay?from=" + to_hex(recorder_id),
                                std::string(second_bytes.begin(), second_bytes.end()));
  ASSERT_EQ(posted.status, 200) << posted.body;
  const std::map<std::string, int> from_b_and_c = {{ids[1], 1}, {ids[2], 1}};
  EXPECT_TRUE(eventually([&] { return recorder.posts_of(second_bytes).size() == 2; }, seconds(30)));
  EXPECT_EQ(recorder.posts_of(second_bytes), from_b_and_c);
  EXPECT_EQ(recorder.posts_of(encode(first)), once_each);
  for (size_t i : ring) EXPECT_EQ(pending(net, i), 2u) << i;
}

}  // namespace
}  // namespace z1::test
