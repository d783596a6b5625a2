// The block log on real files: framing, the cut of a torn or unusable tail,
// the two start-up errors, reads by height, and a round trip of blocks that
// a real chain accepted.
#include "node/store/block_log.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "chain_fixtures.h"
#include "node/store/data_folder.h"
#include "store_test_util.h"

namespace z1 {
namespace {

using namespace store_test;

// What a replay handed to `apply`, in order.
struct Recorder {
  std::vector<std::pair<Block, Commit>> seen;
  auto callback() {
    return [this](Block&& b, Commit&& c) -> std::optional<std::string> {
      seen.emplace_back(std::move(b), std::move(c));
      return std::nullopt;
    };
  }
};

BlockLog open_or_fail(const std::string& folder) {
  auto log = open_block_log(folder);
  EXPECT_TRUE(log.ok()) << (log.ok() ? "" : log.error());
  return std::move(log).value();
}

// Writes blocks 1..n through append_block and returns the file's length after
// each record.
std::vector<uint64_t> write_blocks(const std::string& folder, uint64_t n) {
  BlockLog log = open_or_fail(folder);
  EXPECT_TRUE(replay_block_log(log, [](Block&&, Commit&&) { return std::optional<std::string>{}; }).ok());
  std::vector<uint64_t> ends;
  for (uint64_t h = 1; h <= n; ++h) {
    append_block(log, sample_block(h), sample_commit(h));
    ends.push_back(log.length());
  }
  return ends;
}

TEST(BlockLog, PayloadIsBlockThenCommitAndDecodesBack) {
  Block b = sample_block(5);
  Commit c = sample_commit(5);
  Bytes payload = encode_block_payload(b, c);
  Bytes expected = encode(b);
  Bytes commit_bytes = encode(c);
  expected.insert(expected.end(), commit_bytes.begin(), commit_bytes.end());
  EXPECT_EQ(payload, expected);

  auto decoded = decode_block_payload(payload);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->first, b);
  EXPECT_EQ(decoded->second, c);

  // Every byte must be used, and a short payload fails too.
  Bytes longer = payload;
  longer.push_back(0);
  ASSERT_FALSE(decode_block_payload(longer).ok());
  EXPECT_EQ(decode_block_payload(longer).error().kind, DecodeError::Kind::NotAllBytesRead);
  Bytes shorter(payload.begin(), payload.end() - 1);
  EXPECT_FALSE(decode_block_payload(shorter).ok());
}

TEST(BlockLog, OpenCreatesAnEmptyLogThatReplaysToNothing) {
  const std::string folder = fresh_folder();
  BlockLog log = open_or_fail(folder);
  EXPECT_EQ(log.path(), folder + "/blocks.bin");
  EXPECT_TRUE(std::filesystem::exists(log.path()));
  Recorder rec;
  ASSERT_TRUE(replay_block_log(log, rec.callback()).ok());
  EXPECT_TRUE(rec.seen.empty());
  EXPECT_EQ(log.height(), 0u);
  EXPECT_EQ(log.length(), 0u);
  EXPECT_EQ(file_size(log.path()), 0u);
}

TEST(BlockLog, OpenFailsWhenTheFolderIsMissing) {
  const std::string folder = fresh_folder() + "/no/such/folder";
  auto log = open_block_log(folder);
  ASSERT_FALSE(log.ok());
  EXPECT_EQ(log.error(), "cannot open block log: No such file or directory");
}

TEST(BlockLog, AppendedRecordsReplayInOrderWithTheirIndex) {
  const std::string folder = fresh_folder();
  std::vector<BlockIndexEntry> appended;
  {
    BlockLog log = open_or_fail(folder);
    ASSERT_TRUE(replay_block_log(log, Recorder().callback()).ok());
    uint64_t expected_offset = 4;
    for (uint64_t h = 1; h <= 3; ++h) {
      BlockIndexEntry e = append_block(log, sample_block(h), sample_commit(h));
      EXPECT_EQ(e.offset, expected_offset);
      EXPECT_EQ(e.length, encode_block_payload(sample_block(h), sample_commit(h)).size());
      expected_offset += e.length + 4;
      appended.push_back(e);
      EXPECT_EQ(log.height(), h);
      EXPECT_EQ(log.length(), file_size(log.path()));
    }
  }
  // The file is the plain concatenation of length + payload records.
  Bytes expected;
  for (uint64_t h = 1; h <= 3; ++h) {
    Bytes p = encode_block_payload(sample_block(h), sample_commit(h));
    Bytes len = u32_le(static_cast<uint32_t>(p.size()));
    expected.insert(expected.end(), len.begin(), len.end());
    expected.insert(expected.end(), p.begin(), p.end());
  }
  EXPECT_EQ(read_file(folder + "/blocks.bin"), expected);

  BlockLog log = open_or_fail(folder);
  Recorder rec;
  ASSERT_TRUE(replay_block_log(log, rec.callback()).ok());
  ASSERT_EQ(rec.seen.size(), 3u);
  for (uint64_t h = 1; h <= 3; ++h) {
    EXPECT_EQ(rec.seen[h - 1].first, sample_block(h));
    EXPECT_EQ(rec.seen[h - 1].second, sample_commit(h));
    EXPECT_EQ(log.index()[h - 1].offset, appended[h - 1].offset);
    EXPECT_EQ(log.index()[h - 1].length, appended[h - 1].length);
  }
  EXPECT_EQ(log.length(), expected.size());
}

// The full log's index after a replay of `folder`'s blocks.
std::vector<BlockIndexEntry> full_index(const std::string& folder) {
  BlockLog log = open_or_fail(folder);
  EXPECT_TRUE(replay_block_log(log, Recorder().callback()).ok());
  return log.index();
}

// A prune drops the records below its base and keeps the others at the
// offsets they had, so the derived database's records stay right; a block
// appended while the kept records are copied is in the new file too. The
// pruned heights read as Pruned, whichever file a reader holds; a restart
// needs a checkpoint's records above the base and replays only what
// follows them.
TEST(BlockLog, PruningKeepsTheLaterRecordsAtTheirOffsets) {
  const std::string folder = fresh_folder();
  write_blocks(folder, 10);
  const std::vector<BlockIndexEntry> full = full_index(folder);
  const uint64_t full_length = file_size(folder + "/blocks.bin");
  {
    BlockLog log = open_or_fail(folder);
    ASSERT_TRUE(replay_block_log(log, Recorder().callback()).ok());
    auto copy = start_prune(log, 6);
    ASSERT_TRUE(copy.ok()) << copy.error();
    PruneCopy c = std::move(copy.value());
    ASSERT_TRUE(c.copy().ok());
    append_block(log, sample_block(11), sample_commit(11));
    const BlockIndexEntry eleventh = log.index().back();
    ASSERT_TRUE(finish_prune(log, std::move(c)).ok());
    EXPECT_FALSE(std::filesystem::exists(folder + "/blocks.bin" + kPruneCopySuffix));
    EXPECT_EQ(log.base(), 6u);
    EXPECT_EQ(log.height(), 11u);
    EXPECT_EQ(log.length(), file_size(log.path()));
    EXPECT_LT(log.length(), full_length);
    for (uint64_t h = 1; h <= 6; ++h) {
      EXPECT_EQ(read_block(log, h).status, BlockRead::Status::Pruned) << h;
      EXPECT_EQ(read_block_at(log, full[h - 1]).status, BlockRead::Status::Pruned) << h;
      EXPECT_FALSE(log.entry(h));
    }
    for (uint64_t h = 7; h <= 11; ++h) {
      BlockRead r = read_block(log, h);
      ASSERT_EQ(r.status, BlockRead::Status::Ok) << h;
      EXPECT_EQ(r.payload, encode_block_payload(sample_block(h), sample_commit(h)));
      EXPECT_EQ(log.entry(h)->offset, h <= 10 ? full[h - 1].offset : eleventh.offset);
    }
    // Appends after the prune go on at full-log offsets.
    const BlockIndexEntry twelfth = append_block(log, sample_block(12), sample_commit(12));
    EXPECT_EQ(twelfth.offset, eleventh.offset + eleventh.length + 4);
    EXPECT_EQ(read_block(log, 12).payload, encode_block_payload(sample_block(12), sample_commit(12)));
  }
  BlockLog log = open_or_fail(folder);
  EXPECT_EQ(log.base(), 6u);
  Recorder from_genesis;
  auto refused = replay_block_log(log, from_genesis.callback());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("holds the blocks after height 6 only (the older ones were pruned)"),
            std::string::npos)
      << refused.error();
  EXPECT_TRUE(from_genesis.seen.empty());
  // With the records up to a checkpoint at 8, as the derived database has
  // them: 9..12 are replayed.
  const LocatedRecords located(full.begin(), full.begin() + 8);
  Recorder after;
  ASSERT_TRUE(replay_block_log(log, after.callback(), {}, located).ok());
  ASSERT_EQ(after.seen.size(), 4u);
  EXPECT_EQ(after.seen.front().first, sample_block(9));
  EXPECT_EQ(log.height(), 12u);
  ASSERT_TRUE(read_located(log, full[7]).ok());
  EXPECT_FALSE(read_located(log, full[5]).ok());
  // A second prune of a pruned log.
  auto again = start_prune(log, 10);
  ASSERT_TRUE(again.ok());
  PruneCopy c = std::move(again.value());
  ASSERT_TRUE(c.copy().ok());
  ASSERT_TRUE(finish_prune(log, std::move(c)).ok());
  EXPECT_EQ(read_block(log, 8).status, BlockRead::Status::Pruned);
  EXPECT_EQ(read_block(log, 11).payload, encode_block_payload(sample_block(11), sample_commit(11)));
}

// What a crash leaves: before the rename, an unfinished copy beside the
// whole old log, which the next open removes; a header that does not check
// out is refused rather than read as records.
TEST(BlockLog, AnUnfinishedPruneLeavesTheOldLogAndABadHeaderIsRefused) {
  const std::string folder = fresh_folder();
  write_blocks(folder, 4);
  const Bytes before = read_file(folder + "/blocks.bin");
  write_file(folder + "/blocks.bin" + kPruneCopySuffix, Bytes(100, 0xff));
  {
    BlockLog log = open_or_fail(folder);
    EXPECT_FALSE(std::filesystem::exists(folder + "/blocks.bin" + kPruneCopySuffix));
    Recorder rec;
    ASSERT_TRUE(replay_block_log(log, rec.callback()).ok());
    EXPECT_EQ(rec.seen.size(), 4u);
    EXPECT_EQ(log.base(), 0u);
    auto copy = start_prune(log, 2);
    ASSERT_TRUE(copy.ok());
    PruneCopy c = std::move(copy.value());
    ASSERT_TRUE(c.copy().ok());
    // Dropped unfinished: the copy goes, the log stays.
  }
  EXPECT_FALSE(std::filesystem::exists(folder + "/blocks.bin" + kPruneCopySuffix));
  EXPECT_EQ(read_file(folder + "/blocks.bin"), before);
  {
    BlockLog log = open_or_fail(folder);
    ASSERT_TRUE(replay_block_log(log, Recorder().callback()).ok());
    auto copy = start_prune(log, 2);
    ASSERT_TRUE(copy.ok());
    PruneCopy c = std::move(copy.value());
    ASSERT_TRUE(c.copy().ok());
    ASSERT_TRUE(finish_prune(log, std::move(c)).ok());
  }
  const Bytes pruned = read_file(folder + "/blocks.bin");
  for (size_t at : {size_t{5}, size_t{9}, size_t{17}, size_t{25}}) {
    Bytes bad = pruned;
    bad[at] ^= 1;
    write_file(folder + "/blocks.bin", bad);
    auto log = open_block_log(folder);
    ASSERT_FALSE(log.ok()) << at;
    EXPECT_EQ(log.error(), "the pruning header of " + folder + "/blocks.bin is damaged") << at;
  }
  write_file(folder + "/blocks.bin", Bytes(pruned.begin(), pruned.begin() + 20));
  auto cut = open_block_log(folder);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error(), "the pruning header of " + folder + "/blocks.bin is cut short");
}

// A last record cut anywhere: inside its length field, right after it, or
// anywhere in its payload. The earlier records load and the file is cut back
// to the end of the last whole one, ready for the next append.
TEST(BlockLog, TornTailIsCutAtTheLastWholeRecord) {
  const Bytes payload4 = encode_block_payload(sample_block(4), sample_commit(4));
  Bytes record4 = u32_le(static_cast<uint32_t>(payload4.size()));
  record4.insert(record4.end(), payload4.begin(), payload4.end());
  const size_t n = payload4.size();
  struct Case {
    const char* what;
    size_t kept;  // bytes of record 4 left in the file
  };
  const Case cases[] = {
      {"one byte of the length", 1},
      {"two stray bytes", 2},
      {"three bytes of the length", 3},
      {"the length alone", 4},
      {"one payload byte", 5},
      {"half the payload", 4 + n / 2},
      {"all but the last payload byte", 4 + n - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = fresh_folder();
    const std::vector<uint64_t> ends = write_blocks(folder, 3);
    const std::string path = folder + "/blocks.bin";
    write_file(path, ByteView(record4.data(), c.kept), /*append=*/true);
    ASSERT_EQ(file_size(path), ends[2] + c.kept);

    BlockLog log = open_or_fail(folder);
    Recorder rec;
    ASSERT_TRUE(replay_block_log(log, rec.callback()).ok());
    ASSERT_EQ(rec.seen.size(), 3u);
    EXPECT_EQ(rec.seen[2].first, sample_block(3));
    EXPECT_EQ(log.height(), 3u);
    EXPECT_EQ(log.length(), ends[2]);
    EXPECT_EQ(file_size(path), ends[2]);

    // The next block goes where the torn one began and reads back whole.
    append_block(log, sample_block(4), sample_commit(4));
    EXPECT_EQ(file_size(path), ends[2] + record4.size());
    log = BlockLog();  // releases the lock before the reopen
    BlockLog again = open_or_fail(folder);
    Recorder rec2;
    ASSERT_TRUE(replay_block_log(again, rec2.callback()).ok());
    ASSERT_EQ(rec2.seen.size(), 4u);
    EXPECT_EQ(rec2.seen[3].first, sample_block(4));
  }
}

// What lies after three whole records decides between a cut and a stop: a
// crash can leave a record running past the end of the file, a record the
// disk only half holds with zeros after it, or zeros alone; nothing else.
// A stop names the record's byte offset and leaves every byte in place.
TEST(BlockLog, DamageIsCutOnlyWhenACrashCanLeaveIt) {
  const Bytes payload4 = encode_block_payload(sample_block(4), sample_commit(4));
  const uint32_t n4 = static_cast<uint32_t>(payload4.size());
  auto record = [](uint32_t length, ByteView payload) {
    Bytes r = u32_le(length);
    for (uint8_t b : payload) r.push_back(b);
    return r;
  };
  auto concat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Bytes whole4 = record(n4, payload4);
  Bytes garbled4 = payload4;  // a block and commit with a byte left over
  garbled4.push_back(0x5A);
  Bytes zero_filled4 = payload4;  // the disk kept the length, lost the rest
  std::fill(zero_filled4.begin() + 10, zero_filled4.end(), 0);
  Bytes over_cap = u32_le(kMaxLogRecord + 1);
  over_cap.resize(4 + 64, 0xEE);
  Bytes eight_mib = u32_le(kMaxLogRecord);
  eight_mib.resize(4 + kMaxLogRecord, 0xEE);

  struct Case {
    const char* what;
    Bytes tail;  // after the three whole records
    bool cut;    // else a stop
  };
  const Case cases[] = {
      {"length runs past the end", Bytes(whole4.begin(), whole4.end() - 7), true},
      {"zeros", Bytes(300, 0), true},
      {"a record the disk only half holds", record(n4, zero_filled4), true},
      {"the same followed by zeros", concat(record(n4, zero_filled4), Bytes(40, 0)), true},
      {"an exactly 8 MiB record that is not a block, last", eight_mib, true},
      {"a length over the limit", over_cap, false},
      {"a length over the limit, nothing after it", u32_le(kMaxLogRecord + 1), false},
      {"a length too long, the block whole within the file", record(n4 + 5, payload4), false},
      {"a length too short, more records after it", concat(record(n4 - 1, payload4), whole4), false},
      {"a garbled payload, a record after it", concat(record(n4 + 1, garbled4), whole4), false},
      {"a garbled payload, stray bytes after it", concat(record(n4 + 1, garbled4), Bytes{1}), false},
      {"an empty record, a record after it", concat(record(0, {}), whole4), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = fresh_folder();
    const std::vector<uint64_t> ends = write_blocks(folder, 3);
    const std::string path = folder + "/blocks.bin";
    write_file(path, c.tail, /*append=*/true);
    const Bytes before = read_file(path);

    BlockLog log = open_or_fail(folder);
    Recorder rec;
    auto r = replay_block_log(log, rec.callback());
    EXPECT_EQ(rec.seen.size(), 3u);
    if (c.cut) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->cut, c.tail.size());
      EXPECT_EQ(log.height(), 3u);
      EXPECT_EQ(file_size(path), ends[2]);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "block log is corrupt at height 3 (byte " + std::to_string(ends[2]) + " of " + path +
                               "); nothing was cut. To recover, move blocks.bin out of the folder and start "
                               "again: the node then fetches the chain from its peers");
      EXPECT_EQ(read_file(path), before);
    }
  }
}

// The refusal names the height the stored block's header carries.
TEST(BlockLog, RefusedStoredBlockStopsTheReplay) {
  const std::string folder = fresh_folder();
  {
    BlockLog log = open_or_fail(folder);
    ASSERT_TRUE(replay_block_log(log, Recorder().callback()).ok());
    append_block(log, sample_block(1), sample_commit(1));
    append_block(log, sample_block(42), sample_commit(2));
    append_block(log, sample_block(3), sample_commit(3));
  }
  const Bytes before = read_file(folder + "/blocks.bin");
  BlockLog log = open_or_fail(folder);
  int calls = 0;
  auto r = replay_block_log(log, [&](Block&& b, Commit&&) -> std::optional<std::string> {
    ++calls;
    if (b.header.height == 42) return std::string("Invalid block height: expected 2, got 42");
    return std::nullopt;
  });
  ASSERT_FALSE(r.ok());
  const uint64_t second = read_file(folder + "/blocks.bin").size() -
                          encode_block_payload(sample_block(3), sample_commit(3)).size() - 4 -
                          encode_block_payload(sample_block(42), sample_commit(2)).size() - 4;
  EXPECT_EQ(r.error(), "stored block 42 failed validation: Invalid block height: expected 2, got 42 (byte " +
                           std::to_string(second) + " of " + folder +
                           "/blocks.bin); nothing was cut. To recover, move blocks.bin out of the folder and "
                           "start again: the node then fetches the chain from its peers");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(read_file(folder + "/blocks.bin"), before);
}

TEST(BlockLog, ReadBlockByHeight) {
  const std::string folder = fresh_folder();
  write_blocks(folder, 3);
  BlockLog log = open_or_fail(folder);
  ASSERT_TRUE(replay_block_log(log, Recorder().callback()).ok());

  EXPECT_EQ(read_block(log, 0).status, BlockRead::Status::NotFound);
  EXPECT_EQ(read_block(log, 4).status, BlockRead::Status::NotFound);
  for (uint64_t h = 1; h <= 3; ++h) {
    BlockRead r = read_block(log, h);
    ASSERT_EQ(r.status, BlockRead::Status::Ok) << h;
    EXPECT_EQ(r.payload, encode_block_payload(sample_block(h), sample_commit(h))) << h;
  }

  // Reads move no write position: the next record still lands at the end.
  const uint64_t before = file_size(log.path());
  BlockIndexEntry e = append_block(log, sample_block(4), sample_commit(4));
  EXPECT_EQ(e.offset, before + 4);
  EXPECT_EQ(file_size(log.path()), before + 4 + e.length);
  BlockRead r4 = read_block(log, 4);
  ASSERT_EQ(r4.status, BlockRead::Status::Ok);
  EXPECT_EQ(r4.payload, encode_block_payload(sample_block(4), sample_commit(4)));
  EXPECT_EQ(read_block(log, 5).status, BlockRead::Status::NotFound);
  BlockRead r1 = read_block(log, 1);
  EXPECT_EQ(r1.payload, encode_block_payload(sample_block(1), sample_commit(1)));
}

// An index entry that points past the end of the file (the file was cut
// behind the node's back) is a read failure, not a short block.
TEST(BlockLog, ReadBlockPastTheFileIsAFailure) {
  const std::string folder = fresh_folder();
  write_blocks(folder, 2);
  BlockLog log = open_or_fail(folder);
  ASSERT_TRUE(replay_block_log(log, Recorder().callback()).ok());
  std::filesystem::resize_file(log.path(), log.index()[1].offset + 1);
  BlockRead r = read_block(log, 2);
  EXPECT_EQ(r.status, BlockRead::Status::Failed);
  EXPECT_TRUE(r.payload.empty());
  EXPECT_EQ(read_block(log, 1).status, BlockRead::Status::Ok);
}

// Blocks a real chain built and accepted go through the log and are applied
// again, in order, to a fresh chain from the same genesis; a chain from
// another genesis refuses the first one.
TEST(BlockLog, RealChainRoundTrip) {
  using namespace testing;
  const std::string folder = fresh_folder();
  Chain chain = test_chain({{key(1).address, 50 * kCoin}});
  std::vector<Hash> tips;
  {
    BlockLog log = open_or_fail(folder);
    ASSERT_TRUE(replay_block_log(log, Recorder().callback()).ok());
    Commit last;
    for (int i = 0; i < 3; ++i) {
      BuiltBlock built = build_block(chain, {}, {}, last, validator_key(0).address, chain.tip_time + 1000);
      const uint64_t height = chain.tip_height + 1;
      Commit commit = make_commit({&validator_key(0)}, {0}, height, block_hash(built.block.header));
      auto applied = apply_block(chain, built.block, commit);
      ASSERT_TRUE(applied.ok()) << applied.error().message();
      append_block(log, built.block, commit);
      tips.push_back(chain.tip_hash);
      last = commit;
    }
  }

  auto replay_into = [&](Chain& target) {
    BlockLog log = open_or_fail(folder);
    return replay_block_log(log, [&](Block&& b, Commit&& c) -> std::optional<std::string> {
      auto r = apply_block(target, b, c);
      if (!r.ok()) return r.error().message();
      return std::nullopt;
    });
  };

  Chain follower = test_chain({{key(1).address, 50 * kCoin}});
  auto ok = replay_into(follower);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(follower.tip_height, 3u);
  EXPECT_EQ(follower.tip_hash, tips.back());

  Chain other = test_chain({{key(2).address, 50 * kCoin}});
  BlockLog log = open_or_fail(folder);
  ASSERT_TRUE(replay_block_log(log, Recorder().callback()).ok());
  BlockRead first = read_block(log, 1);
  ASSERT_EQ(first.status, BlockRead::Status::Ok);
  auto decoded = decode_block_payload(first.payload);
  ASSERT_TRUE(decoded.ok());
  Chain probe = test_chain({{key(2).address, 50 * kCoin}});
  auto refusal = apply_block(probe, decoded->first, decoded->second);
  ASSERT_FALSE(refusal.ok());
  log = BlockLog();

  auto refused = replay_into(other);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("stored block 1 failed validation: " + refusal.error().message() + " (byte 0 of ", 0),
            0u)
      << refused.error();
  EXPECT_EQ(other.tip_height, 0u);
}

}  // namespace
}  // namespace z1
