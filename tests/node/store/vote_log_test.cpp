// The vote log on real files: what was appended comes back after a reopen,
// a torn last record never hides what is written after it, and a reset
// empties the file.
#include "node/store/vote_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "node/store/block_log.h"
#include "store_test_util.h"

namespace z1 {
namespace {

using namespace store_test;

VoteLogOpened open_or_fail(const std::string& folder) {
  auto opened = open_vote_log(folder);
  EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error());
  return std::move(opened).value();
}

Message sample_vote() {
  Vote v;
  v.step = Step::Precommit;
  v.height = 12;
  v.round = 1;
  v.block = Hash{};
  v.block->fill(0x44);
  v.validator = 3;
  v.sigs.push_back(IndexedSig{0, Signature{SchemeId::MlDsa65, Bytes(64, 0x17)}});
  return Message{v};
}

// The encoding of a vote that differs by `round`.
Bytes vote_bytes(uint32_t round) {
  Message m = sample_vote();
  std::get<Vote>(m.value).round = round;
  return encode(m);
}

// A record as earlier versions wrote it: the length, then the message.
Bytes legacy(ByteView payload) {
  Bytes out;
  out.reserve(4 + payload.size());
  for (uint8_t b : u32_le(static_cast<uint32_t>(payload.size()))) out.push_back(b);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A record as this version writes it: the length with its top bit set, the
// message, and the first eight bytes of the message's hash.
Bytes framed(ByteView payload) {
  Bytes out;
  for (uint8_t b : u32_le(static_cast<uint32_t>(payload.size()) | 0x80000000u)) out.push_back(b);
  out.insert(out.end(), payload.begin(), payload.end());
  const Hash h = hash(Domain("z1.wal.record.v1"), payload);
  out.insert(out.end(), h.begin(), h.begin() + 8);
  return out;
}

TEST(VoteLog, MissingFileOpensEmptyAndIsCreated) {
  const std::string folder = fresh_folder();
  VoteLogOpened opened = open_or_fail(folder);
  EXPECT_TRUE(opened.earlier.empty());
  EXPECT_EQ(opened.log.path(), folder + "/wal.bin");
  EXPECT_TRUE(std::filesystem::exists(folder + "/wal.bin"));
  EXPECT_EQ(file_size(folder + "/wal.bin"), 0u);
}

TEST(VoteLog, OpenFailsInAMissingFolder) {
  const std::string folder = fresh_folder() + "/absent";
  auto opened = open_vote_log(folder);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "cannot open " + folder + "/wal.bin: No such file or directory");
}

TEST(VoteLog, AppendedMessagesComeBackAfterReopen) {
  const std::string folder = fresh_folder();
  const Message vote = sample_vote();
  const std::vector<Bytes> raw = {vote_bytes(1), vote_bytes(2), vote_bytes(3)};
  {
    VoteLogOpened opened = open_or_fail(folder);
    for (const Bytes& b : raw) append_vote_bytes(opened.log, b);
    append_vote(opened.log, vote);
  }
  Bytes expected;
  for (const Bytes& b : raw) {
    Bytes r = framed(b);
    expected.insert(expected.end(), r.begin(), r.end());
  }
  Bytes vote_record = framed(encode(vote));
  expected.insert(expected.end(), vote_record.begin(), vote_record.end());
  EXPECT_EQ(read_file(folder + "/wal.bin"), expected);

  VoteLogOpened again = open_or_fail(folder);
  EXPECT_EQ(again.earlier, expected);
  std::vector<Bytes> records = parse_vote_records(again.earlier);
  ASSERT_EQ(records.size(), 4u);
  for (size_t i = 0; i < raw.size(); ++i) EXPECT_EQ(records[i], raw[i]) << i;
  auto decoded = decode_exact<Message>(records[3]);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, vote);

  // Reopening appends after what is there.
  append_vote_bytes(again.log, vote_bytes(7));
  VoteLogOpened third = open_or_fail(folder);
  records = parse_vote_records(third.earlier);
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[4], vote_bytes(7));
}

TEST(VoteLog, ParseStopsAtAPartialRecord) {
  const Bytes a = legacy(Bytes{0xAA, 0xBB});
  const Bytes empty = legacy(Bytes{});
  const Bytes checked = framed(Bytes{0xCC});
  Bytes changed = checked;
  changed[4] ^= 0x01;
  struct Case {
    const char* what;
    Bytes data;
    std::vector<Bytes> expected;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {}},
      {"three bytes", {1, 0, 0}, {}},
      {"an empty record", empty, {Bytes{}}},
      {"a record", a, {Bytes{0xAA, 0xBB}}},
      {"a record and a length alone", cat({a, u32_le(1)}), {Bytes{0xAA, 0xBB}}},
      {"a record and a short payload", cat({a, u32_le(3), Bytes{1, 2}}), {Bytes{0xAA, 0xBB}}},
      {"a record and two stray bytes", cat({a, Bytes{9, 9}}), {Bytes{0xAA, 0xBB}}},
      {"a huge length", cat({u32_le(0xFFFFFFFF), Bytes(16, 0)}), {}},
      {"two records", cat({a, empty}), {Bytes{0xAA, 0xBB}, Bytes{}}},
      {"an old record, then a checked one", cat({a, checked}), {Bytes{0xAA, 0xBB}, Bytes{0xCC}}},
      {"a checked record without its check", Bytes(checked.begin(), checked.end() - 1), {}},
      {"a checked record whose message changed, then another", cat({changed, checked}), {Bytes{0xCC}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_vote_records(c.data), c.expected) << c.what;
  }
}

// A record torn by a crash is never sent (messages leave only after their
// flush), so it is dropped when the log is opened; otherwise its length
// field would swallow the records written after it, and the node would
// forget at the next start what it signed since.
TEST(VoteLog, TornRecordDoesNotHideLaterRecords) {
  const std::string folder = fresh_folder();
  const std::string path = folder + "/wal.bin";
  {
    VoteLogOpened opened = open_or_fail(folder);
    append_vote_bytes(opened.log, vote_bytes(1));
  }
  Bytes torn = u32_le(400);
  for (int i = 0; i < 3; ++i) torn.push_back(5);
  write_file(path, torn, true);
  const Bytes on_disk = read_file(path);

  {
    VoteLogOpened opened = open_or_fail(folder);
    EXPECT_EQ(opened.earlier, on_disk);  // handed over as it was
    EXPECT_EQ(parse_vote_records(opened.earlier), std::vector<Bytes>{vote_bytes(1)});
    append_vote_bytes(opened.log, vote_bytes(2));
  }
  VoteLogOpened again = open_or_fail(folder);
  EXPECT_EQ(parse_vote_records(again.earlier), (std::vector<Bytes>{vote_bytes(1), vote_bytes(2)}));
}

// The block log's rule holds here too: what a crash can leave after the
// last whole message is cut; anything else stops the start with the byte
// offset and leaves the file as it was, because the messages after damage
// are what this node signed.
TEST(VoteLog, DamageIsCutOnlyWhenACrashCanLeaveIt) {
  const Bytes two = framed(vote_bytes(2));
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  Bytes left_over = vote_bytes(2);
  left_over.push_back(0);
  // The last byte of the message is its signature's; the check follows it.
  Bytes flipped_signature = two;
  flipped_signature[two.size() - 9] ^= 0x04;
  Bytes flipped_check = two;
  flipped_check[two.size() - 1] ^= 0x80;
  struct Case {
    const char* what;
    Bytes tail;  // after one whole message
    bool cut;
  };
  const std::vector<Case> cases = {
      {"a message running past the end", Bytes(two.begin(), two.end() - 3), true},
      {"zeros", Bytes(64, 0), true},
      {"a record that is not a message, then zeros", cat({framed(Bytes(30, 0x11)), Bytes(9, 0)}), true},
      {"a length over the limit", cat({u32_le(kMaxLogRecord + 1), Bytes(8, 1)}), false},
      {"a length too long, the message whole within the file", cat({u32_le(static_cast<uint32_t>(two.size())),
                                                                    vote_bytes(2)}),
       false},
      {"a record that is not a message, then a message", cat({framed(left_over), two}), false},
      {"an old record that is not a message, then zeros", cat({legacy(Bytes(30, 0x11)), Bytes(9, 0)}), true},
      {"a whole message with a flipped signature bit", flipped_signature, false},
      {"a whole message with a flipped check bit", flipped_check, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = fresh_folder();
    const std::string path = folder + "/wal.bin";
    write_file(path, cat({framed(vote_bytes(1)), c.tail}));
    const Bytes before = read_file(path);
    auto opened = open_vote_log(folder);
    if (c.cut) {
      ASSERT_TRUE(opened.ok()) << opened.error();
      EXPECT_EQ(opened->earlier, before);
      EXPECT_EQ(opened->cut, c.tail.size());
      EXPECT_EQ(read_file(path), framed(vote_bytes(1)));
    } else {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().rfind("vote log is corrupt (byte " + std::to_string(framed(vote_bytes(1)).size()) +
                                         " of " + path + "); nothing was cut. To recover, move wal.bin",
                                     0),
                0u)
          << opened.error();
      EXPECT_EQ(read_file(path), before);
    }
  }
}

TEST(VoteLog, ResetEmptiesTheFile) {
  const std::string folder = fresh_folder();
  const std::string path = folder + "/wal.bin";
  VoteLogOpened opened = open_or_fail(folder);
  append_vote(opened.log, sample_vote());
  append_vote_bytes(opened.log, Bytes{4, 5});
  ASSERT_GT(file_size(path), 0u);
  reset_vote_log(opened.log);
  EXPECT_EQ(file_size(path), 0u);

  // The next record starts the file afresh.
  append_vote_bytes(opened.log, Bytes{6});
  EXPECT_EQ(read_file(path), framed(Bytes{6}));
  reset_vote_log(opened.log);
  EXPECT_EQ(file_size(path), 0u);
  VoteLogOpened again = open_or_fail(folder);
  EXPECT_TRUE(again.earlier.empty());
}

}  // namespace
}  // namespace z1
