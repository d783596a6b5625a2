// A genesis file, read from the data folder or fetched from a peer, and the
// way from it to the first chain state.
#include "core/genesis.h"
#include "fuzz_support.h"

using namespace z1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto genesis = parse_genesis(fuzz::text(data, size));
  if (!genesis.ok()) {
    fuzz::require(!genesis.error().empty(), "a refused genesis says why");
    return 0;
  }
  // Both written forms read back to an equal record.
  auto file = parse_genesis(genesis_file_text(genesis.value()));
  fuzz::require(file.ok() && file.value() == genesis.value(), "file form reads back equal");
  auto compact = parse_genesis(genesis_json(genesis.value()));
  fuzz::require(compact.ok() && compact.value() == genesis.value(), "compact form reads back equal");

  (void)params_from_rules(genesis->rules);
  auto inputs = prepare_genesis(genesis.value());
  if (!inputs.ok()) return 0;
  // Start-up builds the first state from whatever passed the checks; only an
  // oversized total supply is a deliberate stop there.
  if (!genesis_supply(inputs->validators, inputs->allocations)) return 0;
  Chain chain = genesis_chain(inputs->chain_id, inputs->params, inputs->validators, inputs->allocations);
  fuzz::require(chain.tip_height == 0, "genesis chain starts at height 0");
  return 0;
}
