/*
 * Turns transactions and their errors to and from bytes and derives the values that identify them.
 * An action is written as its variant index followed by that alternative's fields, and a
 * transaction as its body's encoding followed by its witness's. The id and the signing hash hash
 * the same body encoding under two different domains, and the witness is hashed on its own. The
 * single and batch digest functions share one path, which encodes each part once and hashes all of
 * them together. TxError's encoding carries numbers only for the two kinds that hold them.
 */
#include "core/transaction.h"

#include "crypto/fault.h"
#include "crypto/hash.h"

namespace z1 {

namespace {

// Reads the fields of alternative V into `out.value`.
template <class V, class F>
void decode_variant(Reader& r, Action& out, F&& fields) {
  // The alternative is built in a local and moved in afterwards, so `out.value` changes
  // alternative in one step once all fields have been read.
  V v{};
  fields(r, v);
  out.value = std::move(v);
}

}  // namespace

std::string_view Action::label() const {
  // Indexed by `tag()`, so the order must match the order of the variant's alternatives, and the
  // array size is pinned to `kVariants`.
  static constexpr std::string_view kLabels[kVariants] = {
      "Transfer", "Key change", "Stake", "Unstake", "Rejoin", "New contract", "Contract call"};
  return kLabels[tag()];
}

void encode_to(Writer& w, const Action& a) {
  // The tag is the variant index, the same number `decode_from` switches on.
  w.u8(a.tag());
  std::visit(
      [&w](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Action::Transfer>) {
          w.fixed(v.to);
          w.u64(v.amount);
        } else if constexpr (std::is_same_v<V, Action::SetPolicy>) {
          encode_to(w, v.policy);
        } else if constexpr (std::is_same_v<V, Action::Stake>) {
          encode_to(w, v.validator);
          w.u64(v.amount);
          encode_to(w, v.proof);
        } else if constexpr (std::is_same_v<V, Action::Unstake> ||
                             std::is_same_v<V, Action::Unjail>) {
          w.fixed(v.validator);
        } else if constexpr (std::is_same_v<V, Action::Deploy>) {
          w.bytes(v.code);
          w.bytes(v.input);
          w.u64(v.value);
        } else {
          // Any alternative added to the variant but not handled above fails to compile here
          // rather than being encoded as a Call.
          static_assert(std::is_same_v<V, Action::Call>);
          w.fixed(v.contract);
          w.bytes(v.input);
          w.u64(v.value);
        }
      },
      a.value);
}

void decode_from(Reader& r, Action& a) {
  uint8_t tag = r.tag(Action::kVariants);
  // If the tag could not be read, no fields are read and `a` keeps its previous value.
  if (!r.ok()) return;
  // The case numbers must follow the variant order that `encode_to` writes; any tag past 5 reads
  // as a Call.
  switch (tag) {
    case 0:
      decode_variant<Action::Transfer>(r, a, [](Reader& r, Action::Transfer& v) {
        v.to = r.fixed<32>();
        v.amount = r.u64();
      });
      break;
    case 1:
      decode_variant<Action::SetPolicy>(
          r, a, [](Reader& r, Action::SetPolicy& v) { decode_from(r, v.policy); });
      break;
    case 2:
      decode_variant<Action::Stake>(r, a, [](Reader& r, Action::Stake& v) {
        decode_from(r, v.validator);
        v.amount = r.u64();
        decode_from(r, v.proof);
      });
      break;
    case 3:
      decode_variant<Action::Unstake>(
          r, a, [](Reader& r, Action::Unstake& v) { v.validator = r.fixed<32>(); });
      break;
    case 4:
      decode_variant<Action::Unjail>(
          r, a, [](Reader& r, Action::Unjail& v) { v.validator = r.fixed<32>(); });
      break;
    case 5:
      decode_variant<Action::Deploy>(r, a, [](Reader& r, Action::Deploy& v) {
        v.code = r.bytes();
        v.input = r.bytes();
        v.value = r.u64();
      });
      break;
    default:
      decode_variant<Action::Call>(r, a, [](Reader& r, Action::Call& v) {
        v.contract = r.fixed<32>();
        v.input = r.bytes();
        v.value = r.u64();
      });
      break;
  }
}

void encode_to(Writer& w, const TxBody& b) {
  // This field order is the canonical body encoding that `id()` and `sighash()` hash, so changing
  // it changes every id and invalidates every signature.
  w.u32(b.chain_id);
  w.fixed(b.from);
  w.u64(b.nonce);
  w.u64(b.max_fee);
  encode_to(w, b.action);
}

void decode_from(Reader& r, TxBody& b) {
  b.chain_id = r.u32();
  b.from = r.fixed<32>();
  b.nonce = r.u64();
  b.max_fee = r.u64();
  decode_from(r, b.action);
}

void encode_to(Writer& w, const Witness& wit) {
  w.optional(wit.policy, [](Writer& w, const AuthPolicy& p) { encode_to(w, p); });
  encode_to(w, wit.sigs);
}

void decode_from(Reader& r, Witness& wit) {
  r.optional(wit.policy, [](Reader& r, AuthPolicy& p) { decode_from(r, p); });
  decode_from(r, wit.sigs);
}

void encode_to(Writer& w, const Transaction& t) {
  encode_to(w, t.body);
  encode_to(w, t.witness);
}

void decode_from(Reader& r, Transaction& t) {
  decode_from(r, t.body);
  decode_from(r, t.witness);
}

namespace {

Hash id_of_encoded(ByteView body) { return hash(domains::kTxId, body); }
Hash witness_hash_of_encoded(ByteView witness) { return hash(domains::kTxWitness, witness); }

}  // namespace

Hash TxBody::id() const { return id_of_encoded(encode(*this)); }

// Same bytes as `id()` under a different domain; signatures cover this hash, not the id.
Hash TxBody::sighash() const { return hash(domains::kTxSighash, encode(*this)); }

Hash witness_hash(const Witness& w) { return witness_hash_of_encoded(encode(w)); }

TxDigest tx_digest(const TxBody& body, const Witness& witness) {
  TxDigest d;
  // One pair goes through the batch path, so single and batch results come from the same code.
  tx_digest_many(std::span<const TxBody>(&body, 1), std::span<const Witness>(&witness, 1), &d);
  return d;
}

void tx_digest_many(std::span<const TxBody> bodies, std::span<const Witness> witnesses, TxDigest* out) {
  // Each body needs its own witness; a length mismatch goes to `fault_stop`.
  if (bodies.size() != witnesses.size()) fault_stop("tx_digest_many bodies and witnesses");
  const size_t n = bodies.size();
  // Interleaved layout: slot 2i holds body i and slot 2i+1 its witness. With n = 2, the slots are
  // body0, wit0, body1, wit1. Both vectors are sized up front, so the inputs, which refer into
  // `encoded`, stay pointing at the same buffers.
  std::vector<Bytes> encoded(2 * n);
  std::vector<HashInput> inputs(2 * n);
  for (size_t i = 0; i < n; ++i) {
    encoded[2 * i] = encode(bodies[i]);
    encoded[2 * i + 1] = encode(witnesses[i]);
    inputs[2 * i] = HashInput{&domains::kTxId, encoded[2 * i]};
    inputs[2 * i + 1] = HashInput{&domains::kTxWitness, encoded[2 * i + 1]};
  }
  std::vector<Hash> hashes(2 * n);
  hash_many(inputs, hashes.data());
  for (size_t i = 0; i < n; ++i) {
    // The size adds both encodings, matching `tx_size`, because a transaction's encoding is the
    // body's followed by the witness's. `out` must have room for n entries.
    out[i] = TxDigest{hashes[2 * i], hashes[2 * i + 1], encoded[2 * i].size() + encoded[2 * i + 1].size()};
  }
}

uint64_t tx_size(const TxBody& body, const Witness& witness) {
  Writer w;
  encode_to(w, body);
  // Encoding into one writer gives the concatenated length without building a Transaction.
  encode_to(w, witness);
  return w.size();
}

uint64_t Transaction::size() const { return tx_size(body, witness); }

TxError TxError::nonce(uint64_t expected, uint64_t got) {
  TxError e(Kind::Nonce);
  e.expected = expected;
  e.got = got;
  return e;
}

TxError TxError::fee_too_low(uint64_t fee, uint64_t max_fee) {
  TxError e(Kind::FeeTooLow);
  e.fee = fee;
  e.max_fee = max_fee;
  return e;
}

std::string TxError::message() const {
  switch (kind) {
    case Kind::ChainId:
      return "wrong chain id";
    case Kind::PolicyNotRevealed:
      return "account has no registered policy and the witness reveals none";
    case Kind::BadReveal:
      return "revealed policy does not match the sender address or is malformed";
    case Kind::UnexpectedReveal:
      return "witness reveals a policy but the account already has one";
    case Kind::BadSignature:
      return "signatures do not satisfy the account policy";
    case Kind::Nonce:
      return "nonce " + std::to_string(got) + " does not match account nonce " +
             std::to_string(expected);
    case Kind::FeeTooLow:
      return "fee " + std::to_string(fee) + " exceeds max_fee " + std::to_string(max_fee);
    case Kind::InsufficientBalance:
      return "insufficient balance";
    case Kind::BadNewPolicy:
      return "new policy is malformed";
    case Kind::Overflow:
      return "balance overflow";
    case Kind::StakeTooSmall:
      return "a new validator must lock at least 10,000 coins";
    case Kind::BadValidatorKey:
      return "the validator key is malformed";
    case Kind::NotValidatorOwner:
      return "that validator belongs to a different account";
    case Kind::UnknownValidator:
      return "no such validator";
    case Kind::ValidatorSetFull:
      return "the validator set is full";
    case Kind::LastValidator:
      return "the last validator cannot leave";
    case Kind::Tombstoned:
      return "that validator was removed for signing two ways and cannot return";
    case Kind::NotJailed:
      return "that validator is not set aside";
    case Kind::BadStakeProof:
      return "the node has not agreed to be this account's validator";
    case Kind::ValidatorKeyUnbonding:
      return "that validator key still has withdrawn coins unlocking";
    case Kind::BlockFull:
      return "the block has no room left for this transaction";
    case Kind::TooLarge:
      return "transaction is larger than the limit of 128 KB";
  }
  // Reached only for a `kind` value outside the named enumerators.
  return "wrong chain id";
}

void encode_to(Writer& w, const TxError& e) {
  w.u8(static_cast<uint8_t>(e.kind));
  // Every other kind encodes as its tag byte alone.
  if (e.kind == TxError::Kind::Nonce) {
    w.u64(e.expected);
    w.u64(e.got);
  } else if (e.kind == TxError::Kind::FeeTooLow) {
    w.u64(e.fee);
    w.u64(e.max_fee);
  }
}

void decode_from(Reader& r, TxError& e) {
  // Assigning a fresh TxError zeroes the number fields, so numbers left over from an earlier value
  // of `e` do not survive a kind without numbers.
  e = TxError(static_cast<TxError::Kind>(r.tag(TxError::kKinds)));
  // If the tag read failed, no numbers are read.
  if (!r.ok()) return;
  if (e.kind == TxError::Kind::Nonce) {
    e.expected = r.u64();
    e.got = r.u64();
  } else if (e.kind == TxError::Kind::FeeTooLow) {
    e.fee = r.u64();
    e.max_fee = r.u64();
  }
}

}  // namespace z1
