// The test build's crash points: `Z1_CRASH_AT` = "vote:N" or "block:N" kills
// the process with SIGKILL at the N-th time it passes that point (from 1).
// Linked only into the crash-test program, never into z1-ozer.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "node/store/crash_point.h"

namespace z1 {

void crash_point(CrashPoint point) {
  static const char* where = std::getenv("Z1_CRASH_AT");
  static int passed[2] = {0, 0};
  if (!where) return;
  const std::string s = where;
  const bool vote = point == CrashPoint::AfterVoteFlush;
  const std::string prefix = vote ? "vote:" : "block:";
  if (s.rfind(prefix, 0) != 0) return;
  const int at = std::atoi(s.c_str() + prefix.size());
  if (++passed[vote ? 0 : 1] == at) ::kill(::getpid(), SIGKILL);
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
