// Fault stops: for broken invariants that no caller can recover from. The
// message and a newline go to the error stream and the whole process ends at
// once, every thread with it, with a status reserved for faults.
#pragma once

#include <string_view>

namespace z1 {

inline constexpr int kFaultExitStatus = 3;

[[noreturn]] void fault_stop(std::string_view message);

}  // namespace z1
