// Account policies: a list of public keys and how many must sign. An
// account's address is the hash of its first policy; the same exact
// counting rule (signature count equals the threshold, key indices strictly
// increasing and in range) authorises transactions, commits and evidence.
#pragma once

#include <cstdint>
#include <vector>

#include "crypto/bytes.h"
#include "crypto/encoding.h"
#include "crypto/keys.h"
#include "crypto/result.h"

namespace z1 {

struct AuthPolicy {
  uint8_t threshold = 0;
  std::vector<PublicKey> keys;
  bool operator==(const AuthPolicy&) const = default;
};

enum class PolicyError { KeyCount, Threshold, KeyLength, DuplicateKey };

struct IndexedSig {
  uint8_t index = 0;
  Signature signature;
  bool operator==(const IndexedSig&) const = default;
};

void encode_to(Writer& w, const AuthPolicy& p);
void decode_from(Reader& r, AuthPolicy& p);
void encode_to(Writer& w, const IndexedSig& s);
void decode_from(Reader& r, IndexedSig& s);
void encode_to(Writer& w, const std::vector<IndexedSig>& sigs);
void decode_from(Reader& r, std::vector<IndexedSig>& sigs);

// First broken rule, in order: key count 1..8, threshold 1..count, each key
// of its scheme's length, no repeated key.
Result<Unit, PolicyError> validate(const AuthPolicy& p);
// Hash of the encoding; does not validate.
Address address(const AuthPolicy& p);
// The count and index rules of verify, without checking any signature:
// exactly `threshold` signatures, indices strictly increasing and in range.
bool signatures_fit(const AuthPolicy& p, const std::vector<IndexedSig>& sigs);
// Exact count, strictly increasing in-range indices, every signature valid.
bool verify(const AuthPolicy& p, ByteView message, const std::vector<IndexedSig>& sigs);
// The same rule with each signature checked by `verifier`.
bool verify(const AuthPolicy& p, ByteView message, const std::vector<IndexedSig>& sigs,
            SignatureVerifier& verifier);
// Signatures of the key pairs that appear in the policy, sorted by index.
std::vector<IndexedSig> sign_with(const AuthPolicy& p, const std::vector<const Keypair*>& keypairs,
                                  ByteView message);

AuthPolicy single(const PublicKey& key);
// Threshold 2: the seed's ML-DSA-65 key then its SLH-DSA-SHA2-128s key.
AuthPolicy two_key_policy(const PublicKey& ml_dsa, const PublicKey& slh_dsa);

}  // namespace z1
