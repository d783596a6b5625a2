#include "node/store/crash_point.h"

namespace z1 {

// Weak, so that a test build of the program can link a definition of its own
// that ends the process at a chosen point; the shipped program does nothing.
__attribute__((weak)) void crash_point(CrashPoint) {}

}  // namespace z1
