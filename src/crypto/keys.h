// Signature schemes as this system uses them: every key pair derives from a
// 32-byte seed, every signature is over a message (in practice a 32-byte
// digest) with the fixed context "l1/sig/v1", and verification never errs.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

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

// How the ledger checks one signature. The plain verifier checks every time;
// a node passes one that remembers what it has already verified, which must
// answer exactly as the plain one would for the same key, message and
// signature bytes. Implementations may be called from several threads at
// once.
struct SignatureCheck {
  const PublicKey* key;
  ByteView message;
  const Signature* sig;
};

class SignatureVerifier {
 public:
  virtual ~SignatureVerifier() = default;
  virtual bool verify(const PublicKey& key, ByteView message, const Signature& sig) = 0;
  // Several checks at once: ok[i] is what verify() answers for checks[i].
  // Verifiers that can share work between checks (hashing them side by
  // side) do so here; the default checks them one by one.
  virtual void verify_many(std::span<const SignatureCheck> checks, bool* ok) {
    for (size_t i = 0; i < checks.size(); ++i) ok[i] = verify(*checks[i].key, checks[i].message, *checks[i].sig);
  }
};

// PublicKey::verify of each check, ok[i] for checks[i]; the ML-DSA-65 keys'
// hashes are computed side by side.
void verify_plain_many(std::span<const SignatureCheck> checks, bool* ok);

// Stateless: PublicKey::verify every time (verify_plain_many for several).
SignatureVerifier& plain_verifier();

// A public key decoded and expanded once for repeated verification (for
// ML-DSA-65 the matrix A and t1 in NTT form, about 37 KiB; for SLH-DSA just
// the bytes). Immutable, so it may be shared between threads.
class PreparedKey {
 public:
  // Null when the key has the wrong length for its scheme.
  static std::shared_ptr<const PreparedKey> prepare(const PublicKey& key);
  // prepare() of each key, out[i] for keys[i]; the ML-DSA-65 keys' hashes
  // are computed side by side.
  static std::vector<std::shared_ptr<const PreparedKey>> prepare_many(std::span<const PublicKey* const> keys);
  ~PreparedKey();

  const PublicKey& key() const { return key_; }
  // Same answer as key().verify(message, sig).
  bool verify(ByteView message, const Signature& sig) const;
  // keys[i]->verify(checks[i].message, *checks[i].sig) for each i, into
  // ok[i]; the ML-DSA-65 checks share their hashing.
  static void verify_many(std::span<const PreparedKey* const> keys, std::span<const SignatureCheck> checks, bool* ok);
  // Bytes held, for memory reports.
  size_t memory() const;

 private:
  struct Expanded;
  PreparedKey() = default;
  PublicKey key_;
  std::unique_ptr<Expanded> expanded_;  // ML-DSA-65 only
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
