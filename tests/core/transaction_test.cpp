/*
 * Checks the byte layout of transactions, errors and accounts against bytes written out by hand
 * with put_le and put, so the expected forms never come from the encoder under test. Bodies,
 * witnesses, policies and every action kind are encoded, decoded back with decode_exact and
 * compared, and damaged or cut inputs must give the exact decode error text. Further tests
 * recompute the id, sighash and witness hash from their domain strings, fill a deploy to the size
 * limit, and sign a body with a real ML-DSA-65 key.
 */
#include "core/transaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/account.h"
#include "crypto/fault.h"
#include "crypto/hash.h"

namespace z1 {
namespace {

// Keys and signatures of the right sizes for each scheme. Decoding and
// sizing do not look inside the bytes, so patterned bytes serve here.
PublicKey key_of(SchemeId s, uint8_t fill) {
  // A key of the size the scheme expects, every byte equal to fill.
  return PublicKey{s, Bytes(public_key_size(s), fill)};
}
Signature sig_of(SchemeId s, uint8_t fill) { return Signature{s, Bytes(signature_size(s), fill)}; }
Address addr(uint8_t fill) {
  Address a;
  a.fill(fill);
  return a;
}

// kOneKey holds one ML-DSA-65 key with threshold 1; kTwoKey pairs an ML-DSA-65 key with an SLH-DSA
// key, and its stored form in EncodingAndStoredForm shows threshold 2.
const AuthPolicy kOneKey = single(key_of(SchemeId::MlDsa65, 0x11));
const AuthPolicy kTwoKey =
    two_key_policy(key_of(SchemeId::MlDsa65, 0x21), key_of(SchemeId::SlhDsaSha2_128s, 0x22));

// Fields in encoding order: chain id 7, sender, nonce 4, max fee 100000, then a transfer of
// 2,500,000 to addr(0xBB).
TxBody transfer_body() {
  return TxBody{7, addr(0xAA), 4, 100000, Action::Transfer{addr(0xBB), 2500000}};
}

// reveal chooses whether the witness carries the policy; either way it holds one ML-DSA-65
// signature for key index 0.
Witness one_key_witness(bool reveal) {
  Witness w;
  if (reveal) w.policy = kOneKey;
  w.sigs = {IndexedSig{0, sig_of(SchemeId::MlDsa65, 0x33)}};
  return w;
}

// Signatures for both keys of kTwoKey, index 0 for ML-DSA-65 and 1 for SLH-DSA, with no policy
// revealed.
Witness two_key_witness() {
  return Witness{std::nullopt,
                 {IndexedSig{0, sig_of(SchemeId::MlDsa65, 0x41)},
                  IndexedSig{1, sig_of(SchemeId::SlhDsaSha2_128s, 0x42)}}};
}

// Little-endian bytes written by hand, independent of the Writer.
void put_le(Bytes& out, uint64_t v, int n) {
  // Writes the low n bytes of v, least significant first: v = 0x01020304, n = 4 gives 04 03 02 01.
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

// One action of every kind, with content in every field.
std::vector<Action> every_action() {
  // Listed in tag order 0 to 6; EveryActionRoundTrips and ActionLabels index this list by
  // position.
  return {
      Action::Transfer{addr(0x01), 18446744073709551615ull},
      Action::SetPolicy{kTwoKey},
      Action::Stake{kOneKey, 10000000000, {IndexedSig{0, sig_of(SchemeId::MlDsa65, 0x05)}}},
      Action::Unstake{addr(0x03)},
      Action::Unjail{addr(0x04)},
      Action::Deploy{Bytes{0x7F, 'E', 'L', 'F'}, Bytes{1, 2, 3}, 42},
      Action::Call{addr(0x06), Bytes{9, 8, 7, 6}, 0},
  };
}

TEST(Transaction, TransferBodyBytesAreTheCanonicalLayout) {
  TxBody body = transfer_body();
  body.chain_id = 0x01020304;
  body.nonce = 0x0A0B0C0D0E0F1011ull;
  Bytes expected;
  put_le(expected, 0x01020304, 4);
  put(expected, addr(0xAA));
  put_le(expected, 0x0A0B0C0D0E0F1011ull, 8);
  put_le(expected, 100000, 8);
  expected.push_back(0);  // Transfer
  put(expected, addr(0xBB));
  put_le(expected, 2500000, 8);
  // Chain id 4 + sender 32 + nonce 8 + max fee 8 + tag 1 + recipient 32 + amount 8 = 93 bytes.
  EXPECT_EQ(expected.size(), 93u);
  EXPECT_EQ(encode(body), expected);
}

TEST(Transaction, WitnessBytesAreTheCanonicalLayout) {
  Witness w = one_key_witness(true);
  // The policy is a threshold byte and a u32 key count, each key a scheme byte, u32 length and
  // bytes; each signature is a key index byte, scheme byte, u32 length and bytes. Scheme byte 1 is
  // ML-DSA-65, with 1952-byte keys and 3309-byte signatures.
  Bytes expected{1};  // policy present
  expected.push_back(1);  // threshold
  put_le(expected, 1, 4);
  expected.push_back(1);  // MlDsa65
  put_le(expected, 1952, 4);
  put(expected, kOneKey.keys[0].bytes);
  put_le(expected, 1, 4);  // one signature
  expected.push_back(0);   // key index
  expected.push_back(1);   // MlDsa65
  put_le(expected, 3309, 4);
  put(expected, w.sigs[0].signature.bytes);
  EXPECT_EQ(encode(w), expected);
}

TEST(Transaction, EncodedSizes) {
  struct Case {
    const char* name;
    Witness witness;
    uint64_t size;
  };
  // Without a policy the witness is option 1 + count 4 + index 1 + scheme 1 + length 4 + 3309 =
  // 3320, and the 93-byte body makes 3413. Revealing adds the 1962-byte policy: 5375. The two-key
  // total of 11275 leaves 7856 bytes for the SLH-DSA signature.
  const std::vector<Case> cases = {
      {"one key, nothing revealed", one_key_witness(false), 3413},
      {"one key, policy revealed", one_key_witness(true), 5375},
      {"two keys, nothing revealed", two_key_witness(), 11275},
  };
  const TxBody body = transfer_body();
  ASSERT_EQ(encode(body).size(), 93u);
  EXPECT_EQ(encode(one_key_witness(false)).size(), 3320u);
  EXPECT_EQ(encode(kOneKey).size(), 1962u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transaction tx{body, c.witness};
    Bytes bytes = encode(tx);
    EXPECT_EQ(bytes.size(), c.size);
    EXPECT_EQ(tx.size(), c.size);
    EXPECT_EQ(tx_size(body, c.witness), c.size);
    // Body then witness, nothing between.
    Bytes concat = encode(body);
    put(concat, encode(c.witness));
    EXPECT_EQ(bytes, concat);
  }
}

TEST(Transaction, EveryActionRoundTrips) {
  std::vector<Action> actions = every_action();
  ASSERT_EQ(actions.size(), Action::kVariants);
  for (size_t i = 0; i < actions.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(actions[i].tag(), i);
    // Even and odd i alternate between a revealed and an unrevealed policy, so both witness forms
    // are round-tripped across the actions.
    Transaction tx{TxBody{3, addr(0xAA), 9, 77, actions[i]}, one_key_witness(i % 2 == 0)};
    Bytes bytes = encode(tx);
    // The tag sits right after chain id, sender, nonce and max fee.
    EXPECT_EQ(bytes[4 + 32 + 8 + 8], i);
    auto back = decode_exact<Transaction>(bytes);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, tx);
    EXPECT_EQ(encode(*back), bytes);
    auto body = decode_exact<TxBody>(encode(tx.body));
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(*body, tx.body);
  }
}

TEST(Transaction, ActionFieldOrder) {
  // Deploy: code, input (byte strings), then value.
  Bytes deploy = encode(TxBody{0, {}, 0, 0, Action::Deploy{Bytes{0xC0}, Bytes{0x1A, 0x1B}, 5}});
  // Offset 52 is just past chain id, sender, nonce and max fee, where the tag sits. Byte strings
  // carry a u32 little-endian length, so the tail is tag 5, length 1, 0xC0, length 2, 0x1A 0x1B,
  // then value 5 as u64.
  Bytes tail(deploy.begin() + 52, deploy.end());
  Bytes expected{5, 1, 0, 0, 0, 0xC0, 2, 0, 0, 0, 0x1A, 0x1B, 5, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(tail, expected);
  // Stake: validator policy, amount, then the consent signatures.
  AuthPolicy tiny{1, {PublicKey{SchemeId::SlhDsaSha2_128s, Bytes{0xEE}}}};
  Bytes stake =
      encode(TxBody{0, {}, 0, 0,
                    Action::Stake{tiny, 0x0102, {IndexedSig{3, {SchemeId::MlDsa65, Bytes{0xDD}}}}}});
  Bytes stake_tail(stake.begin() + 52, stake.end());
  // The encoder accepts a one-byte key here; the tail reads tag 2, threshold 1, key count 1,
  // scheme 2 with length 1 and 0xEE, amount 0x0102 as u64, one signature, key index 3, scheme 1
  // with length 1 and 0xDD.
  Bytes stake_expected{2, 1, 1, 0, 0, 0, 2, 1, 0, 0, 0, 0xEE, 2, 1, 0, 0, 0, 0, 0, 0,
                       1, 0, 0, 0, 3, 1, 1, 0, 0, 0, 0xDD};
  EXPECT_EQ(stake_tail, stake_expected);
}

TEST(Transaction, DecodingErrors) {
  auto decode_error = [](ByteView bytes) -> std::string {
    auto r = decode_exact<Transaction>(bytes);
    return r.ok() ? "decoded" : r.error().message();
  };
  const Bytes good = encode(Transaction{transfer_body(), one_key_witness(false)});
  // The body is 93 bytes, so the witness option byte sits at 93; action tags run 0 to 6, so 7 and
  // 255 fail.
  const size_t tag_at = 52;
  const size_t option_at = 93;

  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;
  };
  std::vector<Case> cases;
  auto with = [&](size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  cases.push_back({"action tag 7", with(tag_at, 7), "Unexpected variant tag: 7"});
  cases.push_back({"action tag 255", with(tag_at, 255), "Unexpected variant tag: 255"});
  cases.push_back({"option byte 2", with(option_at, 2),
                   "Invalid Option representation: 2. The first byte must be 0 or 1"});
  // Signature scheme byte: after option byte, count and index.
  cases.push_back({"signature scheme 3", with(option_at + 6, 3), "Unexpected variant tag: 3"});
  // Option 0 at 93, u32 count at 94 to 97 and key index at 98 put the scheme byte at 99; schemes
  // are 1 and 2, so 0 and 3 fail.
  cases.push_back({"signature scheme 0", with(option_at + 6, 0), "Unexpected variant tag: 0"});
  Bytes longer = good;
  longer.push_back(0);
  cases.push_back({"trailing byte", longer, "Not all bytes read"});
  cases.push_back({"one byte short", Bytes(good.begin(), good.end() - 1),
                   "Unexpected length of input"});
  cases.push_back({"body only", Bytes(good.begin(), good.begin() + 93),
                   "Unexpected length of input"});
  cases.push_back({"empty", Bytes{}, "Unexpected length of input"});
  // Keeps the body and option byte, then claims 0xFFFFFFFF signatures followed by one byte; the
  // decoder reports short input.
  Bytes huge_count(good.begin(), good.begin() + option_at + 1);
  put_le(huge_count, 0xFFFFFFFF, 4);
  huge_count.push_back(0);
  cases.push_back({"huge signature count", huge_count, "Unexpected length of input"});
  for (const Case& c : cases) EXPECT_EQ(decode_error(c.bytes), c.message) << c.name;
}

// Every strict prefix of a valid transaction is short input, never another
// error or a crash; checked for every action kind.
TEST(Transaction, EveryTruncationIsUnexpectedLength) {
  for (const Action& a : every_action()) {
    SCOPED_TRACE(a.label());
    // A revealed policy with no signatures; n runs over every length from 0 to one below the full
    // size.
    Transaction tx{TxBody{1, addr(0xAB), 2, 3, a}, Witness{kOneKey, {}}};
    Bytes bytes = encode(tx);
    for (size_t n = 0; n < bytes.size(); ++n) {
      auto r = decode_exact<Transaction>(ByteView(bytes.data(), n));
      ASSERT_FALSE(r.ok()) << n;
      ASSERT_EQ(r.error(), DecodeError{DecodeError::Kind::UnexpectedLength}) << n;
    }
    Bytes longer = bytes;
    longer.push_back(0xFF);
    auto r = decode_exact<Transaction>(longer);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Not all bytes read");
  }
}

// Ids and hashes recomputed from the domain strings themselves.
TEST(Transaction, IdSighashAndWitnessHash) {
  const TxBody body = transfer_body();
  const Witness witness = one_key_witness(true);
  const Bytes body_bytes = encode(body);
  const Bytes witness_bytes = encode(witness);

  // The id and sighash hash the same body bytes and differ only by domain string.
  const Hash id = hash(std::string_view("l1.tx.id.v1"), body_bytes);
  const Hash sighash = hash(std::string_view("l1.tx.sighash.v1"), body_bytes);
  const Hash wit = hash(std::string_view("l1.tx.witness.v1"), witness_bytes);
  EXPECT_EQ(body.id(), id);
  EXPECT_EQ(body.sighash(), sighash);
  EXPECT_EQ(witness_hash(witness), wit);
  EXPECT_NE(id, sighash);
  EXPECT_NE(id, wit);

  // The id covers the body only: another witness keeps it.
  const Witness other = two_key_witness();
  EXPECT_NE(witness_hash(other), wit);
  Transaction a{body, witness}, b{body, other};
  EXPECT_EQ(a.body.id(), b.body.id());
  EXPECT_EQ(a.body.sighash(), b.body.sighash());

  // Any body field changes both.
  std::vector<TxBody> changed(5, body);
  changed[0].chain_id += 1;
  changed[1].from[31] ^= 1;
  changed[2].nonce += 1;
  changed[3].max_fee += 1;
  changed[4].action = Action::Transfer{addr(0xBB), 2500001};
  for (const TxBody& c : changed) {
    EXPECT_NE(c.id(), id);
    EXPECT_NE(c.sighash(), sighash);
  }
}

TEST(Transaction, LargestTransactionIsExactlyAtTheLimit) {
  TxBody body{1, addr(1), 0, 0, Action::Deploy{}};
  Witness witness = one_key_witness(false);
  // base is the size with empty deploy code and input; the code length prefix is a fixed u32, so
  // kMaxTxSize - base code bytes land exactly on 131072, and one more input byte gives 131073.
  const uint64_t base = tx_size(body, witness);
  body.action.get<Action::Deploy>()->code.assign(kMaxTxSize - base, 0x5A);
  Transaction at_limit{body, witness};
  EXPECT_EQ(at_limit.size(), 131072u);
  EXPECT_EQ(encode(at_limit).size(), 131072u);
  EXPECT_LE(at_limit.size(), kMaxTxSize);
  body.action.get<Action::Deploy>()->input.push_back(1);
  EXPECT_EQ(tx_size(body, witness), 131073u);
  EXPECT_GT(tx_size(body, witness), kMaxTxSize);
}

TEST(Transaction, ActionLabels) {
  // Labels follow tag order, so tag 1 (SetPolicy) reads "Key change" and tag 4 (Unjail) reads
  // "Rejoin".
  const std::vector<std::string> labels = {"Transfer", "Key change",   "Stake",        "Unstake",
                                           "Rejoin",   "New contract", "Contract call"};
  std::vector<Action> actions = every_action();
  for (size_t i = 0; i < actions.size(); ++i) EXPECT_EQ(actions[i].label(), labels[i]);
}

// With a real ML-DSA-65 key: the sizes hold, the witness signs the sighash
// (not the id), and the signature survives an encode/decode round trip.
// SLH-DSA signing costs seconds in sanitizer builds, so the two-key case
// pairs the real signature with SLH-DSA bytes of the right size.
TEST(Transaction, RealKeySignsTheSighash) {
  Seed seed;
  // Fixed seed bytes 0x90, 0x91 and so on give the same key on every run.
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(0x90 + i);
  const Keypair ml = Keypair::from_seed(SchemeId::MlDsa65, seed);
  const AuthPolicy one = single(ml.public_key());
  const AuthPolicy two = two_key_policy(ml.public_key(), key_of(SchemeId::SlhDsaSha2_128s, 0x22));

  TxBody body = transfer_body();
  // The sender is the address of the one-key policy, so the revealed policy matches it.
  body.from = address(one);
  const Hash sighash = body.sighash();
  const Hash id = body.id();
  // Signs the sighash; verifying the same signatures against the id below must fail.
  const std::vector<IndexedSig> sigs = sign_with(one, {&ml}, sighash);
  ASSERT_EQ(sigs.size(), 1u);
  ASSERT_EQ(sigs[0].signature.bytes.size(), 3309u);

  struct Case {
    const char* name;
    Witness witness;
    uint64_t size;
  };
  const std::vector<Case> cases = {
      {"nothing revealed", Witness{std::nullopt, sigs}, 3413},
      {"policy revealed", Witness{one, sigs}, 5375},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transaction tx{body, c.witness};
    Bytes bytes = encode(tx);
    EXPECT_EQ(bytes.size(), c.size);
    EXPECT_EQ(tx.size(), c.size);
    auto back = decode_exact<Transaction>(bytes);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->body.id(), id);
    EXPECT_TRUE(verify(one, back->body.sighash(), back->witness.sigs));
    EXPECT_FALSE(verify(one, id, back->witness.sigs));
  }
  // The revealed one-key policy names the sender.
  EXPECT_EQ(address(*cases[1].witness.policy), body.from);

  // Two keys: the ML-DSA-65 signature alone does not satisfy the policy.
  Witness two_sigs{std::nullopt, {IndexedSig{0, sigs[0].signature},
                                  IndexedSig{1, sig_of(SchemeId::SlhDsaSha2_128s, 0x42)}}};
  EXPECT_EQ(tx_size(body, two_sigs), 11275u);
  // Policy two needs both keys, so the real ML-DSA-65 signature alone fails.
  EXPECT_FALSE(verify(two, sighash, {two_sigs.sigs[0]}));
}

TEST(TxError, MessagesInTagOrder) {
  using K = TxError::Kind;
  // Each kind's position equals its tag and encoded first byte; nonce(expected, got) and
  // fee_too_low(fee, max_fee) put their numbers into the message.
  const std::vector<std::pair<TxError, std::string>> cases = {
      {K::ChainId, "wrong chain id"},
      {K::PolicyNotRevealed, "account has no registered policy and the witness reveals none"},
      {K::BadReveal, "revealed policy does not match the sender address or is malformed"},
      {K::UnexpectedReveal, "witness reveals a policy but the account already has one"},
      {K::BadSignature, "signatures do not satisfy the account policy"},
      {TxError::nonce(4, 5), "nonce 5 does not match account nonce 4"},
      {TxError::fee_too_low(3413, 3412), "fee 3413 exceeds max_fee 3412"},
      {K::InsufficientBalance, "insufficient balance"},
      {K::BadNewPolicy, "new policy is malformed"},
      {K::Overflow, "balance overflow"},
      {K::StakeTooSmall, "a new validator must lock at least 10,000 coins"},
      {K::BadValidatorKey, "the validator key is malformed"},
      {K::NotValidatorOwner, "that validator belongs to a different account"},
      {K::UnknownValidator, "no such validator"},
      {K::ValidatorSetFull, "the validator set is full"},
      {K::LastValidator, "the last validator cannot leave"},
      {K::Tombstoned, "that validator was removed for signing two ways and cannot return"},
      {K::NotJailed, "that validator is not set aside"},
      {K::BadStakeProof, "the node has not agreed to be this account's validator"},
      {K::ValidatorKeyUnbonding, "that validator key still has withdrawn coins unlocking"},
      {K::BlockFull, "the block has no room left for this transaction"},
      {K::TooLarge, "transaction is larger than the limit of 128 KB"},
  };
  ASSERT_EQ(cases.size(), TxError::kKinds);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& [error, message] = cases[i];
    EXPECT_EQ(static_cast<size_t>(error.kind), i);
    EXPECT_EQ(error.message(), message);
    Bytes bytes = encode(error);
    EXPECT_EQ(bytes[0], i);
    auto back = decode_exact<TxError>(bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, error);
  }
}

TEST(TxError, NumbersAreDecimalAndEncoded) {
  TxError n = TxError::nonce(18446744073709551615ull, 0);
  EXPECT_EQ(n.message(), "nonce 0 does not match account nonce 18446744073709551615");
  EXPECT_EQ(n.expected, 18446744073709551615ull);
  EXPECT_EQ(n.got, 0u);
  // Tag 5 is followed by expected then got, each as u64; 22 is the count of kinds, one past the
  // last tag.
  Bytes expected{5};
  put_le(expected, 18446744073709551615ull, 8);
  put_le(expected, 0, 8);
  EXPECT_EQ(encode(n), expected);
  EXPECT_EQ(TxError::fee_too_low(1000000, 999).message(), "fee 1000000 exceeds max_fee 999");
  auto bad = decode_exact<TxError>(Bytes{22});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Unexpected variant tag: 22");
}

TEST(Account, EncodingAndStoredForm) {
  const Account empty;
  EXPECT_TRUE(empty.is_empty());
  // The 17 bytes are balance u64, nonce u64 and the policy option byte.
  EXPECT_EQ(encode(empty), Bytes(17, 0));
  // The empty account is never stored; no value reads as the empty account.
  EXPECT_FALSE(stored_account_value(empty).has_value());
  EXPECT_EQ(account_from_stored(std::nullopt), empty);

  // The stored forms, laid out by hand: balance u64 LE, nonce u64 LE, then
  // 0 for no policy or 1 and the policy (threshold, u32 key count, each key
  // as scheme byte, u32 length, bytes).
  auto bytes_of = [](std::initializer_list<uint8_t> head) { return Bytes(head); };
  // 0xA0, 0x07 is 1952 little-endian, the ML-DSA-65 key length; the SLH-DSA key is 0x20 = 32
  // bytes, so the two-key policy is 10 + 1952 + 5 + 32 = 1999 bytes.
  Bytes one_key_policy = bytes_of({0x01, 0x01, 0, 0, 0, 0x01, 0xA0, 0x07, 0, 0});
  one_key_policy.insert(one_key_policy.end(), 1952, 0x11);
  Bytes two_key_policy = bytes_of({0x02, 0x02, 0, 0, 0, 0x01, 0xA0, 0x07, 0, 0});
  two_key_policy.insert(two_key_policy.end(), 1952, 0x21);
  put(two_key_policy, bytes_of({0x02, 0x20, 0, 0, 0}));
  two_key_policy.insert(two_key_policy.end(), 32, 0x22);

  struct Case {
    Account account;
    Bytes stored;
  };
  std::vector<Case> cases = {
      {Account{1, 0, std::nullopt}, bytes_of({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {Account{0, 1, std::nullopt}, bytes_of({0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0})},
      {Account{0x0102030405060708ull, 0x1112131415161718ull, std::nullopt},
       bytes_of({8, 7, 6, 5, 4, 3, 2, 1, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11, 0})},
      {Account{0, 3, kOneKey}, bytes_of({0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1})},
      {Account{0, 0, kTwoKey}, bytes_of({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
      {Account{18446744073709551615ull, 18446744073709551615ull, kTwoKey},
       bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1})},
  };
  // The cases list only the 17-byte head, so policy bytes are appended afterward for the accounts
  // that hold one.
  put(cases[3].stored, one_key_policy);
  put(cases[4].stored, two_key_policy);
  put(cases[5].stored, two_key_policy);
  ASSERT_EQ(cases[3].stored.size(), 17u + 1962u);
  ASSERT_EQ(cases[4].stored.size(), 17u + 1999u);
  for (const Case& c : cases) {
    EXPECT_FALSE(c.account.is_empty());
    auto value = stored_account_value(c.account);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, c.stored);
    EXPECT_EQ(account_from_stored(c.stored), c.account);
  }
}

TEST(Account, DecodingErrors) {
  // Option byte 2 is invalid, 16 bytes is short and 18 bytes leaves one unread.
  Bytes bad_option(17, 0);
  bad_option[16] = 2;
  EXPECT_EQ(decode_exact<Account>(bad_option).error().message(),
            "Invalid Option representation: 2. The first byte must be 0 or 1");
  EXPECT_EQ(decode_exact<Account>(Bytes(16, 0)).error().message(), "Unexpected length of input");
  EXPECT_EQ(decode_exact<Account>(Bytes(18, 0)).error().message(), "Not all bytes read");
}

TEST(AccountDeathTest, StoredValueThatDoesNotDecodeIsAFault) {
  Bytes good = encode(Account{5, 1, std::nullopt});
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes short_value(good.begin(), good.end() - 1);
  Bytes bad_option = good;
  bad_option.back() = 7;
  // Any stored value that does not decode exactly, empty bytes included, must end the process with
  // kFaultExitStatus and the message shown.
  for (const Bytes& v : {trailing, short_value, bad_option, Bytes{}}) {
    EXPECT_EXIT(account_from_stored(ByteView(v)), testing::ExitedWithCode(kFaultExitStatus),
                "^stored account decodes\n$");
  }
}

}  // namespace
}  // namespace z1
