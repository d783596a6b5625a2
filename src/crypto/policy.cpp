/*
 * Encodes, validates, hashes, signs and checks multi-key account policies. A policy is written as
 * its threshold byte followed by its key list, and an indexed signature as its index byte followed
 * by the signature; address hashes the policy encoding under the address domain. verify first
 * applies signatures_fit, which looks only at count and index order, and then asks a
 * SignatureVerifier about each signature; the three-argument verify passes plain_verifier.
 * sign_with returns signatures in ascending key-index order but keeps every matching keypair, so
 * its output fits only when exactly threshold distinct policy keys are supplied.
 */
#include "crypto/policy.h"

#include <algorithm>

#include "crypto/hash.h"

namespace z1 {

void encode_to(Writer& w, const AuthPolicy& p) {
  w.u8(p.threshold);
  w.list(p.keys, [](Writer& w, const PublicKey& k) { encode_to(w, k); });
}

void decode_from(Reader& r, AuthPolicy& p) {
  p.threshold = r.u8();
  r.list(p.keys, [](Reader& r, PublicKey& k) { decode_from(r, k); });
}

void encode_to(Writer& w, const IndexedSig& s) {
  w.u8(s.index);
  encode_to(w, s.signature);
}

void decode_from(Reader& r, IndexedSig& s) {
  s.index = r.u8();
  decode_from(r, s.signature);
}

void encode_to(Writer& w, const std::vector<IndexedSig>& sigs) {
  w.list(sigs, [](Writer& w, const IndexedSig& s) { encode_to(w, s); });
}

void decode_from(Reader& r, std::vector<IndexedSig>& sigs) {
  r.list(sigs, [](Reader& r, IndexedSig& s) { decode_from(r, s); });
}

Result<Unit, PolicyError> validate(const AuthPolicy& p) {
  // An empty policy fails here, before the threshold test, so zero keys reports KeyCount.
  if (p.keys.empty() || p.keys.size() > 8) return Err{PolicyError::KeyCount};
  if (p.threshold < 1 || p.threshold > p.keys.size()) return Err{PolicyError::Threshold};
  for (size_t i = 0; i < p.keys.size(); ++i) {
    const PublicKey& k = p.keys[i];
    if (k.bytes.size() != public_key_size(k.scheme)) return Err{PolicyError::KeyLength};
    // Each key is compared with the earlier ones only, so a repeat is reported at its second
    // occurrence. For index i, a wrong key length is found before a duplicate.
    for (size_t j = 0; j < i; ++j)
      if (p.keys[j] == k) return Err{PolicyError::DuplicateKey};
  }
  return Unit{};
}

// The encoding keeps key order, so the same keys in another order give another address.
Address address(const AuthPolicy& p) { return hash(domains::kAddress, encode(p)); }

bool verify(const AuthPolicy& p, ByteView message, const std::vector<IndexedSig>& sigs) {
  return verify(p, message, sigs, plain_verifier());
}

bool signatures_fit(const AuthPolicy& p, const std::vector<IndexedSig>& sigs) {
  // Exactly threshold, not at least: with threshold 2 of 3 keys, three valid signatures are
  // rejected.
  if (sigs.size() != p.threshold) return false;
  // previous starts at -1 so index 0 passes, and the strict comparison rejects a repeated index,
  // e.g. indices 0, 0 fail at the second.
  int previous = -1;
  for (const IndexedSig& s : sigs) {
    if (static_cast<int>(s.index) <= previous || s.index >= p.keys.size()) return false;
    previous = s.index;
  }
  return true;
}

bool verify(const AuthPolicy& p, ByteView message, const std::vector<IndexedSig>& sigs,
            SignatureVerifier& verifier) {
  // The shape is checked before any signature is verified, and the loop stops at the first
  // signature that fails.
  if (!signatures_fit(p, sigs)) return false;
  for (const IndexedSig& s : sigs)
    if (!verifier.verify(p.keys[s.index], message, s.signature)) return false;
  return true;
}

std::vector<IndexedSig> sign_with(const AuthPolicy& p, const std::vector<const Keypair*>& keypairs,
                                  ByteView message) {
  // Each usable keypair with its key's index in the policy, ordered by that
  // index and, for equal ones, by the keypair's place in the list.
  struct Signer {
    size_t index;
    size_t place;
    const Keypair* keypair;
  };
  std::vector<Signer> signers;
  // Keypairs whose public key is not in the policy are skipped; find returns the first matching
  // index.
  for (size_t k = 0; k < keypairs.size(); ++k) {
    auto it = std::find(p.keys.begin(), p.keys.end(), keypairs[k]->public_key());
    if (it == p.keys.end()) continue;
    signers.push_back({static_cast<size_t>(it - p.keys.begin()), k, keypairs[k]});
  }
  // Equal indices come from the same key given twice in keypairs. Ordering by place makes the
  // output deterministic, but both entries stay, and signatures_fit would reject them.
  std::sort(signers.begin(), signers.end(), [](const Signer& a, const Signer& b) {
    return a.index != b.index ? a.index < b.index : a.place < b.place;
  });
  std::vector<IndexedSig> out;
  out.reserve(signers.size());
  for (const Signer& s : signers) out.push_back({static_cast<uint8_t>(s.index), s.keypair->sign(message)});
  return out;
}

AuthPolicy single(const PublicKey& key) { return AuthPolicy{1, {key}}; }

AuthPolicy two_key_policy(const PublicKey& ml_dsa, const PublicKey& slh_dsa) {
  return AuthPolicy{2, {ml_dsa, slh_dsa}};
}

}  // namespace z1
