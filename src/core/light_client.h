// Light-client verification: believing a block header without replaying the
// chain, starting from nothing but a block already trusted (at first the
// genesis, whose hash a client pins).
//
// A trusted point is a height, its header's hash and time, and the
// validator set that signs the commit of the next height. A node serves, for
// any height n it holds, a `LightBlock`: header n, the commit that finalised
// it, header n - 1 and the staking registry as it stood in header n - 1's
// state with its proof against that header's state root. The set that
// signed commit n is not taken from the node: it is derived from that
// proved registry, the same way block application derives it.
//
// Header n is accepted from trusted point t when
//   (a) header n - 1 hashes to header n's parent link and, when n = t + 1,
//       to the trusted hash (a chain of such links is walked one step at a
//       time by the caller);
//   (b) the signing set is derived from a registry proved against header
//       n - 1's state root;
//   (c) that set's signatures in commit n carry more than two-thirds of its
//       power over header n;
//   and when n > t + 1 (a skip, where header n - 1 is not itself trusted):
//   (d) validators holding more than a third of the trusted set's power are
//       among those signers, and the trusted point is younger than the
//       unbonding period: after that its validators may have withdrawn their
//       stake and have nothing left to lose by signing a fork.
// A skip refused for (d)'s overlap is split in two (bisection): first the
// middle height, then from there.
//
// Accepting header n makes it the next trusted point once the registry in
// its own state (proved against its state root) names the set of n + 1.
//
// Pure code: no clock (the caller passes the time), no network (the caller
// passes a way to fetch light blocks). Built into the node and into the
// wallet module alike.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/header.h"
#include "core/validators.h"
#include "crypto/bytes.h"
#include "crypto/encoding.h"
#include "crypto/policy.h"
#include "crypto/result.h"
#include "state/proof.h"

namespace z1 {

struct TrustedPoint {
  uint64_t height = 0;
  Hash hash{};           // of that height's header
  uint64_t time_ms = 0;  // that header's time (0 for the genesis)
  // The set that signs the commit of height + 1. Empty for a point known only
  // by its hash (a pinned genesis): such a point allows no skip.
  ValidatorSet next;
  bool operator==(const TrustedPoint&) const = default;
};

// A registry as it stood in some header's state, with its proof.
struct ProvedRegistry {
  Bytes registry;  // encoded Registry
  Proof proof;     // of registry_key() under that header's state root
  bool operator==(const ProvedRegistry&) const = default;
};

// What a node serves for one height.
struct LightBlock {
  Header header;
  Commit commit;                  // finalises `header`
  Header parent;                  // the previous header (height 0: the genesis header)
  ProvedRegistry parent_registry; // under parent.state_root: gives the set that signed `commit`
  // Under header.state_root: gives the set of the next height, so that an
  // accepted block can become a trusted point. Absent: it cannot.
  std::optional<ProvedRegistry> registry;
  bool operator==(const LightBlock&) const = default;
};

// TrustedPoint: height u64, hash, time_ms u64, next (ValidatorSet).
void encode_to(Writer& w, const TrustedPoint& p);
void decode_from(Reader& r, TrustedPoint& p);
// ProvedRegistry: registry as a byte string, then the Proof.
void encode_to(Writer& w, const ProvedRegistry& p);
void decode_from(Reader& r, ProvedRegistry& p);
// LightBlock: header, commit, parent, parent_registry, optional registry.
void encode_to(Writer& w, const LightBlock& b);
void decode_from(Reader& r, LightBlock& b);

// The chain's facts a check needs.
struct LightParams {
  uint32_t chain_id = 0;
  uint64_t unbonding_ms = 0;  // the chain's unbonding period
};

// Why a header is refused, in the order the checks run.
enum class LightError : uint8_t {
  OtherChain,       // chain id differs
  NotNewer,         // below the trusted height
  BrokenLink,       // the parent header is not that of the block's parent link
  Forked,           // at the trusted height, or one step on, but not that chain
  Expired,          // a skip from a point older than the unbonding period
  NoSkipFromHere,   // a skip from a point that names no validator set
  SetNotProven,     // the registry is not the one under the parent's state root
  BadSet,           // that registry gives no valid validator set
  NotSigned,        // not more than two-thirds of the set signed
  TooLittleOverlap, // the trusted set's signers hold no more than a third
  NextNotProven,    // the registry after the block is missing or not under its root
};
std::string_view message(LightError e);

// The signing set of `block` from its proved parent registry: (b) alone,
// with the parent link (a) of the block itself.
Result<ValidatorSet, LightError> signing_set(const LightBlock& block);

// What an accepted header gives: the point it becomes (when its own
// registry came with it) and the count of signers and validators.
struct LightAccepted {
  std::optional<TrustedPoint> point;
  size_t signers = 0;
  size_t validators = 0;
};

// Checks `block` from `trusted` by (a)-(d) at wall time `now_ms`. A block at
// the trusted height with the trusted hash is accepted without signatures.
// Signatures go through `verifier`.
Result<LightAccepted, LightError> verify_light_block(const TrustedPoint& trusted, const LightBlock& block,
                                                     const LightParams& params, uint64_t now_ms,
                                                     SignatureVerifier& verifier = plain_verifier());

// The point a pinned genesis hash gives: height 0, no time, no set. The
// first step from it is always block 1.
TrustedPoint genesis_point(const Hash& genesis_hash);

// Where bisection goes next when a skip from `from` to `to` falls short of
// overlap: the middle height (at least from + 1).
uint64_t bisection_pivot(uint64_t from, uint64_t to);

// Fetches the light block of a height (with its own registry); errors are
// the fetcher's text.
using LightSource = std::function<Result<LightBlock, std::string>(uint64_t height)>;

// The whole walk from `trusted` to `target` (the light block of the target
// already at hand): skip when the overlap allows, otherwise bisect; from a
// point that allows no skip, step to the next height first. Returns the
// point of the target. Errors: the refusal's text, or the fetcher's.
struct LightWalk {
  TrustedPoint point;
  LightAccepted last;   // of the target
  size_t checked = 0;   // headers checked with signatures on the way
};
Result<LightWalk, std::string> verify_to(const TrustedPoint& trusted, const LightBlock& target,
                                         const LightParams& params, uint64_t now_ms, const LightSource& fetch,
                                         SignatureVerifier& verifier = plain_verifier());

}  // namespace z1
