// The derived database can always be thrown away: whatever is damaged in
// it, a real node process starts (rebuilding the file when its checks at
// start fail), no request stops it, and an answer that meets a damaged page
// or a row that does not check out is refused with 500 and a sentence,
// never given wrong. Damage found while serving is rebuilt at the next
// start.
//
// One chain (transfers, a contract and its events, checkpoints every 5
// blocks) is made in-process; each case damages a copy of its derived.db
// and runs the real program on it as a node that does not validate, so the
// chain stays as it was and every answer can be compared with the one the
// intact file gives. ctest runs a spread sample of each sweep; every page
// and a denser set of flips run with Z1_FULL_SWEEP=1.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "explorer_fixture.h"
#include "node/store/derived_db.h"
#include "node_process.h"
#include "process.h"

namespace z1::testing {
namespace {

using std::chrono::seconds;

constexpr uint64_t kBlocks = 16;
const std::string kDamaged =
    R"({"error":"The explorer's index on this node is damaged; it is rebuilt from the block log when the node next starts"})";

// What one run of the program on a damaged folder did.
struct Outcome {
  bool started = false;
  bool rebuilt = false;  // said so at start
  bool stopped = false;  // ended before it was asked to
  uint64_t same = 0, refused = 0;
  // Lookups by id answered "not found" where the intact file finds the
  // row: a row whose key a flip changed drops out of the lookup unseen.
  std::vector<std::string> lost;
  std::vector<std::string> wrong;  // routes answered otherwise than intact, or not at all
  std::string out;
};

class DerivedDamage : public ExplorerNode {
 protected:
  // The chain, made once per test; each case works on a copy of `base_`.
  void make_chain() {
    settings.checkpoint_every = 5;
    settings.checkpoint_min_ms = 0;
    boot();
    Wallet& w0 = wallets[0];
    const Hash ex = deploy(w0, read_contract("exchange.elf"));
    txs_.push_back(ex);
    txs_.push_back(submit(sign(wallets[1], Action::Transfer{wallets[2].address, kCoin})));
    commit();
    exchange_ = created_by(ex);
    for (uint64_t h = 2; h <= kBlocks; ++h) {
      txs_.push_back(submit(sign(wallets[h % 2], Action::Transfer{wallets[2 + h % 2].address, kCoin + h})));
      Bytes in{8, 2};  // two raw events
      for (uint8_t k = 0; k < 2; ++k) {
        Bytes ev(40, static_cast<uint8_t>(h * 2 + k));
        in.push_back(static_cast<uint8_t>(ev.size()));
        in.push_back(0);
        put_bytes(in, ev);
      }
      txs_.push_back(call(wallets[3], exchange_, in));
      commit();
    }
    ASSERT_EQ(node->chain.tip_height, kBlocks);
    node.reset();  // the database is closed: its write-ahead log is folded in
    base_ = dir + "-base";
    std::filesystem::remove_all(base_);
    std::filesystem::copy(dir, base_, std::filesystem::copy_options::recursive);
    ASSERT_FALSE(std::filesystem::exists(join_path(base_, std::string(kDerivedFile) + "-wal")));
    routes_ = routes();
    Outcome intact = run(copy_of_base("intact"), true);
    ASSERT_TRUE(intact.started) << intact.out;
    ASSERT_TRUE(intact.wrong.empty());
  }

  std::vector<std::string> routes() const {
    std::vector<std::string> r = {"/api/blocks?limit=100", "/api/transactions?limit=100", "/api/events?limit=100",
                                  "/api/contracts", "/api/events?contract=" + to_hex(exchange_),
                                  "/api/search/" + std::to_string(kBlocks)};
    for (uint64_t h = 1; h <= kBlocks; ++h) r.push_back("/api/block/" + std::to_string(h));
    for (const Hash& id : txs_) {
      r.push_back("/api/tx/" + to_hex(id));
      r.push_back("/api/receipt/" + to_hex(id));
    }
    for (const Wallet& w : wallets) {
      r.push_back("/api/address/" + to_hex(w.address));
      r.push_back("/api/address/" + to_hex(w.address) + "/transactions?limit=100");
    }
    r.push_back("/api/address/" + to_hex(exchange_));
    return r;
  }

  std::string copy_of_base(const std::string& name) {
    const std::string to = dir + "-" + name;
    std::filesystem::remove_all(to);
    std::filesystem::copy(base_, to, std::filesystem::copy_options::recursive);
    return to;
  }

  // Runs the program on `folder` as a node that does not validate (so no
  // block is added), asks every route, and stops it. With `record`, the
  // answers become the intact ones.
  Outcome run(const std::string& folder, bool record = false) {
    Outcome r;
    const uint16_t port = test::free_port();
    test::NodeProcess p(test::z1_program(), {"run", "--data", folder, "--port", std::to_string(port)},
                        {"L1_VALIDATOR_SECRET=" + to_hex(seed_of(99)), "L1_NO_BROWSER="});
    r.started = p.wait_for_output("On this computer:", seconds(60));
    r.out = p.out() + p.err();
    r.rebuilt = r.out.find("rebuilt") != std::string::npos;
    if (!r.started) return r;
    for (const std::string& route : routes_) {
      const test::HttpReply a = test::http_get(port, route);
      if (record) {
        intact_[route] = a.body;
        if (a.status != 200) r.wrong.push_back(route);
      } else if (a.status == 200 && a.body == intact_[route]) {
        ++r.same;
      } else if (a.status == 500 && a.body == kDamaged) {
        ++r.refused;
      } else if (a.status == 200 && a.body.rfind(R"({"found":false)", 0) == 0) {
        r.lost.push_back(route);
      } else {
        r.wrong.push_back(route + " -> " + std::to_string(a.status) + " " + a.body.substr(0, 160));
      }
    }
    r.stopped = p.wait_exit(std::chrono::milliseconds(0)).has_value();
    p.signal(SIGTERM);
    p.wait_exit(seconds(30));
    r.out = p.out() + p.err();
    return r;
  }

  // A case refused at some route: the next start rebuilds the file and
  // every answer is the intact one again.
  void expect_mended_at_next_start(const std::string& folder) {
    Outcome again = run(folder);
    EXPECT_TRUE(again.started) << again.out;
    EXPECT_TRUE(again.rebuilt) << again.out;
    EXPECT_EQ(again.refused, 0u);
    EXPECT_TRUE(again.wrong.empty()) << again.wrong.front();
    EXPECT_TRUE(again.lost.empty()) << again.lost.front();
  }

  std::string base_;
  Address exchange_{};
  std::vector<Hash> txs_;
  std::vector<std::string> routes_;
  std::map<std::string, std::string> intact_;
};

uint32_t page_size_of(const std::string& db) {
  const uint32_t v = (static_cast<uint8_t>(db[16]) << 8) | static_cast<uint8_t>(db[17]);
  return v == 1 ? 65536 : v;
}

// Tally of a sweep, printed at its end.
struct Tally {
  uint64_t cases = 0, started = 0, rebuilt = 0, refused_some = 0, unchanged = 0, lost = 0, wrong = 0, stopped = 0;
  void add(const Outcome& r) {
    ++cases;
    started += r.started;
    rebuilt += r.started && r.rebuilt;
    stopped += r.stopped;
    if (!r.wrong.empty()) {
      ++wrong;
    } else if (!r.lost.empty()) {
      ++lost;
    } else if (r.refused > 0) {
      ++refused_some;
    } else if (r.started && !r.rebuilt) {
      ++unchanged;
    }
  }
  void print(const std::string& what) const {
    std::cout << what << ": " << cases << " cases; started " << started << ", rebuilt at start " << rebuilt
              << ", refused at a GET (500) " << refused_some << ", every answer as intact " << unchanged
              << ", a row not found by its id " << lost << ", another wrong answer " << wrong << ", stopped by a GET "
              << stopped << "\n";
  }
};

// Every page of derived.db overwritten in turn: the node starts every time
// (rebuilding the file when its checks find the damage), no GET stops it,
// and every answer is the intact one or the damage sentence.
TEST_F(DerivedDamage, AnOverwrittenPageNeverStopsTheNode) {
  make_chain();
  const bool full = std::getenv("Z1_FULL_SWEEP") != nullptr;
  const std::string intact = read_bytes(join_path(base_, kDerivedFile));
  const uint32_t ps = page_size_of(intact);
  const uint64_t pages = intact.size() / ps;
  ASSERT_GE(pages, 10u);
  std::mt19937_64 rng(49);
  Tally tally;
  uint64_t mended_checks = 0;
  for (uint64_t page = 1; page <= pages; ++page) {
    if (!full && page != 1 && page != 2 && page % 4 != 0) continue;
    SCOPED_TRACE("page " + std::to_string(page));
    const std::string folder = copy_of_base("page");
    std::string bytes = intact;
    for (uint32_t i = 0; i < ps; ++i) bytes[(page - 1) * ps + i] = static_cast<char>(rng());
    write_bytes(join_path(folder, kDerivedFile), bytes);
    Outcome r = run(folder);
    tally.add(r);
    EXPECT_TRUE(r.started) << r.out;
    EXPECT_FALSE(r.stopped) << r.out;
    EXPECT_TRUE(r.wrong.empty()) << r.wrong.front();
    EXPECT_TRUE(r.lost.empty()) << r.lost.front();
    if (r.refused > 0 && mended_checks < 2) {
      ++mended_checks;
      expect_mended_at_next_start(folder);
    }
  }
  tally.print("pages overwritten");
}

// Single-bit flips spread over the cell area of every leaf page: each is
// noticed, at start (SQLite's checks of pages and of indexes against rows)
// or when a row is served (its seal), and never answered as if intact.
// The one kind of page not covered is tallied apart: the address links,
// whose rows are their keys, so a flip that keeps them in order moves a
// transaction from one address's list to another's unseen. Not covered
// either, and tallied: a flip in a row's key that the checks at start do
// not catch drops the row out of its lookup by id ("found": false), while
// lists and block pages notice the gap.
TEST_F(DerivedDamage, AFlippedBitInARowIsNeverServed) {
  make_chain();
  const bool full = std::getenv("Z1_FULL_SWEEP") != nullptr;
  const std::string db_path = join_path(base_, kDerivedFile);
  const std::string intact = read_bytes(db_path);
  const uint32_t ps = page_size_of(intact);
  // Leaf pages by what they hold.
  std::map<uint64_t, std::string> leaf_of;
  std::istringstream listing(
      run_capture("sqlite3 " + db_path + " \"SELECT pageno, name FROM dbstat WHERE pagetype = 'leaf'\""));
  for (std::string line; std::getline(listing, line);) {
    const size_t bar = line.find('|');
    if (bar != std::string::npos) leaf_of[std::stoull(line.substr(0, bar))] = line.substr(bar + 1);
  }
  const std::set<std::string> uncovered = {"address_txs"};
  ASSERT_FALSE(leaf_of.empty());
  Tally covered, other;
  std::map<std::string, uint64_t> wrong_by_table;
  uint64_t mended_checks = 0;
  for (const auto& [page, table] : leaf_of) {
    const uint64_t at = (page - 1) * ps;
    const uint64_t head = at + (page == 1 ? 100 : 0);
    uint32_t content = (static_cast<uint8_t>(intact[head + 5]) << 8) | static_cast<uint8_t>(intact[head + 6]);
    if (content == 0) content = 65536;
    const bool covered_page = uncovered.count(table) == 0;
    // Where the cells lie: spread over the cell content area.
    const uint32_t flips = full ? 24 : (table == "blocks" || table == "txs" || table == "events" ? 4 : 1);
    const uint32_t span = ps - content;
    for (uint32_t k = 0; k < flips && span > 0; ++k) {
      const uint64_t off = at + content + (static_cast<uint64_t>(span) * (2 * k + 1)) / (2 * flips);
      SCOPED_TRACE(table + " page " + std::to_string(page) + " byte " + std::to_string(off));
      const std::string folder = copy_of_base("flip");
      std::string bytes = intact;
      bytes[off] = static_cast<char>(bytes[off] ^ (1 << (k % 8)));
      write_bytes(join_path(folder, kDerivedFile), bytes);
      Outcome r = run(folder);
      (covered_page ? covered : other).add(r);
      if (!r.wrong.empty()) ++wrong_by_table[table];
      EXPECT_TRUE(r.started) << r.out;
      EXPECT_FALSE(r.stopped) << r.out;
      if (covered_page) {
        EXPECT_TRUE(r.wrong.empty()) << r.wrong.front();
        if (r.refused > 0 && mended_checks < 2) {
          ++mended_checks;
          expect_mended_at_next_start(folder);
        }
      }
    }
  }
  covered.print("bit flips in covered leaf pages");
  other.print("bit flips in address links (not covered)");
  for (const auto& [table, n] : wrong_by_table) std::cout << "  wrong answers after a flip in " << table << ": " << n << "\n";
}

// Write protection of the file or of its folder. A superuser ignores
// permission bits, so there the file system's immutable flag stands in.
bool set_protected(const std::string& path, bool on) {
  if (::geteuid() == 0) return std::system(("chattr " + std::string(on ? "+i " : "-i ") + path).c_str()) == 0;
  const bool folder = std::filesystem::is_directory(path);
  return ::chmod(path.c_str(), on ? (folder ? 0555 : 0444) : (folder ? 0755 : 0644)) == 0;
}

// A write-protected derived.db, or folder, is found at start and said as
// what it is: the node does not start, and does not ask whether the disk is
// full. Once writable again, it starts with nothing rebuilt.
TEST_F(DerivedDamage, WriteProtectionIsFoundAtStart) {
  make_chain();
  for (const bool whole_folder : {false, true}) {
    SCOPED_TRACE(whole_folder ? "folder" : "file");
    const std::string folder = copy_of_base(whole_folder ? "ro-folder" : "ro-file");
    const std::string target = whole_folder ? folder : join_path(folder, kDerivedFile);
    ASSERT_TRUE(set_protected(target, true));
    {
      test::NodeProcess p(test::z1_program(), {"run", "--data", folder, "--port", std::to_string(test::free_port())},
                          {"L1_VALIDATOR_SECRET=" + to_hex(seed_of(99)), "L1_NO_BROWSER="});
      const std::optional<int> status = p.wait_exit(seconds(60));
      EXPECT_EQ(status, std::optional<int>(1)) << p.out() << p.err();
      const std::string said = (whole_folder ? "the folder " : "") + target + " is write-protected";
      EXPECT_NE(p.err().find(said), std::string::npos) << p.err();
      EXPECT_EQ(p.err().find("disk full"), std::string::npos) << p.err();
    }
    ASSERT_TRUE(set_protected(target, false));
    Outcome r = run(folder);
    EXPECT_TRUE(r.started) << r.out;
    EXPECT_FALSE(r.rebuilt) << r.out;
    EXPECT_TRUE(r.wrong.empty());
    EXPECT_TRUE(r.lost.empty());
  }
}

}  // namespace
}  // namespace z1::testing
