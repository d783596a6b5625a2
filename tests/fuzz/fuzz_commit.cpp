// A commit: the precommit signatures that finalise a block.
#include "core/validators.h"
#include "fuzz_support.h"

using namespace z1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::round_trip<Commit>(fuzz::view(data, size), "commit re-encodes to its bytes");
  return 0;
}
