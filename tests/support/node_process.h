// A real z1-ozer process running in the background for process tests: its
// output goes to files the test can watch, every wait is bounded, and the
// process is killed when the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace z1::test {

class NodeProcess {
 public:
  // Starts `program` with `args`; `env` entries ("NAME=value") are added to
  // the environment (an entry "NAME" alone removes that variable).
  NodeProcess(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::string>& env = {});
  ~NodeProcess();
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Waits until standard output contains `text`; false on time-out or exit.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit);
  // Exit status (128 + signal when killed) once ended, waiting at most `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  void signal(int sig);
  // SIGKILL and reap.
  void kill();

 private:
  pid_t pid_ = -1;
  std::string out_path_, err_path_;
  std::optional<int> status_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t free_port();
// A blocking TCP socket connected to 127.0.0.1:port, or -1.
int connect_loopback(uint16_t port);

// A loopback listener that nothing ever reads: connections complete into
// its queue and then wait, as they would on a hung peer.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// One HTTP request to 127.0.0.1:`port`; status 0 when it failed.
struct HttpReply {
  int status = 0;
  std::string body;
};
HttpReply http_get(uint16_t port, const std::string& path);
HttpReply http_post(uint16_t port, const std::string& path, const std::string& body,
                    const std::string& type = "application/octet-stream");

// Polls `pred` every 50 ms until it holds or `limit` passes.
template <class F>
bool eventually(F&& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    struct timespec ts{0, 50'000'000};
    nanosleep(&ts, nullptr);
  }
}

}  // namespace z1::test
