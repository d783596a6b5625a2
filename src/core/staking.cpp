/*
 * Keeps the staking registry: bonded validator entries, coins still unbonding, removed addresses
 * and the burned total, together with the rules that change it. apply_staking_action sends stake,
 * unstake and unjail transactions to handlers that return an edited copy and leave the input
 * alone. begin_block runs the per-block steps in a fixed order on its own copy: rotation,
 * releases, missed-block jailing, then evidence. apply_evidence edits the registry it is given;
 * check_evidence runs it on a copy at the next height. validator_set derives the signing set from
 * entries that are not jailed, and registry_key is the state key whose proved bytes the light
 * client decodes.
 */
#include "core/staking.h"

#include <algorithm>
#include <limits>

#include "crypto/fault.h"
#include "crypto/hash.h"

namespace z1 {

namespace {

using u128 = unsigned __int128;

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// Counts every entry, jailed or not, when stake admits a new validator.
constexpr size_t kMaxValidators = 256;
// Returned by the find helpers when nothing matches.
constexpr size_t kNone = static_cast<size_t>(-1);

// Example: a = kU64Max - 5 and b = 10 give kU64Max instead of wrapping to 4.
uint64_t saturating_add(uint64_t a, uint64_t b) { return b > kU64Max - a ? kU64Max : a + b; }

// Position of the entry whose policy has address `a`, or kNone.
size_t find_by_address(const Registry& reg, const Address& a) {
  // Returns the first match, deriving each entry's address from its policy on every call.
  for (size_t i = 0; i < reg.validators.size(); ++i)
    if (address(reg.validators[i].policy) == a) return i;
  return kNone;
}

// Compares whole policies, unlike find_by_address.
size_t find_by_policy(const Registry& reg, const AuthPolicy& p) {
  for (size_t i = 0; i < reg.validators.size(); ++i)
    if (reg.validators[i].policy == p) return i;
  return kNone;
}

// Only entries that are not jailed count. This is the count behind the LastValidator, OnlyVoter
// and jailing guards.
size_t active_count(const Registry& reg) {
  return static_cast<size_t>(std::count_if(reg.validators.begin(), reg.validators.end(),
                                           [](const ValidatorEntry& e) { return !e.jailed; }));
}

// A joining or rejoining validator starts behind everyone already active.
int64_t joining_priority(const Registry& reg) {
  // Up to 256 u64 stakes can exceed u64, so the sum is kept in 128 bits.
  u128 active = 0;
  for (const ValidatorEntry& e : reg.validators)
    if (!e.jailed) active += e.stake;
  constexpr u128 kCap = static_cast<u128>(std::numeric_limits<int64_t>::max());
  // Capped at the int64 maximum before negation. Example: active stakes of 30 and 70 give -100.
  return -static_cast<int64_t>(active < kCap ? active : kCap);
}

bool is_removed(const Registry& reg, const Address& a) {
  return std::find(reg.removed.begin(), reg.removed.end(), a) != reg.removed.end();
}

UnbondingEntry leaving(const ValidatorEntry& e, uint64_t amount, const StakingContext& ctx) {
  // Release time is the block time plus the unbonding period, saturating. The recorded height is
  // what apply_evidence compares with the votes' height.
  return UnbondingEntry{e.owner, amount, saturating_add(ctx.time_ms, ctx.params.unbonding_ms),
                        e.policy, ctx.height};
}

Result<StakingOutcome, TxError> stake(const Registry& registry, const StakingContext& ctx,
                                      const Address& sender, const Action::Stake& a) {
  using K = TxError::Kind;
  if (!validate(a.validator).ok()) return Err{TxError(K::BadValidatorKey)};
  const Address addr = address(a.validator);
  // A removed address can neither top up nor bond again.
  if (is_removed(registry, addr)) return Err{TxError(K::Tombstoned)};

  // A top-up skips min_stake, the size cap, the unbonding check and the consent proof.
  if (size_t i = find_by_policy(registry, a.validator); i != kNone) {
    // Top-up: the owner adds to its own validator; consent was given once.
    const ValidatorEntry& e = registry.validators[i];
    if (e.owner != sender) return Err{TxError(K::NotValidatorOwner)};
    if (a.amount == 0) return Err{TxError(K::StakeTooSmall)};
    // Keeps e.stake + a.amount within u64.
    if (a.amount > kU64Max - e.stake) return Err{TxError(K::Overflow)};
    // The outcome carries a.amount with the new registry; unstake and unjail carry 0.
    StakingOutcome out{registry, a.amount};
    out.registry.validators[i].stake += a.amount;
    return out;
  }

  // A zero stake is refused even where min_stake is 0: a validator without
  // power would make the set invalid.
  if (a.amount < ctx.params.min_stake || a.amount == 0) return Err{TxError(K::StakeTooSmall)};
  if (registry.validators.size() >= kMaxValidators) return Err{TxError(K::ValidatorSetFull)};
  // A key with coins still unbonding cannot rejoin until begin_block releases them.
  for (const UnbondingEntry& u : registry.unbonding)
    if (address(u.policy) == addr) return Err{TxError(K::ValidatorKeyUnbonding)};
  // The digest binds the chain id and the sender, so a consent made for one owner or chain does
  // not serve another.
  if (!verify(a.validator, stake_consent_digest(ctx.chain_id, sender), a.proof))
    return Err{TxError(K::BadStakeProof)};

  StakingOutcome out{registry, a.amount};
  out.registry.validators.push_back(
      ValidatorEntry{a.validator, a.amount, sender, false, 0, joining_priority(registry)});
  return out;
}

Result<StakingOutcome, TxError> unstake(const Registry& registry, const StakingContext& ctx,
                                        const Address& sender, const Address& validator) {
  using K = TxError::Kind;
  size_t i = find_by_address(registry, validator);
  if (i == kNone) return Err{TxError(K::UnknownValidator)};
  const ValidatorEntry& e = registry.validators[i];
  if (e.owner != sender) return Err{TxError(K::NotValidatorOwner)};
  // A jailed entry can always leave. The last active one cannot, so unstake never empties the set.
  if (!e.jailed && active_count(registry) == 1) return Err{TxError(K::LastValidator)};

  StakingOutcome out{registry, 0};
  // The whole stake starts unbonding; nothing is paid out at this point.
  out.registry.unbonding.push_back(leaving(e, e.stake, ctx));
  out.registry.validators.erase(out.registry.validators.begin() + static_cast<ptrdiff_t>(i));
  return out;
}

Result<StakingOutcome, TxError> unjail(const Registry& registry, const Address& sender,
                                       const Address& validator) {
  using K = TxError::Kind;
  size_t i = find_by_address(registry, validator);
  if (i == kNone) return Err{TxError(K::UnknownValidator)};
  const ValidatorEntry& e = registry.validators[i];
  if (e.owner != sender) return Err{TxError(K::NotValidatorOwner)};
  if (!e.jailed) return Err{TxError(K::NotJailed)};

  StakingOutcome out{registry, 0};
  ValidatorEntry& back = out.registry.validators[i];
  back.jailed = false;
  back.missed = 0;
  // Computed on the input registry, where this entry is still jailed, so its own stake is not
  // counted.
  back.priority = joining_priority(registry);
  return out;
}

// floor(x * bps / 10,000) with bps already capped at 10,000.
uint64_t cut(uint64_t x, uint32_t bps) { return static_cast<uint64_t>(u128(x) * bps / 10'000); }

}  // namespace

// Field order here is the wire order that decode_from follows.
void encode_to(Writer& w, const ValidatorEntry& e) {
  encode_to(w, e.policy);
  w.u64(e.stake);
  w.fixed(e.owner);
  w.boolean(e.jailed);
  w.u32(e.missed);
  w.i64(e.priority);
}

void decode_from(Reader& r, ValidatorEntry& e) {
  decode_from(r, e.policy);
  e.stake = r.u64();
  e.owner = r.fixed<32>();
  e.jailed = r.boolean();
  e.missed = r.u32();
  e.priority = r.i64();
}

void encode_to(Writer& w, const UnbondingEntry& e) {
  w.fixed(e.owner);
  w.u64(e.amount);
  w.u64(e.release_ms);
  encode_to(w, e.policy);
  w.u64(e.height);
}

void decode_from(Reader& r, UnbondingEntry& e) {
  e.owner = r.fixed<32>();
  e.amount = r.u64();
  e.release_ms = r.u64();
  decode_from(r, e.policy);
  e.height = r.u64();
}

void encode_to(Writer& w, const std::vector<ValidatorEntry>& entries) {
  w.list(entries, [](Writer& w, const ValidatorEntry& e) { encode_to(w, e); });
}

void decode_from(Reader& r, std::vector<ValidatorEntry>& entries) {
  r.list(entries, [](Reader& r, ValidatorEntry& e) { decode_from(r, e); });
}

// This encoding gives the bytes that light clients decode after proving them under registry_key().
void encode_to(Writer& w, const Registry& reg) {
  encode_to(w, reg.validators);
  w.list(reg.unbonding, [](Writer& w, const UnbondingEntry& e) { encode_to(w, e); });
  w.list(reg.removed, [](Writer& w, const Address& a) { w.fixed(a); });
  w.u64(reg.burned);
}

void decode_from(Reader& r, Registry& reg) {
  decode_from(r, reg.validators);
  r.list(reg.unbonding, [](Reader& r, UnbondingEntry& e) { decode_from(r, e); });
  r.list(reg.removed, [](Reader& r, Address& a) { a = r.fixed<32>(); });
  reg.burned = r.u64();
}

void encode_to(Writer& w, const EvidenceVote& v) {
  encode_to(w, v.step);
  w.u64(v.height);
  w.u32(v.round);
  w.optional(v.block, [](Writer& w, const Hash& h) { w.fixed(h); });
  encode_to(w, v.sigs);
}

void decode_from(Reader& r, EvidenceVote& v) {
  decode_from(r, v.step);
  v.height = r.u64();
  v.round = r.u32();
  r.optional(v.block, [](Reader& r, Hash& h) { h = r.fixed<32>(); });
  decode_from(r, v.sigs);
}

void encode_to(Writer& w, const Evidence& e) {
  w.fixed(e.validator);
  encode_to(w, e.first);
  encode_to(w, e.second);
}

void decode_from(Reader& r, Evidence& e) {
  e.validator = r.fixed<32>();
  decode_from(r, e.first);
  decode_from(r, e.second);
}

// Hashes the full encoding under its own domain, so any change to either vote gives a different
// hash.
Hash evidence_hash(const Evidence& e) { return hash(domains::kEvidence, encode(e)); }

Hash stake_consent_digest(uint32_t chain_id, const Address& owner) {
  uint8_t id[4];
  // Chain id bytes are little-endian: 0x01020304 gives 04 03 02 01.
  for (int i = 0; i < 4; ++i) id[i] = static_cast<uint8_t>(chain_id >> (8 * i));
  return hash_parts(domains::kStakeProof, {ByteView(id, 4), ByteView(owner)});
}

Result<StakingOutcome, TxError> apply_staking_action(const Registry& registry,
                                                     const StakingContext& ctx,
                                                     const Address& sender, const Action& action) {
  if (const auto* a = action.get<Action::Stake>()) return stake(registry, ctx, sender, *a);
  if (const auto* a = action.get<Action::Unstake>())
    return unstake(registry, ctx, sender, a->validator);
  if (const auto* a = action.get<Action::Unjail>()) return unjail(registry, sender, a->validator);
  // Callers must pass only the three staking actions; anything else stops here.
  fault_stop("staking action expected");
}

std::string_view message(EvidenceError e) {
  switch (e) {
    case EvidenceError::FutureHeight:
      return "the votes are for a height the chain has not reached";
    case EvidenceError::NotSameVote:
      return "the two votes are not for the same height, round and step";
    case EvidenceError::VotesAgree:
      return "the two votes agree";
    case EvidenceError::AlreadyPunished:
      return "validator already punished";
    case EvidenceError::NothingAtStake:
      return "validator had nothing at stake at that height";
    case EvidenceError::BadSignature:
      return "a vote in the evidence is not signed by the validator";
    case EvidenceError::OnlyVoter:
      return "the only voting validator cannot be removed";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

Result<Unit, EvidenceError> apply_evidence(Registry& registry, const StakingContext& ctx,
                                           const Evidence& evidence) {
  using E = EvidenceError;
  const EvidenceVote& first = evidence.first;
  const EvidenceVote& second = evidence.second;
  const uint64_t h = ctx.height;
  // ctx.height is the block being applied; check_evidence passes tip + 1, so votes at the tip are
  // accepted.
  if (first.height > h) return Err{E::FutureHeight};
  if (first.step != second.step || first.height != second.height || first.round != second.round)
    return Err{E::NotSameVote};
  // Equal blocks, both absent or the same hash, are no conflict.
  if (first.block == second.block) return Err{E::VotesAgree};
  if (is_removed(registry, evidence.validator)) return Err{E::AlreadyPunished};

  // The key it voted with: still bonded, or coins that left at or after the
  // votes' height (so they were at stake when it voted).
  const size_t entry = find_by_address(registry, evidence.validator);
  const AuthPolicy* policy = nullptr;
  if (entry != kNone) {
    policy = &registry.validators[entry].policy;
  } else {
    for (const UnbondingEntry& u : registry.unbonding) {
      if (u.height >= first.height && address(u.policy) == evidence.validator) {
        policy = &u.policy;
        break;
      }
    }
  }
  if (!policy) return Err{E::NothingAtStake};

  // Both votes must verify against the policy found above.
  for (const EvidenceVote* v : {&first, &second}) {
    const Hash d = vote_digest(ctx.chain_id, v->step, v->height, v->round, v->block);
    if (!verify(*policy, d, v->sigs)) return Err{E::BadSignature};
  }
  // Only a bonded, active entry that is the last active one is protected.
  if (entry != kNone && !registry.validators[entry].jailed && active_count(registry) == 1)
    return Err{E::OnlyVoter};

  // Punish: cut the coins still unbonding from that height on, then the
  // stake, which starts unbonding itself.
  const uint32_t bps = std::min<uint32_t>(ctx.params.slash_bps, 10'000);
  u128 total_cut = 0;
  // Example: bps 500 on an unbonding 2000 cuts 100 and leaves 1900.
  for (UnbondingEntry& u : registry.unbonding) {
    if (u.height >= first.height && address(u.policy) == evidence.validator) {
      const uint64_t c = cut(u.amount, bps);
      u.amount -= c;
      total_cut += c;
    }
  }
  if (entry != kNone) {
    // Copied before erase, which invalidates references into the vector.
    const ValidatorEntry e = registry.validators[entry];
    const uint64_t c = cut(e.stake, bps);
    total_cut += c;
    registry.validators.erase(registry.validators.begin() + static_cast<ptrdiff_t>(entry));
    // The remainder unbonds from this block's time.
    registry.unbonding.push_back(leaving(e, e.stake - c, ctx));
  }
  // Burned coins were part of the supply, which fits in u64.
  if (total_cut > kU64Max - registry.burned) fault_stop("supply fits in u64");
  registry.burned += static_cast<uint64_t>(total_cut);
  // Recording the address makes repeated evidence AlreadyPunished and makes stake refuse the key.
  registry.removed.push_back(evidence.validator);
  return Unit{};
}

Result<Unit, EvidenceError> check_evidence(const Registry& registry, const StakingParams& params,
                                           uint32_t chain_id, uint64_t tip_height,
                                           uint64_t tip_time_ms, const Evidence& evidence) {
  // Run on a copy so the caller's registry is untouched, as if the evidence arrived in the block
  // after the tip.
  Registry copy = registry;
  StakingContext ctx{params, tip_height + 1, tip_time_ms, chain_id};
  return apply_evidence(copy, ctx, evidence);
}

Result<BeginBlockOutcome, EvidenceFailure> begin_block(const Registry& registry,
                                                       const StakingContext& ctx,
                                                       const ValidatorSet& previous,
                                                       const Commit& last_commit,
                                                       const std::vector<Evidence>& evidence,
                                                       bool strict) {
  // Starts from a copy of `registry`; each step below edits `reg` in turn.
  BeginBlockOutcome out{registry, {}, {}};
  Registry& reg = out.registry;

  // 1. One rotation step over the active entries, as the set sees them.
  {
    // `where` maps each pair back to its registry index, so updated priorities return to the right
    // entries.
    std::vector<PriorityPower> pairs;
    std::vector<size_t> where;
    for (size_t i = 0; i < reg.validators.size(); ++i) {
      if (reg.validators[i].jailed) continue;
      pairs.emplace_back(reg.validators[i].priority, reg.validators[i].stake);
      where.push_back(i);
    }
    advance_priorities(pairs);
    for (size_t k = 0; k < where.size(); ++k) reg.validators[where[k]].priority = pairs[k].first;
  }

  // 2. Release what is due at this block's time.
  {
    std::vector<UnbondingEntry> kept;
    kept.reserve(reg.unbonding.size());
    for (UnbondingEntry& u : reg.unbonding) {
      // Due when release_ms is at most the block time. A zero amount, for example after a 10,000
      // bps cut, is dropped with no payout.
      if (u.release_ms <= ctx.time_ms) {
        if (u.amount > 0) out.payouts.push_back({u.owner, u.amount});
      } else {
        kept.push_back(std::move(u));
      }
    }
    reg.unbonding = std::move(kept);
  }

  // 3. Missed blocks of the set that signed the previous block.
  if (!previous.validators.empty()) {
    // Indexed by position in `previous`; signature indices outside it are ignored.
    std::vector<bool> signed_it(previous.validators.size(), false);
    for (const CommitSig& s : last_commit.sigs)
      if (s.validator < signed_it.size()) signed_it[s.validator] = true;
    size_t active = active_count(reg);
    for (size_t i = 0; i < previous.validators.size(); ++i) {
      // Matched by policy, since indices in `previous` differ from registry positions. Validators
      // that left since are skipped.
      const size_t j = find_by_policy(reg, previous.validators[i].policy);
      if (j == kNone) continue;
      ValidatorEntry& e = reg.validators[j];
      if (signed_it[i]) {
        e.missed = 0;
      } else if (e.missed != std::numeric_limits<uint32_t>::max()) {
        ++e.missed;
      }
      // A validator that signed this block is never set aside, even with a
      // limit of 0; the last active one never is either.
      if (!signed_it[i] && e.missed >= ctx.params.max_missed_blocks && !e.jailed && active >= 2) {
        e.jailed = true;
        e.missed = 0;
        --active;
      }
    }
  }

  // 4. Double-sign evidence.
  for (size_t k = 0; k < evidence.size(); ++k) {
    auto applied = apply_evidence(reg, ctx, evidence[k]);
    if (!applied.ok()) {
      // Strict mode stops at the first failing evidence and reports its index; otherwise only
      // applied evidence is recorded.
      if (strict) return Err{EvidenceFailure{k, applied.error()}};
      continue;
    }
    out.applied.push_back(evidence[k]);
  }
  return out;
}

ValidatorSet validator_set(const Registry& registry) {
  ValidatorSet set;
  for (const ValidatorEntry& e : registry.validators)
    if (!e.jailed) set.validators.push_back(Validator{e.policy, e.stake, e.priority});
  return set;
}

const Hash& registry_key() {
  // Computed once from its domain over empty bytes and reused on every call.
  static const Hash key = hash(domains::kStateValidators, ByteView{});
  return key;
}

}  // namespace z1
