// A network of real z1-ozer processes on loopback for the network tests:
// made by `new-network` with one loopback address per validator, started,
// killed, paused and restarted node by node, fed transfers from the founder
// account through the HTTP API, and read back through status and the block
// log. Every process is killed and reaped and the folder removed when the
// object goes away; every wait is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/block.h"
#include "core/transaction.h"
#include "core/validators.h"
#include "crypto/keys.h"
#include "crypto/policy.h"
#include "node_process.h"

namespace z1::test {

// An account that signs its own transfers, with its nonce counted here.
struct Signer_ {
  std::shared_ptr<Keypair> key;
  AuthPolicy policy;
  Address address{};
  uint64_t next_nonce = 0;
  bool revealed = false;
};
Signer_ signer_from_seed(const Seed& seed);

struct StoredChain {
  std::vector<Block> blocks;
  std::vector<Commit> commits;
  std::vector<std::string> payloads;  // record payloads as stored
};
// Reads "<folder>/blocks.bin" record by record, as an outside reader would.
StoredChain read_chain(const std::string& folder);
std::string read_file(const std::string& path);

class Network {
 public:
  // `validators` validator folders node1.. under a fresh folder named `name`
  // in the build tree; `program` runs them (the real program by default).
  Network(const std::string& name, int validators, std::string program = "");
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  size_t size() const { return nodes_.size(); }
  uint16_t port(size_t i) const { return nodes_[i].port; }
  std::string url(size_t i) const { return "http://127.0.0.1:" + std::to_string(nodes_[i].port); }
  const std::string& folder(size_t i) const { return nodes_[i].folder; }
  const std::string& root() const { return root_; }
  uint32_t chain_id() const { return chain_id_; }
  Signer_& founder() { return founder_; }

  // A node outside the validator set: a fresh folder; `args` are added to
  // "run --data <folder> --port <port>". Returns its index.
  size_t add_node(const std::string& name, std::vector<std::string> args = {});

  // Adds arguments to node i's "run" from its next start on.
  void add_args(size_t i, const std::vector<std::string>& args) {
    nodes_[i].args.insert(nodes_[i].args.end(), args.begin(), args.end());
  }
  // Starts node i (its extra arguments and `env`), waiting for its HTTP
  // listener; false when it did not come up in time.
  bool start(size_t i, const std::vector<std::string>& env = {},
             std::chrono::milliseconds limit = std::chrono::seconds(60));
  bool start_all();
  // SIGKILL and reap; the output seen so far stays in log(i).
  void kill(size_t i);
  void pause(size_t i);   // SIGSTOP
  void resume(size_t i);  // SIGCONT
  bool running(size_t i) const { return nodes_[i].process != nullptr; }
  // The running node's process id; -1 when it is not running.
  pid_t pid(size_t i) const { return nodes_[i].process ? nodes_[i].process->pid() : -1; }
  NodeProcess* process(size_t i) { return nodes_[i].process.get(); }
  // Standard output of every run of node i, oldest first.
  std::string log(size_t i) const;
  std::string program() const { return program_; }
  // Runs node i with another program from its next start on, as in a
  // network whose nodes are of different versions.
  void set_program(size_t i, std::string program) { nodes_[i].program = std::move(program); }

  // GET /api/status; null when the node does not answer within a few
  // seconds (never asks a paused node).
  nlohmann::json status(size_t i) const;
  std::optional<uint64_t> height(size_t i) const;
  // Waits until node i is at `h` or above.
  bool wait_height(size_t i, uint64_t h, std::chrono::milliseconds limit) const;

  // Signs a transfer from `from` (default the founder) and POSTs it to node
  // i's /api/tx; the transaction id when the node took it.
  std::optional<Hash> transfer(size_t i, uint64_t amount, const Address& to, Signer_* from = nullptr);
  // POSTs a signed transaction as it is.
  std::optional<Hash> submit(size_t i, const Transaction& tx);
  Transaction signed_tx(Signer_& from, Action action, uint64_t max_fee = 10'000);

 private:
  struct Node {
    std::string folder;
    uint16_t port = 0;
    std::vector<std::string> args;
    std::string program;  // empty: the network's
    std::unique_ptr<NodeProcess> process;
    bool paused = false;
    std::string past_output;
  };
  std::string program_;
  std::string root_;
  std::vector<Node> nodes_;
  uint32_t chain_id_ = 0;
  Signer_ founder_;
};

// Short-limit JSON GET on 127.0.0.1; null on any failure.
nlohmann::json get_json(uint16_t port, const std::string& path);

}  // namespace z1::test
