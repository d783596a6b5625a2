// Signature schemes as this system uses them: every key pair derives from a
// 32-byte seed, every signature is over a message (in practice a 32-byte
// digest) with the fixed context "l1/sig/v1", and verification never errs.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "crypto/bytes.h"
#include "crypto/encoding.h"

namespace z1 {

enum class SchemeId : uint8_t { MlDsa65 = 1, SlhDsaSha2_128s = 2 };

using Seed = std::array<uint8_t, 32>;

inline constexpr std::string_view kSignContext = "l1/sig/v1";

// "MlDsa65" / "SlhDsaSha2_128s".
std::string_view scheme_name(SchemeId s);
size_t public_key_size(SchemeId s);
size_t signature_size(SchemeId s);

struct PublicKey {
  SchemeId scheme = SchemeId::MlDsa65;
  Bytes bytes;
  bool operator==(const PublicKey&) const = default;

  // Scheme, lengths and key decoding are checked first; any failure is false.
  bool verify(ByteView message, const struct Signature& sig) const;
};

struct Signature {
  SchemeId scheme = SchemeId::MlDsa65;
  Bytes bytes;
  bool operator==(const Signature&) const = default;
};

// Encodings: scheme byte (1 or 2), then the bytes as a byte string.
void encode_to(Writer& w, SchemeId s);
void decode_from(Reader& r, SchemeId& s);
void encode_to(Writer& w, const PublicKey& k);
void decode_from(Reader& r, PublicKey& k);
void encode_to(Writer& w, const Signature& s);
void decode_from(Reader& r, Signature& s);

// A key pair owns its secret and wipes it when released. The ML-DSA-65
// secret is kept expanded so that repeated signing skips key expansion.
// Immutable once made; may sign from several threads at once.
class Keypair {
 public:
  static Keypair from_seed(SchemeId scheme, const Seed& seed);

  Keypair(Keypair&&) noexcept;
  Keypair& operator=(Keypair&&) noexcept;
  ~Keypair();

  SchemeId scheme() const { return public_key_.scheme; }
  const PublicKey& public_key() const { return public_key_; }
  // Hedged / randomized signing with fresh randomness from the OS. A failing
  // random source is a fault stop.
  Signature sign(ByteView message) const;

 private:
  struct Secret;
  Keypair(PublicKey pk, std::unique_ptr<Secret> secret);
  PublicKey public_key_;
  std::unique_ptr<Secret> secret_;
};

}  // namespace z1
