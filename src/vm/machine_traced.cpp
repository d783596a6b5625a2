// The traced interpreter, compiled apart from the plain one (machine.cpp)
// so that the plain loop's code is not shaped by this one.
#include "vm/interpreter.h"

namespace z1::vm {

RunOutcome run_traced(LoadedImage& image, uint64_t budget, Host& host, void* context, Tracer* tracer) {
  return detail::interpret<true>(image, budget, host, context, tracer);
}

}  // namespace z1::vm
