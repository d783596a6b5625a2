// ML-DSA-65 (FIPS 204): key generation from a 32-byte seed (KeyGen_internal),
// hedged signing in the pure mode with a context string, and verification.
//
// Signing works on an expanded secret computed once at key generation (s1,
// s2 and t0 in NTT form, and the public matrix A already expanded), so
// repeated signing pays no key expansion. Signing is constant-time with
// respect to secret data, except for what the rejection loop makes public
// (how many attempts were made, and the challenge of a rejected attempt).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "crypto/bytes.h"

namespace z1::mldsa65 {

inline constexpr size_t kPublicKeyBytes = 1952;
inline constexpr size_t kSignatureBytes = 3309;
inline constexpr size_t kSecretKeyBytes = 4032;
inline constexpr size_t kSeedBytes = 32;
inline constexpr size_t kMaxContextBytes = 255;

namespace detail {
struct SecretAccess;
struct VerifyAccess;
}  // namespace detail

// The signing key in the form the signing algorithm uses. Not copyable; its
// destructor wipes every field derived from the secret seed.
class ExpandedSecret {
 public:
  ExpandedSecret(const ExpandedSecret&) = delete;
  ExpandedSecret& operator=(const ExpandedSecret&) = delete;
  ~ExpandedSecret();

 private:
  friend struct detail::SecretAccess;
  ExpandedSecret() = default;

  std::array<uint8_t, 32> rho_{};
  std::array<uint8_t, 32> key_{};  // K
  std::array<uint8_t, 64> tr_{};
  // NTT forms, coefficients in [0, q). Not zero-filled: key generation
  // writes every coefficient.
  alignas(32) int32_t s1_[5][256];
  alignas(32) int32_t s2_[6][256];
  alignas(32) int32_t t0_[6][256];
  alignas(32) int32_t a_[6][5][256];  // A-hat, public but kept to save expansion
};

struct KeyPair {
  Bytes public_key;  // kPublicKeyBytes
  std::unique_ptr<ExpandedSecret> secret;
};

// ML-DSA.KeyGen_internal(xi). Deterministic.
KeyPair keygen_internal(const std::array<uint8_t, 32>& xi);

// ML-DSA.Sign in the pure mode: signs M' = 0 || len(ctx) || ctx || M with the
// caller's 32 random bytes (all zero gives the deterministic variant).
// Returns kSignatureBytes bytes. A context longer than kMaxContextBytes is a
// caller bug and stops the process ("ml-dsa context too long").
Bytes sign(const ExpandedSecret& sk, ByteView message, ByteView context,
           const std::array<uint8_t, 32>& rnd);

// ML-DSA.Verify in the pure mode. False on wrong lengths, a context longer
// than kMaxContextBytes, a signature whose hints do not decode, or a failed
// check. Never throws.
bool verify(ByteView public_key, ByteView message, ByteView context, ByteView signature);

// A public key expanded for verification: tr, the matrix A-hat and t1 * 2^d
// in NTT form. Worth keeping for keys that sign again and again, since the
// expansion is most of the work of a verification. Immutable once made.
class PreparedPublicKey {
 public:
  PreparedPublicKey(const PreparedPublicKey&) = delete;
  PreparedPublicKey& operator=(const PreparedPublicKey&) = delete;
  ~PreparedPublicKey() = default;

 private:
  friend struct detail::VerifyAccess;
  PreparedPublicKey() = default;

  std::array<uint8_t, 64> tr_;
  alignas(32) int32_t a_[6][5][256];
  alignas(32) int32_t t1_[6][256];
};

// Null when the key does not have kPublicKeyBytes bytes.
std::unique_ptr<PreparedPublicKey> prepare_public_key(ByteView public_key);

// prepare_public_key for several keys, their hashes tr computed side by
// side (four or eight at a time where the CPU allows it); out[i] for
// public_keys[i], null for a key of the wrong length.
std::vector<std::unique_ptr<PreparedPublicKey>> prepare_public_keys(std::span<const ByteView> public_keys);

// One verification of verify_many.
struct VerifyInput {
  ByteView public_key;
  ByteView message;
  ByteView signature;
};
// verify() of each input under one context, ok[i] for inputs[i]; the keys'
// hashes are computed side by side, the rest one by one.
void verify_many(std::span<const VerifyInput> inputs, ByteView context, bool* ok);

// verify_prepared of several signatures under one context, ok[i] for
// inputs[i]; their SHAKE256 work goes side by side.
struct PreparedInput {
  const PreparedPublicKey* key;
  ByteView message;
  ByteView signature;
};
void verify_prepared_many(std::span<const PreparedInput> inputs, ByteView context, bool* ok);

// verify() with the key already prepared; the same answer for the same key.
bool verify_prepared(const PreparedPublicKey& public_key, ByteView message, ByteView context,
                     ByteView signature);

// The standard kSecretKeyBytes-byte encoding (skEncode) of the secret.
Bytes encode_secret_key(const ExpandedSecret& sk);

}  // namespace z1::mldsa65
