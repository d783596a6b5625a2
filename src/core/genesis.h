// The genesis record that defines a network, its JSON form (the file
// "genesis.json" and the API's answer), and how it becomes the first chain
// state and the height-0 header whose hash is block 1's parent.
//
// Every node of a network holds the same record and derives the same state
// and header from it. `name` and `ticker` are for people only: they are in
// neither the state nor the header, so renaming a network changes nothing
// else.
//
// The way from a file to a chain: `parse_genesis` (JSON shape and integer
// ranges), `prepare_genesis` (validator list, addresses, rules to
// parameters), then `genesis_chain`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/block.h"
#include "core/chain.h"
#include "core/staking.h"
#include "crypto/bytes.h"
#include "crypto/result.h"

namespace z1 {

// The chain rules as a genesis file states them.
struct Rules {
  uint64_t min_stake = 0;                // units
  double unbonding_days = 0;
  uint32_t max_missed_blocks = 0;
  double double_sign_slash_percent = 0;
  uint32_t max_block_txs = 0;
  bool operator==(const Rules&) const = default;
};

// One opening balance as written: the address text is kept as it stands
// (it is read as an address by `prepare_genesis`).
struct GenesisAllocation {
  std::string address;
  uint64_t amount = 0;  // units
  bool operator==(const GenesisAllocation&) const = default;
};

struct Genesis {
  std::string name;
  std::string ticker;
  uint32_t chain_id = 0;
  Rules rules;
  // Hex text of the encoded list of the genesis validators' entries.
  std::string validators;
  std::vector<GenesisAllocation> allocations;
  // Address text of the faucet account, or nothing for no faucet.
  std::optional<std::string> faucet_address;
  bool operator==(const Genesis&) const = default;
};

// Reads a genesis record from JSON text. Fails, with a message naming the
// member, on malformed JSON, a missing required member, a wrong JSON type
// or an integer out of its range. A missing `faucet_address` reads as null;
// unknown members are ignored.
Result<Genesis, std::string> parse_genesis(std::string_view json_text);

// The record as JSON, members in the record's order: with two-space
// indentation for the file (no line end after the closing brace), and
// compact for the API. Reading either back gives an equal record.
std::string genesis_file_text(const Genesis& genesis);
std::string genesis_json(const Genesis& genesis);

// The hex text form of a validator list, as the `validators` member holds it.
std::string validators_hex(const std::vector<ValidatorEntry>& entries);

// Rules to stored parameters: days to milliseconds and percent to basis
// points, truncated toward zero and clamped to their integer ranges.
ChainParams params_from_rules(const Rules& rules);

// A genesis record turned into the inputs of `genesis_chain`.
struct GenesisInputs {
  uint32_t chain_id = 0;
  ChainParams params;
  std::vector<ValidatorEntry> validators;
  std::vector<std::pair<Address, uint64_t>> allocations;
  std::optional<Address> faucet;
};

inline constexpr std::string_view kUnreadableValidators = "genesis.json has an unreadable validator list";
inline constexpr std::string_view kBadGenesisAddress = "Address must be 64 hex characters";

// In order: the validator list must decode exactly from its hex text, make a
// valid set and have every stake above 0 (else kUnreadableValidators); every
// allocation address and the faucet address must be 64 hex digits once
// surrounding white space is trimmed (else kBadGenesisAddress).
Result<GenesisInputs, std::string> prepare_genesis(const Genesis& genesis);

// All coins of the genesis: allocations plus validator stakes, or nothing
// when the sum does not fit in 64 bits.
std::optional<uint64_t> genesis_supply(const std::vector<ValidatorEntry>& validators,
                                       const std::vector<std::pair<Address, uint64_t>>& allocations);

// The height-0 header: version 2, the chain id, the genesis state root and
// zeros everywhere else.
Header genesis_header(uint32_t chain_id, const Hash& state_root);

// The first chain state: the accounts of the allocations in order (a later
// allocation to the same address replaces the earlier one), the registry of
// the given validators, the parameters, and the tip at the genesis header.
// Fault stops: "genesis validator set" when the set is invalid, "genesis
// supply exceeds u64" when all coins together do not fit in 64 bits.
Chain genesis_chain(uint32_t chain_id, const ChainParams& params, const std::vector<ValidatorEntry>& validators,
                    const std::vector<std::pair<Address, uint64_t>>& allocations);

}  // namespace z1
