// Node-level figures that need a real data folder: how fast a node starts on
// a long block log, from its newest state checkpoint and, in turns, by a
// full replay (every block through full validation, the signature checks
// on the worker pool), with the memory each start leaves in use; what the
// commit step spends per block; and how fast the pool admits transfers
// through the submission intake. Prints medians; not a test.
//
//   bench_node [--blocks N] [--txs N] [--runs N] [--dir DIR] [--checkpoint-blocks N] [--replay-only | --commit-only]
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>
#include <limits>

#include <absl/container/flat_hash_map.h>

#include "core/block.h"
#include "core/genesis.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "crypto/policy.h"
#include "node/cli/cli.h"
#include "node/runtime/driver.h"
#include "node/runtime/startup.h"
#include "node/store/block_log.h"
#include "node/store/data_folder.h"
#include "node/store/derived_db.h"
#include "node/store/secrets.h"
#include "node/store/sqlite.h"

namespace z1 {
namespace {

constexpr uint32_t kChain = 0x10000042;
constexpr Domain kBenchAccount{"l1.bench.acct.v1"};

struct Key {
  std::unique_ptr<Keypair> key;
  AuthPolicy policy;
  Address address{};
};

std::vector<Key> make_keys(size_t n, WorkerPool& pool, uint64_t first = 0) {
  std::vector<Key> keys(n);
  pool.for_each(n, [&](size_t k) {
    Writer w;
    w.u64(first + k);
    keys[k].key = std::make_unique<Keypair>(Keypair::from_seed(SchemeId::MlDsa65, hash(kBenchAccount, w.data())));
    keys[k].policy = single(keys[k].key->public_key());
    keys[k].address = address(keys[k].policy);
  });
  return keys;
}

Transaction transfer(const Key& from, const Address& to, uint64_t nonce, uint64_t amount) {
  Transaction tx;
  tx.body.chain_id = kChain;
  tx.body.from = from.address;
  tx.body.nonce = nonce;
  tx.body.max_fee = 1'000'000;
  tx.body.action = Action::Transfer{to, amount};
  if (nonce == 0) tx.witness.policy = from.policy;
  tx.witness.sigs = sign_with(from.policy, {from.key.get()}, tx.body.sighash());
  return tx;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A data folder whose genesis funds `accounts` and whose own validator key
// (seed 0x01..) is the only validator.
void write_folder(const std::string& dir, const std::vector<Key>& accounts, const Seed& validator_seed) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  Keypair v = Keypair::from_seed(SchemeId::MlDsa65, validator_seed);
  Genesis g;
  g.name = "Bench";
  g.ticker = "BNC";
  g.chain_id = kChain;
  g.rules = Rules{10'000'000'000, 14.0, 200, 5.0, 2000};
  ValidatorEntry e;
  e.policy = single(v.public_key());
  e.stake = 10'000'000'000;
  e.owner = e.policy.keys.empty() ? Address{} : address(e.policy);
  g.validators = validators_hex({e});
  for (const Key& a : accounts) g.allocations.push_back({to_hex(a.address), 1'000'000'000'000});
  std::ofstream(join_path(dir, kGenesisFile)) << genesis_file_text(g);
  (void)write_secret(join_path(dir, kValidatorSecretFile), validator_seed);
}

uint64_t rss_bytes() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

struct StartFigures {
  double seconds = 0;
  double rss = 0;
  bool ok = false;
};

// One start-up in a child process of its own, so that each start's memory
// is measured alone. `full`: without checkpoints, every block replayed.
StartFigures start_in_child(const std::string& dir, uint64_t expect_height, bool full) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::fflush(stdout);  // or the child would print what the parent has not yet
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    StartFigures f;
    NodeSettings s;
    s.data_folder = dir;
    if (full) {
      // The index is complete; only the checkpoints go, and none is written.
      auto db = SqlDatabase::open(join_path(dir, kDerivedFile), false);
      if (db.ok()) (void)db->exec("DELETE FROM checkpoints");
      s.checkpoint_every = std::numeric_limits<uint64_t>::max() / 2;
    }
    auto pool = make_thread_pool();
    auto t = std::chrono::steady_clock::now();
    auto started = start_node(s, nullptr, pool.get());
    f.seconds = seconds_since(t);
    f.rss = static_cast<double>(rss_bytes());
    f.ok = started.ok() && started.value()->chain.tip_height == expect_height;
    (void)!::write(fds[1], &f, sizeof f);
    ::_exit(0);
  }
  ::close(fds[1]);
  StartFigures f;
  if (::read(fds[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) f = {};
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return f;
}

void replay_bench(uint64_t n_blocks, uint64_t n_txs, int runs, const std::string& dir, uint64_t checkpoint_blocks) {
  auto pool = make_thread_pool();
  const size_t n_accounts = std::max<uint64_t>(n_txs * 2, 1);
  std::printf("replay: making %" PRIu64 " blocks of %" PRIu64 " transfers (%zu accounts)...\n", n_blocks, n_txs,
              n_accounts);
  std::fflush(stdout);
  std::vector<Key> accounts = make_keys(n_accounts, *pool);
  Seed vseed{};
  vseed.fill(1);
  write_folder(dir, accounts, vseed);
  Keypair v = Keypair::from_seed(SchemeId::MlDsa65, vseed);
  AuthPolicy vpolicy = single(v.public_key());
  uint64_t total_txs = 0;
  std::vector<double> commit_ms;
  {
    NodeSettings s;
    s.data_folder = dir;
    s.checkpoint_every = checkpoint_blocks;
    s.checkpoint_min_ms = 0;
    auto started = start_node(s, nullptr, pool.get());
    if (!started.ok()) {
      std::printf("cannot start: %s\n", started.error().c_str());
      return;
    }
    NodeState& node = *started.value();
    std::vector<uint64_t> nonce(n_accounts, 0);
    absl::flat_hash_map<Address, size_t> index_of;
    for (size_t k = 0; k < n_accounts; ++k) index_of[accounts[k].address] = k;
    Commit last;
    // Block times end at about now, so a light client checking the chain
    // (a follower by state sync) finds it within the unbonding period.
    const uint64_t first_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch()).count()) -
                              1'000 * (n_blocks + 1);
    for (uint64_t b = 1; b <= n_blocks; ++b) {
      // With twice as many accounts as transfers, no sender repeats in a block.
      std::vector<Transaction> txs(n_txs);
      pool->for_each(n_txs, [&](size_t j) {
        size_t s = static_cast<size_t>((j + b * 7919) % n_accounts);
        txs[j] = transfer(accounts[s], accounts[(s + 1 + j % 97) % n_accounts].address, nonce[s], 1 + j % 1000);
      });
      BuiltBlock built = build_block(node.chain, txs, {}, last, address(vpolicy), first_ms + 1'000 * b, *pool);
      Hash id = block_hash(built.block.header);
      Commit commit{0, {CommitSig{0, sign_with(vpolicy, {&v}, vote_digest(kChain, Step::Precommit, b, 0, id))}}};
      const auto t = std::chrono::steady_clock::now();
      const bool committed = commit_block(node, built.block, commit).ok();
      commit_ms.push_back(1000 * seconds_since(t));
      if (!committed) {
        std::printf("block %" PRIu64 " refused\n", b);
        return;
      }
      // A block holds what fits in its byte limit; the rest waits its turn.
      for (const TxBody& body : built.block.bodies) nonce[index_of.at(body.from)] = body.nonce + 1;
      total_txs += built.block.bodies.size();
      last = commit;
    }
    std::printf("replay: log of %" PRIu64 " blocks, %" PRIu64 " transactions, %" PRIu64 " bytes\n",
                node.block_log.height(), total_txs, node.block_log.length());
  }
  std::printf("replay: commit step (apply, log flush, index rows, checkpoint when due): median %.1f ms per block\n",
              median(commit_ms));
  uint64_t db_bytes = 0;
  for (const char* suffix : {"", "-wal"}) {
    std::error_code ec;
    auto n = std::filesystem::file_size(join_path(dir, kDerivedFile) + suffix, ec);
    if (!ec) db_bytes += n;
  }
  std::printf("replay: derived database %" PRIu64 " bytes, %.1f bytes per transaction\n", db_bytes,
              static_cast<double>(db_bytes) / static_cast<double>(std::max<uint64_t>(total_txs, 1)));
  // Two copies of the folder: full replays delete the checkpoints of theirs.
  const std::string full_dir = dir + "-full";
  std::filesystem::remove_all(full_dir);
  std::filesystem::copy(dir, full_dir, std::filesystem::copy_options::recursive);
  std::vector<double> cp_times, full_times, cp_rss, full_rss;
  for (int r = 0; r < runs; ++r) {
    StartFigures a = start_in_child(dir, n_blocks, false);
    StartFigures b = start_in_child(full_dir, n_blocks, true);
    if (!a.ok || !b.ok) {
      std::printf("replay failed\n");
      return;
    }
    cp_times.push_back(a.seconds);
    cp_rss.push_back(a.rss);
    full_times.push_back(b.seconds);
    full_rss.push_back(b.rss);
  }
  const double m = median(full_times);
  std::printf("replay: full replay of %" PRIu64 " blocks: median %.2f s of %d runs: %.1f blocks/s, %.0f tx/s on %u threads, RSS %.1f MB\n",
              n_blocks, m, runs, n_blocks / m, total_txs / m, std::thread::hardware_concurrency(),
              median(full_rss) / 1e6);
  std::printf("replay: from the newest checkpoint (every %" PRIu64 " blocks): median %.2f s, RSS %.1f MB (in turns with the full replay)\n",
              checkpoint_blocks, median(cp_times), median(cp_rss) / 1e6);
  std::filesystem::remove_all(full_dir);
}

void admission_bench(uint64_t n_txs, int runs, const std::string& dir) {
  auto pool = make_thread_pool();
  std::vector<Key> accounts = make_keys(n_txs, *pool, 1'000'000);
  Seed vseed{};
  vseed.fill(1);
  write_folder(dir, accounts, vseed);
  std::vector<Bytes> txs(n_txs);
  pool->for_each(n_txs, [&](size_t j) { txs[j] = encode(transfer(accounts[j], accounts[(j + 1) % n_txs].address, 0, 5)); });
  std::vector<double> plain, split, recheck;
  for (int r = 0; r < runs; ++r) {
    for (int mode = 0; mode < 2; ++mode) {
      NodeSettings s;
      s.data_folder = dir;
      std::filesystem::remove(join_path(dir, kBlockLogFile));
      auto started = start_node(s, nullptr, pool.get());
      NodeState& node = *started.value();
      auto t = std::chrono::steady_clock::now();
      if (mode == 0) {
        for (const Bytes& b : txs) (void)relay_offer(node, b);
      } else {
        // As the HTTP workers do it: the witness checked on all cores before
        // the lock, the rest under it.
        std::vector<std::optional<WitnessVerdict>> verdicts(n_txs);
        pool->for_each(n_txs, [&](size_t j) {
          auto tx = decode_exact<Transaction>(txs[j]);
          verdicts[j] = verify_witness(tx.value(), *tx->witness.policy);
        });
        for (size_t j = 0; j < n_txs; ++j) (void)relay_offer(node, txs[j], verdicts[j]);
      }
      (mode == 0 ? plain : split).push_back(seconds_since(t));
      if (node.pool.pending_count() != n_txs) std::printf("admitted only %zu\n", node.pool.pending_count());
      t = std::chrono::steady_clock::now();
      node.pool.recheck(node.chain);
      recheck.push_back(seconds_since(t));
    }
  }
  std::printf("admission: %" PRIu64 " transfers through relay_offer, one thread: median %.0f tx/s\n", n_txs,
              n_txs / median(plain));
  std::printf("admission: witness checked before the lock on %u threads: median %.0f tx/s (lock-held part included)\n",
              std::thread::hardware_concurrency(), n_txs / median(split));
  std::printf("admission: recheck of a full pool of %" PRIu64 ": median %.1f ms (no signature checked again)\n", n_txs,
              1000 * median(recheck));
}

// The commit step with the chain index and without it, block by block in
// turns on two nodes from the same genesis, devnet-style: each block's
// transfers first pass the node's intake (their signatures checked and
// remembered there, as with transactions posted to a live node), then the
// same block, built by the first node, is committed on both. The index's
// rows are written by the database's own thread; its time is the
// difference in the whole run's wall time once that thread has caught up.
void commit_bench(uint64_t n_blocks, uint64_t n_txs, const std::string& dir) {
  auto pool = make_thread_pool();
  const size_t n_accounts = std::max<uint64_t>(n_txs * 2, 1);
  std::vector<Key> accounts = make_keys(n_accounts, *pool, 5'000'000);
  Seed vseed{};
  vseed.fill(1);
  Keypair v = Keypair::from_seed(SchemeId::MlDsa65, vseed);
  AuthPolicy vpolicy = single(v.public_key());
  std::unique_ptr<NodeState> nodes[2];
  for (int k = 0; k < 2; ++k) {
    const std::string folder = dir + (k == 0 ? "-indexed" : "-plain");
    write_folder(folder, accounts, vseed);
    NodeSettings s;
    s.data_folder = folder;
    auto started = start_node(s, nullptr, pool.get());
    if (!started.ok()) {
      std::printf("cannot start: %s\n", started.error().c_str());
      return;
    }
    nodes[k] = std::move(started.value());
  }
  nodes[1]->observers.clear();  // no index rows at all
  std::vector<uint64_t> nonce(n_accounts, 0);
  absl::flat_hash_map<Address, size_t> index_of;
  for (size_t k = 0; k < n_accounts; ++k) index_of[accounts[k].address] = k;
  std::vector<double> step_ms[2];
  double wall[2] = {0, 0};
  Commit last;
  uint64_t total = 0;
  for (uint64_t b = 1; b <= n_blocks; ++b) {
    std::vector<Bytes> txs(n_txs);
    pool->for_each(n_txs, [&](size_t j) {
      const size_t s = static_cast<size_t>((j + b * 7919) % n_accounts);
      txs[j] = encode(transfer(accounts[s], accounts[(s + 1 + j % 97) % n_accounts].address, nonce[s], 1 + j % 1000));
    });
    for (auto& node : nodes)
      for (const Bytes& t : txs) (void)relay_offer(*node, t);
    std::vector<Transaction> taken = nodes[0]->pool.take_for_block(n_txs);
    BuiltBlock built = build_block(nodes[0]->chain, taken, {}, last, address(vpolicy), 1'000 * b, *pool,
                                   nodes[0]->signatures);
    const Hash id = block_hash(built.block.header);
    const Commit commit{0, {CommitSig{0, sign_with(vpolicy, {&v}, vote_digest(kChain, Step::Precommit, b, 0, id))}}};
    for (int k : {static_cast<int>(b % 2), static_cast<int>(1 - b % 2)}) {
      const auto t = std::chrono::steady_clock::now();
      if (!commit_block(*nodes[k], built.block, commit).ok()) {
        std::printf("block %" PRIu64 " refused\n", b);
        return;
      }
      const double took = seconds_since(t);
      step_ms[k].push_back(1000 * took);
      wall[k] += took;
    }
    for (const TxBody& body : built.block.bodies) nonce[index_of.at(body.from)] = body.nonce + 1;
    total += built.block.bodies.size();
    last = commit;
  }
  const auto t = std::chrono::steady_clock::now();
  nodes[0]->chain_index->drain();
  const double catch_up = seconds_since(t);
  std::printf("commit step, %" PRIu64 " blocks, %" PRIu64 " transfers, signatures checked at intake:\n", n_blocks, total);
  std::printf("  with the index:    median %.1f ms per block, %.0f tx/s over the run (+ %.2f s for the writer to catch up)\n",
              median(step_ms[0]), total / (wall[0] + catch_up), catch_up);
  std::printf("  without the index: median %.1f ms per block, %.0f tx/s over the run\n", median(step_ms[1]),
              total / wall[1]);
}

}  // namespace
}  // namespace z1

int main(int argc, char** argv) {
  z1::Args args(argv + 1, argv + argc);
  const uint64_t blocks = z1::flag_number(args, "--blocks", 200);
  const uint64_t txs = z1::flag_number(args, "--txs", 2000);
  const int runs = static_cast<int>(z1::flag_number(args, "--runs", 3));
  const std::string dir = z1::flag_value(args, "--dir").value_or("/tmp/z1-bench-node");
  // As many first transfers (each revealing its policy) as the pool's byte
  // limit lets wait at once.
  if (z1::has_flag(args, "--commit-only")) {
    z1::commit_bench(blocks, txs, dir + "-commit");
    return 0;
  }
  if (!z1::has_flag(args, "--replay-only")) z1::admission_bench(6'000, runs, dir + "-pool");
  z1::replay_bench(blocks, txs, runs, dir, z1::flag_number(args, "--checkpoint-blocks", 100));
  return 0;
}
