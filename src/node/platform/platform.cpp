#include "node/platform/platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "node/platform/stop_signals.h"

namespace z1 {
namespace {

// An environment variable that is set to an empty text says nothing about
// where anything is, so it counts as unset.
const char* env_value(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// The executable `name` as the shell would find it on PATH. Looked up here
// rather than left to exec in the child, whose failure the caller could not
// see once the child is detached.
std::optional<std::string> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry means the current folder.
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/";
    candidate += name;
    struct stat info {};
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in ipv4(uint32_t address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

bool open_browser(const std::string& url) {
  std::optional<std::string> opener = find_on_path("xdg-open");
  if (!opener) return false;
  // Everything the children use is prepared here: after fork in a program
  // with other threads, only async-signal-safe calls are allowed.
  char* const argv[] = {const_cast<char*>(opener->c_str()), const_cast<char*>(url.c_str()),
                        nullptr};
  long max_fd = sysconf(_SC_OPEN_MAX);
  if (max_fd < 0 || max_fd > INT_MAX) max_fd = 1024;

  // Fork twice: the middle child exits at once and is reaped here, so the
  // opener is adopted by init and never waited for nor left as a zombie.
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    pid_t opener_pid = fork();
    if (opener_pid == 0) {
      // Its own session, so that Ctrl-C at the node's console does not also
      // close the browser; no share of the console's input or output; and
      // none of the node's files (its folder lock, its listener). Nor the
      // node's block on the stop signals, which a program inherits.
      setsid();
      unblock_signals_in_child();
      int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
      }
      if (close_range(3, ~0U, 0) != 0) {
        for (int fd = 3; fd < static_cast<int>(max_fd); ++fd) close(fd);
      }
      execv(argv[0], argv);
      _exit(127);
    }
    _exit(opener_pid < 0 ? 1 : 0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string user_data_base() {
  if (const char* appdata = env_value("APPDATA")) return appdata;
  if (const char* data_home = env_value("XDG_DATA_HOME")) return data_home;
  if (const char* home = env_value("HOME")) return std::string(home) + "/.local/share";
  return ".";
}

std::optional<std::string> executable_dir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty() || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path().string();
}

std::optional<std::string> lan_address() {
  Socket s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) return std::nullopt;
  sockaddr_in any = ipv4(INADDR_ANY, 0);
  if (bind(s.fd(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  // A documentation address (TEST-NET-1): connecting a UDP socket only picks
  // the route and with it the local address; nothing is sent.
  sockaddr_in probe = ipv4(0xC0000201, 9);
  if (connect(s.fd(), reinterpret_cast<sockaddr*>(&probe), sizeof probe) != 0) {
    return std::nullopt;
  }
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(s.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

bool port_is_free(uint16_t port) {
  Socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) return false;
  // The real listener sets SO_REUSEADDR, so a port it could open counts as
  // free even while old connections on it are still in TIME_WAIT.
  int on = 1;
  if (setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return false;
  sockaddr_in any = ipv4(INADDR_ANY, port);
  if (bind(s.fd(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return false;
  return listen(s.fd(), 1) == 0;
}

}  // namespace z1
