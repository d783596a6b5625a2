// The node's HTTP client: plain HTTP and TLS, a fresh connection per
// request, and one overall limit for a whole request (connecting, sending,
// and the answer with its body). Error statuses are ordinary answers.
// Used by start-up (fetching a genesis), the peer threads, the relay thread
// and the faucet's pass-on. Never call it while holding the node lock.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/result.h"

namespace z1 {

inline constexpr int kRequestSeconds = 20;
inline constexpr size_t kGetAnswerLimit = 8'388'608;
inline constexpr size_t kPostAnswerLimit = 10'485'760;

// The body of a 200 answer. Errors: "cannot reach " + url + " (" + client
// error + ")" when connecting, sending or the answer's head fails (the time
// limit included); url + " answered " + status for any other status (the
// body is not read); the client's error text alone when the body is over
// kGetAnswerLimit or cannot be read to its end.
// `headers`: further request headers, name and value.
Result<std::string, std::string> http_get(const std::string& url,
                                          const std::vector<std::pair<std::string, std::string>>& headers = {});

struct HttpAnswer {
  int status = 0;
  std::string body;
};
// Sends `body` with the given Content-Type; returns status and body whatever
// the status. Errors: the client's error text alone (connection, sending,
// receiving, a body over kPostAnswerLimit, the time limit).
Result<HttpAnswer, std::string> http_post(const std::string& url, const std::string& content_type,
                                          std::string_view body);

}  // namespace z1
