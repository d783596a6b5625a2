// Figures for the chain index in the derived database: what writing a
// block's rows costs the commit step, disk bytes and memory per indexed
// transfer, and the answer rate of two list routes as the chain grows.
// Synthetic blocks of transfers (and their plain receipts) go straight to
// the index, as the commit step would hand them; the routes are called
// in-process the way an HTTP worker calls them (without the node lock).
// Prints figures; not a test.
//
//   bench_explorer [--transfers N] [--per-block N] [--addresses N] [--folder DIR]
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <fstream>
#include <random>
#include <string>

#include <malloc.h>

#include "crypto/keys.h"
#include "crypto/policy.h"
#include "node/http/api.h"
#include <filesystem>
#include <unistd.h>

#include "node/index/chain_index.h"
#include "node/store/derived_db.h"

namespace z1 {
namespace {

uint64_t arg(int argc, char** argv, const char* name, uint64_t fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::strtoull(argv[i + 1], nullptr, 10);
  return fallback;
}

uint64_t rss_bytes() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

Address address_no(uint64_t n) {
  Address a{};
  // Spread like real addresses: the index hashes on the first bytes.
  uint64_t x = n * 0x9E3779B97F4A7C15ull + 0x1234567;
  std::memcpy(a.data(), &x, 8);
  std::memcpy(a.data() + 8, &n, 8);
  return a;
}

// Calls per second of this thread's CPU time: the machine may be shared,
// and wall time would then measure the neighbours.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double rate(NodeState& node, const std::string& target, double seconds) {
  RequestContext r;
  r.method = "GET";
  size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  const double start = thread_seconds();
  uint64_t calls = 0;
  size_t bytes = 0;
  for (;;) {
    for (int i = 0; i < 50; ++i) {
      std::optional<ApiResponse> out = route_api_unlocked(node, r);
      bytes += out ? out->body.size() : 0;
      ++calls;
    }
    const double elapsed = thread_seconds() - start;
    if (elapsed >= seconds) {
      if (bytes == 0) std::printf("no answer\n");
      return static_cast<double>(calls) / elapsed;
    }
  }
}

// Feeds `transfers` synthetic transfers in blocks of `per_block`; every 50th
// involves `watched`, so its list grows with the chain. Calls `report`
// whenever the count reaches one of `reports`.
// Seconds spent in on_block (the commit step's index write), summed.
double g_write_seconds = 0;  // the writer's, per block (drained after each)
double g_hand_seconds = 0;   // the commit step's: numbering and handing over
uint64_t g_blocks = 0;

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

uint64_t disk_bytes(const std::string& folder) {
  uint64_t n = 0;
  std::error_code ec;
  for (const char* suffix : {"", "-wal"}) {
    auto size = std::filesystem::file_size(folder + "/" + kDerivedFile + suffix, ec);
    if (!ec) n += size;
  }
  return n;
}

template <class Report>
void feed(ChainIndex& idx, uint64_t transfers, uint64_t per_block, uint64_t addresses, const Address& watched,
          const std::vector<uint64_t>& reports, Report report) {
  auto key = std::make_shared<const Keypair>(Keypair::from_seed(SchemeId::MlDsa65, Seed{}));
  ValidatorSet set;
  for (int i = 0; i < 4; ++i) set.validators.push_back(Validator{single(key->public_key()), 1, 0});
  const Commit commit{0, {CommitSig{0, {}}, CommitSig{1, {}}, CommitSig{2, {}}}};
  std::mt19937_64 rng(7);
  uint64_t made = 0, nonce = 0;
  size_t next = 0;
  for (uint64_t h = 1; made < transfers; ++h) {
    Block b;
    b.header.height = h;
    b.header.time_ms = 1'700'000'000'000 + h * 1000;
    b.header.proposer = address_no(0);
    const uint64_t n = std::min(per_block, transfers - made);
    b.bodies.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      TxBody body;
      body.chain_id = 1;
      body.from = address_no(rng() % addresses);
      body.nonce = nonce++;
      body.max_fee = 10'000;
      const Address to = (made + i) % 50 == 0 ? watched : address_no(rng() % addresses);
      body.action = Action::Transfer{to, 1 + rng() % 1'000'000};
      b.bodies.push_back(std::move(body));
    }
    b.witnesses.resize(n);
    std::vector<Receipt> receipts(n, plain_receipt());
    // Worked out by the block's check before the commit step.
    std::vector<Hash> ids(n);
    std::vector<uint64_t> sizes(n);
    for (uint64_t i = 0; i < n; ++i) {
      const TxDigest d = tx_digest(b.bodies[i], b.witnesses[i]);
      ids[i] = d.id;
      sizes[i] = d.size;
    }
    const double t0 = wall_seconds();
    idx.on_block(CommittedBlock{b, commit, set, receipts, ids, sizes, BlockIndexEntry{}});
    const double t1 = wall_seconds();
    idx.drain();
    g_hand_seconds += t1 - t0;
    g_write_seconds += wall_seconds() - t1;
    ++g_blocks;
    made += n;
    if (next < reports.size() && made >= reports[next]) {
      ++next;
      report(made);
    }
  }
}

std::shared_ptr<DerivedDb> fresh_db(const std::string& folder) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  auto db = DerivedDb::open(folder, Hash{}, [](const std::string& line) { std::printf("%s\n", line.c_str()); });
  if (!db.ok()) {
    std::printf("cannot open the database: %s\n", db.error().c_str());
    std::exit(1);
  }
  return db.value();
}

int run(int argc, char** argv) {
  const uint64_t transfers = arg(argc, argv, "--transfers", 1'000'000);
  const uint64_t per_block = arg(argc, argv, "--per-block", 2'000);
  const uint64_t addresses = arg(argc, argv, "--addresses", 100'000);
  std::string folder = "/tmp/bench_explorer." + std::to_string(::getpid());
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--folder") == 0) folder = argv[i + 1];

  auto key = std::make_shared<const Keypair>(Keypair::from_seed(SchemeId::MlDsa65, Seed{}));
  NodeState node(1, Signer{single(key->public_key()), {key}});
  node.derived = fresh_db(folder + "/long");
  ChainIndex idx(node.derived);
  const Address watched = address_no(3);
  const std::string blocks_route = "/api/blocks?limit=100";
  const std::string addr_route = "/api/address/" + to_hex(watched) + "/transactions?limit=100";
  // Best of five short windows: neighbours on a shared machine only ever
  // make a window slower.
  auto best = [&](NodeState& n, const std::string& target) {
    double r = 0;
    for (int k = 0; k < 5; ++k) r = std::max(r, rate(n, target, 0.3));
    return r;
  };
  malloc_trim(0);
  const uint64_t rss_start = rss_bytes();
  std::printf("%12s %12s %12s %12s %14s %14s %16s %22s\n", "transfers", "handed ms", "written ms", "disk B/tx", "RSS B/tx",
              "blocks req/s", "addr-txs req/s", "addr-txs(before) req/s");
  std::vector<uint64_t> reports;
  for (uint64_t r : {100'000ull, 250'000ull, 500'000ull, 1'000'000ull, 2'000'000ull, 5'000'000ull})
    if (r < transfers) reports.push_back(r);
  reports.push_back(transfers);
  double written_seconds = 0, handed_seconds = 0;
  uint64_t written_blocks = 0;
  feed(idx, transfers, per_block, addresses, watched, reports, [&](uint64_t made) {
    malloc_trim(0);
    const double rss = (static_cast<double>(rss_bytes()) - static_cast<double>(rss_start)) / static_cast<double>(made);
    const double disk = static_cast<double>(disk_bytes(folder + "/long")) / static_cast<double>(made);
    const double blocks = static_cast<double>(g_blocks - written_blocks);
    const double ms = 1000 * (g_write_seconds - written_seconds) / blocks;
    const double handed_ms = 1000 * (g_hand_seconds - handed_seconds) / blocks;
    written_seconds = g_write_seconds;
    handed_seconds = g_hand_seconds;
    written_blocks = g_blocks;
    std::printf("%12" PRIu64 " %12.2f %12.2f %12.1f %14.1f %14.0f %16.0f %22.0f\n", made, handed_ms, ms, disk, rss,
                best(node, blocks_route), best(node, addr_route),
                best(node, addr_route + "&before=" + std::to_string(made / 2)));
    std::fflush(stdout);
  });
  // The same routes on a chain a tenth as long, measured in turns with the
  // long one so that both see the same neighbours.
  NodeState small(1, Signer{single(key->public_key()), {key}});
  small.derived = fresh_db(folder + "/short");
  ChainIndex small_idx(small.derived);
  const uint64_t small_size = std::max<uint64_t>(transfers / 10, 10'000);
  feed(small_idx, small_size, per_block, addresses, watched, {}, [](uint64_t) {});
  std::printf("in turns (req/s):        %12s %12s\n", "long chain", "short chain");
  for (int turn = 0; turn < 3; ++turn) {
    std::printf("  blocks                  %12.0f %12.0f\n", best(node, blocks_route), best(small, blocks_route));
    std::printf("  address transactions    %12.0f %12.0f\n", best(node, addr_route), best(small, addr_route));
  }
  IndexReader reader(node.derived->read());
  std::printf("watched address lists %" PRIu64 " transactions\n", reader.address_tx_count(watched));
  std::filesystem::remove_all(folder);
  return 0;
}

}  // namespace
}  // namespace z1

int main(int argc, char** argv) { return z1::run(argc, argv); }
