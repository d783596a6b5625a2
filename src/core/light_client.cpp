/*
 * Implements the light-client checks: encoding for trusted points and light blocks, a single-block
 * check, and a walk that chains such checks up to a target. verify_light_block ties the block to
 * the trusted point and gets the signing set through signing_set and proved_set. It checks the
 * commit against that set and, on a skip, measures overlap with trusted_signed_power. verify_to
 * keeps a stack of blocks still to reach. It pushes a fetched next height or bisection pivot
 * whenever the top block cannot yet be checked. It pops a block once it is accepted, moving the
 * trusted point forward.
 */
#include "core/light_client.h"

#include <limits>

#include "core/staking.h"

namespace z1 {

// Fields are written in the order decode_from reads them, and that order is the wire format, so
// both sides must change together.
void encode_to(Writer& w, const TrustedPoint& p) {
  w.u64(p.height);
  w.fixed(p.hash);
  w.u64(p.time_ms);
  encode_to(w, p.next);
}

void decode_from(Reader& r, TrustedPoint& p) {
  p.height = r.u64();
  p.hash = r.fixed<32>();
  p.time_ms = r.u64();
  decode_from(r, p.next);
}

void encode_to(Writer& w, const ProvedRegistry& p) {
  w.bytes(p.registry);
  encode_to(w, p.proof);
}

void decode_from(Reader& r, ProvedRegistry& p) {
  p.registry = r.bytes();
  decode_from(r, p.proof);
}

void encode_to(Writer& w, const LightBlock& b) {
  encode_to(w, b.header);
  encode_to(w, b.commit);
  encode_to(w, b.parent);
  encode_to(w, b.parent_registry);
  // Goes through w.optional so that decode_from's r.optional turns an absent registry back into
  // nullopt.
  w.optional(b.registry, [](Writer& ww, const ProvedRegistry& p) { encode_to(ww, p); });
}

void decode_from(Reader& r, LightBlock& b) {
  decode_from(r, b.header);
  decode_from(r, b.commit);
  decode_from(r, b.parent);
  decode_from(r, b.parent_registry);
  r.optional(b.registry, [](Reader& rr, ProvedRegistry& p) { decode_from(rr, p); });
}

std::string_view message(LightError e) {
  switch (e) {
    case LightError::OtherChain: return "The header is for a different chain";
    case LightError::NotNewer: return "The block is not newer than the block already checked";
    case LightError::BrokenLink: return "The block's parent header is not the one its parent link names";
    case LightError::Forked: return "The block does not descend from the block already checked";
    case LightError::Expired:
      return "The last checked block is older than the unbonding period, so a jump from it cannot be trusted";
    case LightError::NoSkipFromHere: return "The first step from the genesis must be block 1";
    case LightError::SetNotProven: return "The validator set is not the one in the parent block's state";
    case LightError::BadSet: return "The parent block's state gives no valid validator set";
    case LightError::NotSigned: return "The block is not signed by more than two-thirds of its validators";
    case LightError::TooLittleOverlap:
      return "Validators already trusted hold no more than a third of the power that signed the block";
    case LightError::NextNotProven: return "The validator set after the block is not the one in its state";
  }
  // Reached only for a value outside the enumerators, such as a cast from an unlisted uint8_t.
  return "";
}

namespace {

// The validator set a proved registry gives under `root`.
Result<ValidatorSet, LightError> proved_set(const Hash& root, const ProvedRegistry& p, LightError not_proven) {
  // The proof is checked before decoding, so bytes not under `root` fail as `not_proven` whatever
  // they hold. Callers pass SetNotProven for the parent's registry and NextNotProven for the
  // block's own.
  if (!verify_proof(root, registry_key(), ByteView(p.registry), p.proof)) return Err{not_proven};
  auto registry = decode_exact<Registry>(p.registry);
  // The bytes are proven under the root, so a decode failure means the state itself gives no set:
  // BadSet, not `not_proven`.
  if (!registry) return Err{LightError::BadSet};
  // Derived with the same validator_set that block application uses, which drops jailed entries.
  ValidatorSet set = validator_set(registry.value());
  if (!validate(set).ok()) return Err{LightError::BadSet};
  return set;
}

// Power of `trusted` whose validators (by policy) signed `commit` as
// members of `signing`. The commit's signatures are checked elsewhere.
uint64_t trusted_signed_power(const ValidatorSet& trusted, const ValidatorSet& signing, const Commit& commit) {
  uint64_t power = 0;
  for (const CommitSig& c : commit.sigs) {
    // A signer index outside `signing` adds no power instead of failing; verify_commit judges the
    // signatures.
    if (c.validator >= signing.validators.size()) continue;
    const AuthPolicy& policy = signing.validators[c.validator].policy;
    for (const Validator& v : trusted.validators) {
      // Matched by policy, not index, because the two sets can order validators differently.
      // Example: trusted {A:10, B:20} and signers A and C give 10.
      if (v.policy == policy) {
        power += v.power;  // a valid set's total fits in u64
        break;
      }
    }
  }
  return power;
}

}  // namespace

Result<ValidatorSet, LightError> signing_set(const LightBlock& block) {
  const Header& h = block.header;
  // Height 0 has no parent, the parent must sit exactly one height below, and it must hash to the
  // block's parent link. Example: block 5 needs a parent at height 4 with block_hash equal to
  // h.parent.
  if (h.height == 0 || block.parent.height + 1 != h.height || block_hash(block.parent) != h.parent) {
    return Err{LightError::BrokenLink};
  }
  // The signing set comes from the parent's proved state, never from what the node claims.
  return proved_set(block.parent.state_root, block.parent_registry, LightError::SetNotProven);
}

Result<LightAccepted, LightError> verify_light_block(const TrustedPoint& trusted, const LightBlock& block,
                                                     const LightParams& params, uint64_t now_ms,
                                                     SignatureVerifier& verifier) {
  const Header& h = block.header;
  if (h.chain_id != params.chain_id) return Err{LightError::OtherChain};
  // Computed once, because both the same-height comparison and the commit check need it.
  const Hash hash = block_hash(h);
  if (h.height < trusted.height) return Err{LightError::NotNewer};
  if (h.height == trusted.height) {
    if (hash != trusted.hash) return Err{LightError::Forked};
    // Same block as the trusted one: the point is returned unchanged with 0 signers, so verify_to
    // does not count it as checked.
    return LightAccepted{trusted, 0, trusted.next.validators.size()};
  }
  const bool adjacent = h.height == trusted.height + 1;
  if (adjacent) {
    // With this link, signing_set's hash check makes block.parent the trusted header itself, so
    // its state root is already trusted.
    if (h.parent != trusted.hash) return Err{LightError::Forked};
  } else {
    // A point with no set, such as the genesis, cannot skip. This is refused before the expiry
    // check.
    if (trusted.next.validators.empty()) return Err{LightError::NoSkipFromHere};
    // Saturates instead of wrapping. Example: time 1000 and unbonding 500 give limit 1500, and
    // now_ms = 1500 is already Expired.
    const uint64_t limit = trusted.time_ms > std::numeric_limits<uint64_t>::max() - params.unbonding_ms
                               ? std::numeric_limits<uint64_t>::max()
                               : trusted.time_ms + params.unbonding_ms;
    if (now_ms >= limit) return Err{LightError::Expired};
  }
  auto set = signing_set(block);
  if (!set) return Err{set.error()};
  if (!verify_commit(set.value(), params.chain_id, h.height, hash, block.commit, verifier)) {
    return Err{LightError::NotSigned};
  }
  // Overlap is asked only of skips. On an adjacent step the parent link alone ties the signing set
  // to trusted state.
  if (!adjacent && !exceeds_one_third(trusted.next, trusted_signed_power(trusted.next, set.value(), block.commit))) {
    return Err{LightError::TooLittleOverlap};
  }
  // The point stays nullopt unless the block brought its own proved registry.
  LightAccepted out{std::nullopt, block.commit.sigs.size(), set.value().validators.size()};
  if (block.registry) {
    auto next = proved_set(h.state_root, *block.registry, LightError::NextNotProven);
    if (!next) return Err{next.error()};
    // The new point keeps this header's time, so later skips measure expiry from it.
    out.point = TrustedPoint{h.height, hash, h.time_ms, std::move(next).value()};
  }
  return out;
}

// With time 0 and an empty set, any skip from here fails NoSkipFromHere first.
TrustedPoint genesis_point(const Hash& genesis_hash) { return TrustedPoint{0, genesis_hash, 0, {}}; }

uint64_t bisection_pivot(uint64_t from, uint64_t to) {
  // Written as from + (to - from) / 2 so it cannot overflow. Example: 10 and 20 give 15.
  const uint64_t mid = from + (to - from) / 2;
  // With to = from + 1, mid equals from, so from + 1 is returned and each bisection still moves
  // forward.
  return mid > from ? mid : from + 1;
}

Result<LightWalk, std::string> verify_to(const TrustedPoint& trusted, const LightBlock& target,
                                         const LightParams& params, uint64_t now_ms, const LightSource& fetch,
                                         SignatureVerifier& verifier) {
  LightWalk walk{trusted, {}, 0};
  // Blocks still to reach, the target at the bottom; each one above is a
  // pivot between the current point and the one below it.
  std::vector<LightBlock> pending{target};
  while (!pending.empty()) {
    // `b` refers into `pending`. Each push_back below is followed directly by continue, which
    // reads the back again.
    const LightBlock& b = pending.back();
    const uint64_t height = b.header.height;
    // A point without a set first steps to the very next height. Example: from genesis point 0 to
    // target 100, block 1 is fetched and checked, then 100 is tried from 1.
    if (walk.point.next.validators.empty() && height > walk.point.height + 1) {
      auto step = fetch(walk.point.height + 1);
      if (!step) return Err{step.error()};
      pending.push_back(std::move(step).value());
      continue;
    }
    auto r = verify_light_block(walk.point, b, params, now_ms, verifier);
    if (!r) {
      // Only an overlap shortfall bisects. Any other refusal ends the walk with its message.
      if (r.error() != LightError::TooLittleOverlap) return Err{std::string(message(r.error()))};
      // The pivot goes above `b`. Once it is accepted it becomes the point, and `b` is tried again
      // from there.
      auto mid = fetch(bisection_pivot(walk.point.height, height));
      if (!mid) return Err{mid.error()};
      pending.push_back(std::move(mid).value());
      continue;
    }
    // The same-height case reports 0 signers, so it does not add to `checked`.
    if (r.value().signers > 0) ++walk.checked;
    const bool last = pending.size() == 1;
    if (!r.value().point) {
      // A block in the middle must move the point. Only the target may be accepted without its own
      // registry, and then walk.point stays where it was.
      if (!last) return Err{std::string(message(LightError::NextNotProven))};
      walk.last = std::move(r).value();
      pending.pop_back();
      continue;
    }
    walk.point = *r.value().point;
    // walk.last is set only for the target, the final entry of `pending`.
    if (last) walk.last = std::move(r).value();
    pending.pop_back();
  }
  return walk;
}

}  // namespace z1
