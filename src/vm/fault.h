// Fault stop for broken invariants inside the machine (a host that raises
// the gas it was given, memory that cannot be allocated): the short message
// and a newline go to the error stream and the process ends at once. The
// machine has its own copy so that it depends on no other library.
#pragma once

#include <string_view>

namespace z1::vm {

inline constexpr int kMachineFaultExitStatus = 3;

[[noreturn]] void machine_fault_stop(std::string_view message);

}  // namespace z1::vm
