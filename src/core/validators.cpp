#include "core/validators.h"

#include <algorithm>
#include <limits>

#include "crypto/hash.h"

namespace z1 {

namespace {

using u128 = unsigned __int128;
using i128 = __int128;

// Exact sum of all powers; 256 (or even 2^32) u64 values cannot reach 2^128.
u128 wide_total(const ValidatorSet& set) {
  u128 total = 0;
  for (const Validator& v : set.validators) total += v.power;
  return total;
}

}  // namespace

void encode_to(Writer& w, Step s) { w.u8(static_cast<uint8_t>(s)); }

void decode_from(Reader& r, Step& s) {
  uint8_t b = r.u8();
  if (!r.ok()) return;
  if (b != static_cast<uint8_t>(Step::Prevote) && b != static_cast<uint8_t>(Step::Precommit)) {
    r.fail({DecodeError::Kind::UnexpectedTag, b});
    return;
  }
  s = static_cast<Step>(b);
}

void encode_to(Writer& w, const Validator& v) {
  encode_to(w, v.policy);
  w.u64(v.power);
  w.i64(v.priority);
}

void decode_from(Reader& r, Validator& v) {
  decode_from(r, v.policy);
  v.power = r.u64();
  v.priority = r.i64();
}

void encode_to(Writer& w, const ValidatorSet& s) {
  w.list(s.validators, [](Writer& w, const Validator& v) { encode_to(w, v); });
}

// A set that lists a validator twice, or one without power, is never made
// by the registry; read from a file or a peer it could count one signature
// twice or skew every threshold, so it does not read at all. The decoding
// messages are a fixed few: such bytes read as input of the wrong shape.
void decode_from(Reader& r, ValidatorSet& s) {
  r.list(s.validators, [](Reader& r, Validator& v) { decode_from(r, v); });
  if (!r.ok()) return;
  const auto& vs = s.validators;
  for (size_t i = 0; i < vs.size(); ++i) {
    bool repeated = false;
    for (size_t j = 0; j < i && !repeated; ++j) repeated = vs[j].policy == vs[i].policy;
    if (vs[i].power == 0 || repeated) {
      r.fail({DecodeError::Kind::UnexpectedLength, 0});
      return;
    }
  }
}

void encode_to(Writer& w, const CommitSig& c) {
  w.u16(c.validator);
  encode_to(w, c.sigs);
}

void decode_from(Reader& r, CommitSig& c) {
  c.validator = r.u16();
  decode_from(r, c.sigs);
}

void encode_to(Writer& w, const Commit& c) {
  w.u32(c.round);
  w.list(c.sigs, [](Writer& w, const CommitSig& s) { encode_to(w, s); });
}

void decode_from(Reader& r, Commit& c) {
  c.round = r.u32();
  r.list(c.sigs, [](Reader& r, CommitSig& s) { decode_from(r, s); });
}

Bytes vote_record(uint32_t chain_id, Step step, uint64_t height, uint32_t round,
                  const std::optional<Hash>& block) {
  Writer w(50);
  w.u32(chain_id);
  encode_to(w, step);
  w.u64(height);
  w.u32(round);
  w.optional(block, [](Writer& w, const Hash& h) { w.fixed(h); });
  return w.take();
}

Hash vote_digest(uint32_t chain_id, Step step, uint64_t height, uint32_t round,
                 const std::optional<Hash>& block) {
  return hash(domains::kConsensusVote, vote_record(chain_id, step, height, round, block));
}

Result<Unit, std::string> validate(const ValidatorSet& set) {
  const auto& vs = set.validators;
  if (vs.empty() || vs.size() > 256)
    return Err{std::string("validator set must hold between 1 and 256 validators")};
  uint64_t sum = 0;
  for (size_t i = 0; i < vs.size(); ++i) {
    const Validator& v = vs[i];
    if (v.power == 0) return Err{std::string("validator power must be more than zero")};
    if (v.power > std::numeric_limits<uint64_t>::max() - sum)
      return Err{std::string("total validator power too large")};
    sum += v.power;
    if (!validate(v.policy).ok()) return Err{std::string("validator has a malformed key policy")};
    for (size_t j = 0; j < i; ++j)
      if (vs[j].policy == v.policy) return Err{std::string("the same validator is listed twice")};
  }
  return Unit{};
}

uint64_t total_power(const ValidatorSet& set) {
  u128 total = wide_total(set);
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  return total > kMax ? kMax : static_cast<uint64_t>(total);
}

bool exceeds_two_thirds(const ValidatorSet& set, uint64_t power) {
  return u128(3) * power > u128(2) * wide_total(set);
}

bool exceeds_one_third(const ValidatorSet& set, uint64_t power) {
  return u128(3) * power > wide_total(set);
}

bool verify_commit(const ValidatorSet& set, uint32_t chain_id, uint64_t height, const Hash& block,
                   const Commit& commit, SignatureVerifier& verifier) {
  const Hash d = vote_digest(chain_id, Step::Precommit, height, commit.round, block);
  if (commit.sigs.empty()) return false;
  u128 signed_power = 0;
  for (size_t i = 0; i < commit.sigs.size(); ++i) {
    const CommitSig& entry = commit.sigs[i];
    if (entry.validator >= set.validators.size()) return false;
    if (i > 0 && entry.validator <= commit.sigs[i - 1].validator) return false;
    const Validator& v = set.validators[entry.validator];
    // Exact count, strictly increasing in-range key indices, every signature
    // valid under the key it names.
    if (!verify(v.policy, d, entry.sigs, verifier)) return false;
    signed_power += v.power;
  }
  // A valid set's powers sum within u64, so the signed part does too; an
  // invalid one cannot pass by wrapping.
  if (signed_power > std::numeric_limits<uint64_t>::max()) return false;
  return exceeds_two_thirds(set, static_cast<uint64_t>(signed_power));
}

size_t advance_priorities(std::vector<PriorityPower>& entries) {
  if (entries.empty()) return 0;
  i128 total = 0;
  for (const auto& e : entries) total += e.second;
  const i128 lo = -2 * total, hi = 2 * total;
  auto clamp = [&](i128 v) { return v < lo ? lo : (v > hi ? hi : v); };

  std::vector<i128> next(entries.size());
  size_t pick = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    next[i] = clamp(i128(entries[i].first) + i128(entries[i].second));
    if (next[i] > next[pick]) pick = i;
  }
  next[pick] = clamp(next[pick] - total);

  // With a total power above 2^62 the clamp bounds leave the i64 range; such
  // values are held at the i64 limits rather than wrapped.
  constexpr i128 kMin = std::numeric_limits<int64_t>::min();
  constexpr i128 kMax = std::numeric_limits<int64_t>::max();
  for (size_t i = 0; i < entries.size(); ++i)
    entries[i].first = static_cast<int64_t>(std::clamp(next[i], kMin, kMax));
  return pick;
}

uint16_t proposer(const ValidatorSet& set, uint32_t round) {
  std::vector<PriorityPower> copy;
  copy.reserve(set.validators.size());
  for (const Validator& v : set.validators) copy.emplace_back(v.priority, v.power);
  size_t pick = 0;
  for (uint64_t step = 0; step <= round; ++step) pick = advance_priorities(copy);
  return static_cast<uint16_t>(pick);
}

std::optional<Address> address_of(const ValidatorSet& set, size_t index) {
  if (index >= set.validators.size()) return std::nullopt;
  return address(set.validators[index].policy);
}

}  // namespace z1
