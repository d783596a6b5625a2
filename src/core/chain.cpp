/*
 * Encodes the chain parameters, provides the fixed ledger state keys, reads the stored registry (a
 * fault stop if absent or undecodable), and commits or undoes lists of state writes.
 */
#include "core/chain.h"

#include "crypto/fault.h"
#include "crypto/hash.h"

namespace z1 {

void encode_to(Writer& w, const ChainParams& p) {
  w.u64(p.min_stake);
  w.u64(p.unbonding_ms);
  w.u32(p.max_missed_blocks);
  w.u32(p.slash_bps);
  w.u32(p.max_block_txs);
}

void decode_from(Reader& r, ChainParams& p) {
  p.min_stake = r.u64();
  p.unbonding_ms = r.u64();
  p.max_missed_blocks = r.u32();
  p.slash_bps = r.u32();
  p.max_block_txs = r.u32();
}

// Each key is a function-local static, computed once on first use and then shared.
const Hash& params_key() {
  static const Hash key = hash(domains::kStateParams, ByteView{});
  return key;
}

const Hash& receipts_key() {
  static const Hash key = hash(domains::kStateReceipts, ByteView{});
  return key;
}

Registry stored_registry(const State& state) {
  auto stored = state.get(registry_key());
  if (!stored) fault_stop("registry is always in the state");
  auto decoded = decode_exact<Registry>(*stored);
  if (!decoded) fault_stop("stored registry decodes");
  return std::move(decoded).value();
}

StateWrites commit_writes(State& state, const StateWrites& writes, const State::ParallelFor& each) {
  return state.write_many(writes, each);
}

void undo_writes(State& state, const StateWrites& previous) {
  // Previous values are restored newest first, so a key written twice ends with its oldest value.
  // A missing value removes the key.
  for (auto it = previous.rbegin(); it != previous.rend(); ++it) {
    std::optional<ByteView> view;
    if (it->second) view = ByteView(*it->second);
    state.write(it->first, view);
  }
}

}  // namespace z1
