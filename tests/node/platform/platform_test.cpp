#include "node/platform/platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "node/http/server.h"

namespace z1 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sets or unsets environment variables for the life of the object and puts
// the old values back afterwards.
class EnvGuard {
 public:
  void set(const char* name, const char* value) {
    remember(name);
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  void remember(const char* name) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::path(::testing::TempDir()) / "z1-platform-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// --- port_is_free --------------------------------------------------------

// A listener on all interfaces at a port the OS picks; -1 when it fails.
int listen_somewhere(int& fd) {
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    return -1;
  }
  return ntohs(a.sin_port);
}

TEST(PortIsFree, APortInUseIsNotFreeUntilItsListenerCloses) {
  int fd = -1;
  int port = listen_somewhere(fd);
  ASSERT_GT(port, 0);
  EXPECT_FALSE(port_is_free(static_cast<uint16_t>(port)));
  close(fd);
  EXPECT_TRUE(port_is_free(static_cast<uint16_t>(port)));
  // The probe closed its own listener again.
  EXPECT_TRUE(port_is_free(static_cast<uint16_t>(port)));
}

TEST(PortIsFree, APortHeldByAnotherHttpServerIsNotFree) {
  // The node's own HTTP server sets its socket options differently from a
  // bare listener; another copy of the node must still count as in use.
  HttpServer server{ServerContext{}};
  ASSERT_EQ(server.bind(0), std::nullopt);
  const int port = server.port();
  ASSERT_GT(port, 0);
  EXPECT_FALSE(port_is_free(static_cast<uint16_t>(port)));
}

// --- user_data_base ------------------------------------------------------

TEST(UserDataBase, FollowsAppdataThenXdgThenHome) {
  struct Case {
    const char *appdata, *xdg, *home, *expected;
  } cases[] = {
      {"/w/AppData/Roaming", "/x/data", "/home/u", "/w/AppData/Roaming"},
      {"/w/AppData/Roaming", nullptr, nullptr, "/w/AppData/Roaming"},
      {nullptr, "/x/data", "/home/u", "/x/data"},
      {nullptr, nullptr, "/home/u", "/home/u/.local/share"},
      {nullptr, nullptr, nullptr, "."},
      // Set but empty says nothing and is passed over.
      {"", "/x/data", "/home/u", "/x/data"},
      {nullptr, "", "/home/u", "/home/u/.local/share"},
      {nullptr, nullptr, "", "."},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.set("APPDATA", c.appdata);
    env.set("XDG_DATA_HOME", c.xdg);
    env.set("HOME", c.home);
    EXPECT_EQ(user_data_base(), c.expected)
        << (c.appdata ? c.appdata : "-") << " " << (c.xdg ? c.xdg : "-") << " "
        << (c.home ? c.home : "-");
  }
}

// --- executable_dir ------------------------------------------------------

TEST(ExecutableDir, IsTheFolderOfThisTestProgram) {
  std::optional<std::string> dir = executable_dir();
  ASSERT_TRUE(dir.has_value());
  fs::path expected = fs::path(Z1_BINARY_DIR) / "tests" / "node" / "platform";
  EXPECT_EQ(fs::canonical(*dir), fs::canonical(expected));
  EXPECT_TRUE(fs::exists(fs::path(*dir) / "node_platform_test"));
}

// --- lan_address ---------------------------------------------------------

TEST(LanAddress, IsAbsentOrADottedIpv4Address) {
  // A sandbox without routes has no such address; when there is one it
  // must be usable as the host of a URL.
  std::optional<std::string> address = lan_address();
  if (!address) GTEST_SKIP() << "no route out of this machine";
  in_addr parsed{};
  EXPECT_EQ(inet_pton(AF_INET, address->c_str(), &parsed), 1) << *address;
  EXPECT_NE(*address, "0.0.0.0");
}

// --- open_browser --------------------------------------------------------

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool wait_for(const fs::path& path, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return fs::exists(path);
}

TEST(OpenBrowser, StartsXdgOpenWithoutWaitingForIt) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // A file of ours left open across exec: the opener must not keep it (the
  // node's folder lock is such a file).
  fs::path held = dir.path() / "held";
  int held_fd = open(held.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(held_fd, 3);

  fs::path opened = dir.path() / "opened";
  fs::path script = dir.path() / "xdg-open";
  {
    std::ofstream out(script);
    // Only the fake opener is on PATH, so the commands are named in full.
    out << "#!/bin/sh\n"
        << "/bin/sleep 1\n"
        << "fds=kept\n"
        << "[ -e /proc/self/fd/" << held_fd << " ] || fds=closed\n"
        << "printf '%s %s' \"$1\" \"$fds\" > '" << opened.string() << ".tmp'\n"
        << "/bin/mv '" << opened.string() << ".tmp' '" << opened.string() << "'\n";
  }
  fs::permissions(script, fs::perms::owner_all);

  EnvGuard env;
  env.set("PATH", dir.path().c_str());
  auto start = Clock::now();
  bool started = open_browser("http://localhost:8080");
  auto took = Clock::now() - start;
  bool opened_already = fs::exists(opened);
  close(held_fd);

  EXPECT_TRUE(started);
  EXPECT_LT(took, 900ms);
  EXPECT_FALSE(opened_already);
  // The intermediate process has been reaped and the opener is not ours.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  ASSERT_TRUE(wait_for(opened, 5s));
  EXPECT_EQ(read_file(opened), "http://localhost:8080 closed");
}

TEST(OpenBrowser, FailsWhenNoXdgOpenIsOnThePath) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // Present but not executable does not count either.
  { std::ofstream(dir.path() / "xdg-open") << "#!/bin/sh\n"; }
  fs::permissions(dir.path() / "xdg-open", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directory(dir.path() / "empty");
  for (std::string path : {(dir.path() / "empty").string(), dir.path().string()}) {
    EnvGuard env;
    env.set("PATH", path.c_str());
    EXPECT_FALSE(open_browser("http://localhost:8080")) << path;
  }
}

}  // namespace
}  // namespace z1
