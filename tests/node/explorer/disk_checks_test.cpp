// What is on disk is checked before it is trusted: a start from a state
// checkpoint never walks the block log's length fields below it, so a
// flipped bit there can cost no committed block; a forged checkpoint is
// not used; a damaged old block is not served; and the derived database
// with its checkpoints outlives damage in the block log.
//
// One 31-block chain (checkpoints every 5 blocks, so the database keeps
// those at 25 and 30) is made once per test process and copied for every
// case. The full single-bit sweep of every length field (992 starts) runs
// when Z1_FULL_SWEEP=1 is set; ctest runs a subset of it.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "core/genesis.h"
#include "explorer_fixture.h"
#include "node/store/checkpoint.h"
#include "node/store/derived_db.h"
#include "node/store/sqlite.h"

namespace z1::testing {
namespace {

constexpr uint64_t kBlocks = 31;

// What a shell command prints on its standard output.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The stored body of the checkpoint at `height`, and a new one put in its
// place, through SQLite itself.
Bytes checkpoint_body(const std::string& folder, uint64_t height) {
  auto db = SqlDatabase::open(join_path(folder, kDerivedFile), false);
  EXPECT_TRUE(db.ok());
  if (!db.ok()) return {};
  SqlStatement& q = db->prepare("SELECT body FROM checkpoints WHERE height = ?");
  q.bind(1, height);
  Bytes out = q.step() ? q.bytes(0) : Bytes{};
  q.reset();
  return out;
}
void put_checkpoint_body(const std::string& folder, uint64_t height, ByteView body) {
  auto db = SqlDatabase::open(join_path(folder, kDerivedFile), false);
  ASSERT_TRUE(db.ok());
  db->prepare("UPDATE checkpoints SET body = ? WHERE height = ?").bind(1, body).bind(2, height).run();
}

// What a start made of a folder: the chain it stands on, or its error, and
// every line it printed.
struct Started {
  std::unique_ptr<NodeState> node;
  std::string error;
  std::string printed;
};

class DiskChecks : public ExplorerNode {
 protected:
  // The chain, made once; each test works on copies of `base_`.
  void make_chain() {
    settings.checkpoint_every = 5;
    settings.checkpoint_min_ms = 0;
    boot();
    for (uint64_t h = 1; h <= kBlocks; ++h) {
      submit(sign(wallets[h % 2], Action::Transfer{wallets[2].address, kCoin + h}));
      commit();
    }
    ASSERT_EQ(node->chain.tip_height, kBlocks);
    tip_hash_ = node->chain.tip_hash;
    root_ = node->chain.state.root();
    for (const BlockIndexEntry& e : node->block_log.index()) record_at_.push_back(e.offset - 4);
    node.reset();
    base_ = dir + "-base";
    std::filesystem::remove_all(base_);
    std::filesystem::copy(dir, base_, std::filesystem::copy_options::recursive);
    ASSERT_EQ(checkpoint_heights(base_), (std::vector<uint64_t>{30, 25}));
  }

  // A fresh copy of the chain's folder.
  std::string copy_of_base(const std::string& name) {
    const std::string to = dir + "-" + name;
    std::filesystem::remove_all(to);
    std::filesystem::copy(base_, to, std::filesystem::copy_options::recursive);
    return to;
  }

  Started start_in(const std::string& folder) {
    NodeSettings s = settings;
    s.data_folder = folder;
    ::testing::internal::CaptureStdout();
    auto r = start_node(s, &clock, &inline_pool());
    Started out;
    out.printed = ::testing::internal::GetCapturedStdout();
    if (r.ok()) {
      out.node = std::move(r.value());
    } else {
      out.error = r.error();
    }
    return out;
  }

  static std::vector<uint64_t> checkpoint_heights(const std::string& folder) {
    std::vector<uint64_t> out;
    for (const std::string& line :
         lines_of(run_capture("sqlite3 " + join_path(folder, kDerivedFile) +
                              " 'SELECT height FROM checkpoints ORDER BY height DESC'"))) {
      if (!line.empty()) out.push_back(std::stoull(line));
    }
    return out;
  }

  bool same_chain(const NodeState& n) const {
    return n.chain.tip_height == kBlocks && n.chain.tip_hash == tip_hash_ && n.chain.state.root() == root_;
  }

  std::string base_;
  Hash tip_hash_{};
  Hash root_{};
  std::vector<uint64_t> record_at_;  // byte offset of record h at [h - 1]
};

// The outcome of one flipped bit.
enum class Outcome { SameChain, RefusedTruly, RefusedOtherwise, OtherChain, Cut };
const char* name_of(Outcome o) {
  switch (o) {
    case Outcome::SameChain: return "starts with the same chain";
    case Outcome::RefusedTruly: return "refuses, naming the damaged record";
    case Outcome::RefusedOtherwise: return "refuses with another message";
    case Outcome::OtherChain: return "starts with another chain";
    case Outcome::Cut: return "changes blocks.bin";
  }
  return "";
}

// Every single-bit flip of a record's length field either starts with the
// same chain or refuses with the byte offset of that very record, and
// never changes a byte of the block log. On a checkpointed start the
// length fields below the checkpoint are not read at all.
TEST_F(DiskChecks, AFlippedLengthBitNeverCostsACommittedBlock) {
  make_chain();
  const bool full = std::getenv("Z1_FULL_SWEEP") != nullptr;
  std::vector<std::pair<uint64_t, int>> flips;
  for (uint64_t h = 1; h <= kBlocks; ++h) {
    for (int bit = 0; bit < 32; ++bit) {
      const bool chosen = (h == 1 || h == 2 || h == 24 || h == 25 || h == 26 || h == 30 || h == 31) &&
                          (bit == 0 || bit == 9 || bit == 20 || bit == 31);
      if (full || chosen) flips.emplace_back(h, bit);
    }
  }
  const std::string intact = read_bytes(join_path(base_, kBlockLogFile));
  std::map<Outcome, uint64_t> counts;
  std::map<std::string, uint64_t> messages;
  for (const auto& [h, bit] : flips) {
    SCOPED_TRACE("record " + std::to_string(h) + " bit " + std::to_string(bit));
    const std::string folder = copy_of_base("sweep");
    const std::string log = join_path(folder, kBlockLogFile);
    std::string flipped = intact;
    const uint64_t at = record_at_[h - 1] + static_cast<uint64_t>(bit / 8);
    flipped[at] = static_cast<char>(flipped[at] ^ (1 << (bit % 8)));
    write_bytes(log, flipped);
    Started s = start_in(folder);
    const bool untouched = read_bytes(log) == flipped;
    Outcome o;
    if (!untouched) {
      o = Outcome::Cut;
    } else if (s.node) {
      o = same_chain(*s.node) ? Outcome::SameChain : Outcome::OtherChain;
    } else {
      const std::string named = "(byte " + std::to_string(record_at_[h - 1]) + " of " + log + "); nothing was cut.";
      o = s.error.find(named) != std::string::npos ? Outcome::RefusedTruly : Outcome::RefusedOtherwise;
      messages[s.error.substr(0, s.error.find(" ("))]++;
    }
    s.node.reset();
    ++counts[o];
    EXPECT_TRUE(o == Outcome::SameChain || o == Outcome::RefusedTruly)
        << name_of(o) << "\n" << s.error << "\n" << s.printed;
    // Below both checkpoints nothing of the flipped record is read.
    if (h < 25) {
      EXPECT_EQ(o, Outcome::SameChain) << s.error;
    }
  }
  std::cout << "single-bit flips of length fields: " << flips.size() << "\n";
  for (const auto& [o, n] : counts) std::cout << "  " << name_of(o) << ": " << n << "\n";
  for (const auto& [m, n] : messages) std::cout << "    " << m << ": " << n << "\n";
}

// Damage in the newest block stops the start with its byte offset, and the
// derived database keeps its rows and both checkpoints; a checkpoint whose
// own block is damaged is only passed over, and once the block log is whole
// again the node starts from it with nothing said.
TEST_F(DiskChecks, DamageInTheLogKeepsTheDatabaseAndItsCheckpoints) {
  make_chain();
  const std::string intact = read_bytes(join_path(base_, kBlockLogFile));
  // A byte of the state root in a header: the header starts 4 + 4 bytes into
  // the payload (version, chain id), then height 8, parent 32, time 8,
  // proposer 32, and four more hashes of 32 before the state root.
  auto state_root_byte = [&](uint64_t h) { return record_at_[h - 1] + 4 + 4 + 4 + 8 + 32 + 8 + 32 + 4 * 32; };
  struct Case {
    const char* name;
    uint64_t block;
    std::string line;  // printed before the refusal
  };
  const Case cases[] = {
      {"newest block", 31, ""},
      {"the newest checkpoint's block", 30, "the state checkpoint at height 30 is not used: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = copy_of_base(std::string("damaged-") + std::to_string(c.block));
    const std::string log = join_path(folder, kBlockLogFile);
    std::string damaged = intact;
    damaged[state_root_byte(c.block)] ^= 0x10;
    write_bytes(log, damaged);
    Started s = start_in(folder);
    ASSERT_FALSE(s.node) << s.printed;
    EXPECT_EQ(s.error.rfind("stored block " + std::to_string(c.block) + " failed validation: ", 0), 0u) << s.error;
    EXPECT_NE(s.error.find("(byte " + std::to_string(record_at_[c.block - 1]) + " of " + log + "); nothing was cut"),
              std::string::npos)
        << s.error;
    if (!c.line.empty()) {
      EXPECT_NE(s.printed.find(c.line), std::string::npos) << s.printed;
    }
    EXPECT_EQ(s.printed.find("rebuilt"), std::string::npos) << s.printed;
    EXPECT_EQ(read_bytes(log), damaged);
    EXPECT_EQ(checkpoint_heights(folder), (std::vector<uint64_t>{30, 25}));

    write_bytes(log, intact);
    Started again = start_in(folder);
    ASSERT_TRUE(again.node) << again.error;
    EXPECT_EQ(again.printed, "");
    EXPECT_TRUE(same_chain(*again.node));
    EXPECT_EQ(again.node->last_checkpoint_height, 30u);
  }
}

// A block log that ends part-way through a block whose rows the derived
// database holds is damaged, not torn by a crash (a block's rows are written
// only after its record is flushed): the start refuses, cuts nothing, and
// keeps the database with both checkpoints; once the log is whole again the
// node starts from the newest checkpoint with nothing said.
TEST_F(DiskChecks, ACommittedBlockCutShortIsRefusedAndTheDatabaseKept) {
  make_chain();
  const std::string folder = copy_of_base("cut-short");
  const std::string log = join_path(folder, kBlockLogFile);
  const std::string intact = read_bytes(log);
  const std::string shortened = intact.substr(0, record_at_[kBlocks - 1] + 100);
  write_bytes(log, shortened);
  Started s = start_in(folder);
  ASSERT_FALSE(s.node) << s.printed;
  EXPECT_EQ(s.error, "block 31 was committed, but its record in " + log + " is cut short or damaged (byte " +
                         std::to_string(record_at_[kBlocks - 1]) +
                         "); nothing was cut. To recover, move blocks.bin out of the folder and start again: the node "
                         "then fetches the chain from its peers");
  EXPECT_EQ(s.printed.find("rebuilt"), std::string::npos) << s.printed;
  EXPECT_EQ(read_bytes(log), shortened);
  EXPECT_EQ(checkpoint_heights(folder), (std::vector<uint64_t>{30, 25}));

  write_bytes(log, intact);
  Started again = start_in(folder);
  ASSERT_TRUE(again.node) << again.error;
  EXPECT_EQ(again.printed, "");
  EXPECT_TRUE(same_chain(*again.node));
  EXPECT_EQ(again.node->last_checkpoint_height, 30u);
}

// What a crash leaves at the end of the vote log is cut with one line, like
// the block log's.
TEST_F(DiskChecks, AnUnfinishedVoteRecordIsCutWithOneLine) {
  make_chain();
  const std::string folder = copy_of_base("wal-tail");
  const std::string wal = join_path(folder, kVoteLogFile);
  // A length field of a checked record, and three of its bytes.
  write_bytes(wal, std::string("\x90\x01\x00\x80\x05\x05\x05", 7));
  Started s = start_in(folder);
  ASSERT_TRUE(s.node) << s.error;
  EXPECT_EQ(s.printed, "The vote log ended in an unfinished write: cut 7 bytes.\n");
  EXPECT_EQ(file_size(wal), 0u);
  EXPECT_TRUE(same_chain(*s.node));
}

// A block of the log that is damaged below the checkpoint is not read at
// start, but it is not served either: the raw route, the explorer's block
// page and the node's own pushes refuse it with 500 and a sentence, and the
// node says once what is damaged and what to do. The blocks around it are
// served as before.
TEST_F(DiskChecks, ADamagedOldBlockIsNotServed) {
  make_chain();
  const std::string folder = copy_of_base("served");
  const std::string log = join_path(folder, kBlockLogFile);
  std::string bytes = read_bytes(log);
  const uint64_t root_byte = record_at_[15] + 4 + 4 + 4 + 8 + 32 + 8 + 32 + 4 * 32 + 5;
  const std::string good15 = bytes.substr(record_at_[14] + 4, record_at_[15] - record_at_[14] - 4);
  bytes[root_byte] ^= 0x01;
  write_bytes(log, bytes);
  Started s = start_in(folder);
  ASSERT_TRUE(s.node) << s.error;
  EXPECT_EQ(s.printed, "");
  node = std::move(s.node);

  ::testing::internal::CaptureStdout();
  const Answer raw = get_public("/api/block/16/raw");
  const Answer page = get_public("/api/block/16");
  const Answer again = get_public("/api/block/16/raw");
  const std::string said = ::testing::internal::GetCapturedStdout();
  for (const Answer* a : {&raw, &page, &again}) {
    EXPECT_EQ(a->status, 500);
    EXPECT_EQ(a->text, R"({"error":"The block is damaged on this node's disk; ask another node"})");
  }
  EXPECT_EQ(said, "block 16 in " + log + " is damaged (its header is not the one that joined the chain, byte " +
                      std::to_string(record_at_[15]) +
                      "). It is not served. To recover, stop the node, move blocks.bin out of the folder and start "
                      "again: the node then fetches the chain from its peers\n");
  RequestContext r;
  r.method = "GET";
  r.path = "/api/block/15/raw";
  auto fine = route_api_unlocked(*node, r);
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->status, 200);
  EXPECT_EQ(fine->body, good15);
  EXPECT_EQ(get_public("/api/block/17").status, 200);
}

// Checkpoints forged with their checksum made good again: each is refused
// with one line naming what does not hold, and the start falls back to the
// older checkpoint and stands on the right chain and state.
TEST_F(DiskChecks, AForgedCheckpointIsNotUsed) {
  make_chain();
  // A checkpoint of another network at height 30, from a chain whose rules
  // differ only in the misses allowed.
  Bytes foreign;
  {
    const std::string own = dir;
    std::vector<Wallet> own_wallets = std::move(wallets);
    wallets.clear();
    settings.checkpoint_every = 30;
    boot(150);
    for (uint64_t h = 1; h <= 30; ++h) {
      submit(sign(wallets[0], Action::Transfer{wallets[2].address, kCoin}));
      commit();
    }
    node.reset();
    foreign = checkpoint_body(dir, 30);
    dir = own;
    wallets = std::move(own_wallets);
    settings.checkpoint_every = 5;
  }
  ASSERT_FALSE(foreign.empty());
  auto cp = decode_checkpoint(checkpoint_body(base_, 30));
  ASSERT_TRUE(cp.ok()) << cp.error();
  ASSERT_TRUE(cp->parent);
  auto registry = decode_exact<Registry>(cp->parent->registry);
  ASSERT_TRUE(registry.ok());
  ASSERT_FALSE(registry->validators.empty());

  auto with_registry = [&](const std::function<void(Registry&)>& change) {
    RestoredCheckpoint forged = *cp;
    Registry r = registry.value();
    change(r);
    forged.parent->registry = encode(r);
    return encode_checkpoint(forged);
  };
  auto foreign_as_ours = [&] {
    auto f = decode_checkpoint(foreign);
    EXPECT_TRUE(f.ok());
    RestoredCheckpoint forged = f.ok() ? std::move(f.value()) : RestoredCheckpoint{};
    forged.hash = cp->hash;  // named as this chain's block 30
    return encode_checkpoint(forged);
  };
  struct Case {
    const char* name;
    Bytes body;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"one validator's power + 1",
       with_registry([](Registry& r) { r.validators[0].stake += 1; }),
       "its parent's registry is not the one under its parent's state root"},
      {"a validator listed twice",
       with_registry([](Registry& r) { r.validators.push_back(r.validators[0]); }),
       "its parent's registry is not the one under its parent's state root"},
      {"a validator with no power",
       with_registry([](Registry& r) {
         ValidatorEntry e = r.validators[0];
         e.policy = single(account_of(77).key->public_key());
         e.stake = 0;
         r.validators.push_back(e);
       }),
       "its parent's registry is not the one under its parent's state root"},
      {"another network's checkpoint", foreign_as_ours(),
       "its state root is not the one in the header of block 30 of the block log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = copy_of_base("forged");
    put_checkpoint_body(folder, 30, c.body);
    Started s = start_in(folder);
    ASSERT_TRUE(s.node) << s.error;
    EXPECT_EQ(s.printed, "the state checkpoint at height 30 is not used: " + c.line + "\n");
    EXPECT_TRUE(same_chain(*s.node));
    EXPECT_EQ(s.node->chain.previous_validators, validator_set(registry.value()));
    // The forged one is dropped, and the replay from 25 writes block 30's anew.
    s.node.reset();
    EXPECT_EQ(checkpoint_heights(folder), (std::vector<uint64_t>{30, 25}));
    EXPECT_TRUE(decode_checkpoint(checkpoint_body(folder, 30)).ok());
  }
}

}  // namespace
}  // namespace z1::testing
