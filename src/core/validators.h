// Validator sets and commits: who may sign at a height and with what weight,
// the signatures that make a block final, and the deterministic rotation
// that names each round's proposer.
//
// A validator is named by its position in the set (u16 in commits and
// votes). The order comes from the staking registry and is part of
// consensus. A block is final once validators holding strictly more than
// two-thirds of the power precommitted it; every threshold is computed in
// 128-bit arithmetic so no product or sum can wrap.
//
// Everything here is a pure function of its arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/bytes.h"
#include "crypto/encoding.h"
#include "crypto/policy.h"
#include "crypto/result.h"

namespace z1 {

// The two vote steps. Encoded as one byte; any other byte fails to decode
// with "Unexpected variant tag: " and the byte.
enum class Step : uint8_t { Prevote = 1, Precommit = 2 };

void encode_to(Writer& w, Step s);
void decode_from(Reader& r, Step& s);

struct Validator {
  AuthPolicy policy;
  uint64_t power = 0;     // locked stake in units
  int64_t priority = 0;   // proposer rotation state
  bool operator==(const Validator&) const = default;
};

struct ValidatorSet {
  std::vector<Validator> validators;
  bool operator==(const ValidatorSet&) const = default;
};

// One validator's precommit signatures inside a commit.
struct CommitSig {
  uint16_t validator = 0;            // index in the set
  std::vector<IndexedSig> sigs;      // strictly increasing key index
  bool operator==(const CommitSig&) const = default;
};

struct Commit {
  uint32_t round = 0;
  std::vector<CommitSig> sigs;       // strictly increasing validator index
  bool operator==(const Commit&) const = default;
};

void encode_to(Writer& w, const Validator& v);
void decode_from(Reader& r, Validator& v);
void encode_to(Writer& w, const ValidatorSet& s);
void decode_from(Reader& r, ValidatorSet& s);
void encode_to(Writer& w, const CommitSig& c);
void decode_from(Reader& r, CommitSig& c);
void encode_to(Writer& w, const Commit& c);
void decode_from(Reader& r, Commit& c);

// The record every vote signs: chain id u32, step u8, height u64, round u32,
// optional block hash. 50 bytes for a block vote, 18 for a nil vote.
Bytes vote_record(uint32_t chain_id, Step step, uint64_t height, uint32_t round,
                  const std::optional<Hash>& block);
// hash of vote_record under "l1.consensus.vote.v1".
Hash vote_digest(uint32_t chain_id, Step step, uint64_t height, uint32_t round,
                 const std::optional<Hash>& block);

// Success, or the first of five fixed messages that applies: size 1..256;
// then per validator in order: power > 0, running sum fits in u64, policy
// valid, policy not listed earlier.
Result<Unit, std::string> validate(const ValidatorSet& set);

// Sum of all powers. Exact for any set that passes validate; saturates at
// 2^64 - 1 for one that would overflow.
uint64_t total_power(const ValidatorSet& set);

// 3p > 2 * total (strictly more than two-thirds) and 3p > total, both over
// the exact 128-bit total.
bool exceeds_two_thirds(const ValidatorSet& set, uint64_t power);
bool exceeds_one_third(const ValidatorSet& set, uint64_t power);

// True when `commit` holds valid precommits for `block` at `height` by
// validators of `set` with more than two-thirds of its power. Any defective
// entry rejects the whole commit; the reason is not reported.
// Signatures go through `verifier`.
bool verify_commit(const ValidatorSet& set, uint32_t chain_id, uint64_t height, const Hash& block,
                   const Commit& commit, SignatureVerifier& verifier = plain_verifier());

// (priority, power) of each validator in set order.
using PriorityPower = std::pair<int64_t, uint64_t>;

// One step of the proposer rotation, in place: every priority grows by its
// power, the highest (lowest position on ties) is picked and loses the total
// power. Priorities are kept within +-2 * total power, and within i64.
// Returns the picked position (0 for an empty list, which is left alone).
size_t advance_priorities(std::vector<PriorityPower>& entries);

// The proposer of `round` at this set's height: round + 1 rotation steps on
// a copy of the stored priorities. The set is not changed.
uint16_t proposer(const ValidatorSet& set, uint32_t round);

// Address of the policy at `index`, or nothing when out of range.
std::optional<Address> address_of(const ValidatorSet& set, size_t index);

}  // namespace z1
