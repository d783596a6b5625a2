// The test build's crash points: `Z1_CRASH_AT` = "vote:N", "block:N",
// "index:N", "checkpoint:N", "prune-copied:N", "pruned:N",
// "synced-log:N" or "synced-rows:N" kills the process with SIGKILL at the N-th
// time it passes that point (from 1). `Z1_PAUSE_AT`, with the same forms,
// holds the thread there instead: it writes "paused at <point>" to the
// error stream and waits until the file named by `Z1_PAUSE_UNTIL` exists
// (for a minute at most), so a test can act while, say, a block is half
// committed under the node lock.
// Linked only into the crash-test program, never into z1-ozer.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "node/store/crash_point.h"

namespace z1 {

namespace {

constexpr int kPoints = 8;

// Whether `point` is the N-th pass named by the environment variable
// `name`; each variable counts its own passes.
bool is_named(const char* name, CrashPoint point, int (&passed)[kPoints]) {
  const char* where = std::getenv(name);
  if (!where) return false;
  const std::string s = where;
  const int k = static_cast<int>(point);
  static const char* const prefixes[kPoints] = {"vote:",       "block:",         "index:",
                                                "checkpoint:", "prune-copied:", "pruned:",
                                                "synced-log:", "synced-rows:"};
  if (k < 0 || k >= kPoints) return false;
  const std::string prefix = prefixes[k];
  if (s.rfind(prefix, 0) != 0) return false;
  const int at = std::atoi(s.c_str() + prefix.size());
  return ++passed[k] == at;
}

}  // namespace

void crash_point(CrashPoint point) {
  static int crash_passed[kPoints] = {};
  static int pause_passed[kPoints] = {};
  if (is_named("Z1_CRASH_AT", point, crash_passed)) ::kill(::getpid(), SIGKILL);
  if (is_named("Z1_PAUSE_AT", point, pause_passed)) {
    std::cerr << "paused at " << std::getenv("Z1_PAUSE_AT") << std::endl;
    const char* until = std::getenv("Z1_PAUSE_UNTIL");
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::error_code ec;
    while (until && !std::filesystem::exists(until, ec) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

}  // namespace z1

// The test build's peer client: `Z1_PEER_LIMIT_MS` replaces the overall
// request limit of the peer threads, so that a silent peer shows up in a
// second instead of twenty.
#include <chrono>

#include "node/http/client_internal.h"
#include "node/runtime/peers.h"

namespace z1 {

PeerClient node_client() {
  const char* text = std::getenv("Z1_PEER_LIMIT_MS");
  const std::chrono::milliseconds limit =
      text ? std::chrono::milliseconds(std::atol(text)) : std::chrono::seconds(kRequestSeconds);
  return PeerClient{
      [limit](const std::string& url) { return detail::http_get_within(url, limit); },
      [limit](const std::string& url, const std::string& type, std::string_view body) {
        return detail::http_post_within(url, type, body, limit);
      }};
}

}  // namespace z1

// The test build's replay progress: `Z1_PROGRESS_EVERY_BLOCK` shows a line
// after every block, however fast the replay.
#include "node/runtime/startup.h"

namespace z1 {

ProgressPace replay_progress_pace() {
  if (std::getenv("Z1_PROGRESS_EVERY_BLOCK")) return ProgressPace{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
  return ProgressPace{std::chrono::seconds(2), std::chrono::seconds(3)};
}

}  // namespace z1

// The test build's writer bound: `Z1_WRITER_QUEUE_BLOCKS` replaces the most
// blocks that may wait for the derived database's writer, so that a test
// reaches the bound within a few blocks.
#include "node/store/derived_db.h"

namespace z1 {

size_t writer_queue_blocks() {
  const char* text = std::getenv("Z1_WRITER_QUEUE_BLOCKS");
  const long n = text ? std::atol(text) : 0;
  return n > 0 ? static_cast<size_t>(n) : 32;
}

}  // namespace z1
