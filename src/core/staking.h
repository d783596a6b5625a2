// The staking registry: every validator with its stake and owner, the coins
// on their way back to owners, the keys removed for double signing and the
// total destroyed by punishment. It is one record in the state.
//
// Three transaction actions change it (Stake, Unstake, Unjail), and every
// block runs `begin_block` on it first: proposer rotation, release of
// unbonded coins, missed-block counting with jailing, and double-sign
// evidence. Changes made while applying block h shape the validator set of
// height h + 1 (`validator_set`).
//
// Everything here is a pure function of the registry copy it is given; a
// failing operation leaves that registry as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/transaction.h"
#include "core/validators.h"
#include "crypto/bytes.h"
#include "crypto/encoding.h"
#include "crypto/policy.h"
#include "crypto/result.h"

namespace z1 {

struct ValidatorEntry {
  AuthPolicy policy;    // its address is the validator's address
  uint64_t stake = 0;   // locked units; the validator's power
  Address owner{};      // the only account that may top up, withdraw or rejoin
  bool jailed = false;  // set aside: not in the set until it rejoins
  uint32_t missed = 0;  // consecutive blocks not signed while in the set
  int64_t priority = 0;
  bool operator==(const ValidatorEntry&) const = default;
};

// Coins leaving a validator, paid to `owner` from `release_ms` on.
struct UnbondingEntry {
  Address owner{};
  uint64_t amount = 0;      // reduced if the validator is punished meanwhile
  uint64_t release_ms = 0;
  AuthPolicy policy;        // the key the coins were locked behind
  uint64_t height = 0;      // block in which the coins left the validator
  bool operator==(const UnbondingEntry&) const = default;
};

struct Registry {
  std::vector<ValidatorEntry> validators;  // in joining order: the set order
  std::vector<UnbondingEntry> unbonding;   // in creation order
  std::vector<Address> removed;            // punished for signing two ways
  uint64_t burned = 0;                     // units destroyed by punishment
  bool operator==(const Registry&) const = default;
};

// One of two conflicting votes: a consensus vote without its validator index.
struct EvidenceVote {
  Step step = Step::Prevote;
  uint64_t height = 0;
  uint32_t round = 0;
  std::optional<Hash> block;
  std::vector<IndexedSig> sigs;
  bool operator==(const EvidenceVote&) const = default;
};

// Proof that `validator` signed two conflicting votes.
struct Evidence {
  Address validator{};
  EvidenceVote first;
  EvidenceVote second;
  bool operator==(const Evidence&) const = default;
};

void encode_to(Writer& w, const ValidatorEntry& e);
void decode_from(Reader& r, ValidatorEntry& e);
void encode_to(Writer& w, const UnbondingEntry& e);
void decode_from(Reader& r, UnbondingEntry& e);
void encode_to(Writer& w, const Registry& reg);
void decode_from(Reader& r, Registry& reg);
void encode_to(Writer& w, const EvidenceVote& v);
void decode_from(Reader& r, EvidenceVote& v);
void encode_to(Writer& w, const Evidence& e);
void decode_from(Reader& r, Evidence& e);
// A bare list of entries (the form genesis files carry).
void encode_to(Writer& w, const std::vector<ValidatorEntry>& entries);
void decode_from(Reader& r, std::vector<ValidatorEntry>& entries);

// hash of the encoded evidence under "l1.evidence.v1".
Hash evidence_hash(const Evidence& e);

// What a validator key signs to agree to be staked by `owner`: hash under
// "l1.stake.proof.v1" of chain id (u32 LE) followed by the owner address.
Hash stake_consent_digest(uint32_t chain_id, const Address& owner);

// The chain parameters staking depends on.
struct StakingParams {
  uint64_t min_stake = 10'000'000'000;    // least stake of a new validator
  uint64_t unbonding_ms = 1'209'600'000;  // how long withdrawn stake stays locked
  uint32_t max_missed_blocks = 200;       // consecutive misses that set aside
  uint32_t slash_bps = 500;               // share cut for double signing
};

// What the caller knows about the block being built or applied.
struct StakingContext {
  StakingParams params;
  uint64_t height = 0;
  uint64_t time_ms = 0;
  uint32_t chain_id = 0;
};

// A successful staking action: the new registry and the units to take from
// the sender's balance (the stake for Stake, 0 otherwise).
struct StakingOutcome {
  Registry registry;
  uint64_t debit = 0;
};

// Executes a Stake, Unstake or Unjail action sent by `sender`. Any other
// action is a caller's bug and stops the process.
Result<StakingOutcome, TxError> apply_staking_action(const Registry& registry,
                                                     const StakingContext& ctx,
                                                     const Address& sender, const Action& action);

// The ways evidence can be refused, in the order they are checked.
enum class EvidenceError : uint8_t {
  FutureHeight,
  NotSameVote,
  VotesAgree,
  AlreadyPunished,
  NothingAtStake,
  BadSignature,
  OnlyVoter,
};
std::string_view message(EvidenceError e);

// Checks one evidence record against the registry at the context's height
// and, if it holds, punishes the validator in place. On failure the registry
// is untouched.
Result<Unit, EvidenceError> apply_evidence(Registry& registry, const StakingContext& ctx,
                                           const Evidence& evidence);

// Would `evidence` apply in the block after the tip? Works on a copy.
Result<Unit, EvidenceError> check_evidence(const Registry& registry, const StakingParams& params,
                                           uint32_t chain_id, uint64_t tip_height,
                                           uint64_t tip_time_ms, const Evidence& evidence);

struct Payout {
  Address owner{};
  uint64_t amount = 0;
  bool operator==(const Payout&) const = default;
};

struct BeginBlockOutcome {
  Registry registry;
  std::vector<Payout> payouts;    // released unbonding coins, in list order
  std::vector<Evidence> applied;  // the evidence records that applied, in order
};

// The first evidence record of a strictly checked block that failed.
struct EvidenceFailure {
  size_t index = 0;  // position in the block's list, from 0
  EvidenceError reason{};
  bool operator==(const EvidenceFailure&) const = default;
};

// The per-block work, in order: rotate proposer priorities of the active
// entries; release unbonding entries due at the block time; count missed
// blocks against `previous` (the set that signed `last_commit`) and set
// aside validators that missed too many; apply `evidence`. In strict mode
// the first failing record fails the whole call; otherwise failing records
// are skipped and only those that applied are returned.
Result<BeginBlockOutcome, EvidenceFailure> begin_block(const Registry& registry,
                                                       const StakingContext& ctx,
                                                       const ValidatorSet& previous,
                                                       const Commit& last_commit,
                                                       const std::vector<Evidence>& evidence,
                                                       bool strict);

// The set of the next height: the entries not jailed, in registry order,
// power = stake.
ValidatorSet validator_set(const Registry& registry);

// Where the registry is stored in the state: hash of empty data under
// "l1.state.validators.v1". Here rather than with the other ledger keys so
// that light clients, which prove the registry, need only this file.
const Hash& registry_key();

}  // namespace z1
