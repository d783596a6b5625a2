// Key derivation, signing and verification through the two schemes.
#include "crypto/keys.h"

#include "crypto/fault.h"
#include "crypto/hash.h"
#include "crypto/mldsa65.h"
#include "crypto/os_random.h"
#include "crypto/slhdsa128s.h"

namespace z1 {

namespace {

ByteView context() { return as_bytes(kSignContext); }

// Cuts a hash to 16 bytes, the seed length that slhdsa128s::keygen_internal takes; N must be at
// least 16.
template <size_t N>
std::array<uint8_t, 16> first16(const std::array<uint8_t, N>& h) {
  std::array<uint8_t, 16> out;
  for (size_t i = 0; i < 16; ++i) out[i] = h[i];
  return out;
}

}  // namespace

// Checks run in a fixed order: scheme match, then both lengths against the key's scheme. The
// scheme code therefore only sees well-sized inputs, and any mismatch gives false rather than an
// error.
bool PublicKey::verify(ByteView message, const Signature& sig) const {
  if (sig.scheme != scheme) return false;
  if (bytes.size() != public_key_size(scheme) || sig.bytes.size() != signature_size(scheme))
    return false;
  if (scheme == SchemeId::MlDsa65) return mldsa65::verify(bytes, message, context(), sig.bytes);
  return slhdsa128s::verify(bytes, message, context(), sig.bytes);
}

namespace {

class PlainVerifier final : public SignatureVerifier {
 public:
  bool verify(const PublicKey& key, ByteView message, const Signature& sig) override {
    return key.verify(message, sig);
  }
  void verify_many(std::span<const SignatureCheck> checks, bool* ok) override { verify_plain_many(checks, ok); }
};

}  // namespace

// Pairs where both key and signature are ML-DSA-65 are batched into mldsa65::verify_many; all
// others are verified one by one. ml_at holds each batched entry's original index so results land
// in the right slot. For example, checks [ml, slh, ml] give ml_at = {0, 2}.
void verify_plain_many(std::span<const SignatureCheck> checks, bool* ok) {
  std::vector<mldsa65::VerifyInput> ml;
  std::vector<size_t> ml_at;
  for (size_t i = 0; i < checks.size(); ++i) {
    const PublicKey& key = *checks[i].key;
    const Signature& sig = *checks[i].sig;
    if (key.scheme == SchemeId::MlDsa65 && sig.scheme == SchemeId::MlDsa65) {
      // Lengths are checked inside, as PublicKey::verify does.
      ml.push_back(mldsa65::VerifyInput{key.bytes, checks[i].message, sig.bytes});
      ml_at.push_back(i);
    } else {
      ok[i] = key.verify(checks[i].message, sig);
    }
  }
  // Skips the allocation and batch call when nothing was batched.
  if (ml.empty()) return;
  std::unique_ptr<bool[]> ml_ok(new bool[ml.size()]);
  mldsa65::verify_many(ml, context(), ml_ok.get());
  for (size_t k = 0; k < ml.size(); ++k) ok[ml_at[k]] = ml_ok[k];
}

SignatureVerifier& plain_verifier() {
  // A function-local static is built once, and that construction is thread-safe.
  static PlainVerifier verifier;  // no state
  return verifier;
}

// Holds the expanded ML-DSA-65 key; it is never created for SLH-DSA keys.
struct PreparedKey::Expanded {
  std::unique_ptr<mldsa65::PreparedPublicKey> ml;
};

PreparedKey::~PreparedKey() = default;

std::shared_ptr<const PreparedKey> PreparedKey::prepare(const PublicKey& key) {
  if (key.bytes.size() != public_key_size(key.scheme)) return nullptr;
  std::shared_ptr<PreparedKey> p(new PreparedKey);
  p->key_ = key;
  if (key.scheme == SchemeId::MlDsa65) {
    p->expanded_ = std::make_unique<Expanded>();
    p->expanded_->ml = mldsa65::prepare_public_key(key.bytes);
  }
  return p;
}

// Well-sized ML-DSA-65 keys are collected so that prepare_public_keys can hash them side by side.
// Everything else goes through prepare, and a wrong length yields null there. Every key in ml has
// the right length, so expanded[k] pairs with ml[k] and ml_at[k].
std::vector<std::shared_ptr<const PreparedKey>> PreparedKey::prepare_many(std::span<const PublicKey* const> keys) {
  std::vector<std::shared_ptr<const PreparedKey>> out(keys.size());
  std::vector<ByteView> ml;
  std::vector<size_t> ml_at;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i]->scheme == SchemeId::MlDsa65 && keys[i]->bytes.size() == public_key_size(SchemeId::MlDsa65)) {
      ml.push_back(keys[i]->bytes);
      ml_at.push_back(i);
    } else {
      out[i] = prepare(*keys[i]);
    }
  }
  auto expanded = mldsa65::prepare_public_keys(ml);
  for (size_t k = 0; k < ml.size(); ++k) {
    std::shared_ptr<PreparedKey> p(new PreparedKey);
    p->key_ = *keys[ml_at[k]];
    p->expanded_ = std::make_unique<Expanded>();
    p->expanded_->ml = std::move(expanded[k]);
    out[ml_at[k]] = std::move(p);
  }
  return out;
}

// Without an expansion (SLH-DSA), this is the plain check. Otherwise the scheme and
// signature-length checks mirror PublicKey::verify; the key length was already checked by prepare.
bool PreparedKey::verify(ByteView message, const Signature& sig) const {
  if (!expanded_) return key_.verify(message, sig);
  if (sig.scheme != key_.scheme || sig.bytes.size() != signature_size(key_.scheme)) return false;
  return mldsa65::verify_prepared(*expanded_->ml, message, context(), sig.bytes);
}

// keys[i] belongs to checks[i], so keys must have at least checks.size() entries. ok is filled at
// the same indices.
void PreparedKey::verify_many(std::span<const PreparedKey* const> keys, std::span<const SignatureCheck> checks,
                              bool* ok) {
  std::vector<mldsa65::PreparedInput> ml;
  std::vector<size_t> ml_at;
  for (size_t i = 0; i < checks.size(); ++i) {
    const PreparedKey& k = *keys[i];
    const Signature& sig = *checks[i].sig;
    if (!k.expanded_) {
      ok[i] = k.key_.verify(checks[i].message, sig);
    } else if (sig.scheme != k.key_.scheme || sig.bytes.size() != signature_size(k.key_.scheme)) {
      ok[i] = false;
    } else {
      ml.push_back(mldsa65::PreparedInput{k.expanded_->ml.get(), checks[i].message, sig.bytes});
      ml_at.push_back(i);
    }
  }
  if (ml.empty()) return;
  std::unique_ptr<bool[]> ml_ok(new bool[ml.size()]);
  mldsa65::verify_prepared_many(ml, context(), ml_ok.get());
  for (size_t j = 0; j < ml.size(); ++j) ok[ml_at[j]] = ml_ok[j];
}

// Counts this object, the key bytes' capacity and, for ML-DSA-65, the holder plus the prepared
// key.
size_t PreparedKey::memory() const {
  size_t n = sizeof(*this) + key_.bytes.capacity();
  if (expanded_) n += sizeof(Expanded) + sizeof(mldsa65::PreparedPublicKey);
  return n;
}

// Only the member for the keypair's scheme is filled: ml for ML-DSA-65, slh for SLH-DSA.
struct Keypair::Secret {
  std::unique_ptr<mldsa65::ExpandedSecret> ml;  // wipes itself
  std::array<uint8_t, 64> slh{};
  ~Secret() { secure_wipe(slh.data(), slh.size()); }
};

Keypair::Keypair(PublicKey pk, std::unique_ptr<Secret> secret)
    : public_key_(std::move(pk)), secret_(std::move(secret)) {}
Keypair::Keypair(Keypair&&) noexcept = default;
Keypair& Keypair::operator=(Keypair&&) noexcept = default;
Keypair::~Keypair() = default;

// Each scheme and role hashes the seed under its own domain, so one seed never feeds the same
// bytes to two uses. Secret intermediates are wiped after use. pk_seed is not wiped because
// PK.seed is part of an SLH-DSA public key.
Keypair Keypair::from_seed(SchemeId scheme, const Seed& seed) {
  auto secret = std::make_unique<Secret>();
  PublicKey pk;
  pk.scheme = scheme;
  if (scheme == SchemeId::MlDsa65) {
    Hash xi = hash(domains::kKeygenMlDsa65, seed);
    auto kp = mldsa65::keygen_internal(xi);
    secure_wipe(xi.data(), xi.size());
    pk.bytes = std::move(kp.public_key);
    secret->ml = std::move(kp.secret);
  } else {
    Hash sk_seed = hash(domains::kKeygenSlhSkSeed, seed);
    Hash sk_prf = hash(domains::kKeygenSlhSkPrf, seed);
    Hash pk_seed = hash(domains::kKeygenSlhPkSeed, seed);
    auto kp = slhdsa128s::keygen_internal(first16(sk_seed), first16(sk_prf), first16(pk_seed));
    secure_wipe(sk_seed.data(), sk_seed.size());
    secure_wipe(sk_prf.data(), sk_prf.size());
    pk.bytes.assign(kp.public_key.begin(), kp.public_key.end());
    // The secret is copied into the owned Secret, and the keygen result's copy is then wiped.
    secret->slh = kp.secret_key;
    secure_wipe(kp.secret_key.data(), kp.secret_key.size());
  }
  return Keypair(std::move(pk), std::move(secret));
}

// Every call draws fresh OS randomness: 32 bytes as ML-DSA's rnd and 16 as SLH-DSA's opt_rand. As
// a result, two signatures of one message normally differ. A failing source stops the process
// instead of falling back to deterministic signing.
Signature Keypair::sign(ByteView message) const {
  Signature sig;
  sig.scheme = scheme();
  std::string error;
  if (scheme() == SchemeId::MlDsa65) {
    std::array<uint8_t, 32> rnd;
    if (!os_random(rnd.data(), rnd.size(), error)) fault_stop("ml-dsa sign: " + error);
    sig.bytes = mldsa65::sign(*secret_->ml, message, context(), rnd);
  } else {
    std::array<uint8_t, 16> opt_rand;
    if (!os_random(opt_rand.data(), opt_rand.size(), error)) fault_stop("slh-dsa sign: " + error);
    sig.bytes = slhdsa128s::sign(secret_->slh, message, context(), opt_rand);
  }
  return sig;
}

}  // namespace z1
