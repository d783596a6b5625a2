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

namespace z1::testing {

// A well-formed one-key policy that no key pair matches; distinct per n.
inline AuthPolicy fake_policy(uint32_t n) {
  PublicKey k;
  k.scheme = SchemeId::MlDsa65;
  k.bytes.assign(public_key_size(SchemeId::MlDsa65), 0);
  for (size_t i = 0; i < k.bytes.size(); ++i) k.bytes[i] = static_cast<uint8_t>(i * 7 + n * 13);
  for (int i = 0; i < 4; ++i) k.bytes[i] = static_cast<uint8_t>(n >> (8 * i));
  return single(k);
}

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
inline ValidatorEntry entry(const AuthPolicy& p, uint64_t stake, const Address& who) {
  ValidatorEntry e;
  e.policy = p;
  e.stake = stake;
  e.owner = who;
  return e;
}

// A vote of evidence signed by `key`.
inline EvidenceVote signed_vote(const RealKey& key, uint32_t chain_id, Step step, uint64_t height,
                                uint32_t round, std::optional<Hash> block) {
  EvidenceVote v{step, height, round, block, {}};
  v.sigs = key.sign(vote_digest(chain_id, step, height, round, block));
  return v;
}

}  // namespace z1::testing
