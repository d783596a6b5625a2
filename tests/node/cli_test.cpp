// The real program, run as a process: usage text, exit statuses, the
// option-number fault stops and the code-id command.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "process.h"

namespace z1::test {
namespace {

const char* kUsage =
    "usage:\n"
    "  z1-ozer                (no arguments: join the network as a follower node)\n"
    "  z1-ozer run [--data DIR] [--port N] [--listen ADDRESS] [--site DIR] [--peers URL,URL]\n"
    "  z1-ozer new-network [--out DIR] [--validators N] [--addresses URL,URL]\n"
    "                      [--name NAME] [--ticker TICKER] [--supply COINS] [--stake COINS]\n"
    "                      [--unbonding-days N] [--max-missed-blocks N]\n"
    "  z1-ozer keygen [--hybrid]\n"
    "  z1-ozer devnet [--accounts N] [--blocks N] [--txs N]\n"
    "  z1-ozer restart-genesis (write a genesis file that restarts a network)\n"
    "  z1-ozer code-id FILE    (the code id of a contract program)\n"
    "  z1-ozer contract run SCRIPT [--trace]   (run contract steps on a chain in memory)\n"
    "  z1-ozer balance | send | deploy | call | query | tx | stake | unstake ... [--node URL]\n"
    "                          (a client of a node; z1-ozer WORD --help for each)\n";

ProcessResult z1(const std::vector<std::string>& args) { return run_process(z1_program(), args); }

TEST(Cli, UnknownWordsPrintUsage) {
  // Each case's first word is not a command: "RUN" shows that words are case-sensitive, "--hybrid
  // keygen" shows that the command must come first, and "code-id2" shows that a prefix match is
  // not enough.
  for (std::vector<std::string> args : {std::vector<std::string>{""}, {"help"}, {"RUN"},
                                        {"--hybrid", "keygen"}, {"code-id2"}}) {
    auto r = z1(args);
    // Status 2 marks a usage fault, and the whole usage text goes to standard error while standard
    // output stays empty.
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.err, kUsage) << args[0];
    EXPECT_EQ(r.out, "");
  }
}

TEST(Cli, NumberOptionFaultStops) {
  // "18446744073709551616" is one past the largest uint64_t, so it checks that overflow is refused
  // rather than wrapped.
  for (const char* bad : {"-5", "5x", "", "18446744073709551616"}) {
    auto r = z1({"devnet", "--txs", bad});
    EXPECT_EQ(r.err, "--txs expects a number\n") << bad;
    // The fault stop must use its own status, distinct from success (0), the ordinary error (1)
    // and the usage fault (2).
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.status, 1);
    EXPECT_NE(r.status, 2);
    EXPECT_EQ(r.out, "") << bad;
  }
  auto acc = z1({"devnet", "--accounts", "x"});
  EXPECT_EQ(acc.err, "--accounts expects a number\n");
  // The first of two repeated options wins.
  auto first_bad = z1({"devnet", "--txs", "x", "--txs", "5"});
  // Only the first "--txs" is read, so the later valid "5" cannot hide the bad "x".
  EXPECT_EQ(first_bad.err, "--txs expects a number\n");
}

TEST(Cli, AcceptedNumbersDoNotFault) {
  // Each case must get past number parsing: "+5" is accepted, a bad later repeat is never read,
  // and a trailing "--txs" with no word after it counts as absent.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"devnet", "--txs", "+5", "--blocks", "0", "--accounts", "1"},
        {"devnet", "--txs", "5", "--txs", "x", "--blocks", "0", "--accounts", "1"},
        {"devnet", "--blocks", "0", "--accounts", "1", "--txs"}}) {
    auto r = z1(args);
    EXPECT_EQ(r.err.find("expects a number"), std::string::npos) << r.err;
    // Only the absence of a number fault is required here; the devnet run itself may end with 0 or
    // 1.
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status;
  }
}

void write_file(const std::string& path, size_t size) {
  std::ofstream f(path, std::ios::binary);
  // The bytes form a fixed, repeatable pattern rather than a program: i=0 gives 7, i=1 gives 138
  // and i=2 gives 269 % 256 = 13.
  for (size_t i = 0; i < size; ++i) f.put(static_cast<char>((i * 131 + 7) % 256));
}

// Every word the program answers to appears in its usage text.
TEST(Cli, UsageListsEveryCommandWord) {
  for (const char* word : {"run", "new-network", "restart-genesis", "keygen", "devnet", "code-id", "contract"}) {
    // The search includes the leading indent and a trailing space, so each word must stand as a
    // whole command word on its own usage line.
    EXPECT_NE(std::string(kUsage).find(std::string("  z1-ozer ") + word + " "), std::string::npos) << word;
  }
  for (const char* word : {"balance", "send", "deploy", "call", "query", "tx", "stake", "unstake"}) {
    // Client words sit in the "balance | send | ..." line, so a space on each side is enough to
    // mark a whole word.
    EXPECT_NE(std::string(kUsage).find(std::string(" ") + word + " "), std::string::npos) << word;
  }
}

TEST(Cli, CodeIdRefusesWhatCannotBeDeployed) {
  const std::string dir = temp_dir("code-id");
  const std::string empty = dir + "/empty.bin", noise = dir + "/noise.bin";
  write_file(empty, 0);
  write_file(noise, 5000);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {{"code-id"}, 2, "usage: z1-ozer code-id FILE\n"},
           {{"code-id", "/nonexistent/file.elf"}, 1, "error: cannot read /nonexistent/file.elf\n"},
           {{"code-id", "/"}, 1, "error: cannot read /\n"},
           {{"code-id", empty}, 1, "error: bad program: not a 32-bit RISC-V program\n"},
           {{"code-id", noise}, 1, "error: bad program: not a 32-bit RISC-V program\n"},
       }) {
    auto r = z1(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// The code id of real programs, against an independent BLAKE3.
TEST(Cli, CodeIdMatchesIndependentBlake3) {
  std::vector<std::string> files = {std::string(Z1_BINARY_DIR) + "/token/token.elf"};
  for (const char* name : {"alu", "recursion", "algorithms"}) {
    files.push_back(std::string(Z1_BINARY_DIR) + "/tests/vm/programs/" + name + ".elf");
  }
  // The reference script takes the domain text followed by the files and prints one hash line per
  // file, in the same order.
  std::vector<std::string> args = {std::string(Z1_SOURCE_DIR) + "/tools/xcheck/blake3_derive.mjs",
                                   "l1.contract.code-id.v1"};
  args.insert(args.end(), files.begin(), files.end());
  auto ref = run_process("/usr/bin/env", [&] {
    std::vector<std::string> a = {"node"};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }());
  ASSERT_EQ(ref.status, 0) << ref.err;
  std::istringstream lines(ref.out);
  for (const auto& f : files) {
    std::string want;
    ASSERT_TRUE(std::getline(lines, want));
    // Sixty-four characters, the expected width of a 32-byte hash in hex.
    ASSERT_EQ(want.size(), 64u);
    // The extra words after FILE must be ignored without changing the output.
    auto r = z1({"code-id", f, "ignored", "words"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want + "\n") << f;
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace z1::test
