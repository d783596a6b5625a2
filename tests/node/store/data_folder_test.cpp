// The data folder's plain files: path joining, the peer list and the setting
// aside of an abandoned chain.
#include "node/store/data_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store_test_util.h"

namespace z1 {
namespace {

using namespace store_test;
namespace fs = std::filesystem;

// join_path puts one slash between the folder and the name, and an empty folder gives the bare
// name rather than a name with a leading slash.
TEST(DataFolder, JoinPath) {
  EXPECT_EQ(join_path("data", "blocks.bin"), "data/blocks.bin");
  EXPECT_EQ(join_path("/var/z1", "wal.bin"), "/var/z1/wal.bin");
  EXPECT_EQ(join_path("", "peers.txt"), "peers.txt");
}

// Each case overwrites the same peers.txt before reading, so no case sees lines from an earlier
// one. The expectations show the parse: white space around a line, CR and trailing slashes are
// stripped, and blank lines, lines of slashes only and lines whose first non-blank character is #
// are dropped.
TEST(DataFolder, PeersFileLines) {
  const std::string folder = fresh_folder();
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"one line without end", "http://a:1", {"http://a:1"}},
      {"CRLF, slashes, comments, blanks",
       "http://a:1/\r\n# a comment\n\n   \n  http://b:2//  \nhttp://c:3\n",
       {"http://a:1", "http://b:2", "http://c:3"}},
      {"only slashes", "///\n#x\n", {}},
      {"comment after white space", "  # not a peer\nhttp://d:4", {"http://d:4"}},
  };
  for (const Case& c : cases) {
    write_text(folder + "/peers.txt", c.text);
    EXPECT_EQ(read_peers_file(folder), c.expected) << c.what;
  }
  // A folder that does not exist reads as an empty peer list, not as an error.
  EXPECT_TRUE(read_peers_file(folder + "/missing").empty());
  fs::remove(folder + "/peers.txt");
  // With a directory named peers.txt the file cannot be read, and the result is still an empty
  // list: read_peers_file reports no error here.
  fs::create_directory(folder + "/peers.txt");
  EXPECT_TRUE(read_peers_file(folder).empty());
}

// Only genesis.json, blocks.bin and wal.bin move; the peer list and both secrets stay. The archive
// is named previous-chain- followed by the given number in decimal: 1'700'000'000'123 gives
// previous-chain-1700000000123.
TEST(DataFolder, SetAsideMovesTheThreeChainFiles) {
  const std::string folder = fresh_folder();
  const std::vector<std::string> chain_files = {"genesis.json", "blocks.bin", "wal.bin"};
  const std::vector<std::string> kept = {"peers.txt", "validator-secret.hex", "faucet-secret.hex"};
  for (const auto& f : chain_files) write_text(folder + "/" + f, "content of " + f);
  for (const auto& f : kept) write_text(folder + "/" + f, "content of " + f);

  ::testing::internal::CaptureStdout();
  auto moved = set_aside_chain(folder, 1'700'000'000'123);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(moved.ok()) << moved.error();
  const std::string target = folder + "/previous-chain-1700000000123";
  EXPECT_EQ(*moved, target);
  EXPECT_EQ(out, "The network restarted from a new beginning. The old chain's files are in " + target + ".\n");
  for (const auto& f : chain_files) {
    EXPECT_FALSE(fs::exists(folder + "/" + f)) << f;
    EXPECT_EQ(read_text(target + "/" + f), "content of " + f) << f;
  }
  for (const auto& f : kept) {
    EXPECT_EQ(read_text(folder + "/" + f), "content of " + f) << f;
    EXPECT_FALSE(fs::exists(target + "/" + f)) << f;
  }

  // A later restart with only some of the files makes another folder and
  // moves just those.
  write_text(folder + "/genesis.json", "second genesis");
  ::testing::internal::CaptureStdout();
  // Only genesis.json exists now, so only it goes into the new archive, while the first archive
  // keeps its own genesis.json.
  auto again = set_aside_chain(folder, 1'700'000'999'000);
  const std::string out2 = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(again.ok()) << again.error();
  const std::string target2 = folder + "/previous-chain-1700000999000";
  EXPECT_EQ(*again, target2);
  EXPECT_EQ(out2, "The network restarted from a new beginning. The old chain's files are in " + target2 + ".\n");
  EXPECT_EQ(read_text(target2 + "/genesis.json"), "second genesis");
  EXPECT_FALSE(fs::exists(target2 + "/blocks.bin"));
  EXPECT_FALSE(fs::exists(target2 + "/wal.bin"));
  EXPECT_EQ(read_text(target + "/genesis.json"), "content of genesis.json");

  // The same moment twice never moves files into an existing archive.
  write_text(folder + "/genesis.json", "third genesis");
  // The same number names the existing first archive, so creating it fails and nothing moves: both
  // the archive's copy and the new genesis.json stay where they were.
  auto clash = set_aside_chain(folder, 1'700'000'000'123);
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error(), "cannot create " + target + ": File exists");
  EXPECT_EQ(read_text(target + "/genesis.json"), "content of genesis.json");
  EXPECT_EQ(read_text(folder + "/genesis.json"), "third genesis");
}

// Missing parents of the data folder are created together with the archive, and with no chain
// files present the archive is still made, empty.
TEST(DataFolder, SetAsideCreatesMissingParentsAndReportsFailures) {
  const std::string base = fresh_folder();
  const std::string folder = base + "/not/yet";
  ::testing::internal::CaptureStdout();
  auto made = set_aside_chain(folder, 0);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(*made, folder + "/previous-chain-0");
  EXPECT_TRUE(fs::is_directory(*made));
  EXPECT_TRUE(fs::is_empty(*made));

  // A regular file where the data folder should be makes the create fail with the system's "Not a
  // directory" text after the full target path.
  write_text(base + "/file", "x");
  auto blocked = set_aside_chain(base + "/file", 5);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "cannot create " + base + "/file/previous-chain-5: Not a directory");
}

}  // namespace
}  // namespace z1
