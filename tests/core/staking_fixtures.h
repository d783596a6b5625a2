// Keys and policies shared by the validator and staking tests.
//
// Most rules never look at a signature, so they run on "fake" policies: an
// ML-DSA-65 key of the right length filled with a pattern, valid for every
// policy rule but useless for signing. Rules that verify signatures use
// real keys derived from fixed seeds, made lazily and kept for the life of
// the test process (each test runs in its own process, so only the tests
// that need signatures pay for them).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "core/staking.h"
#include "core/validators.h"
#include "crypto/keys.h"
#include "crypto/policy.h"
#include "common_fixtures.h"

namespace z1::testing {

// An account address, distinct per n.
inline Address owner(uint8_t n) {
  Address a{};
  a.fill(0xA0);
  a[0] = n;
  return a;
}

inline Hash block_hash(uint8_t n) {
  Hash h{};
  h.fill(n);
  return h;
}

inline Seed seed_of(uint8_t n) {
  Seed s{};
  s.fill(0x5A);
  s[0] = n;
  return s;
}

// A real ML-DSA-65 validator key and its one-key policy.
struct RealKey {
  Keypair keypair;
  AuthPolicy policy;
  Address address;

  std::vector<IndexedSig> sign(const Hash& digest) const {
    return sign_with(policy, {&keypair}, digest);
  }
};

inline const RealKey& real_key(size_t n) {
  static std::deque<std::unique_ptr<RealKey>> keys;
  while (keys.size() <= n) {
    auto kp = Keypair::from_seed(SchemeId::MlDsa65, seed_of(static_cast<uint8_t>(keys.size())));
    AuthPolicy p = single(kp.public_key());
    Address a = address(p);
    keys.push_back(std::make_unique<RealKey>(RealKey{std::move(kp), p, a}));
  }
  return *keys[n];
}

// A ValidatorEntry with the given policy, stake and owner, active.
// A vote of evidence signed by `key`.
inline EvidenceVote signed_vote(const RealKey& key, uint32_t chain_id, Step step, uint64_t height,
                                uint32_t round, std::optional<Hash> block) {
  EvidenceVote v{step, height, round, block, {}};
  v.sigs = key.sign(vote_digest(chain_id, step, height, round, block));
  return v;
}

}  // namespace z1::testing
