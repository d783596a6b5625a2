// The test build's crash points: `Z1_CRASH_AT` = "vote:N", "block:N",
// "index:N" or "checkpoint:N" kills the process with SIGKILL at the N-th
// time it passes that point (from 1).
// Linked only into the crash-test program, never into z1-ozer.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "node/store/crash_point.h"

namespace z1 {

void crash_point(CrashPoint point) {
  static const char* where = std::getenv("Z1_CRASH_AT");
  static int passed[4] = {0, 0, 0, 0};
  if (!where) return;
  const std::string s = where;
  const int k = static_cast<int>(point);
  static const char* const prefixes[4] = {"vote:", "block:", "index:", "checkpoint:"};
  if (k < 0 || k >= 4) return;
  const std::string prefix = prefixes[k];
  if (s.rfind(prefix, 0) != 0) return;
  const int at = std::atoi(s.c_str() + prefix.size());
  if (++passed[k] == at) ::kill(::getpid(), SIGKILL);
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
