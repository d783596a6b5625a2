// `cmake --install` into a fresh prefix: the program runs from there with
// nothing of the build tree beside it (its web files and token contract
// are built in), and the systemd unit names it and passes systemd's own
// checks (`systemd-analyze verify`, and `security` for its exposure).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "node_process.h"
#include "process.h"

namespace z1::test {
namespace {

using std::chrono::seconds;

// Returns the first executable called name in the PATH folders, searched in PATH order. An unset
// PATH, or no match, gives nullopt. Empty PATH entries are skipped rather than read as "/name".
std::optional<std::string> find_tool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = dir + "/" + name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Reads the whole file as bytes. A file that cannot be opened reads as an empty string, which the
// tests take as a missing file.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One install is shared by every test in the suite. The prefix's parent temporary folder also
// holds the tests' scratch files (net, z1-bad.service, root), so the teardown removes them all at
// once.
class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the folder name keeps concurrent runs apart. The prefix is a subfolder so
    // that scratch files can sit beside it, not inside the installed tree.
    prefix_ = new std::string(temp_dir("install-" + std::to_string(::getpid())) + "/prefix");
    // The result is stored rather than asserted here, so that each test can report cmake's output
    // if the install failed.
    installed_ = new ProcessResult(run_process(Z1_CMAKE, {"--install", Z1_BINARY_DIR, "--prefix", *prefix_}));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // Removing the prefix's parent takes the scratch files too. The error_code overload keeps a
    // missing folder from throwing in teardown.
    std::filesystem::remove_all(std::filesystem::path(*prefix_).parent_path(), ec);
    delete prefix_;
    delete installed_;
  }
  // Every test stops here, showing cmake's output, if the install did not succeed.
  void SetUp() override { ASSERT_EQ(installed_->status, 0) << installed_->out << installed_->err; }

  static std::string program() { return *prefix_ + "/bin/z1-ozer"; }
  static std::string unit() { return *prefix_ + "/lib/systemd/system/z1-ozer.service"; }

  static std::string* prefix_;
  static ProcessResult* installed_;
};
std::string* Installed::prefix_ = nullptr;
ProcessResult* Installed::installed_ = nullptr;

TEST_F(Installed, TheProgramRunsANodeFromThePrefixAlone) {
  ASSERT_EQ(::access(program().c_str(), X_OK), 0) << program();
  // The network folder sits in the temporary folder, outside the prefix, so the prefix holds only
  // what the install put there.
  const std::string net = std::filesystem::path(*prefix_).parent_path().string() + "/net";
  auto made = run_process(program(), {"new-network", "--validators", "1", "--out", net});
  ASSERT_EQ(made.status, 0) << made.err;
  const uint16_t port = free_port();
  // Run from a folder with nothing in it, as a service manager would.
  NodeProcess node(program(), {"run", "--data", net + "/node1", "--port", std::to_string(port)},
                   {"L1_NO_BROWSER=1"});
  ASSERT_TRUE(node.wait_for_output("On this computer:", std::chrono::milliseconds(60'000))) << node.out() << node.err();
  HttpReply page{};
  ASSERT_TRUE(eventually(
      [&] {
        page = http_get(port, "/");
        return page.status == 200;
      },
      seconds(30)));
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  // The literal is split in two because "\x7fELF" would read E and F as further hex digits of the
  // escape. The check is the four-byte ELF magic that starts the served program.
  EXPECT_EQ(http_get(port, "/token.elf").body.substr(0, 4), "\x7f" "ELF");
  // The trailing newline pins the sample to exactly 0 on the fresh network, so a longer value that
  // merely starts with 0 does not pass.
  EXPECT_NE(http_get(port, "/metrics").body.find("z1_chain_height 0\n"), std::string::npos);
  node.kill();
}

TEST_F(Installed, TheUnitStartsTheInstalledProgramHardened) {
  const std::string text = slurp(unit());
  ASSERT_FALSE(text.empty()) << unit();
  const std::vector<std::string> lines = {
      "ExecStart=" + program() + " run --data /var/lib/z1-ozer",
      "Environment=L1_NO_BROWSER=1",
      "Restart=on-failure",
      "User=z1-ozer",
      "StateDirectory=z1-ozer",
      "ReadWritePaths=/var/lib/z1-ozer",
      "NoNewPrivileges=yes",
      "ProtectSystem=strict",
      "ProtectHome=yes",
      "PrivateTmp=yes",
      "WantedBy=multi-user.target",
  };
  // Each expected line must sit between two newlines, so "User=z1-ozer" is not satisfied by
  // "User=z1-ozer2". For the same reason, the file's first line, which has no newline before it,
  // can never match.
  for (const std::string& line : lines) EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line;
  // Any "@Z1_" still in the text means a configure-time substitution was not filled in.
  EXPECT_EQ(text.find("@Z1_"), std::string::npos) << "a placeholder was left in:\n" << text;
}

TEST_F(Installed, SystemdAnalyzeVerifiesTheUnitAndRatesItsExposureLow) {
  const auto tool = find_tool("systemd-analyze");
  if (!tool) GTEST_SKIP() << "systemd-analyze is not installed; the unit file was not checked by systemd";
  // Unknown keys and bad values are warnings with status 0: any output fails.
  const ProcessResult verified = run_process(*tool, {"verify", unit()});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_EQ(verified.out + verified.err, "");

  // The check does catch a fault: a misspelt hardening key.
  const std::string bad = std::filesystem::path(*prefix_).parent_path().string() + "/z1-bad.service";
  std::string text = slurp(unit());
  // "ProtectHome=yes" is 15 characters, so the whole key is replaced. If the text lacked it, find
  // would return npos and replace would throw std::out_of_range.
  text.replace(text.find("ProtectHome=yes"), 15, "ProtectHom=yes");
  std::ofstream(bad) << text;
  const ProcessResult refused = run_process(*tool, {"verify", bad});
  EXPECT_NE(refused.out + refused.err, "");

  // systemd's own exposure score, 0 (locked down) to 10 (unprotected).
  const ProcessResult rated = run_process(*tool, {"security", "--offline=yes", "--no-pager", unit()});
  std::smatch m;
  const std::string all = rated.out + rated.err;
  // Both streams are joined, so the score is found whichever one systemd writes it to. The capture
  // takes digits and dots, such as "1.2".
  ASSERT_TRUE(std::regex_search(all, m, std::regex("Overall exposure level for z1-ozer.service: ([0-9.]+)"))) << all;
  // The exposure score may be at most 2.0 on systemd's 0 to 10 scale.
  EXPECT_LE(std::stod(m[1].str()), 2.0) << all;
}

TEST_F(Installed, SysusersMakesTheServiceUserWithTheDataFolderAsHome) {
  const auto tool = find_tool("systemd-sysusers");
  if (!tool) GTEST_SKIP() << "systemd-sysusers is not installed; the sysusers.d file was not checked by systemd";
  const std::string conf = *prefix_ + "/lib/sysusers.d/z1-ozer.conf";
  ASSERT_FALSE(slurp(conf).empty()) << conf;
  // Into an empty root folder, never the machine's own user database.
  const std::string root = std::filesystem::path(*prefix_).parent_path().string() + "/root";
  // etc is created first, so systemd-sysusers writes passwd and group under the scratch root.
  std::filesystem::create_directories(root + "/etc");
  const ProcessResult made = run_process(*tool, {"--root=" + root, conf});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const std::string passwd = slurp(root + "/etc/passwd");
  // The (^|\n) prefix and the final \n make this a whole passwd line. It allows any uid, gid and
  // comment field, but requires the data folder as home and nologin as the shell.
  EXPECT_TRUE(std::regex_search(passwd, std::regex("(^|\n)z1-ozer:x:[0-9]+:[0-9]+:[^:]*:/var/lib/z1-ozer:/usr/sbin/nologin\n")))
      << passwd;
  EXPECT_TRUE(std::regex_search(slurp(root + "/etc/group"), std::regex("(^|\n)z1-ozer:x:[0-9]+:")));
}

}  // namespace
}  // namespace z1::test
