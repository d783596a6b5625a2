// The ledger at its tip: the state tree after the newest applied block, the
// staking registry and validator sets that follow from it, the fixed chain
// parameters, the tip block's receipts and the tip's identity.
//
// A `Chain` starts from genesis (core/genesis.h) and moves forward only
// through `apply_block` (core/block.h), one height at a time. Everything
// else (checking, building, executing) either reads it or writes into the
// state tree and restores every previous value before returning.
//
// Also here: the chain parameter record stored in the state, the fixed state
// keys of the ledger's own records, and the protocol versions.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/contracts.h"
#include "core/staking.h"
#include "core/validators.h"
#include "crypto/bytes.h"
#include "crypto/encoding.h"
#include "state/state.h"

namespace z1 {

// Protocol versions: a chain starts at 2, this software builds 3 and
// accepts 2 and 3. A chain's version may rise, never fall.
inline constexpr uint32_t kGenesisVersion = 2;
inline constexpr uint32_t kBuildVersion = 3;
inline constexpr uint32_t kMaxVersion = 3;

// The chain parameters, fixed at genesis and stored in the state.
struct ChainParams {
  uint64_t min_stake = 10'000'000'000;    // least stake of a new validator, units
  uint64_t unbonding_ms = 1'209'600'000;  // how long withdrawn stake stays locked
  uint32_t max_missed_blocks = 200;       // consecutive misses that set a validator aside
  uint32_t slash_bps = 500;               // share of stake cut for signing two ways
  uint32_t max_block_txs = 2'000;         // most transactions in one block

  StakingParams staking() const {
    return StakingParams{min_stake, unbonding_ms, max_missed_blocks, slash_bps};
  }
  bool operator==(const ChainParams&) const = default;
};

// Encoding (28 bytes): min_stake, unbonding_ms, max_missed_blocks,
// slash_bps, max_block_txs.
void encode_to(Writer& w, const ChainParams& p);
void decode_from(Reader& r, ChainParams& p);

// State keys of the ledger's own records: hash of empty data under
// "l1.state.params.v1" and "l1.state.receipts.v1" (the registry's key,
// registry_key(), is declared with the registry in core/staking.h).
const Hash& params_key();
const Hash& receipts_key();

// The registry stored in `state`. It is always there and always decodes;
// anything else is a fault stop ("registry is always in the state",
// "stored registry decodes").
Registry stored_registry(const State& state);

struct Chain {
  State state;
  Registry registry;                 // copy of the stored registry
  ValidatorSet validators;           // the set of the next height
  ValidatorSet previous_validators;  // the set that signed the tip block (empty at genesis)
  ChainParams params;
  std::vector<Receipt> receipts;     // of the tip block's transactions, in block order
  std::vector<Hash> tip_tx_ids;      // their ids and encoded sizes, as the block's check found them
  std::vector<uint64_t> tip_tx_sizes;
  Hash tip_hash{};
  uint64_t tip_height = 0;
  uint64_t tip_time = 0;
  uint32_t chain_id = 0;
  uint32_t version = kGenesisVersion;  // of the tip block
};

// A list of state writes: a key and its new value, or nothing to remove it.
using StateWrites = std::vector<State::KeyValue>;

// Writes every entry to `state` in order and returns what each key held
// before, in the same order, so that `undo_writes` can put it all back.
// The values replaced in place are written on `each` (State::write_many).
StateWrites commit_writes(State& state, const StateWrites& writes, const State::ParallelFor& each);
// Restores the previous values returned by `commit_writes`, newest first.
void undo_writes(State& state, const StateWrites& previous);

}  // namespace z1
