// SLH-DSA-SHA2-128s (FIPS 205): stateless hash-based signatures with n = 16,
// h = 63, d = 7, h' = 9, a = 12, k = 14, lg w = 4, m = 30, instantiated with
// SHA-256 (security category 1).
//
// Only the pure (not pre-hash) interface is offered. Keys are generated from
// explicit seeds (slh_keygen_internal), so the caller decides where the seeds
// come from; signing takes the 16-byte opt_rand from the caller for the same
// reason (a fresh random value gives the randomized variant, PK.seed the
// deterministic one).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/bytes.h"

namespace z1::slhdsa128s {

inline constexpr size_t kN = 16, kPublicKeyBytes = 32, kSecretKeyBytes = 64, kSignatureBytes = 7856;

struct KeyPair {
  std::array<uint8_t, kPublicKeyBytes> public_key;  // PK.seed ‖ PK.root
  std::array<uint8_t, kSecretKeyBytes> secret_key;  // SK.seed ‖ SK.prf ‖ PK.seed ‖ PK.root
};

// slh_keygen_internal.
KeyPair keygen_internal(const std::array<uint8_t, kN>& sk_seed, const std::array<uint8_t, kN>& sk_prf,
                        const std::array<uint8_t, kN>& pk_seed);

// slh_sign in pure mode: the signed message is M' = 0x00 ‖ len(ctx) ‖ ctx ‖ M.
// Returns kSignatureBytes bytes. A context longer than 255 bytes cannot be
// encoded and is a caller bug: it stops the process.
Bytes sign(const std::array<uint8_t, kSecretKeyBytes>& secret_key, ByteView message, ByteView context,
           const std::array<uint8_t, kN>& opt_rand);

// slh_verify in pure mode. False on a wrong key or signature length, a
// context longer than 255 bytes, or a failed check; never throws.
bool verify(ByteView public_key, ByteView message, ByteView context, ByteView signature);

}  // namespace z1::slhdsa128s
