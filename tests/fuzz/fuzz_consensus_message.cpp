// A consensus message (proposal or vote) as peers exchange them.
#include "core/consensus.h"
#include "fuzz_support.h"

using namespace z1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto message = fuzz::round_trip<Message>(fuzz::view(data, size), "message re-encodes to its bytes");
  if (!message) return 0;
  fuzz::require(message->is_vote() == (data[0] == 1), "the tag names the kind");
  (void)message->height();
  (void)message->round();
  return 0;
}
