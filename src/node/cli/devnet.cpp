// The devnet command: how fast blocks full of signed transfers are built
// and validated on this machine, on a throw-away chain in memory.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <memory>
#include <thread>
#include <vector>

#include "core/block.h"
#include "core/chain.h"
#include "core/execution.h"
#include "core/genesis.h"
#include "core/transaction.h"
#include "core/validators.h"
#include "crypto/encoding.h"
#include "crypto/fault.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "crypto/policy.h"
#include "node/cli/cli.h"
#include "node/cli/devnet.h"
#include "node/runtime/signature_cache.h"

namespace z1 {

namespace {

constexpr uint32_t kDevnetChainId = 1;
constexpr uint64_t kOpeningBalance = 1'000'000'000;
constexpr uint64_t kMaxFee = 1'000'000;

// Upper bounds on the options, so that a mistyped number is refused with a
// clear text instead of ending in a failed allocation. Every account keeps
// its expanded ML-DSA-65 secret (about 48 KiB: the matrix and three vectors
// in NTT form) and its public key twice (policy and key), so 100,000
// accounts already take about 5 GiB. A signed transfer that reveals its
// policy is about 5.3 KB and a block's worth is generated at once, so
// 100,000 transactions are about 0.5 GB; a block takes at most the chain's
// per-block limit of them anyway.
constexpr uint64_t kMaxAccounts = 100'000;
constexpr uint64_t kMaxTxs = 100'000;

struct DevAccount {
  std::unique_ptr<Keypair> key;
  AuthPolicy policy;
  Address address{};
};

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::string row(const std::string& a, const std::string& b, const std::string& c,
                const std::string& d, const std::string& e, const std::string& f,
                const std::string& g) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "%6s %7s %10s %9s %10s %10s %10s\n", a.c_str(), b.c_str(),
                c.c_str(), d.c_str(), e.c_str(), f.c_str(), g.c_str());
  return buf;
}

std::string fixed1(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// A rate with no decimals; 0/0 prints as NaN.
std::string rate(double num, double den) {
  double v = num / den;
  if (v != v) return "NaN";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

}  // namespace

int devnet(const Args& args) {
  // Options are read first, so malformed numbers stop before any work.
  const uint64_t n_accounts = flag_number(args, "--accounts", 4000);
  const uint64_t n_blocks = flag_number(args, "--blocks", 5);
  const uint64_t n_txs = flag_number(args, "--txs", 2000);
  if (n_accounts > kMaxAccounts) fault_stop("--accounts is too large (at most 100000)");
  if (n_txs > kMaxTxs) fault_stop("--txs is too large (at most 100000)");

  std::printf("Generating %" PRIu64 " ML-DSA-65 accounts...\n", n_accounts);
  std::fflush(stdout);
  auto pool = make_thread_pool();
  const size_t threads = std::max<size_t>(1, std::thread::hardware_concurrency());

  std::vector<DevAccount> accounts(n_accounts);
  pool->for_each(n_accounts, [&](size_t k) {
    Writer w;
    w.u64(k);
    Hash seed = hash(devnet_domains::kAccount, w.data());
    accounts[k].key = std::make_unique<Keypair>(Keypair::from_seed(SchemeId::MlDsa65, seed));
    accounts[k].policy = single(accounts[k].key->public_key());
    accounts[k].address = address(accounts[k].policy);
  });
  Keypair authority = Keypair::from_seed(SchemeId::MlDsa65, hash(devnet_domains::kAuthority, {}));
  AuthPolicy authority_policy = single(authority.public_key());
  Address authority_address = address(authority_policy);

  ChainParams params;
  std::vector<ValidatorEntry> validators = {
      ValidatorEntry{authority_policy, params.min_stake, authority_address, false, 0, 0}};
  std::vector<std::pair<Address, uint64_t>> allocations;
  allocations.reserve(n_accounts);
  for (const auto& a : accounts) allocations.emplace_back(a.address, kOpeningBalance);
  Chain proposer_chain = genesis_chain(kDevnetChainId, params, validators, allocations);
  Chain validator_chain = genesis_chain(kDevnetChainId, params, validators, allocations);
  // Each side keeps its own signature cache, as separate nodes would: the
  // proposer's apply finds what its build verified, while the validator
  // sees every transaction for the first time (it has no pool here), so its
  // figures are those of a cold validation.
  SignatureCache proposer_signatures, validator_signatures;

  std::vector<uint64_t> next_nonce(n_accounts, 0);
  std::unordered_map<std::string, size_t> index_of;
  for (size_t k = 0; k < accounts.size(); ++k)
    index_of.emplace(std::string(accounts[k].address.begin(), accounts[k].address.end()), k);

  std::string out = row("block", "txs", "bytes", "bytes/tx", "build ms", "verify ms", "verify tps");
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);

  Commit last_commit;
  uint64_t total_txs = 0, total_bytes = 0;
  double total_verify_s = 0;
  for (uint64_t b = 1; b <= n_blocks; ++b) {
    std::vector<Transaction> txs(n_accounts == 0 ? 0 : n_txs);
    pool->for_each(txs.size(), [&](size_t j) {
      size_t s = static_cast<size_t>((j + b * 7919) % n_accounts);
      size_t r = static_cast<size_t>((s + (j % 97) + 1) % n_accounts);
      Transaction& tx = txs[j];
      tx.body.chain_id = kDevnetChainId;
      tx.body.from = accounts[s].address;
      tx.body.nonce = next_nonce[s];
      tx.body.max_fee = kMaxFee;
      tx.body.action = Action::Transfer{accounts[r].address, (j % 1000) + 1};
      if (tx.body.nonce == 0) tx.witness.policy = accounts[s].policy;
      tx.witness.sigs = sign_with(accounts[s].policy, {accounts[s].key.get()}, tx.body.sighash());
    });

    auto start = std::chrono::steady_clock::now();
    BuiltBlock built = build_block(proposer_chain, txs, {}, last_commit, authority_address,
                                   b * 1000, *pool, proposer_signatures);
    double build_ms = ms_since(start);
    const Block& block = built.block;
    Hash block_id = block_hash(block.header);

    Commit commit;
    commit.round = 0;
    commit.sigs.push_back(CommitSig{
        0, sign_with(authority_policy, {&authority},
                     vote_digest(kDevnetChainId, Step::Precommit, b, 0, block_id))});
    if (!apply_block(proposer_chain, block, commit, *pool, proposer_signatures).ok())
      fault_stop("proposer applies its own block");
    for (const TxBody& body : block.bodies) {
      auto it = index_of.find(std::string(body.from.begin(), body.from.end()));
      if (it == index_of.end()) fault_stop("no entry found for key");
      next_nonce[it->second] = body.nonce + 1;
    }
    const uint64_t size = encode(block).size();

    start = std::chrono::steady_clock::now();
    if (!apply_block(validator_chain, block, commit, *pool, validator_signatures).ok())
      fault_stop("validator rejected an honest block");
    double verify_ms = ms_since(start);
    if (validator_chain.state.root() != proposer_chain.state.root())
      fault_stop("the two chains disagree on the state root");

    const uint64_t n = block.bodies.size();
    std::fputs(row(std::to_string(b), std::to_string(n), std::to_string(size),
                   std::to_string(size / std::max<uint64_t>(n, 1)), fixed1(build_ms),
                   fixed1(verify_ms), rate(double(n), verify_ms / 1000.0))
                   .c_str(),
               stdout);
    std::fflush(stdout);
    total_txs += n;
    total_bytes += size;
    total_verify_s += verify_ms / 1000.0;
    last_commit = commit;
  }
  std::printf("\n");
  std::printf("state root   %s\n", to_hex(validator_chain.state.root()).c_str());
  std::printf("transactions %" PRIu64 " in %" PRIu64 " blocks, %" PRIu64 " bytes each on average\n",
              total_txs, n_blocks, total_bytes / std::max<uint64_t>(total_txs, 1));
  std::printf("validation   %s tx/s on %zu threads (signature check + state update, no networking)\n",
              rate(double(total_txs), total_verify_s).c_str(), threads);
  std::fflush(stdout);
  return 0;
}

}  // namespace z1
