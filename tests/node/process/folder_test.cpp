// The data folder as a running node leaves it: a second process on the
// folder changes nothing, damage to the block log stops the start with its
// byte offset while what a crash leaves is cut with one line, a long replay
// shows its progress, and `--port 0` names the port the system gave.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

#include <gtest/gtest.h>

#include "network.h"
#include "node_process.h"
#include "process.h"

namespace z1::test {
namespace {

using std::chrono::seconds;

std::string crash_program() { return std::string(Z1_BINARY_DIR) + "/tests/node/process/z1-ozer-crashtest"; }

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

std::vector<std::string> previous_chains(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (e.path().filename().string().rfind("previous-chain-", 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

// A second process given another network's genesis must not set aside the
// files of the node already running on the folder: it is refused before it
// reads, writes or moves anything, and the first node goes on writing into
// the folder's own block log.
TEST(DataFolder, SecondProcessWithAnotherGenesisMovesNothing) {
  Network net("folder-second", 1);
  Network other("folder-other", 1);
  ASSERT_TRUE(net.start(0)) << net.log(0);
  ASSERT_TRUE(net.transfer(0, 1'000'000, Address{7}));
  ASSERT_TRUE(net.wait_height(0, 1, seconds(30)));
  const std::string folder = net.folder(0);
  const ino_t blocks_inode = inode_of(folder + "/blocks.bin");
  const std::string genesis = read_file(folder + "/genesis.json");

  {
    NodeProcess second(z1_program(), {"run", "--data", folder, "--genesis", other.folder(0) + "/genesis.json",
                                      "--port", std::to_string(free_port())},
                       {"L1_NO_BROWSER="});
    const auto status = second.wait_exit(seconds(30));
    ASSERT_TRUE(status) << second.out();  // killed when it goes out of scope
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(second.err(), "error: another node is already running on " + folder + "\n");
    EXPECT_EQ(second.out(), "");
  }
  EXPECT_TRUE(previous_chains(folder).empty());
  EXPECT_EQ(read_file(folder + "/genesis.json"), genesis);
  EXPECT_EQ(inode_of(folder + "/blocks.bin"), blocks_inode);

  // The first node carries on, and its blocks land in the folder's log.
  ASSERT_TRUE(net.transfer(0, 1'000'000, Address{8}));
  ASSERT_TRUE(net.wait_height(0, 2, seconds(30)));
  EXPECT_EQ(read_chain(folder).blocks.size(), 2u);
}

// Five blocks made by a real one-validator network, shared by the tests
// that damage copies of them.
class StoredLog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Each test runs in its own process, possibly beside the others: the
    // folders must be this process's own.
    net_ = new Network("folder-log-" + std::to_string(::getpid()), 1);
    ASSERT_TRUE(net_->start(0)) << net_->log(0);
    for (uint8_t i = 1; i <= kBlocks; ++i) {
      ASSERT_TRUE(net_->transfer(0, 1'000'000, Address{i}));
      ASSERT_TRUE(net_->wait_height(0, i, seconds(30)));
    }
    net_->kill(0);
    stored_ = new StoredChain(read_chain(net_->folder(0)));
    ASSERT_EQ(stored_->payloads.size(), kBlocks);
  }
  static void TearDownTestSuite() {
    delete stored_;
    delete net_;
  }

  // A copy of the node's folder under `name`.
  static std::string copy(const std::string& name) {
    const std::string to = net_->root() + "/" + name;
    std::filesystem::remove_all(to);
    std::filesystem::copy(net_->folder(0), to, std::filesystem::copy_options::recursive);
    return to;
  }
  // Byte offset of record h (from 1) in blocks.bin.
  static uint64_t record_offset(uint64_t h) {
    uint64_t at = 0;
    for (uint64_t k = 1; k < h; ++k) at += 4 + stored_->payloads[k - 1].size();
    return at;
  }
  static std::string blocks() { return read_file(net_->folder(0) + "/blocks.bin"); }

  static constexpr uint8_t kBlocks = 5;
  static inline Network* net_ = nullptr;
  static inline StoredChain* stored_ = nullptr;
};

// Each damage either is cut with one line and the chain loads to the block
// before it, or stops the start with the record's byte offset and leaves
// every byte as it was.
TEST_F(StoredLog, DamageIsCutOrStopsTheStart) {
  const std::string intact = blocks();
  const uint64_t last = record_offset(kBlocks);
  const uint64_t third = record_offset(3);
  auto flipped = [&](uint64_t at, uint8_t mask) {
    std::string b = intact;
    b[at] = static_cast<char>(b[at] ^ mask);
    return b;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<uint64_t> loads;  // the block the chain loads to after a cut; none: a stop
    uint64_t at = 0;                // offset named by a stop
  };
  const Case cases[] = {
      {"torn-length", intact.substr(0, last + 2), kBlocks - 1},
      {"torn-after-length", intact.substr(0, last + 4), kBlocks - 1},
      {"torn-mid-payload", intact.substr(0, last + 4 + stored_->payloads.back().size() / 2), kBlocks - 1},
      {"zero-tail", intact + std::string(4096, '\0'), kBlocks},
      {"length-low-bit", flipped(third, 0x01), std::nullopt, third},
      {"length-high-bit", flipped(third + 2, 0x10), std::nullopt, third},
      {"payload-byte", flipped(third + 4 + stored_->payloads[2].size() / 2, 0x20), std::nullopt, third},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = copy(c.name);
    write_bytes(folder + "/blocks.bin", c.bytes);
    // A torn last record is an unfinished write only when the index never
    // took its block (the block log is flushed before the index is given
    // it); with the index holding it the start refuses, tested elsewhere.
    if (c.loads) {
      for (const char* f : {"/derived.db", "/derived.db-wal", "/derived.db-shm"}) std::filesystem::remove(folder + f);
    }
    const uint16_t port = free_port();
    NodeProcess node(z1_program(), {"run", "--data", folder, "--port", std::to_string(port)}, {"L1_NO_BROWSER="});
    if (c.loads) {
      // Every case is tried even when one fails, so that a run shows them all.
      if (!node.wait_for_output("On this computer:", seconds(30))) {
        ADD_FAILURE() << "the node did not start\n" << node.out() << node.err();
        continue;
      }
      const uint64_t cut = c.bytes.size() - record_offset(*c.loads + 1);
      EXPECT_NE(node.out().find("The block log ended in an unfinished write: cut " + std::to_string(cut) +
                                " bytes after block " + std::to_string(*c.loads) + ".\nChain loaded at block " +
                                std::to_string(*c.loads) + " "),
                std::string::npos)
          << node.out();
      node.kill();
      EXPECT_EQ(read_file(folder + "/blocks.bin"), intact.substr(0, record_offset(*c.loads + 1)));
    } else {
      auto status = node.wait_exit(seconds(30));
      if (!status) {
        ADD_FAILURE() << "the node did not stop\n" << node.out() << node.err();
        continue;
      }
      EXPECT_EQ(*status, 1);
      const std::string tail = " (byte " + std::to_string(c.at) + " of " + folder +
                               "/blocks.bin); nothing was cut. To recover, move blocks.bin out of the folder and "
                               "start again: the node then fetches the chain from its peers\n";
      const std::string err = node.err();
      EXPECT_EQ(err.rfind("error: ", 0), 0u) << err;
      EXPECT_TRUE(err.size() > tail.size() && err.compare(err.size() - tail.size(), tail.size(), tail) == 0) << err;
      EXPECT_EQ(read_file(folder + "/blocks.bin"), c.bytes);
    }
  }
}

// A flipped length bit reads as the Part's corruption text with the height
// reached; a log from another chain fails at its first block.
TEST_F(StoredLog, StopsNameWhatWasFound) {
  {
    std::string b = blocks();
    b[record_offset(3)] = static_cast<char>(b[record_offset(3)] ^ 0x01);
    const std::string folder = copy("named-length");
    write_bytes(folder + "/blocks.bin", b);
    auto r = run_process(z1_program(), {"run", "--data", folder, "--port", std::to_string(free_port())});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("error: block log is corrupt at height 2 (byte " + std::to_string(record_offset(3)), 0), 0u)
        << r.err;
  }
  {
    Network other("folder-foreign", 1);
    const std::string folder = copy("foreign");
    std::filesystem::copy_file(other.folder(0) + "/genesis.json", folder + "/genesis.json",
                               std::filesystem::copy_options::overwrite_existing);
    const std::string before = read_file(folder + "/blocks.bin");
    auto r = run_process(z1_program(), {"run", "--data", folder, "--port", std::to_string(free_port())});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("error: stored block 1 failed validation: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(" (byte 0 of " + folder + "/blocks.bin); nothing was cut."), std::string::npos) << r.err;
    EXPECT_EQ(read_file(folder + "/blocks.bin"), before);
  }
}

// The test build reports progress after every block instead of every few
// seconds; the lines count the blocks stored and come before "Chain loaded".
TEST_F(StoredLog, ReplayShowsItsProgress) {
  const std::string folder = copy("progress");
  const uint16_t port = free_port();
  NodeProcess node(crash_program(), {"run", "--data", folder, "--port", std::to_string(port)},
                   {"L1_NO_BROWSER=", "Z1_PROGRESS_EVERY_BLOCK=1"});
  ASSERT_TRUE(node.wait_for_output("On this computer:", seconds(30))) << node.out() << node.err();
  std::string expected;
  for (int k = 1; k < kBlocks; ++k) {
    expected += "Loading the chain: block " + std::to_string(k) + " of 5 (" + std::to_string(k * 20) + "%)\n";
  }
  expected += "Chain loaded at block 5 ";
  EXPECT_EQ(node.out().rfind(expected, 0), 0u) << node.out();
}

// With port 0 the system picks a free port; the address line names it and
// the node answers there.
TEST(DataFolder, PortZeroNamesThePortReallyUsed) {
  Network net("folder-port0", 1);
  NodeProcess node(z1_program(), {"run", "--data", net.folder(0), "--port", "0"}, {"L1_NO_BROWSER="});
  ASSERT_TRUE(node.wait_for_output("On this computer:  http://localhost:", seconds(30))) << node.out() << node.err();
  std::smatch m;
  const std::string out = node.out();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("On this computer:  http://localhost:([0-9]+)/#token=[0-9a-f]{64}\n")));
  const int port = std::stoi(m[1].str());
  EXPECT_NE(port, 0);
  EXPECT_EQ(http_get(static_cast<uint16_t>(port), "/api/status").status, 200);
}

}  // namespace
}  // namespace z1::test
