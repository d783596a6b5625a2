// How much of a validator's block apply runs on one thread only. Blocks of
// signed transfers shaped like the devnet command's (the same sender and
// recipient pattern, the same chain defaults) are built by a proposer and
// applied by a second chain with its own empty signature cache; the
// validator's pool is wrapped so that the time its caller spends inside the
// pool's parallel loops is counted. The rest of the apply (tree writes,
// list roots, commit checks, account reads, bookkeeping) is the serial
// part: it bounds how much more threads can give. Prints the figures of
// every run and their medians; not a test.
//
//   bench_apply [--accounts N] [--blocks N] [--txs N] [--runs N]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/block.h"
#include "core/chain.h"
#include "core/execution.h"
#include "core/genesis.h"
#include "core/validators.h"
#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "crypto/policy.h"
#include "node/runtime/signature_cache.h"

namespace z1 {
namespace {

// One chain id for everything: the genesis of both chains, every transaction body and the vote
// digest signed into each commit.
constexpr uint32_t kChain = 1;
// Separate domains keep the two kinds of seed apart: an account's seed hashes its index written as
// a u64, and the authority's seed hashes empty input.
constexpr Domain kBenchAccount{"l1.bench.apply.v1"};
constexpr Domain kBenchAuthority{"l1.bench.apply.auth.v1"};

using Clock = std::chrono::steady_clock;

// Elapsed milliseconds from a to b as a double; it is negative if b is earlier.
double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Forwards to a pool and adds up the wall time its outermost loops take.
// Loops started from inside a loop are part of their parent's time.
class TimedPool final : public WorkerPool {
 public:
  explicit TimedPool(WorkerPool& inner) : inner_(inner) {}
  // depth_ is shared by every thread, so only the call that raises it from 0 is timed. If an outer
  // loop's body starts another for_each, that inner call sees fetch_add return 1 and just
  // forwards.
  void for_each(size_t n, const std::function<void(size_t)>& fn) override {
    if (depth_.fetch_add(1) > 0) {
      inner_.for_each(n, fn);
      depth_.fetch_sub(1);
      return;
    }
    const auto start = Clock::now();
    inner_.for_each(n, fn);
    inside_ms_ += ms_between(start, Clock::now());
    depth_.fetch_sub(1);
  }
  size_t concurrency() const override { return inner_.concurrency(); }
  // Returns the time gathered so far and resets it to zero, so each reading covers only the
  // applies since the last take.
  double take_inside_ms() { return std::exchange(inside_ms_, 0.0); }

 private:
  WorkerPool& inner_;
  std::atomic<int> depth_{0};
  double inside_ms_ = 0;
};

// Filled in main: policy is the single-key policy of key, and address is derived from that policy.
struct Sender {
  std::unique_ptr<Keypair> key;
  AuthPolicy policy;
  Address address{};
};

// Sums over all blocks of one run, read from the validator's apply only.
struct Figures {
  uint64_t txs = 0;
  double apply_ms = 0;
  double inside_ms = 0;
  SignatureCache::Stats cache;  // the validator's, at the end
};

// Each call starts two fresh chains from the same genesis, with fresh signature caches, so runs do
// not share warmed state. Per block: sign in parallel, build and apply on the proposer, then time
// the validator's apply through the TimedPool and compare state roots.
Figures one_run(const std::vector<Sender>& accounts, const Keypair& authority, uint64_t n_blocks, uint64_t n_txs,
                WorkerPool& pool, bool print_blocks) {
  const AuthPolicy authority_policy = single(authority.public_key());
  const Address authority_address = address(authority_policy);
  ChainParams params;
  std::vector<ValidatorEntry> validators = {
      ValidatorEntry{authority_policy, params.min_stake, authority_address, false, 0, 0}};
  std::vector<std::pair<Address, uint64_t>> allocations;
  // Every account gets the same balance, so both chains start from the same state.
  for (const auto& a : accounts) allocations.emplace_back(a.address, 1'000'000'000);
  Chain proposer = genesis_chain(kChain, params, validators, allocations);
  Chain validator = genesis_chain(kChain, params, validators, allocations);
  SignatureCache proposer_signatures, validator_signatures;
  TimedPool timed(pool);

  const size_t n = accounts.size();
  // The next nonce of each account, advanced only from the bodies the proposer's block actually
  // holds.
  std::vector<uint64_t> nonce(n, 0);
  absl::flat_hash_map<Address, size_t> index_of;
  for (size_t k = 0; k < n; ++k) index_of[accounts[k].address] = k;

  Figures total;
  Commit last;
  for (uint64_t b = 1; b <= n_blocks; ++b) {
    std::vector<Transaction> txs(n_txs);
    // Sender s = (j + b·7919) mod n and recipient r = (s + j mod 97 + 1) mod n. For n = 4000, b =
    // 1, j = 0: s = 3919 and r = 3920. Since j mod 97 + 1 runs from 1 to 97, the recipient differs
    // from the sender whenever n > 97. If n_txs exceeds n, j and j + n share a sender and a nonce.
    pool.for_each(txs.size(), [&](size_t j) {
      const size_t s = static_cast<size_t>((j + b * 7919) % n);
      const size_t r = static_cast<size_t>((s + (j % 97) + 1) % n);
      Transaction& tx = txs[j];
      tx.body.chain_id = kChain;
      tx.body.from = accounts[s].address;
      tx.body.nonce = nonce[s];
      tx.body.max_fee = 1'000'000;
      tx.body.action = Action::Transfer{accounts[r].address, (j % 1000) + 1};
      // Only an account's first transaction (nonce 0) carries its policy in the witness; later
      // ones carry signatures alone.
      if (tx.body.nonce == 0) tx.witness.policy = accounts[s].policy;
      tx.witness.sigs = sign_with(accounts[s].policy, {accounts[s].key.get()}, tx.body.sighash());
    });
    BuiltBlock built = build_block(proposer, txs, {}, last, authority_address, b * 1000, pool, proposer_signatures);
    const Block& block = built.block;
    const Hash id = block_hash(block.header);
    // One precommit signature, from the only validator, over height b, round 0 and this block's
    // hash.
    Commit commit{0, {CommitSig{0, sign_with(authority_policy, {&authority},
                                             vote_digest(kChain, Step::Precommit, b, 0, id))}}};
    // The proposer must apply its own block so the next build starts from the new state and its
    // root can be compared below.
    if (!apply_block(proposer, block, commit, pool, proposer_signatures).ok()) {
      std::fprintf(stderr, "the proposer refused its own block %" PRIu64 "\n", b);
      std::exit(1);
    }
    // Counts and nonces come from block.bodies, which need not equal n_txs.
    for (const TxBody& body : block.bodies) nonce[index_of.at(body.from)] = body.nonce + 1;

    // Clears any stray time, so the next reading is this apply's alone.
    timed.take_inside_ms();
    const auto start = Clock::now();
    const bool ok = apply_block(validator, block, commit, timed, validator_signatures).ok();
    const double apply_ms = ms_between(start, Clock::now());
    const double inside_ms = timed.take_inside_ms();
    // Both chains began at the same genesis and applied the same block, so their roots must match.
    if (!ok || validator.state.root() != proposer.state.root()) {
      std::fprintf(stderr, "the validator disagrees at block %" PRIu64 "\n", b);
      std::exit(1);
    }
    if (print_blocks) {
      std::printf("  block %" PRIu64 ": %5zu tx, apply %7.2f ms, outside the pool %5.2f ms (%4.1f %%)\n", b,
                  block.bodies.size(), apply_ms, apply_ms - inside_ms, 100.0 * (apply_ms - inside_ms) / apply_ms);
    }
    total.txs += block.bodies.size();
    total.apply_ms += apply_ms;
    total.inside_ms += inside_ms;
    // The next block is built on this commit.
    last = commit;
  }
  total.cache = validator_signatures.stats();
  return total;
}

// The value is the argument after the name, and the first match wins. A name given as the last
// argument is ignored. Non-numeric text parses as 0.
uint64_t option(int argc, char** argv, const char* name, uint64_t fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::strtoull(argv[i + 1], nullptr, 10);
  }
  return fallback;
}

// For even sizes this takes the upper middle: {1,2,3,4} gives 3. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace
}  // namespace z1

int main(int argc, char** argv) {
  using namespace z1;
  // Accounts are kept at least 1 because one_run takes indices modulo their count. Runs are kept
  // at least 1 so each median has data. Blocks and txs may be 0.
  const uint64_t n_accounts = std::max<uint64_t>(1, option(argc, argv, "--accounts", 4000));
  const uint64_t n_blocks = option(argc, argv, "--blocks", 5);
  const uint64_t n_txs = option(argc, argv, "--txs", 2000);
  const uint64_t runs = std::max<uint64_t>(1, option(argc, argv, "--runs", 5));

  auto pool = make_thread_pool();
  std::vector<Sender> accounts(n_accounts);
  // Keys come from each account's index alone, so every run, and every launch of the program, uses
  // the same accounts.
  pool->for_each(accounts.size(), [&](size_t k) {
    Writer w;
    w.u64(k);
    accounts[k].key = std::make_unique<Keypair>(Keypair::from_seed(SchemeId::MlDsa65, hash(kBenchAccount, w.data())));
    accounts[k].policy = single(accounts[k].key->public_key());
    accounts[k].address = address(accounts[k].policy);
  });
  const Keypair authority = Keypair::from_seed(SchemeId::MlDsa65, hash(kBenchAuthority, {}));

  std::printf("validator apply: %" PRIu64 " accounts, %" PRIu64 " blocks of %" PRIu64 " transfers, %zu threads\n",
              n_accounts, n_blocks, n_txs, pool->concurrency());
  std::vector<double> rates, serial_shares, serial_ms_per_block;
  for (uint64_t run = 1; run <= runs; ++run) {
    std::printf("run %" PRIu64 "\n", run);
    const Figures f = one_run(accounts, authority, n_blocks, n_txs, *pool, true);
    const double serial_ms = f.apply_ms - f.inside_ms;
    rates.push_back(double(f.txs) / (f.apply_ms / 1000.0));
    serial_shares.push_back(100.0 * serial_ms / f.apply_ms);
    // max with 1 keeps --blocks 0 from dividing by zero.
    serial_ms_per_block.push_back(serial_ms / double(std::max<uint64_t>(n_blocks, 1)));
    std::printf("  all blocks: %.0f tx/s, outside the pool %.1f %% of the apply time\n", rates.back(),
                serial_shares.back());
    const SignatureCache::Stats& c = f.cache;
    // Misses are counted as verifications, and hits as answers taken from the table.
    std::printf("  validator's signature cache: %" PRIu64 " verified, %" PRIu64 " answered from the table; "
                "%zu triples and %zu prepared keys held, about %.1f MB\n",
                c.misses, c.hits, c.verified, c.keys, double(c.memory_bytes) / 1e6);
  }
  std::printf("median of %" PRIu64 " runs: %.0f tx/s; outside the pool %.2f ms per block, %.1f %% of the apply time\n",
              runs, median(rates), median(serial_ms_per_block), median(serial_shares));
  return 0;
}
