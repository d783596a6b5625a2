// Transactions: what the sender asks for (`TxBody`), what authorises it
// (`Witness`), their canonical encodings, the values derived from them and
// the errors (`TxError`) that executing one can end with.
//
// The id and the signing hash cover the body only, so a transaction keeps
// its id whatever signatures it carries; the witness hash commits to the
// signatures separately (a block lists both).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "crypto/bytes.h"
#include "crypto/encoding.h"
#include "crypto/policy.h"

namespace z1 {

// Largest encoded transaction (body plus witness) a block or the pool takes.
inline constexpr uint64_t kMaxTxSize = 131'072;

// The kinds of action, one record each; used through their names in
// `Action` (`Action::Transfer`, ...). They live outside `Action` only so
// that they are complete types before the variant that holds them.
namespace actions {

struct Transfer {
  Address to{};
  uint64_t amount = 0;
  bool operator==(const Transfer&) const = default;
};
// Replaces the sender's registered policy; the address stays the same.
struct SetPolicy {
  AuthPolicy policy;
  bool operator==(const SetPolicy&) const = default;
};
// Locks `amount` behind the validator key policy `validator`; `proof` is
// the validator's signed consent to be staked by the sender.
struct Stake {
  AuthPolicy validator;
  uint64_t amount = 0;
  std::vector<IndexedSig> proof;
  bool operator==(const Stake&) const = default;
};
struct Unstake {
  Address validator{};
  bool operator==(const Unstake&) const = default;
};
struct Unjail {
  Address validator{};
  bool operator==(const Unjail&) const = default;
};
// `value` units go to the new contract's setup call.
struct Deploy {
  Bytes code;
  Bytes input;
  uint64_t value = 0;
  bool operator==(const Deploy&) const = default;
};
struct Call {
  Address contract{};
  Bytes input;
  uint64_t value = 0;
  bool operator==(const Call&) const = default;
};

}  // namespace actions

// What a transaction does. A one-byte tag (the alternative's position in
// `value`, 0 to 6) precedes the fields, which follow in declared order.
struct Action {
  using Transfer = actions::Transfer;
  using SetPolicy = actions::SetPolicy;
  using Stake = actions::Stake;
  using Unstake = actions::Unstake;
  using Unjail = actions::Unjail;
  using Deploy = actions::Deploy;
  using Call = actions::Call;

  using Variant = std::variant<Transfer, SetPolicy, Stake, Unstake, Unjail, Deploy, Call>;
  static constexpr uint8_t kVariants = std::variant_size_v<Variant>;

  Variant value;

  Action() = default;
  template <class V>
    requires std::is_constructible_v<Variant, V&&> &&
             (!std::is_same_v<std::remove_cvref_t<V>, Action>)
  Action(V&& v) : value(std::forward<V>(v)) {}

  uint8_t tag() const { return static_cast<uint8_t>(value.index()); }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value);
  }
  template <class V>
  V* get() {
    return std::get_if<V>(&value);
  }
  // How the action is shown to people: "Transfer", "Key change", "Stake",
  // "Unstake", "Rejoin", "New contract", "Contract call".
  std::string_view label() const;

  bool operator==(const Action&) const = default;
};

struct TxBody {
  uint32_t chain_id = 0;
  Address from{};
  // Must equal the sender's account nonce.
  uint64_t nonce = 0;
  // The most units that may be taken as fees.
  uint64_t max_fee = 0;
  Action action;

  // hash of the encoded body under "l1.tx.id.v1".
  Hash id() const;
  // hash of the encoded body under "l1.tx.sighash.v1": the message every
  // witness signature signs.
  Hash sighash() const;

  bool operator==(const TxBody&) const = default;
};

struct Witness {
  // The sender's policy, revealed only by its first transaction.
  std::optional<AuthPolicy> policy;
  // Over the body's sighash, in strictly increasing key index order.
  std::vector<IndexedSig> sigs;

  bool operator==(const Witness&) const = default;
};

// hash of the encoded witness under "l1.tx.witness.v1".
Hash witness_hash(const Witness& w);

// The body's encoding immediately followed by the witness's. This is the
// form clients submit, nodes relay and fees are charged on.
struct Transaction {
  TxBody body;
  Witness witness;

  // Encoded length: the body's plus the witness's.
  uint64_t size() const;
  bool operator==(const Transaction&) const = default;
};

// Encoded length of a transaction made of `body` and `witness`.
uint64_t tx_size(const TxBody& body, const Witness& witness);

// A transaction's id, witness hash and encoded size from one encoding of
// each part: what id(), witness_hash() and tx_size() give one by one.
struct TxDigest {
  Hash id;
  Hash witness_hash;
  uint64_t size = 0;
};
TxDigest tx_digest(const TxBody& body, const Witness& witness);
// tx_digest of each pair, out[i] for bodies[i] and witnesses[i] (spans of
// equal length); the hashing of all of them is done side by side, which
// for a few transactions at once is about twice as fast.
void tx_digest_many(std::span<const TxBody> bodies, std::span<const Witness> witnesses, TxDigest* out);

void encode_to(Writer& w, const Action& a);
void decode_from(Reader& r, Action& a);
void encode_to(Writer& w, const TxBody& b);
void decode_from(Reader& r, TxBody& b);
void encode_to(Writer& w, const Witness& wit);
void decode_from(Reader& r, Witness& wit);
void encode_to(Writer& w, const Transaction& t);
void decode_from(Reader& r, Transaction& t);

// Why a transaction cannot be executed. Kinds are listed in tag order; only
// `Nonce` and `FeeTooLow` carry numbers.
struct TxError {
  enum class Kind : uint8_t {
    ChainId,
    PolicyNotRevealed,
    BadReveal,
    UnexpectedReveal,
    BadSignature,
    Nonce,
    FeeTooLow,
    InsufficientBalance,
    BadNewPolicy,
    Overflow,
    StakeTooSmall,
    BadValidatorKey,
    NotValidatorOwner,
    UnknownValidator,
    ValidatorSetFull,
    LastValidator,
    Tombstoned,
    NotJailed,
    BadStakeProof,
    ValidatorKeyUnbonding,
    BlockFull,
    TooLarge,
  };
  static constexpr uint8_t kKinds = 22;

  Kind kind = Kind::ChainId;
  uint64_t expected = 0;  // Nonce: the account's nonce
  uint64_t got = 0;       // Nonce: the body's nonce
  uint64_t fee = 0;       // FeeTooLow: the size fee
  uint64_t max_fee = 0;   // FeeTooLow: the body's max_fee

  TxError() = default;
  // Any kind without numbers; `return Err{TxError::Kind::BadSignature};`.
  TxError(Kind k) : kind(k) {}
  static TxError nonce(uint64_t expected, uint64_t got);
  static TxError fee_too_low(uint64_t fee, uint64_t max_fee);

  // The fixed sentence users see, numbers in decimal.
  std::string message() const;
  bool operator==(const TxError&) const = default;
};

// Encoding: the kind's tag, then expected and got (Nonce) or fee and max_fee
// (FeeTooLow) as u64.
void encode_to(Writer& w, const TxError& e);
void decode_from(Reader& r, TxError& e);

}  // namespace z1
