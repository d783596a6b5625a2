/*
 * Writes the message and a newline to descriptor 2, then ends the process at once, skipping exit
 * handlers.
 */
#include "vm/fault.h"

#include <unistd.h>

#include <string>

namespace z1::vm {

[[noreturn]] void machine_fault_stop(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    // Gives up on an error; the exit still happens.
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::_exit(kMachineFaultExitStatus);
}

}  // namespace z1::vm
