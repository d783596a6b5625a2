/*
 * Starts a program in the background for process tests and watches it. NodeProcess forks and execs
 * it with a merged environment and sends its output and error streams to per-instance files under
 * /tmp, which out(), err() and wait_for_output reread. It caches the exit status once the child is
 * reaped, so later signals, kills and waits do nothing. The other helpers pick a loopback port,
 * connect to one, hold a listener that never accepts, and send one HTTP request with a 20 second
 * limit, reporting any failure as status 0.
 */
#include "node_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "http_test.h"

extern char** environ;

namespace z1::test {

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The pid separates concurrent test processes and the counter separates calls, so each instance
// gets two names such as /tmp/z1-node-4242-0.out and /tmp/z1-node-4242-1.err.
std::string output_path(const char* kind) {
  static std::atomic<int> counter{0};
  return "/tmp/z1-node-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "." + kind;
}

}  // namespace

NodeProcess::NodeProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env)
    : out_path_(output_path("out")), err_path_(output_path("err")) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  // The name is the text before the first '=', or the whole entry when it has none. Every
  // inherited entry with that name is dropped, and the entry is appended only if it has an '=', so
  // "X=1" replaces X and "X" removes it.
  for (const std::string& entry : env) {
    const std::string name = entry.substr(0, entry.find('='));
    std::erase_if(environment, [&](const std::string& e) { return e.substr(0, e.find('=')) == name; });
    if (entry.find('=') != std::string::npos) environment.push_back(entry);
  }
  // A failed fork leaves pid_ negative, which wait_exit, signal and kill treat as nothing to do.
  pid_ = fork();
  if (pid_ == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv, envp;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only if execve failed; the parent then sees exit status 127.
    _exit(127);
  }
}

NodeProcess::~NodeProcess() {
  kill();
  unlink(out_path_.c_str());
  unlink(err_path_.c_str());
}

std::string NodeProcess::out() const { return slurp(out_path_); }
std::string NodeProcess::err() const { return slurp(err_path_); }

bool NodeProcess::wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        if (out().find(text) != std::string::npos) return true;
        return false;
      },
      limit);
}

std::optional<int> NodeProcess::wait_exit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  eventually(
      [&] {
        int st = 0;
        // WNOHANG keeps each poll from blocking; a signalled child maps to 128 + signal, e.g.
        // SIGTERM (15) gives 143.
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_.has_value();
      },
      limit);
  return status_;
}

void NodeProcess::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

void NodeProcess::kill() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  waitpid(pid_, &st, 0);
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

uint16_t free_port() {
  // Port 0 lets the kernel pick an unused port, which getsockname reads back. The socket is closed
  // before returning, so the port may be taken again before the test binds it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

int connect_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Nothing ever calls accept, so up to 512 connections finish their handshake and then wait in
  // the queue.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 512) != 0) {
    std::fprintf(stderr, "cannot listen on loopback: %s\n", std::strerror(errno));
    std::abort();
  }
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

SilentListener::~SilentListener() { ::close(fd_); }

HttpReply http_get(uint16_t port, const std::string& path) {
  const HttpResult r = test_get(port, path, std::chrono::seconds(20));
  if (!r) return {};
  return {r.status, r.body};
}

HttpReply http_post(uint16_t port, const std::string& path, const std::string& body, const std::string& type) {
  const HttpResult r = test_post(port, path, body, type, std::chrono::seconds(20));
  if (!r) return {};
  return {r.status, r.body};
}

}  // namespace z1::test
