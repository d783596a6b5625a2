// Timing lines for the consensus steps, for finding where a height's time
// goes across several nodes. Off unless the environment variable
// Z1_TRACE_CONSENSUS is set (to anything but empty); then each event is one
// line on standard error:
//
//   trace <microseconds on the monotonic clock> <event> <height> [details]
//
// The clock is the system's monotonic one, shared by every process of the
// machine, so the lines of nodes run side by side line up with each other.
#pragma once

#include <cstdint>
#include <string_view>

namespace z1 {

// Whether tracing is on; read from the environment once.
bool tracing();

// Writes one line when tracing is on; `details` as given, space-separated
// words by convention.
void trace(std::string_view event, uint64_t height, std::string_view details = {});

}  // namespace z1
