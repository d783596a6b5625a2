// A block as proposals carry it and the block log stores it.
#include "core/block.h"
#include "fuzz_support.h"

using namespace z1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto block = fuzz::round_trip<Block>(fuzz::view(data, size), "block re-encodes to its bytes");
  if (!block) return 0;
  fuzz::require(encode(block->header).size() == 248, "header is 248 bytes");
  (void)block_hash(block->header);
  (void)last_commit_hash(block->last_commit);
  // The structural check only compares counts and roots; it must take any
  // decoded block, consistent or not.
  (void)block_consistent(*block);
  return 0;
}
