#include "node/runtime/startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "core/genesis.h"
#include "crypto/policy.h"
#include "node/http/client.h"
#include "node/index/explorer_index.h"
#include "node/runtime/driver.h"
#include "node/store/data_folder.h"
#include "node/store/secrets.h"
#include "node/text.h"

namespace z1 {

namespace {

Result<std::string, std::string> read_text(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err{std::string(std::strerror(errno))};
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string e = std::strerror(errno);
      ::close(fd);
      return Err{e};
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Writes the whole file through a temporary name, so a crash never leaves a
// half-written genesis behind.
Result<Unit, std::string> write_text(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  auto fail = [&](int err) -> Result<Unit, std::string> {
    ::unlink(tmp.c_str());
    return Err{"cannot write " + path + ": " + std::strerror(err)};
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(err);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(err);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  return Unit{};
}

bool same_network(const Genesis& a, const Genesis& b) {
  return a.chain_id == b.chain_id && a.rules == b.rules && a.validators == b.validators &&
         a.allocations == b.allocations && a.faucet_address == b.faucet_address;
}

// The first peer's genesis that parses, or the last failure.
Result<Genesis, std::string> fetch_genesis(const std::vector<std::string>& peers) {
  std::string last = "no peers";
  for (const std::string& peer : peers) {
    auto body = http_get(peer + "/api/genesis");
    if (!body.ok()) {
      last = body.error();
      continue;
    }
    auto parsed = parse_genesis(body.value());
    if (parsed.ok()) return parsed.value();
    last = peer + " sent an unreadable reply: " + parsed.error();
  }
  return Err{last};
}

std::vector<std::string> peer_list(const NodeSettings& settings) {
  std::vector<std::string> all = read_peers_file(settings.data_folder);
  for (const std::string& raw : settings.peers) {
    if (auto p = peer_entry(raw)) all.push_back(*p);
  }
  std::vector<std::string> out;
  for (std::string& p : all) {
    if (!out.empty() && out.back() == p) continue;
    out.push_back(std::move(p));
  }
  return out;
}

// Steps 3-5: settles which genesis "genesis.json" holds.
std::optional<std::string> settle_genesis(const NodeSettings& settings, const std::vector<std::string>& peers,
                                          Clock& clock) {
  const std::string path = join_path(settings.data_folder, kGenesisFile);
  std::optional<Genesis> candidate;
  if (settings.genesis_file) {
    auto text = read_text(*settings.genesis_file);
    if (!text.ok()) return "cannot read " + *settings.genesis_file + ": " + text.error();
    auto parsed = parse_genesis(text.value());
    if (!parsed.ok()) return *settings.genesis_file + " is not a genesis file: " + parsed.error();
    candidate = parsed.value();
  } else if (settings.follow_network) {
    auto fetched = fetch_genesis(peers);
    if (fetched.ok()) candidate = fetched.value();
  }

  std::error_code ec;
  if (candidate) {
    std::optional<Genesis> local;
    if (auto text = read_text(path); text.ok()) {
      if (auto parsed = parse_genesis(text.value()); parsed.ok()) local = parsed.value();
    }
    if (local && same_network(*local, *candidate)) {
      if (local->name != candidate->name || local->ticker != candidate->ticker) {
        if (auto w = write_text(path, genesis_file_text(*candidate)); !w.ok()) return w.error();
      }
      return std::nullopt;
    }
    if (std::filesystem::exists(path, ec)) {
      auto aside = set_aside_chain(settings.data_folder, clock.wall_ms());
      if (!aside.ok()) return aside.error();
    }
    if (!std::filesystem::exists(path, ec)) {
      if (auto w = write_text(path, genesis_file_text(*candidate)); !w.ok()) return w.error();
    }
    return std::nullopt;
  }
  if (!std::filesystem::exists(path, ec)) {
    if (peers.empty()) return std::string("this folder has no genesis.json and no peers to get one from");
    auto fetched = fetch_genesis(peers);
    if (!fetched.ok()) return fetched.error();
    if (auto w = write_text(path, genesis_file_text(fetched.value())); !w.ok()) return w.error();
  }
  return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<NodeState>, std::string> start_node(const NodeSettings& settings, Clock* clock,
                                                           WorkerPool* workers) {
  Clock& clk = clock ? *clock : system_clock();
  const std::string& folder = settings.data_folder;
  // 1.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Err{"cannot create " + folder + ": " + ec.message()};
  // 2.
  std::vector<std::string> peers = peer_list(settings);
  // 3-5.
  if (auto failed = settle_genesis(settings, peers, clk)) return Err{*failed};
  // 6.
  const std::string genesis_path = join_path(folder, kGenesisFile);
  auto text = read_text(genesis_path);
  if (!text.ok()) return Err{text.error()};
  auto genesis = parse_genesis(text.value());
  if (!genesis.ok()) {
    return Err{genesis_path + " is not a genesis file this version understands: " + genesis.error()};
  }
  // 7.
  auto inputs = prepare_genesis(genesis.value());
  if (!inputs.ok()) return Err{inputs.error()};
  auto supply = genesis_supply(inputs->validators, inputs->allocations);
  Chain chain = genesis_chain(inputs->chain_id, inputs->params, inputs->validators, inputs->allocations);
  // 8.
  auto faucet = faucet_seed(folder, inputs->faucet);
  if (!faucet.ok()) return Err{faucet.error()};
  // 9.
  auto seed = validator_seed(folder);
  if (!seed.ok()) return Err{seed.error()};
  auto key = std::make_shared<const Keypair>(Keypair::from_seed(SchemeId::MlDsa65, seed.value()));
  Signer signer{single(key->public_key()), {key}};
  // 10.
  auto votes = open_vote_log(folder);
  if (!votes.ok()) return Err{votes.error()};
  // 11.
  auto blocks = open_block_log(folder);
  if (!blocks.ok()) return Err{blocks.error()};
  // 12-13.
  auto node = std::make_unique<NodeState>(inputs->chain_id, signer);
  node->data_folder = folder;
  node->genesis = genesis.value();
  node->genesis_supply = supply.value_or(0);
  node->peers = std::move(peers);
  node->validator_address = address(signer.policy);
  if (faucet.value()) {
    node->faucet_key = std::make_shared<const Keypair>(Keypair::from_seed(SchemeId::MlDsa65, *faucet.value()));
  }
  node->clock = &clk;
  if (workers) {
    node->workers = workers;
  } else {
    node->own_workers = make_thread_pool();
    node->workers = node->own_workers.get();
  }
  node->chain = std::move(chain);
  node->vote_log = std::move(votes->log);
  node->block_log = std::move(blocks.value());
  node->last_block_time = clk.now() - kStartDelay;
  // Registered before replay, so that replay refills the explorer index.
  node->explorer = std::make_shared<ExplorerIndex>();
  node->observers.push_back(node->explorer.get());
  // 14.
  NodeState* n = node.get();
  const auto replay_started = std::chrono::steady_clock::now();
  auto replayed = replay_block_log(node->block_log, [n](Block&& block, Commit&& commit) {
    return replay_block(*n, block, commit);
  });
  if (!replayed.ok()) return Err{replayed.error()};
  node->metrics.replay_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - replay_started).count();
  node->metrics.replayed_blocks = node->chain.tip_height;
  // 15: this node's own messages for the height in progress.
  const uint64_t next = node->chain.tip_height + 1;
  std::vector<Message> own;
  for (const Bytes& record : parse_vote_records(votes->earlier)) {
    auto m = decode_exact<Message>(record);
    if (m.ok() && m->height() == next) own.push_back(std::move(m.value()));
  }
  if (!own.empty()) {
    Outputs outs = node->engine.resume(next, node->chain.validators, own, engine_callbacks(*node));
    process_outputs(*node, outs);
  }
  return node;
}

}  // namespace z1
