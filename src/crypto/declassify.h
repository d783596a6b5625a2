// Declassification points for the constant-time check of signing.
//
// Signing must not branch on, or pick memory addresses by, secret data. The
// check (tests/crypto/ct_sign.cpp) runs signing under valgrind's memcheck
// with the secrets marked undefined, so any such branch or address is
// reported. Some values derived from secrets are public by design (they are
// part of the signature or of the public key, or only say whether an attempt
// was rejected); the code passes those to declassify() at the point where
// they become public, each with a sentence on why.
//
// In normal builds declassify() is empty and compiles to nothing. The check
// builds its own copy of the crypto sources with Z1_CT_CHECK defined, where
// it tells memcheck that the bytes are defined.
#pragma once

#include <cstddef>

#if defined(Z1_CT_CHECK)
#include <valgrind/memcheck.h>
#endif

namespace z1::ct {

inline void declassify([[maybe_unused]] const void* data, [[maybe_unused]] size_t len) {
#if defined(Z1_CT_CHECK)
  VALGRIND_MAKE_MEM_DEFINED(data, len);
#endif
}

// A decision that is public, as a value that may be branched on.
inline bool declassify(bool b) {
#if defined(Z1_CT_CHECK)
  VALGRIND_MAKE_MEM_DEFINED(&b, sizeof b);
#endif
  return b;
}

}  // namespace z1::ct
