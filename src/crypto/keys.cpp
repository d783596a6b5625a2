// Scheme facts and the encodings of keys and signatures.
#include "crypto/keys.h"

#include "crypto/mldsa65.h"
#include "crypto/slhdsa128s.h"

namespace z1 {

// Any value other than MlDsa65 gets the SLH-DSA name; decode_from admits only tags 1 and 2, so a
// decoded scheme is always one of the two.
std::string_view scheme_name(SchemeId s) {
  return s == SchemeId::MlDsa65 ? "MlDsa65" : "SlhDsaSha2_128s";
}

size_t public_key_size(SchemeId s) {
  return s == SchemeId::MlDsa65 ? mldsa65::kPublicKeyBytes : slhdsa128s::kPublicKeyBytes;
}

size_t signature_size(SchemeId s) {
  return s == SchemeId::MlDsa65 ? mldsa65::kSignatureBytes : slhdsa128s::kSignatureBytes;
}

void encode_to(Writer& w, SchemeId s) { w.u8(static_cast<uint8_t>(s)); }

// Leaves s unchanged when the reader has already failed or the tag is neither 1 nor 2; the failure
// carries the offending byte.
void decode_from(Reader& r, SchemeId& s) {
  uint8_t b = r.u8();
  if (!r.ok()) return;
  if (b != 1 && b != 2) {
    r.fail({DecodeError::Kind::UnexpectedTag, b});
    return;
  }
  s = static_cast<SchemeId>(b);
}

void encode_to(Writer& w, const PublicKey& k) {
  encode_to(w, k.scheme);
  w.bytes(k.bytes);
}

// Lengths are not checked here. PublicKey::verify and PreparedKey::prepare reject bytes of the
// wrong size for the scheme.
void decode_from(Reader& r, PublicKey& k) {
  decode_from(r, k.scheme);
  k.bytes = r.bytes();
}

void encode_to(Writer& w, const Signature& s) {
  encode_to(w, s.scheme);
  w.bytes(s.bytes);
}

void decode_from(Reader& r, Signature& s) {
  decode_from(r, s.scheme);
  s.bytes = r.bytes();
}

}  // namespace z1
