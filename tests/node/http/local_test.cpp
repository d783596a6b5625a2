// Who counts as the person running the node, seen from outside the real
// program: the stake consent goes only to a request that carries the node's
// token and shows no sign of a proxy. A reverse proxy on the same computer is
// played here by a small forwarder of our own on loopback, in the ways proxies
// are commonly set up (no forwarding header with the Host rewritten,
// X-Real-IP only, Forwarded); every request through it is refused, even one
// that carries the token. The token is the one the start line prints, kept
// in an owner-only file, and a new one at every start.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network.h"
#include "node_process.h"

namespace z1::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

const std::string kRefused = "{\"error\":\"Only the person running this node can stake behind it\"}";

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// What arrives on `fd` until the other side closes, or `until` passes.
std::string read_to_close(int fd, Clock::time_point until) {
  std::string out;
  char buf[16384];
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The request head from `fd`, up to and including the blank line.
std::string read_head(int fd, Clock::time_point until) {
  std::string out;
  char c = 0;
  while (Clock::now() < until && out.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    if (::recv(fd, &c, 1, 0) != 1) break;
    out += c;
  }
  return out;
}

// One request to 127.0.0.1:port as raw bytes; the answer's status and body.
struct Reply {
  int status = 0;
  std::string body;
};
Reply parse(const std::string& raw) {
  Reply r;
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || raw.size() < 12) return r;
  r.status = std::stoi(raw.substr(9, 3));
  const size_t end = raw.find("\r\n\r\n");
  if (end != std::string::npos) r.body = raw.substr(end + 4);
  return r;
}
Reply ask(uint16_t port, const std::string& request) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  send_all(fd, request);
  const std::string raw = read_to_close(fd, Clock::now() + seconds(20));
  ::close(fd);
  return parse(raw);
}

// A reverse proxy on loopback in front of the node: takes one request head
// from a client, rewrites its Host to the node's address, adds `added`
// header lines and forwards it; the answer goes back unchanged.
class Proxy {
 public:
  Proxy(uint16_t node_port, std::string added) : node_port_(node_port), added_(std::move(added)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Proxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      const auto until = Clock::now() + seconds(20);
      std::string head = read_head(client, until);
      // Host rewritten as a proxy's default does; the rest passed on.
      head = std::regex_replace(head, std::regex("\r\nHost: [^\r]*", std::regex::icase),
                                "\r\nHost: 127.0.0.1:" + std::to_string(node_port_));
      head.insert(head.size() - 2, added_);
      const int upstream = connect_loopback(node_port_);
      if (upstream >= 0) {
        send_all(upstream, head);
        send_all(client, read_to_close(upstream, until));
        ::close(upstream);
      }
      ::close(client);
    }
  }

  uint16_t node_port_;
  std::string added_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Z1_FRAMING_PROGRAM may name another build of the program to run these
// against instead of this one (an older build, to see it fail them).
std::string program_under_test() {
  const char* other = std::getenv("Z1_FRAMING_PROGRAM");
  return other != nullptr ? other : "";
}

class NodeToken : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    net_ = new Network("http-local", 1, program_under_test());
    started_ = net_->start(0);
  }
  static void TearDownTestSuite() {
    delete net_;
    net_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(started_) << net_->log(0); }

  static uint16_t port() { return net_->port(0); }
  // The token of the start line that names this computer; empty when the
  // line carries none.
  static std::string printed_token() {
    const std::string log = net_->log(0);
    const std::regex line("On this computer:  http://localhost:([0-9]+)/#token=([0-9a-f]{64})\n");
    std::string last;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
      last = (*it)[2].str();
    }
    return last;
  }
  static std::string consent_request(const std::string& host, const std::string& more) {
    return "GET /api/node/stake-proof/" + std::string(64, 'b') + " HTTP/1.1\r\nHost: " + host + "\r\n" + more +
           "Connection: close\r\n\r\n";
  }

  static Network* net_;
  static bool started_;
};
Network* NodeToken::net_ = nullptr;
bool NodeToken::started_ = false;

TEST_F(NodeToken, ProxiesGetNoConsentAndTheTokenHolderDoes) {
  // Not fatal: without a token the proxies' cases still say what they get.
  const std::string token = printed_token();
  EXPECT_EQ(token.size(), 64u) << net_->log(0);
  const std::string with_token = "X-Node-Token: " + token + "\r\n";
  const std::string self = "127.0.0.1:" + std::to_string(port());

  struct Case {
    const char* what;
    std::string proxy_adds;  // header lines the proxy adds
    bool through_proxy;
    std::string client_sends;
    int status;
  };
  const std::vector<Case> cases = {
      {"a proxy that adds no forwarding header", "", true, "", 403},
      {"a proxy that adds X-Real-IP", "X-Real-IP: 203.0.113.7\r\n", true, "", 403},
      {"a proxy that adds Forwarded", "Forwarded: for=203.0.113.7;proto=http\r\n", true, "", 403},
      {"a proxy that adds X-Forwarded-Host", "X-Forwarded-Host: node.example\r\n", true, "", 403},
      {"a proxy that adds Via", "Via: 1.1 edge\r\n", true, "", 403},
      {"the token through a proxy that adds X-Real-IP", "X-Real-IP: 203.0.113.7\r\n", true, with_token, 403},
      {"the token through a proxy that adds Forwarded", "Forwarded: for=203.0.113.7\r\n", true, with_token, 403},
      {"no token, straight to the node", "", false, "", 403},
      {"another token, straight to the node", "", false, "X-Node-Token: " + std::string(64, '0') + "\r\n", 403},
      {"the token and a page from another site", "", false, with_token + "Sec-Fetch-Site: cross-site\r\n", 403},
      {"the token, straight to the node", "", false, with_token, 200},
      {"the token from the node's own page", "", false,
       with_token + "Sec-Fetch-Site: same-origin\r\nOrigin: http://" + self + "\r\n", 200},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Proxy> proxy;
    if (c.through_proxy) {
      proxy = std::make_unique<Proxy>(port(), c.proxy_adds);
      ASSERT_NE(proxy->port(), 0);
    }
    const Reply r = ask(proxy ? proxy->port() : port(),
                        consent_request(proxy ? "node.example" : self, c.client_sends));
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body, kRefused) << c.what;
    } else {
      EXPECT_EQ(r.body.rfind("{\"proof\":\"", 0), 0u) << c.what << ": " << r.body;
    }
  }
}

TEST_F(NodeToken, IsTheOnePrintedKeptOwnerOnlyAndNewAtEveryStart) {
  const std::string token = printed_token();
  ASSERT_EQ(token.size(), 64u) << net_->log(0);
  const std::string file = net_->folder(0) + "/node-token.hex";
  EXPECT_EQ(read_file(file), token);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  net_->kill(0);
  ASSERT_TRUE(net_->start(0)) << net_->log(0);
  const std::string again = printed_token();
  ASSERT_EQ(again.size(), 64u);
  EXPECT_NE(again, token);
  EXPECT_EQ(read_file(file), again);
  const std::string self = "127.0.0.1:" + std::to_string(port());
  EXPECT_EQ(ask(port(), consent_request(self, "X-Node-Token: " + token + "\r\n")).status, 403);
  EXPECT_EQ(ask(port(), consent_request(self, "X-Node-Token: " + again + "\r\n")).status, 200);
}

}  // namespace
}  // namespace z1::test
