// Constant-time check of signing, run under valgrind's memcheck (ctest does
// that; run alone it refuses to pass).
//
// The secret inputs (key seeds, the signing randomness) are marked
// undefined, so everything computed from them is undefined too, and memcheck
// reports every conditional jump and every memory address that depends on
// them. Values that are public by design are marked defined inside the
// crypto code through ct::declassify (crypto/declassify.h); this program is
// linked against a copy of the crypto library built with those marks turned
// on. The signatures are marked defined only after signing, then verified
// and compared across the portable and the vector code paths.
#include <valgrind/memcheck.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "crypto/bytes.h"
#include "crypto/mldsa65.h"
#include "crypto/mldsa65_internal.h"
#include "crypto/sha256.h"
#include "crypto/slhdsa128s.h"

namespace {

int g_failures = 0;

void expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "ct_sign: FAILED: %s\n", what);
    ++g_failures;
  }
}

template <class T>
void mark_secret(T& value) {
  VALGRIND_MAKE_MEM_UNDEFINED(&value, sizeof value);
}

// Key generation from a secret seed, then several signatures with secret
// randomness: with about five attempts per signature on average, the
// rejection loop runs more than once in practice.
std::array<z1::Bytes, 4> mldsa_round(bool portable) {
  using namespace z1::mldsa65;
  detail::force_portable(portable);
  std::array<uint8_t, 32> xi;
  for (size_t i = 0; i < xi.size(); ++i) xi[i] = uint8_t(7 * i + 1);
  mark_secret(xi);
  KeyPair kp = keygen_internal(xi);
  expect(VALGRIND_CHECK_MEM_IS_DEFINED(kp.public_key.data(), kp.public_key.size()) == 0,
         "ml-dsa public key left undefined by key generation");
  std::array<z1::Bytes, 4> sigs;
  for (size_t m = 0; m < sigs.size(); ++m) {
    const std::string message = "ct check message " + std::to_string(m);
    std::array<uint8_t, 32> rnd;
    for (size_t i = 0; i < rnd.size(); ++i) rnd[i] = uint8_t(m * 31 + i);
    mark_secret(rnd);
    z1::Bytes sig = sign(*kp.secret, z1::as_bytes(message), z1::as_bytes("ctx"), rnd);
    VALGRIND_MAKE_MEM_DEFINED(sig.data(), sig.size());
    expect(sig.size() == kSignatureBytes, "ml-dsa signature length");
    expect(verify(kp.public_key, z1::as_bytes(message), z1::as_bytes("ctx"), sig), "ml-dsa signature verifies");
    sigs[m] = std::move(sig);
  }
  detail::force_portable(false);
  return sigs;
}

z1::Bytes slhdsa_round() {
  using namespace z1::slhdsa128s;
  std::array<uint8_t, kN> sk_seed, sk_prf, pk_seed, opt_rand;
  for (size_t i = 0; i < kN; ++i) {
    sk_seed[i] = uint8_t(i);
    sk_prf[i] = uint8_t(0x40 + i);
    pk_seed[i] = uint8_t(0x80 + i);  // public
    opt_rand[i] = uint8_t(0xC0 + i);
  }
  mark_secret(sk_seed);
  mark_secret(sk_prf);
  mark_secret(opt_rand);
  KeyPair kp = keygen_internal(sk_seed, sk_prf, pk_seed);
  expect(VALGRIND_CHECK_MEM_IS_DEFINED(kp.public_key.data(), kp.public_key.size()) == 0,
         "slh-dsa public key left undefined by key generation");
  const std::string message = "ct check message";
  z1::Bytes sig = sign(kp.secret_key, z1::as_bytes(message), z1::as_bytes("ctx"), opt_rand);
  VALGRIND_MAKE_MEM_DEFINED(sig.data(), sig.size());
  expect(sig.size() == kSignatureBytes, "slh-dsa signature length");
  expect(verify(kp.public_key, z1::as_bytes(message), z1::as_bytes("ctx"), sig), "slh-dsa signature verifies");
  return sig;
}

}  // namespace

int main() {
  if (!RUNNING_ON_VALGRIND) {
    std::fprintf(stderr, "ct_sign: not running under valgrind; this check means nothing without it\n");
    return 1;
  }
  // Valgrind hides the processor features it cannot emulate, so the vector
  // paths taken here are the ones it can run (AVX2 on x86-64).
  std::printf("ct_sign: ml-dsa-65, dispatched kernels (avx2 %s)\n",
              z1::mldsa65::detail::avx2_kernels() ? "available" : "not available");
  const auto fast = mldsa_round(false);
  std::printf("ct_sign: ml-dsa-65, portable kernels\n");
  const auto portable = mldsa_round(true);
  for (size_t m = 0; m < fast.size(); ++m)
    expect(fast[m] == portable[m], "ml-dsa signatures equal on both code paths");
  std::printf("ct_sign: slh-dsa-sha2-128s (sha-256 extensions %s)\n",
              z1::sha256::accelerated() ? "in use" : "not in use");
  slhdsa_round();
  const unsigned errors = VALGRIND_COUNT_ERRORS;
  std::printf("ct_sign: %d functional failures, %u memcheck errors\n", g_failures, errors);
  return g_failures == 0 && errors == 0 ? 0 : 1;
}
