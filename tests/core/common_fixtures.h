// Small helpers shared by the ledger test fixtures.
#pragma once

#include <cstdint>

#include "core/staking.h"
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

inline ValidatorEntry entry(const AuthPolicy& p, uint64_t stake, const Address& owner) {
  ValidatorEntry e;
  e.policy = p;
  e.stake = stake;
  e.owner = owner;
  return e;
}

}  // namespace z1::testing
