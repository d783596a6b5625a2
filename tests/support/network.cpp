/*
 * Builds a loopback network of node processes for tests and drives it node by node. The
 * constructor draws distinct free ports, runs new-network with one address per validator and loads
 * the founder's seed into a signer. start launches a process, waits for its ready line, and takes
 * chain_id_ from the first status answer. signed_tx stamps that chain id into every transaction,
 * and transfer keeps each signer's nonce in step with the node it submits to.
 */
#include "network.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "http_test.h"

#include "crypto/encoding.h"
#include "node/store/block_log.h"
#include "process.h"

namespace z1::test {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Signer_ signer_from_seed(const Seed& seed) {
  Signer_ s;
  s.key = std::make_shared<Keypair>(Keypair::from_seed(SchemeId::MlDsa65, seed));
  s.policy = single(s.key->public_key());
  s.address = address(s.policy);
  return s;
}

// Each record is a 4-byte little-endian length followed by that many payload bytes. The loop stops
// at a short tail or at a payload that fails to decode, so a torn end yields only the whole
// records before it.
StoredChain read_chain(const std::string& folder) {
  StoredChain c;
  const std::string data = read_file(folder + "/blocks.bin");
  size_t p = 0;
  while (data.size() - p >= 4) {
    uint32_t n = 0;
    // Builds the length from byte 3 down to byte 0. For the bytes 05 00 00 00, n comes out as 5.
    for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<uint8_t>(data[p + i]);
    // Written as a subtraction so that a huge n cannot wrap p + 4 + n.
    if (data.size() - p - 4 < n) break;
    const std::string payload = data.substr(p + 4, n);
    auto decoded = decode_block_payload(as_bytes(payload));
    if (!decoded.ok()) break;
    c.blocks.push_back(decoded->first);
    c.commits.push_back(decoded->second);
    c.payloads.push_back(payload);
    p += 4 + n;
  }
  return c;
}

nlohmann::json get_json(uint16_t port, const std::string& path) {
  const HttpResult r = test_get(port, path, std::chrono::seconds(5));
  if (r.status != 200) return nullptr;
  // With exceptions off, bad JSON gives a discarded value instead of throwing; callers test
  // is_object, which is false for it.
  return nlohmann::json::parse(r.body, nullptr, false);
}

namespace {
// Strips the trailing newline, carriage return or spaces from the seed file so its 64 hex digits
// decode.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}
}  // namespace

Network::Network(const std::string& name, int validators, std::string program)
    : program_(program.empty() ? z1_program() : std::move(program)), root_(temp_dir(name)) {
  std::string addresses;
  std::vector<uint16_t> ports;
  for (int i = 0; i < validators; ++i) {
    uint16_t p = free_port();
    // free_port can hand out the same port twice in a row.
    while (std::find(ports.begin(), ports.end(), p) != ports.end()) p = free_port();
    ports.push_back(p);
    addresses += (i ? "," : "") + std::string("http://127.0.0.1:") + std::to_string(p);
  }
  // new-network always runs with the default program, whatever `program` names; program_ only runs
  // the nodes.
  auto made = run_process(z1_program(), {"new-network", "--validators", std::to_string(validators), "--addresses",
                                         addresses, "--out", root_ + "/net"});
  if (made.status != 0) throw std::runtime_error("new-network failed: " + made.err);
  for (int i = 0; i < validators; ++i) {
    Node n;
    // Folders node1..nodeN pair with ports[0..N-1], in the order the addresses were passed.
    n.folder = root_ + "/net/node" + std::to_string(i + 1);
    n.port = ports[static_cast<size_t>(i)];
    nodes_.push_back(std::move(n));
  }
  auto seed = from_hex_array<32>(trim(read_file(root_ + "/net/founder-seed.txt")));
  if (!seed) throw std::runtime_error("founder-seed.txt unreadable");
  founder_ = signer_from_seed(*seed);
}

Network::~Network() {
  for (size_t i = 0; i < nodes_.size(); ++i) kill(i);
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

size_t Network::add_node(const std::string& name, std::vector<std::string> args) {
  Node n;
  // The folder lies under root_ but outside the generated network, so the node starts with an
  // empty data folder.
  n.folder = root_ + "/" + name;
  std::filesystem::create_directories(n.folder);
  uint16_t p = free_port();
  for (const Node& other : nodes_)
    if (other.port == p) p = free_port();
  n.port = p;
  n.args = std::move(args);
  nodes_.push_back(std::move(n));
  return nodes_.size() - 1;
}

bool Network::start(size_t i, const std::vector<std::string>& env, std::chrono::milliseconds limit) {
  Node& n = nodes_[i];
  // Already running, even if paused: nothing is restarted.
  if (n.process) return true;
  std::vector<std::string> args = {"run", "--data", n.folder, "--port", std::to_string(n.port)};
  args.insert(args.end(), n.args.begin(), n.args.end());
  std::vector<std::string> full_env = {"L1_VALIDATOR_SECRET", "L1_NO_BROWSER="};
  full_env.insert(full_env.end(), env.begin(), env.end());
  n.process = std::make_unique<NodeProcess>(n.program.empty() ? program_ : n.program, args, full_env);
  n.paused = false;
  const bool up = n.process->wait_for_output("On this computer:", limit);
  // chain_id_ is set once, from the first node that answers; later starts leave it alone.
  if (up && chain_id_ == 0) {
    auto s = status(i);
    if (s.is_object()) chain_id_ = s["chain_id"].get<uint32_t>();
  }
  return up;
}

bool Network::start_all() {
  bool ok = true;
  // start(i) comes first, so one failure does not stop the remaining nodes from starting.
  for (size_t i = 0; i < nodes_.size(); ++i) ok = start(i) && ok;
  return ok;
}

void Network::kill(size_t i) {
  Node& n = nodes_[i];
  if (!n.process) return;
  n.process->kill();
  // Output is kept before the process is dropped, so log(i) covers every run.
  n.past_output += n.process->out();
  n.process.reset();
  n.paused = false;
}

void Network::pause(size_t i) {
  if (!nodes_[i].process) return;
  nodes_[i].process->signal(SIGSTOP);
  nodes_[i].paused = true;
}

void Network::resume(size_t i) {
  if (!nodes_[i].process) return;
  nodes_[i].process->signal(SIGCONT);
  nodes_[i].paused = false;
}

std::string Network::log(size_t i) const {
  const Node& n = nodes_[i];
  return n.past_output + (n.process ? n.process->out() : "");
}

nlohmann::json Network::status(size_t i) const {
  // A stopped process would hold the request until the five-second limit, so a paused node is
  // never asked.
  if (!nodes_[i].process || nodes_[i].paused) return nullptr;
  return get_json(nodes_[i].port, "/api/status");
}

std::optional<uint64_t> Network::height(size_t i) const {
  auto s = status(i);
  if (!s.is_object()) return std::nullopt;
  return s["height"].get<uint64_t>();
}

bool Network::wait_height(size_t i, uint64_t h, std::chrono::milliseconds limit) const {
  return eventually(
      [&] {
        auto now = height(i);
        return now && *now >= h;
      },
      limit);
}

Transaction Network::signed_tx(Signer_& from, Action action, uint64_t max_fee) {
  Transaction tx;
  tx.body.chain_id = chain_id_;
  tx.body.from = from.address;
  tx.body.nonce = from.next_nonce;
  tx.body.max_fee = max_fee;
  tx.body.action = std::move(action);
  // The policy rides in the witness only while `revealed` is false; transfer sets `revealed` after
  // the first accepted submission. The nonce is not advanced here.
  if (!from.revealed) tx.witness.policy = from.policy;
  tx.witness.sigs = sign_with(from.policy, {from.key.get()}, tx.body.sighash());
  return tx;
}

std::optional<Hash> Network::submit(size_t i, const Transaction& tx) {
  const Bytes b = encode(tx);
  auto r = http_post(nodes_[i].port, "/api/tx", std::string(b.begin(), b.end()));
  if (r.status != 200) return std::nullopt;
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (!j.is_object() || !j.contains("id")) return std::nullopt;
  auto id = from_hex_array<32>(j["id"].get<std::string>());
  if (!id) return std::nullopt;
  return *id;
}

std::optional<Hash> Network::transfer(size_t i, uint64_t amount, const Address& to, Signer_* from) {
  Signer_& s = from ? *from : founder_;
  if (chain_id_ == 0) {
    auto st = status(i);
    if (!st.is_object()) return std::nullopt;
    chain_id_ = st["chain_id"].get<uint32_t>();
  }
  // At most two tries. After a rejection, the nonce and `revealed` are reloaded from the node. For
  // example, if the signer holds nonce 5 and the node expects 3, the second try signs with 3.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto id = submit(i, signed_tx(s, Action::Transfer{to, amount}));
    if (id) {
      ++s.next_nonce;
      s.revealed = true;
      return id;
    }
    // Out of step with the node (a restart, a dropped transaction): ask it.
    auto account = get_json(nodes_[i].port, "/api/account/" + to_hex(s.address));
    if (!account.is_object()) return std::nullopt;
    s.next_nonce = account["next_nonce"].get<uint64_t>();
    // A nonzero next_keys is read as the policy already being known, so the retry leaves it out of
    // the witness.
    s.revealed = account["next_keys"].get<uint64_t>() != 0;
  }
  return std::nullopt;
}

}  // namespace z1::test
