/*
 * Writes consensus timing lines to standard error on request: tracing() reads the switch once, and
 * trace() builds each whole line in one string before a single write.
 */
#include "node/runtime/trace.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace z1 {

bool tracing() {
  // Evaluated on the first call only, so changing the variable later has no effect.
  static const bool on = [] {
    const char* v = std::getenv("Z1_TRACE_CONSENSUS");
    return v != nullptr && *v != '\0';
  }();
  return on;
}

void trace(std::string_view event, uint64_t height, std::string_view details) {
  if (!tracing()) return;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  std::string line = "trace " + std::to_string(us) + " ";
  line += event;
  line += " " + std::to_string(height);
  if (!details.empty()) {
    line += " ";
    line += details;
  }
  line += "\n";
  // One write per line, so that the lines of several threads never mix.
  (void)!::write(2, line.data(), line.size());
}

}  // namespace z1
