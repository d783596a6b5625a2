// A double-sign evidence record, as blocks and peers carry it.
#include "core/staking.h"
#include "fuzz_support.h"

using namespace z1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto evidence = fuzz::round_trip<Evidence>(fuzz::view(data, size), "evidence re-encodes to its bytes");
  if (evidence) (void)evidence_hash(*evidence);
  return 0;
}
