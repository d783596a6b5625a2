/*
 * Supplies the node's default clock: steady time for time-outs and wall-clock milliseconds since
 * the epoch for block times, through one shared static instance.
 */
#include <chrono>

#include "node/runtime/node_state.h"

namespace z1 {

namespace {

class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  uint64_t wall_ms() const override {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A system clock set before the epoch reads as 0 here instead of wrapping to a huge unsigned
    // value.
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
  }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace z1
