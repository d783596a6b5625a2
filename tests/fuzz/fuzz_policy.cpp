// An account policy with signatures, as a witness reveals them: decode the
// policy and the signature list, check the policy and verify the
// signatures against a fixed message. Nothing here may crash or abort,
// whatever the keys and signatures hold.
#include "crypto/policy.h"
#include "fuzz_support.h"

using namespace z1;

namespace {

// The message the committed seeds were signed over.
const Hash kMessage = [] {
  Hash h{};
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(i * 7 + 1);
  return h;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r(fuzz::view(data, size));
  AuthPolicy policy;
  decode_from(r, policy);
  std::vector<IndexedSig> sigs;
  decode_from(r, sigs);
  if (!r.ok() || r.remaining() != 0) return 0;
  Writer w;
  encode_to(w, policy);
  encode_to(w, sigs);
  fuzz::require(w.size() == size && std::equal(w.data().begin(), w.data().end(), data),
                "policy and signatures re-encode");

  const bool valid = validate(policy).ok();
  (void)address(policy);
  const bool verified = verify(policy, kMessage, sigs);
  // Verification counts exactly `threshold` signatures. It does not check
  // the policy itself (threshold 0 verifies with no signatures): callers
  // validate every policy taken from outside first, and a valid policy
  // always needs at least one signature.
  if (verified) fuzz::require(sigs.size() == policy.threshold, "exact count");
  if (valid) fuzz::require(!verify(policy, kMessage, {}), "a valid policy needs a signature");
  // A signature that verifies under its key must not verify for another message.
  for (const IndexedSig& s : sigs) {
    if (s.index >= policy.keys.size()) continue;
    const PublicKey& key = policy.keys[s.index];
    if (!key.verify(kMessage, s.signature)) continue;
    Hash other = kMessage;
    other[0] ^= 1;
    fuzz::require(!key.verify(other, s.signature), "a signature binds its message");
  }
  return 0;
}
