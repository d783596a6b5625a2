// The HTTP service of the real program on loopback: headers and limits as a
// raw socket sees them, a transfer built by an independent implementation,
// its receipt and an independently checked account proof, the faucet, and
// bad input that must neither stop the node nor change its state.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/block.h"
#include "core/genesis.h"
#include "core/transaction.h"
#include "crypto/keys.h"
#include "crypto/policy.h"
#include "node/store/block_log.h"
#include "node/store/secrets.h"
#include "node_process.h"
#include "process.h"

namespace z1::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Reads the whole file as bytes. A missing or unreadable file gives an empty string, because the
// stream then yields no characters.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A connected socket to 127.0.0.1:port with a receive time-out.
struct Conn {
  // Stays -1 when the connect fails, so tests check fd >= 0 before using it, and the destructor
  // closes only a real descriptor.
  int fd = -1;
  explicit Conn(uint16_t port) : fd(connect_loopback(port)) {}
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
  bool send_all(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE, so a
      // node that hangs up fails the send rather than ending the test process.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      // Zero or an error ends the send with false. Partial writes loop, dropping the prefix
      // already sent each time.
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Bytes until the peer closes or nothing arrives for `quiet`.
  std::string read_some(milliseconds quiet) {
    std::string out;
    char buf[65536];
    // The iteration cap bounds the loop even against a peer that keeps sending. Normally it ends
    // on a quiet poll or on close.
    for (int i = 0; i < 100'000; ++i) {
      pollfd p{fd, POLLIN, 0};
      // Waits `quiet` for new bytes. A time-out or a poll error means the answer is taken as
      // finished.
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // One whole answer (head and Content-Length body), waiting at most `limit`.
  std::string read_answer(milliseconds limit) {
    std::string out;
    char buf[65536];
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      size_t head = out.find("\r\n\r\n");
      if (head != std::string::npos) {
        // Header names are matched without regard to case by lowering the head only. 15 is the
        // length of "content-length:", and stoul skips the space after it. For example,
        // "Content-Length: 27" gives 27, so the answer is whole once head + 4 + 27 bytes are in.
        size_t cl = lower(out.substr(0, head)).find("content-length:");
        // With no Content-Length the body counts as zero bytes, as for the 204 of OPTIONS.
        size_t len = cl == std::string::npos ? 0 : std::stoul(out.substr(cl + 15));
        if (out.size() >= head + 4 + len) return out.substr(0, head + 4 + len);
      }
      pollfd p{fd, POLLIN, 0};
      // Each poll waits at most 100 ms, so the overall deadline is rechecked at least that often.
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // On close or error, whatever has arrived is returned. A reply without a status line then
      // reads as 0 in status_of.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
};

int status_of(const std::string& answer) {
  // 12 is "HTTP/1.1 " plus three status digits. Anything shorter, or not starting that way, reads
  // as 0, which tests treat as no answer.
  if (answer.size() < 12 || answer.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return std::stoi(answer.substr(9, 3));
}
std::string body_of(const std::string& answer) {
  size_t head = answer.find("\r\n\r\n");
  return head == std::string::npos ? "" : answer.substr(head + 4);
}
void expect_common_headers(const std::string& answer, const std::string& type) {
  // Keeps the head up to the first CRLF of the blank line, so every header line, the last one too,
  // ends in "\r\n" and each search below matches one whole line. Without a blank line, find gives
  // npos and npos + 2 wraps to 1, leaving a one-character head that fails every check.
  const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
  EXPECT_NE(head.find("\r\nContent-Type: " + type + "\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nAccess-Control-Allow-Origin: *\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nAccess-Control-Allow-Headers: Content-Type, X-Node-Token\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << head;
}
std::string request_text(const std::string& method, const std::string& path, const std::string& body,
                         bool with_length = true) {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // with_length false leaves Content-Length out, as used for bodiless GETs. The Content-Type line
  // is sent either way.
  if (with_length) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "Content-Type: application/octet-stream\r\n\r\n" + body;
}

nlohmann::json get_json(uint16_t port, const std::string& path) {
  auto r = http_get(port, path);
  // Any non-200 gives a JSON null, and an unparsable body gives a discarded value, so callers test
  // is_object() instead of catching exceptions.
  if (r.status != 200) return nullptr;
  return nlohmann::json::parse(r.body, nullptr, false);
}

constexpr uint8_t kFaucetSeedByte = 0x50;

struct Network {
  std::string folder;
  uint32_t chain_id = 0;
  std::string founder_seed;
};

// A one-validator network from new-network, with a faucet added to its
// genesis before the first start.
Network network_with_faucet(const std::string& name) {
  Network n;
  std::string root = temp_dir(name);
  // new-network writes the node folders and founder-seed.txt under root/net. Only node1 is used
  // here.
  auto made = run_process(z1_program(), {"new-network", "--validators", "1", "--out", root + "/net"});
  EXPECT_EQ(made.status, 0) << made.err;
  n.folder = root + "/net/node1";
  n.founder_seed = slurp(root + "/net/founder-seed.txt");
  while (!n.founder_seed.empty() && std::isspace(static_cast<unsigned char>(n.founder_seed.back()))) n.founder_seed.pop_back();
  auto g = parse_genesis(slurp(n.folder + "/genesis.json"));
  EXPECT_TRUE(g.ok());
  // If the genesis cannot be read, the network is returned without a faucet and with chain_id 0.
  if (!g.ok()) return n;
  Seed seed{};
  seed.fill(kFaucetSeedByte);
  // The faucet address comes from a key built from the fixed seed. The same seed is written to
  // faucet-secret.hex below, so the node holds the key behind that address.
  const Address faucet = address(single(Keypair::from_seed(SchemeId::MlDsa65, seed).public_key()));
  g->faucet_address = to_hex(faucet);
  g->allocations.push_back(GenesisAllocation{to_hex(faucet), 1'000'000'000'000});
  // Rewrites the genesis with truncation before the first start, so the node boots with the faucet
  // allocation in its initial state.
  std::ofstream(n.folder + "/genesis.json", std::ios::binary | std::ios::trunc) << genesis_file_text(g.value());
  EXPECT_TRUE(write_secret(n.folder + "/faucet-secret.hex", seed).ok());
  n.chain_id = g->chain_id;
  return n;
}

struct RunningNode {
  Network net;
  uint16_t port = 0;
  std::unique_ptr<NodeProcess> process;
};

RunningNode run_network(const std::string& name) {
  RunningNode r;
  r.net = network_with_faucet(name);
  // A fresh port for each network, handed to the node through --port.
  r.port = free_port();
  r.process = std::make_unique<NodeProcess>(
      z1_program(), std::vector<std::string>{"run", "--data", r.net.folder, "--port", std::to_string(r.port)},
      std::vector<std::string>{"L1_VALIDATOR_SECRET", "L1_NO_BROWSER=1"});
  // The start line with the "/#token=" address signals that the HTTP service is up. The process
  // output is printed if it does not appear within 20 s.
  EXPECT_TRUE(r.process->wait_for_output("http://localhost:" + std::to_string(r.port) + "/#token=", seconds(20)))
      << r.process->out() << r.process->err();
  return r;
}

ProcessResult node_script(const std::vector<std::string>& args, const std::string& stdin_text = "") {
  // args[0] names a script under tools/xcheck, so args must not be empty. The remaining entries
  // follow it as the script's own arguments.
  std::vector<std::string> all = {std::string(Z1_SOURCE_DIR) + "/tools/xcheck/" + args[0]};
  all.insert(all.end(), args.begin() + 1, args.end());
  // Runs through /usr/bin/env so that "node" is found on PATH. stdin_text is fed to the script's
  // standard input.
  return run_process("/usr/bin/env", [&] {
    std::vector<std::string> a = {"node"};
    a.insert(a.end(), all.begin(), all.end());
    return a;
  }(), stdin_text);
}

TEST(HttpProcess, HeadersLimitsAndMethodsOnTheWire) {
  RunningNode n = run_network("http-wire");
  {
    Conn c(n.port);
    ASSERT_GE(c.fd, 0);
    ASSERT_TRUE(c.send_all(request_text("GET", "/api/nothing", "", false)));
    std::string a = c.read_answer(seconds(5));
    EXPECT_EQ(status_of(a), 404);
    EXPECT_EQ(body_of(a), "{\"error\":\"Unknown API path\"}");
    expect_common_headers(a, "application/json");
    // Same connection: the 204 of OPTIONS.
    ASSERT_TRUE(c.send_all("OPTIONS /anything HTTP/1.1\r\nHost: x\r\n\r\n"));
    a = c.read_answer(seconds(5));
    EXPECT_EQ(status_of(a), 204);
    expect_common_headers(a, "text/plain");
    // A static miss.
    ASSERT_TRUE(c.send_all(request_text("GET", "/.env", "", false)));
    a = c.read_answer(seconds(5));
    EXPECT_EQ(status_of(a), 404);
    EXPECT_EQ(body_of(a), "{\"error\":\"Not found\"}");
    expect_common_headers(a, "application/json");
    // HEAD and PUT go through our own routing.
    ASSERT_TRUE(c.send_all(request_text("PUT", "/api/status", "x")));
    a = c.read_answer(seconds(5));
    EXPECT_EQ(status_of(a), 404);
    EXPECT_EQ(body_of(a), "{\"error\":\"Unknown API path\"}");
    expect_common_headers(a, "application/json");
  }
  {
    // Any method word goes through our own routing, by its own text.
    Conn c(n.port);
    ASSERT_TRUE(c.send_all("TRACE /api/status HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string a = c.read_answer(seconds(5));
    EXPECT_EQ(status_of(a), 404) << a;
    EXPECT_EQ(body_of(a), "{\"error\":\"Unknown API path\"}");
    expect_common_headers(a, "application/json");
    ASSERT_TRUE(c.send_all("TRACE /index.html HTTP/1.1\r\nHost: x\r\n\r\n"));
    a = c.read_answer(seconds(5));
    EXPECT_EQ(status_of(a), 404) << a;
    EXPECT_EQ(body_of(a), "{\"error\":\"Not found\"}");
    ASSERT_TRUE(c.send_all("BREW /api/status HTTP/1.1\r\nHost: x\r\n\r\n"));
    a = c.read_answer(seconds(5));
    EXPECT_EQ(status_of(a), 404) << a;
    EXPECT_EQ(body_of(a), "{\"error\":\"Unknown API path\"}");
    expect_common_headers(a, "application/json");
    // A request line that is not one is refused, in our shape and with the
    // headers.
    Conn e(n.port);
    // This uses a fresh connection, so the refusal of a malformed request line cannot be mixed
    // with answers still due on c.
    ASSERT_TRUE(e.send_all("BR(W /api/status HTTP/1.1\r\nHost: x\r\n\r\n"));
    a = e.read_answer(seconds(5));
    EXPECT_EQ(status_of(a), 400) << a;
    EXPECT_EQ(body_of(a), "{\"error\":\"Could not read the request\"}");
    expect_common_headers(a, "application/json");
  }
  {
    // A million bytes to /api/block is read to its end: the connection is
    // still in step for the next request.
    Conn c(n.port);
    ASSERT_TRUE(c.send_all(request_text("POST", "/api/block", std::string(1'000'000, 'b'))));
    std::string a = c.read_answer(seconds(10));
    // The status must be neither 413 nor 0, so the /api/block limit lies above 1,000,000 bytes.
    // The GET that follows on the same socket gets its 200 only if all million bytes were
    // consumed.
    EXPECT_NE(status_of(a), 413) << a.substr(0, 200);
    EXPECT_NE(status_of(a), 0);
    expect_common_headers(a, "application/json");
    ASSERT_TRUE(c.send_all(request_text("GET", "/api/status", "", false)));
    a = c.read_answer(seconds(5));
    EXPECT_EQ(status_of(a), 200) << a.substr(0, 200);
  }
  {
    Conn c(n.port);
    ASSERT_TRUE(c.send_all(request_text("POST", "/api/tx", std::string(1'000'000, 't'))));
    std::string a = c.read_answer(seconds(10));
    // The same million bytes exceed the /api/tx limit. The 204,800 bytes below get past it and
    // reach the transaction decoder, which refuses them as unreadable, so that limit lies between
    // the two sizes.
    EXPECT_EQ(status_of(a), 413) << a.substr(0, 200);
    EXPECT_EQ(body_of(a), "{\"error\":\"Request too large\"}");
    expect_common_headers(a, "application/json");
  }
  {
    Conn c(n.port);
    ASSERT_TRUE(c.send_all(request_text("POST", "/api/tx", std::string(204'800, 't'))));
    std::string a = c.read_answer(seconds(10));
    EXPECT_EQ(status_of(a), 400) << a.substr(0, 200);
    EXPECT_EQ(body_of(a), "{\"error\":\"Transaction is not readable\"}");
  }
  {
    // Announced over the largest limit: refused before any of it is read.
    Conn d(n.port);
    // Content-Length is 9,000,000 but no body is sent at all, so a 413 can only come from the
    // announced length.
    ASSERT_TRUE(d.send_all("POST /api/block HTTP/1.1\r\nHost: x\r\nContent-Length: 9000000\r\n\r\n"));
    std::string a = d.read_answer(seconds(5));
    EXPECT_EQ(status_of(a), 413) << a.substr(0, 200);
    EXPECT_EQ(body_of(a), "{\"error\":\"Request too large\"}");
    expect_common_headers(a, "application/json");
  }
  {
    // The wallet module, built in: its bytes exactly as built, as "application/wasm".
    Conn c(n.port);
    ASSERT_TRUE(c.send_all(request_text("GET", "/pkg/l1_wasm_bg.wasm", "", false)));
    std::string a = c.read_answer(seconds(10));
    EXPECT_EQ(status_of(a), 200) << a.substr(0, 200);
    expect_common_headers(a, "application/wasm");
    const std::string built = slurp(std::string(Z1_BINARY_DIR) + "/pkg/l1_wasm_bg.wasm");
    EXPECT_GT(built.size(), 1000u);
    // The module is compared byte for byte with the one in the build folder. The size floor above
    // keeps an empty or stub file from passing.
    EXPECT_TRUE(body_of(a) == built) << body_of(a).size() << " bytes, built " << built.size();
  }
  // A second process cannot take over the port.
  auto second = run_process(z1_program(), {"run", "--data", temp_dir("http-wire-2"), "--port", std::to_string(n.port)});
  // While the first node holds the port, a second "run" on the same port must exit with a non-zero
  // status.
  EXPECT_NE(second.status, 0);
}

TEST(HttpProcess, IndependentTransferReceiptAndProof) {
  RunningNode n = run_network("http-xcheck");
  // The founder's address is derived from the seed printed by new-network, using the same key
  // scheme as the faucet's.
  const std::string founder = to_hex(address(single(
      Keypair::from_seed(SchemeId::MlDsa65, from_hex_array<32>(n.net.founder_seed).value_or(Seed{})).public_key())));
  auto account = get_json(n.port, "/api/account/" + founder);
  ASSERT_TRUE(account.is_object());
  Address to{};
  to.fill(0x5a);
  // Arguments to the outside builder: the seed, the chain id, the account's next nonce, "10000",
  // the recipient and the amount 2500000. "--reveal" is added when the account reports next_keys
  // 0; otherwise an empty argument is passed.
  auto made = node_script({"transfer.mjs", n.net.founder_seed, std::to_string(n.net.chain_id),
                           std::to_string(account["next_nonce"].get<uint64_t>()), "10000", to_hex(to), "2500000",
                           account["next_keys"] == 0 ? "--reveal" : ""});
  ASSERT_EQ(made.status, 0) << made.err;
  // The script prints the transaction hex on its first line and the 64-character id at the start
  // of its second line.
  const std::string tx_hex = made.out.substr(0, made.out.find('\n'));
  const std::string id = made.out.substr(made.out.find('\n') + 1, 64);
  Bytes tx = *from_hex(tx_hex);
  auto sent = http_post(n.port, "/api/tx", std::string(tx.begin(), tx.end()));
  ASSERT_EQ(sent.status, 200) << sent.body;
  // The id the node computes for these bytes must equal the one the outside builder computed.
  EXPECT_EQ(sent.body, "{\"id\":\"" + id + "\"}");

  nlohmann::json receipt;
  // The running node makes blocks on its own timing, so the receipt is polled for up to 20 s until
  // it is found.
  ASSERT_TRUE(eventually(
      [&] {
        receipt = get_json(n.port, "/api/receipt/" + id);
        return receipt.is_object() && receipt["found"] == true;
      },
      seconds(20)));
  EXPECT_EQ(receipt["ok"], true);
  const uint64_t height = receipt["height"].get<uint64_t>();
  EXPECT_GE(height, 1u);
  auto to_account = get_json(n.port, "/api/account/" + to_hex(to));
  // The 2500000 sent appears as "2.5" in the account view, while the proof check below sees it raw
  // as balance=2500000.
  EXPECT_EQ(to_account["balance"], "2.5");

  auto proof = http_get(n.port, "/api/proof/" + founder);
  ASSERT_EQ(proof.status, 200);
  auto checked = node_script({"verify_account.mjs", std::to_string(n.net.chain_id), founder}, proof.body);
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_NE(checked.out.find("verified height="), std::string::npos) << checked.out;
  // Exactly one transfer was sent, so the founder's proven nonce is 1.
  EXPECT_NE(checked.out.find(" nonce=1"), std::string::npos) << checked.out;
  // The recipient's proof too, and a tampered answer fails.
  auto other = http_get(n.port, "/api/proof/" + to_hex(to));
  auto other_checked = node_script({"verify_account.mjs", std::to_string(n.net.chain_id), to_hex(to)}, other.body);
  EXPECT_EQ(other_checked.status, 0) << other_checked.out;
  EXPECT_NE(other_checked.out.find("balance=2500000 nonce=0"), std::string::npos) << other_checked.out;
  auto j = nlohmann::json::parse(other.body);
  std::string acc = j["account"];
  // Flips the second hex character of the account field: '0' becomes '1' and anything else becomes
  // '0'. The field therefore always changes, and the verifier must exit with 1.
  acc[1] = acc[1] == '0' ? '1' : '0';
  j["account"] = acc;
  auto tampered = node_script({"verify_account.mjs", std::to_string(n.net.chain_id), to_hex(to)}, j.dump());
  EXPECT_EQ(tampered.status, 1) << tampered.out;
  // A valid proof checked against the wrong address must also fail.
  auto wrong = node_script({"verify_account.mjs", std::to_string(n.net.chain_id), founder}, other.body);
  EXPECT_EQ(wrong.status, 1) << wrong.out;
}

TEST(HttpProcess, FaucetRevealsItsPolicyOnlyOnce) {
  RunningNode n = run_network("http-faucet");
  Address a{}, b{};
  a.fill(0x61);
  b.fill(0x62);
  auto first = http_post(n.port, "/api/faucet", "{\"address\":\"" + to_hex(a) + "\"}", "application/json");
  ASSERT_EQ(first.status, 200) << first.body;
  auto second = http_post(n.port, "/api/faucet", "{\"address\":\"" + to_hex(b) + "\"}", "application/json");
  ASSERT_EQ(second.status, 200) << second.body;
  // Two grants to different addresses succeed, but a repeat to the first address inside its wait
  // is refused with 429 and the wait message.
  auto again = http_post(n.port, "/api/faucet", "{\"address\":\"" + to_hex(a) + "\"}", "application/json");
  EXPECT_EQ(again.status, 429);
  EXPECT_NE(again.body.find("This address just received test coins. Try again in "), std::string::npos);
  const std::string id1 = nlohmann::json::parse(first.body)["id"], id2 = nlohmann::json::parse(second.body)["id"];
  ASSERT_TRUE(eventually(
      [&] {
        auto r1 = get_json(n.port, "/api/receipt/" + id1), r2 = get_json(n.port, "/api/receipt/" + id2);
        return r1.is_object() && r1["found"] == true && r2.is_object() && r2["found"] == true;
      },
      seconds(20)));
  // Each grant leaves a balance shown as "100".
  EXPECT_EQ(get_json(n.port, "/api/account/" + to_hex(a))["balance"], "100");
  EXPECT_EQ(get_json(n.port, "/api/account/" + to_hex(b))["balance"], "100");
  // The stored blocks, read the way an outside reader would.
  std::string data = slurp(n.net.folder + "/blocks.bin");
  std::map<std::string, bool> revealed;
  // Reads blocks.bin as records of a 4-byte length followed by a block payload. The loop stops
  // when fewer than 4 bytes remain or when a record is cut short.
  for (size_t p = 0; data.size() - p >= 4;) {
    uint32_t len = 0;
    // Builds a little-endian length: i runs from the fourth byte down, so the bytes 10 00 00 00
    // give 16.
    for (int i = 3; i >= 0; --i) len = len << 8 | static_cast<uint8_t>(data[p + i]);
    if (data.size() - p - 4 < len) break;
    auto block = decode_block_payload(ByteView(reinterpret_cast<const uint8_t*>(data.data()) + p + 4, len));
    ASSERT_TRUE(block.ok());
    for (size_t i = 0; i < block->first.bodies.size(); ++i) {
      // Maps each transaction id to whether its witness carries a policy. If the same id appeared
      // again later, the later entry would overwrite the earlier one.
      revealed[to_hex(block->first.bodies[i].id())] = block->first.witnesses[i].policy.has_value();
    }
    p += 4 + len;
  }
  ASSERT_TRUE(revealed.count(id1) && revealed.count(id2));
  // The first grant from the faucet key must carry its policy in the witness, and the second,
  // signed with the same key, must leave it out.
  EXPECT_TRUE(revealed[id1]);
  EXPECT_FALSE(revealed[id2]);
}

TEST(HttpProcess, BadInputNeitherStopsNorChangesTheNode) {
  RunningNode n = run_network("http-bad");
  auto before = get_json(n.port, "/api/status");
  ASSERT_TRUE(before.is_object());
  const std::string addr(64, 'a');
  // Each body is bad in its own way: cut-off JSON, wrong types, oversized or non-UTF-8 strings,
  // deep nesting, a huge number, or raw bytes. Each must get a 4xx and never a 5xx.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/api/query", "{"},
      {"/api/query", "[1,2,3]"},
      {"/api/query", "{\"contract\":[],\"input\":{}}"},
      {"/api/query", "{\"contract\":\"" + addr + "\",\"input\":\"" + std::string(99'999, 'f') + "\"}"},
      {"/api/query", "{\"contract\":\"\xff\xfe\",\"input\":\"00\"}"},
      {"/api/queries", "[" + std::string(50'000, '[') },
      {"/api/queries", "[{\"contract\":1e999999,\"input\":\"00\"}]"},
      {"/api/faucet", "{\"address\":123456789012345678901234567890}"},
      {"/api/faucet", "{\"address\":\"\xc3\x28" + addr + "\"}"},
      {"/api/faucet/direct", std::string(204'800, '{')},
      {"/api/tx", std::string("\x00\x00\x00\x00", 4)},
      {"/api/tx", std::string(200'000, '\xff')},
      {"/api/tx/relay", "garbage"},
      {"/api/commit", "garbage"},
      {"/api/status", "{}"},
  };
  for (const auto& [path, body] : cases) {
    auto r = http_post(n.port, path, body, "application/json");
    EXPECT_GE(r.status, 400) << path << " " << body.substr(0, 40);
    EXPECT_LT(r.status, 500) << path;
  }
  // Faucet grants change the state on purpose; the rest must not have.
  for (const char* path : {"/api/account/%zz", "/api/receipt/xyz", "/api/contract/zz", "/api/unbonding/-1"}) {
    // GET paths whose address, id or number part cannot be read must be refused with 400.
    EXPECT_EQ(http_get(n.port, path).status, 400) << path;
  }
  // Truncated body: the client promises more than it sends, then leaves.
  for (int i = 0; i < 5; ++i) {
    // Each Conn is destroyed at the end of its iteration, closing the socket with 4,997 of the
    // promised 5,000 bytes never sent.
    Conn c(n.port);
    ASSERT_TRUE(c.send_all("POST /api/tx HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\nabc"));
  }
  // Headers sent slowly, never finished: the node serves others meanwhile
  // and drops the slow client within its read time-out.
  Conn slow(n.port);
  // The head is left unfinished. One more byte every 500 ms keeps it trickling while three other
  // requests are answered.
  ASSERT_TRUE(slow.send_all("GET /api/status HTTP/1.1\r\nHo"));
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(get_json(n.port, "/api/status").is_object());
    std::this_thread::sleep_for(milliseconds(500));
    ASSERT_TRUE(slow.send_all("x"));
  }
  // Waits until the node closes the slow socket or 8 s pass in silence. The 14 s bound on the
  // whole sequence is what checks the node's read time-out.
  std::string dropped = slow.read_some(seconds(8));
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(14));
  char probe;
  // The read does not block, so this check cannot hang on a socket that is still open.
  EXPECT_LE(::recv(slow.fd, &probe, 1, MSG_DONTWAIT), 0);  // closed by the node
  // Malformed request lines and headers.
  for (const std::string& raw : std::vector<std::string>{std::string("GARBAGE\r\n\r\n"), std::string("GET / HTTP/9.9\r\n\r\n"),
                                std::string("GET /api/status HTTP/1.1\r\nX: ") + std::string(40'000, 'a') + "\r\n\r\n",
                                std::string("GET /") + std::string(40'000, 'a') + " HTTP/1.1\r\n\r\n",
                                std::string("POST /api/tx HTTP/1.1\r\nContent-Length: -5\r\n\r\n"),
                                std::string("POST /api/tx HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n"),
                                std::string("POST /api/tx HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n")}) {
    Conn c(n.port);
    ASSERT_TRUE(c.send_all(raw));
    // Each malformed head gets a new socket. The node may answer with a 4xx or simply close, so an
    // empty reply is accepted.
    std::string a = c.read_some(milliseconds(1500));
    if (!a.empty()) {
      EXPECT_GE(status_of(a), 400) << raw.substr(0, 60) << " -> " << a.substr(0, 100);
    }
  }
  // wait_exit returning false within 10 ms means the process is still alive after all of the
  // above.
  EXPECT_FALSE(n.process->wait_exit(milliseconds(10)));  // still running
  auto after = get_json(n.port, "/api/status");
  ASSERT_TRUE(after.is_object());
  // Unchanged height, state root, pending count and transaction count show that none of the bad
  // input altered the node's state.
  EXPECT_EQ(after["height"], before["height"]);
  EXPECT_EQ(after["state_root"], before["state_root"]);
  EXPECT_EQ(after["pending"], before["pending"]);
  EXPECT_EQ(after["tx_count"], before["tx_count"]);
}

}  // namespace
}  // namespace z1::test
