/*
 * Tests the transaction executor: `run_tx` applies one signed transaction to a `BlockState`
 * layered over the chain's committed state, and advances a `BlockContext` that counts the block's
 * bytes and gas. A refused transaction must leave both exactly as they were; an accepted one
 * charges its encoded size as the fee, plus the gas it burns, and pays that to the proposer.
 * `check_tx` and `preverify` judge signatures against the committed state only, and `run_tx` may
 * skip its own signature check when handed the policy in force. Contract cases run the scriptable
 * contract ELF, fed with inputs built by `test::Script`. Most fixture tests call `first()` before
 * anything else, so key(1) has revealed its policy and its next nonce is 1.
 */
#include "core/execution.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "chain_fixtures.h"
#include "contract_fixtures.h"
#include "core/account.h"
#include "crypto/hash.h"

namespace z1 {
namespace {

using namespace z1::testing;

// Lets the overflow tests seed balances just below the top of u64.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kMillion = 1'000'000 * kCoin;
// A one-key transfer without a reveal, and with one.
constexpr uint64_t kTransferSize = 3'413;
// The fee of a transfer equals its encoded size, so after `first()` key(1) holds kMillion - 5,375
// - 5, the 5 being the amount sent.
constexpr uint64_t kRevealTransferSize = 5'375;

// Compares `BlockContext` field by field, so a refused transaction can be checked to leave every
// counter and the proposer untouched.
bool same(const BlockContext& a, const BlockContext& b) {
  return a.proposer == b.proposer && a.bytes_used == b.bytes_used && a.height == b.height &&
         a.time_ms == b.time_ms && a.gas_used == b.gas_used && a.version == b.version;
}

// A policy with a real ML-DSA-65 key and a well-formed SLH-DSA key nobody
// holds: it takes both signatures, and no test ever has to make the slow one.
AuthPolicy half_held_two_key(const Key& k) {
  // The second key is 32 bytes of 0x77. It is well-formed but has no signer, so a valid signature
  // can only ever come from the ML-DSA-65 key.
  return two_key_policy(k.ml.public_key(), PublicKey{SchemeId::SlhDsaSha2_128s, Bytes(32, 0x77)});
}

// Loaded once per process and then shared by every test. If the file is missing, `read_file`
// records a test failure and returns empty bytes.
const Bytes& script_elf() {
  static const Bytes b = test::read_file(std::string(Z1_CORE_CONTRACTS_DIR) + "/script.elf");
  return b;
}
// The first address of the contract memory that scripts may write.
constexpr uint32_t S = test::Script::kScratch;

// Rounds burnt gas up to whole fee units: one unit of gas already costs a full unit, and
// kGasPerUnit + 1 gas costs two.
uint64_t gas_fee_of(const Receipt& r) { return (r.gas_used + kGasPerUnit - 1) / kGasPerUnit; }

// A body for `from` that is not tied to a key pair.
TxBody body_from(const Address& from, uint64_t nonce, Action action, uint64_t max_fee = 100'000) {
  // The default max_fee of 100,000 is well above the size of any transfer here, so the size fee
  // never fails by default.
  return TxBody{kChainId, from, nonce, max_fee, std::move(action)};
}

// A call whose encoded transaction (no reveal) is exactly `size` bytes.
Transaction call_of_size(const Key& k, uint64_t nonce, uint64_t size, uint64_t max_fee) {
  // Sent to addr(0x77), where no contract exists. The empty input gives the base size to pad from.
  TxBody body = body_of(k, nonce, Action::Call{addr(0x77), {}, 0}, max_fee);
  const uint64_t base = signed_tx(k, body, false).size();
  // Pads the input with size - base bytes to reach the target size, so `size` must be at least the
  // base size. The body is then signed again, since the signature covers the input.
  body.action.get<Action::Call>()->input.assign(size - base, 0x5A);
  return signed_tx(k, body, false);
}

// Every test gets a fresh chain and block, so state changed in one test never reaches another.
class ExecutionTest : public ::testing::Test {
 protected:
  // key(0): fresh; key(1): its first transaction runs in `first()`; key(2):
  // too poor for any fee; key(5): exactly a validator's minimum stake.
  Chain chain = test_chain({{key(0).address, kMillion},
                            {key(1).address, kMillion},
                            {key(2).address, 3'000},
                            {key(5).address, 10'000 * kCoin},
                            {address(half_held_two_key(key(6))), kMillion}});
  // All writes of the tests collect here. `chain.state` and `chain.registry` stay as committed,
  // which `CheckTxReadsTheCommittedStateOnly` and the staking test rely on.
  BlockState state{chain.state, 1, 1'000, kBuildVersion};
  BlockContext ctx = context_for(chain);

  // Runs key(1)'s first transaction (a reveal), registering its policy.
  void first() {
    // Nonce 0 with the reveal, costing kRevealTransferSize + 5. Later tests use nonce 1 onward
    // with no reveal.
    auto r = run_tx(chain, state, ctx, signed_tx(key(1), body_of(key(1), 0, Action::Transfer{addr(9), 5}), true));
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  // Reads through the block state, so the result includes writes not yet committed.
  uint64_t balance(const Address& a) { return state.account(a).balance; }
};

// Every case runs against the same block after `first()`. Each must be refused without changing
// anything, so the order of the cases does not matter.
TEST_F(ExecutionTest, EachFailureLeavesTheBlockAsItWas) {
  first();
  const uint64_t k1_balance = balance(key(1).address);
  ASSERT_EQ(k1_balance, kMillion - kRevealTransferSize - 5);

  TxBody wrong_chain = body_of(key(1), 1, Action::Transfer{addr(9), 1});
  // The body is altered before signing, so the signature is valid and only the chain id check can
  // fail.
  wrong_chain.chain_id += 1;

  Transaction other_reveal = signed_tx(key(3), body_of(key(0), 0, Action::Transfer{addr(9), 1}), false);
  // A well-formed policy whose address is key(3)'s, not the sender key(0)'s.
  other_reveal.witness.policy = key(3).policy;

  // The sender address is derived from this policy itself, so the address matches and only the
  // malformed form can make the reveal bad.
  AuthPolicy malformed{2, key(4).policy.keys};  // threshold above the key count
  Transaction malformed_reveal = signed_tx(key(4), body_from(address(malformed), 0, Action::Transfer{addr(9), 1}),
                                           false);
  malformed_reveal.witness.policy = malformed;

  Transaction wrong_signer = signed_tx(key(3), body_of(key(0), 0, Action::Transfer{addr(9), 1}), false);
  // The reveal is key(0)'s true policy, so it passes the reveal check; only the signature, made by
  // key(3), is wrong.
  wrong_signer.witness.policy = key(0).policy;

  Transaction other_body = signed_tx(key(1), body_of(key(1), 1, Action::Transfer{addr(9), 1}), false);
  // A valid signature of key(1), but over the nonce 2 body instead of this one.
  other_body.witness = signed_tx(key(1), body_of(key(1), 2, Action::Transfer{addr(9), 1}), false).witness;

  Transaction no_sigs = signed_tx(key(1), body_of(key(1), 1, Action::Transfer{addr(9), 1}), false);
  no_sigs.witness.sigs.clear();

  Transaction half_signed = signed_tx(key(6), body_from(address(half_held_two_key(key(6))), 0,
                                                        Action::Transfer{addr(9), 1}),
                                      false);
  half_signed.witness.policy = half_held_two_key(key(6));
  // Index 0 is the ML-DSA-65 key, and no signature is given for the second key the policy also
  // needs.
  half_signed.witness.sigs = {IndexedSig{0, key(6).ml.sign(half_signed.body.sighash())}};

  std::vector<PublicKey> nine;
  // Nine distinct keys, one more than the "nine keys" case allows, so it expects BadNewPolicy.
  for (uint32_t i = 0; i < 9; ++i) nine.push_back(fake_policy(100 + i).keys[0]);

  // Binds the consent to this chain and to key(5), the staker. It is signed by validator_key(1) in
  // the "stake above the balance" case.
  const Hash consent = stake_consent_digest(kChainId, key(5).address);

  struct Case {
    std::string name;
    Transaction tx;
    TxError error;
  };
  // "stale nonce" and "future nonce" expect `nonce(1, …)` because `first()` used nonce 0. The fee
  // case wants kTransferSize and gets one less. key(2)'s 3,000 cannot cover a revealing transfer.
  // Amount + fee = k1_balance + 1 is one too many. key(5) staking its whole 10,000 coins leaves
  // nothing for the fee.
  const std::vector<Case> cases = {
      {"wrong chain", signed_tx(key(1), wrong_chain, false), TxError::Kind::ChainId},
      {"too large", call_of_size(key(1), 1, kMaxTxSize + 1, 10 * kCoin), TxError::Kind::TooLarge},
      {"no reveal", signed_tx(key(0), body_of(key(0), 0, Action::Transfer{addr(9), 1}), false),
       TxError::Kind::PolicyNotRevealed},
      {"reveal of another address", other_reveal, TxError::Kind::BadReveal},
      {"malformed reveal", malformed_reveal, TxError::Kind::BadReveal},
      {"second reveal", signed_tx(key(1), body_of(key(1), 1, Action::Transfer{addr(9), 1}), true),
       TxError::Kind::UnexpectedReveal},
      {"wrong signer", wrong_signer, TxError::Kind::BadSignature},
      {"signature of another body", other_body, TxError::Kind::BadSignature},
      {"no signatures", no_sigs, TxError::Kind::BadSignature},
      {"two-key account, one signature", half_signed, TxError::Kind::BadSignature},
      {"stale nonce", signed_tx(key(1), body_of(key(1), 0, Action::Transfer{addr(9), 1}), false),
       TxError::nonce(1, 0)},
      {"future nonce", signed_tx(key(1), body_of(key(1), 2, Action::Transfer{addr(9), 1}), false),
       TxError::nonce(1, 2)},
      {"fee one below the size",
       signed_tx(key(1), body_of(key(1), 1, Action::Transfer{addr(9), 1}, kTransferSize - 1), false),
       TxError::fee_too_low(kTransferSize, kTransferSize - 1)},
      {"balance below the fee", signed_tx(key(2), body_of(key(2), 0, Action::Transfer{addr(9), 1}), true),
       TxError::Kind::InsufficientBalance},
      {"amount one above the balance",
       signed_tx(key(1), body_of(key(1), 1, Action::Transfer{addr(9), k1_balance - kTransferSize + 1}), false),
       TxError::Kind::InsufficientBalance},
      {"nine keys", signed_tx(key(1), body_of(key(1), 1, Action::SetPolicy{AuthPolicy{1, nine}}, kCoin), false),
       TxError::Kind::BadNewPolicy},
      {"stake too small", signed_tx(key(1), body_of(key(1), 1, Action::Stake{fake_policy(50), 1, {}}), false),
       TxError::Kind::StakeTooSmall},
      {"stake above the balance",
       signed_tx(key(5),
                 body_of(key(5), 0, Action::Stake{validator_key(1).policy, 10'000 * kCoin, validator_key(1).sign(consent)}),
                 true),
       TxError::Kind::InsufficientBalance},
      {"unknown validator", signed_tx(key(1), body_of(key(1), 1, Action::Unstake{addr(0x42)}), false),
       TxError::Kind::UnknownValidator},
      {"someone else's validator",
       signed_tx(key(1), body_of(key(1), 1, Action::Unstake{validator_key(0).address}), false),
       TxError::Kind::NotValidatorOwner},
  };
  for (const Case& c : cases) {
    // The writes and the context are snapshotted before each case, so each case is compared
    // against exactly its own starting point.
    const StateWrites before = state.writes();
    const BlockContext ctx_before = ctx;
    auto r = run_tx(chain, state, ctx, c.tx);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().message();
    EXPECT_EQ(state.writes(), before) << c.name;
    EXPECT_TRUE(same(ctx, ctx_before)) << c.name;
  }
  // After all the cases, the earlier `first()` remains the only effect: balance, nonce 1, and no
  // registry change.
  EXPECT_EQ(balance(key(1).address), k1_balance);
  EXPECT_EQ(state.account(key(1).address).nonce, 1u);
  EXPECT_FALSE(state.changed_registry().has_value());
}

TEST(ExecutionMessages, NonceAndFeeTextsCarryTheirNumbers) {
  // `fee_too_low` takes the required fee first and the offered max_fee second.
  EXPECT_EQ(TxError::nonce(4, 5).message(), "nonce 5 does not match account nonce 4");
  EXPECT_EQ(TxError::fee_too_low(3413, 3412).message(), "fee 3413 exceeds max_fee 3412");
}

TEST_F(ExecutionTest, SizeLimitIsInclusive) {
  first();
  const uint64_t before = balance(key(1).address);
  // max_fee equal to the size leaves no spare fee, so no gas is bought.
  Transaction t = call_of_size(key(1), 1, kMaxTxSize, kMaxTxSize);
  ASSERT_EQ(t.size(), kMaxTxSize);
  auto r = run_tx(chain, state, ctx, t);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // max_fee equal to the size leaves no gas; the call finds no contract.
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->gas_used, 0u);
  EXPECT_EQ(std::string(r->output.begin(), r->output.end()), "no contract at that address");
  // Only the size fee is charged, even though the call itself failed. The receipt reports the
  // failure while the transaction still counts as accepted.
  EXPECT_EQ(balance(key(1).address), before - kMaxTxSize);
  // Bytes accumulate over the block: the reveal from `first()`, plus this transaction.
  EXPECT_EQ(ctx.bytes_used, kRevealTransferSize + kMaxTxSize);
}

TEST_F(ExecutionTest, BlockByteLimitCountsEveryTransaction) {
  first();
  Transaction t = signed_tx(key(1), body_of(key(1), 1, Action::Transfer{addr(9), 1}), false);
  ASSERT_EQ(t.size(), kTransferSize);
  // 3,413 bytes on top of kMaxBlockBytes - 3,412 would total one byte over the limit.
  ctx.bytes_used = kMaxBlockBytes - kTransferSize + 1;
  auto r = run_tx(chain, state, ctx, t);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), TxError(TxError::Kind::BlockFull));
  ctx.bytes_used = kMaxBlockBytes - kTransferSize;
  // One byte less fills the block exactly, and that is allowed.
  ASSERT_TRUE(run_tx(chain, state, ctx, t).ok());
  EXPECT_EQ(ctx.bytes_used, kMaxBlockBytes);
}

TEST_F(ExecutionTest, TransferMovesCoinsPaysTheProposerAndRegistersTheReveal) {
  const Address proposer = ctx.proposer;
  // Everything left after the fee of the revealing transfer.
  const uint64_t spendable = kMillion - kRevealTransferSize;
  // One unit more than the balance allows: refused, nonce unchanged.
  auto r = run_tx(chain, state, ctx,
                  signed_tx(key(0), body_of(key(0), 0, Action::Transfer{addr(9), spendable + 1}), true));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), TxError(TxError::Kind::InsufficientBalance));
  EXPECT_EQ(state.account(key(0).address).nonce, 0u);

  auto ok = run_tx(chain, state, ctx, signed_tx(key(0), body_of(key(0), 0, Action::Transfer{addr(9), spendable}), true));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  // A transfer's receipt matches `plain_receipt()`: it burns no gas, creates nothing and emits no
  // events.
  EXPECT_EQ(*ok, plain_receipt());
  const Account& sender = state.account(key(0).address);
  EXPECT_EQ(sender.balance, 0u);
  EXPECT_EQ(sender.nonce, 1u);
  EXPECT_EQ(sender.policy, key(0).policy);
  EXPECT_EQ(balance(addr(9)), spendable);
  // The proposer starts this test at zero and collects exactly the size fee.
  EXPECT_EQ(balance(proposer), kRevealTransferSize);
  EXPECT_EQ(ctx.bytes_used, kRevealTransferSize);
  EXPECT_EQ(ctx.gas_used, 0u);

  // The empty-balance sender stays stored (nonce and policy); the recipient
  // springs into being.
  bool saw_sender = false;
  // `writes()` pairs each key with an optional value. The sender's entry is present and has a
  // value, so an account with a zero balance is still stored and not deleted.
  for (const auto& [k, v] : state.writes()) {
    if (k == account_key(key(0).address)) {
      saw_sender = true;
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(account_from_stored(ByteView(*v)), sender);
    }
  }
  EXPECT_TRUE(saw_sender);
}

TEST_F(ExecutionTest, TransferToOneselfOnlyPaysTheFeeAndZeroIsAllowed) {
  first();
  const uint64_t before = balance(key(1).address);
  // Amount plus fee equals the whole balance. Since the amount comes straight back, only the fee
  // leaves.
  ASSERT_TRUE(run_tx(chain, state, ctx,
                     signed_tx(key(1), body_of(key(1), 1, Action::Transfer{key(1).address, before - kTransferSize}),
                               false))
                  .ok());
  EXPECT_EQ(balance(key(1).address), before - kTransferSize);
  ASSERT_TRUE(
      run_tx(chain, state, ctx, signed_tx(key(1), body_of(key(1), 2, Action::Transfer{addr(0x31), 0}), false)).ok());
  EXPECT_EQ(state.account(addr(0x31)), Account{});
  EXPECT_EQ(state.account(key(1).address).nonce, 3u);
}

TEST_F(ExecutionTest, FeesReachTheProposerEvenWhenItSends) {
  first();
  // The sender pays its own fee to itself, so only the 1,000 sent leaves its balance.
  ctx.proposer = key(1).address;
  const uint64_t before = balance(key(1).address);
  ASSERT_TRUE(
      run_tx(chain, state, ctx, signed_tx(key(1), body_of(key(1), 1, Action::Transfer{addr(9), 1000}), false)).ok());
  EXPECT_EQ(balance(key(1).address), before - 1000);
}

TEST(ExecutionOverflow, ARecipientAtTheTopIsRefusedWithNothingChanged) {
  Chain chain = test_chain({{key(1).address, kMillion}});
  // A state no genesis can make (balances beyond the supply limit), written
  // directly: the check exists for it.
  Account rich;
  // 10 below the top: receiving 11 would overflow, while 10 lands exactly on kU64Max.
  rich.balance = kU64Max - 10;
  chain.state.insert(account_key(addr(0x50)), encode(rich));
  BlockState state(chain.state, 1, 1'000, kBuildVersion);
  BlockContext ctx = context_for(chain);

  auto r = run_tx(chain, state, ctx, signed_tx(key(1), body_of(key(1), 0, Action::Transfer{addr(0x50), 11}), true));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), TxError(TxError::Kind::Overflow));
  // Nothing is written, the nonce does not advance, and the bytes are not counted.
  EXPECT_TRUE(state.writes().empty());
  EXPECT_EQ(state.account(key(1).address).nonce, 0u);
  EXPECT_EQ(ctx.bytes_used, 0u);

  ASSERT_TRUE(run_tx(chain, state, ctx, signed_tx(key(1), body_of(key(1), 0, Action::Transfer{addr(0x50), 10}), true))
                  .ok());
  EXPECT_EQ(state.account(addr(0x50)).balance, kU64Max);
}

TEST(ExecutionOverflow, AProposerAtTheTopUndoesTheWholeTransaction) {
  Chain chain = test_chain({{key(1).address, kMillion}});
  Account full;
  // The proposer here is validator_key(0), so the fee of 5,375 cannot be added to kU64Max - 100.
  full.balance = kU64Max - 100;
  chain.state.insert(account_key(validator_key(0).address), encode(full));
  BlockState state(chain.state, 1, 1'000, kBuildVersion);
  BlockContext ctx = context_for(chain);

  // Steps 9 and 11 wrote the recipient and the sender before the fee failed.
  auto r = run_tx(chain, state, ctx, signed_tx(key(1), body_of(key(1), 0, Action::Transfer{addr(0x51), 7}), true));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), TxError(TxError::Kind::Overflow));
  // Empty writes show that the transfer, already applied before the fee, is undone as a whole.
  EXPECT_TRUE(state.writes().empty());
  EXPECT_EQ(state.account(addr(0x51)), Account{});
  EXPECT_EQ(state.account(key(1).address).balance, kMillion);
}

TEST_F(ExecutionTest, SetPolicyReplacesTheKeysAndTheNextTransactionNeedsThem) {
  first();
  const AuthPolicy two = half_held_two_key(key(1));
  // max_fee of one coin leaves room above the size fee of the reveal.
  ASSERT_TRUE(run_tx(chain, state, ctx, signed_tx(key(1), body_of(key(1), 1, Action::SetPolicy{two}, kCoin), false))
                  .ok());
  EXPECT_EQ(state.account(key(1).address).policy, two);

  // Only the ML-DSA-65 signature: refused even though pre-verification
  // vouched for the old one-key policy.
  Transaction next = signed_tx(key(1), body_of(key(1), 2, Action::Transfer{addr(9), 1}), false);
  // The fifth argument is the policy the caller vouches for. It is no longer the one in force, so
  // the signatures are checked and the missing second one is refused.
  auto r = run_tx(chain, state, ctx, next, key(1).policy);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), TxError(TxError::Kind::BadSignature));
}

TEST_F(ExecutionTest, PreverifiedPolicySkipsTheSignaturesOnlyWhenItIsTheOneInForce) {
  first();
  // Signed by the wrong key: the check is skipped when the caller vouches for
  // exactly the policy in force, and made otherwise.
  Transaction t = signed_tx(key(3), body_of(key(1), 1, Action::Transfer{addr(9), 1}), false);
  // key(3)'s policy is not key(1)'s, so the signature is checked and fails.
  auto refused = run_tx(chain, state, ctx, t, key(3).policy);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), TxError(TxError::Kind::BadSignature));
  // The vouched policy equals the one in force, so the key(3) signature is never examined.
  EXPECT_TRUE(run_tx(chain, state, ctx, t, key(1).policy).ok());
}

TEST_F(ExecutionTest, CheckTxReadsTheCommittedStateOnly) {
  Transaction reveal = signed_tx(key(0), body_of(key(0), 0, Action::SetPolicy{key(3).policy}, kCoin), true);
  // A valid reveal against the committed state: `check_tx` returns the revealed policy.
  EXPECT_EQ(check_tx(chain, reveal.body, reveal.witness), key(0).policy);
  ASSERT_TRUE(run_tx(chain, state, ctx, reveal, check_tx(chain, reveal.body, reveal.witness)).ok());

  // In the block key(0) now answers to key(3); the committed state still
  // has no policy, so check_tx wants a reveal and says nothing.
  Transaction next = signed_tx(key(3), body_of(key(0), 1, Action::Transfer{addr(9), 1}), false);
  // The committed state still has no policy for key(0), and this transaction carries no reveal.
  EXPECT_EQ(check_tx(chain, next.body, next.witness), std::nullopt);
  // A nullopt vouch makes `run_tx` verify by itself against the block's policy, key(3), and it
  // succeeds.
  EXPECT_TRUE(run_tx(chain, state, ctx, next, check_tx(chain, next.body, next.witness)).ok());

  Transaction bad = signed_tx(key(3), body_of(key(1), 0, Action::Transfer{addr(9), 1}), false);
  bad.witness.policy = key(1).policy;
  // The reveal matches key(1)'s address, but the signature is key(3)'s.
  EXPECT_EQ(check_tx(chain, bad.body, bad.witness), std::nullopt);
}

TEST_F(ExecutionTest, StakingTakesTheStakeAndChangesTheBlocksRegistry) {
  first();
  const uint64_t before = balance(key(1).address);
  const Hash consent = stake_consent_digest(kChainId, key(1).address);
  Transaction stake = signed_tx(
      key(1), body_of(key(1), 1, Action::Stake{validator_key(1).policy, 10'000 * kCoin, validator_key(1).sign(consent)}),
      false);
  auto r = run_tx(chain, state, ctx, stake);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, plain_receipt());
  // Both the 10,000 coins staked and the size fee leave the balance.
  EXPECT_EQ(balance(key(1).address), before - 10'000 * kCoin - stake.size());
  ASSERT_TRUE(state.changed_registry().has_value());
  const Registry& reg = state.registry(chain.registry);
  ASSERT_EQ(reg.validators.size(), 2u);
  EXPECT_EQ(reg.validators[1].owner, key(1).address);
  // The committed registry still holds only its one validator; the new one exists only in the
  // block.
  EXPECT_EQ(chain.registry.validators.size(), 1u);

  // The next staking action sees the block's registry, not the committed one.
  auto unstake = run_tx(chain, state, ctx,
                        signed_tx(key(1), body_of(key(1), 2, Action::Unstake{validator_key(1).address}), false));
  ASSERT_TRUE(unstake.ok()) << unstake.error().message();
  EXPECT_EQ(state.registry(chain.registry).validators.size(), 1u);
  // Unstaking takes the validator out and puts one entry into unbonding, all within the block's
  // registry.
  EXPECT_EQ(state.registry(chain.registry).unbonding.size(), 1u);

  // The registry goes out with the block's writes, in key order.
  const StateWrites writes = state.writes();
  // Writes come out sorted by key, with the registry among them.
  EXPECT_TRUE(std::is_sorted(writes.begin(), writes.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));
  bool found = false;
  for (const auto& [k, v] : writes) {
    if (k == registry_key()) found = v == encode(state.registry(chain.registry));
  }
  EXPECT_TRUE(found);
}

TEST_F(ExecutionTest, ContractGasLimitFollowsTheSpareFeeAndIsCapped) {
  first();
  struct Case {
    uint64_t spare;  // max_fee above the size
    uint64_t limit;  // the gas limit it buys
  };
  // Each unit of spare fee buys 1,000 gas, capped at 5,000,000. So 4,999 spare gives 4,999,000,
  // while 5,000 and anything above it give the cap. The last spare overflows nothing, because the
  // size is far below 200,000.
  const Case cases[] = {{0, 0}, {1, 1'000}, {4'999, 4'999'000}, {5'000, 5'000'000}, {kU64Max - 200'000, 5'000'000}};
  uint64_t nonce = 1;
  for (const Case& c : cases) {
    // Input is padded so the size is fixed. max_fee is set afterwards and the body signed again.
    Transaction t = call_of_size(key(1), nonce, kTransferSize + 100, 0);
    t.body.max_fee = t.size() + c.spare;
    t = signed_tx(key(1), t.body, false);
    const uint64_t gas_before = ctx.gas_used;
    // A copy at version 2. `ctx` itself never advances, so each case starts from the same gas
    // count.
    BlockContext v2 = ctx;
    v2.version = 2;
    const uint64_t before = balance(key(1).address);
    auto r = run_tx(chain, state, v2, t);
    ASSERT_TRUE(r.ok()) << c.spare << ": " << r.error().message();
    // Version 2 keeps the whole limit counted even though no gas was used.
    EXPECT_EQ(v2.gas_used, gas_before + c.limit) << c.spare;
    EXPECT_EQ(r->gas_used, 0u);
    // The call finds no contract and burns nothing, so the whole reserve comes back and only the
    // size is paid.
    EXPECT_EQ(balance(key(1).address), before - t.size()) << c.spare;
    ++nonce;
  }
}

TEST_F(ExecutionTest, BlockGasLimitAtVersionTwoCountsLimitsAndAtThreeGasUsed) {
  first();
  std::vector<Transaction> calls;
  // Each call buys the capped 5,000,000 gas. Ten such limits fill kBlockGasLimit, as asserted
  // after the tenth call.
  for (uint64_t n = 1; n <= 11; ++n) {
    Transaction t = call_of_size(key(1), n, kTransferSize + 100, 0);
    t.body.max_fee = t.size() + 5'000;
    calls.push_back(signed_tx(key(1), t.body, false));
  }
  for (uint32_t version : {2u, 3u}) {
    // A fresh block from the committed state, where key(1) has no policy yet. So the first
    // transaction reveals at nonce 0, and the calls use nonces 1 through 11.
    BlockState block(chain.state, 1, 1'000, version);
    BlockContext c = context_for(chain, version);
    ASSERT_TRUE(run_tx(chain, block, c, signed_tx(key(1), body_of(key(1), 0, Action::Transfer{addr(9), 5}), true))
                    .ok());
    for (size_t i = 0; i < 10; ++i) ASSERT_TRUE(run_tx(chain, block, c, calls[i]).ok()) << version << " " << i;
    // Version 2 counts each call's limit; version 3 counts the gas burnt, which is zero here.
    EXPECT_EQ(c.gas_used, version == 2 ? kBlockGasLimit : 0u);
    const StateWrites before = block.writes();
    auto eleventh = run_tx(chain, block, c, calls[10]);
    if (version == 2) {
      ASSERT_FALSE(eleventh.ok());
      EXPECT_EQ(eleventh.error(), TxError(TxError::Kind::BlockFull));
      // At version 2 the eleventh call is refused and leaves the block untouched.
      EXPECT_EQ(block.writes(), before);
      EXPECT_EQ(c.gas_used, kBlockGasLimit);
    } else {
      EXPECT_TRUE(eleventh.ok());
    }
  }
}

TEST_F(ExecutionTest, ReserveMustBeCoveredByTheBalance) {
  // key(2) cannot pay; give it just enough by a transfer first.
  first();
  ASSERT_TRUE(run_tx(chain, state, ctx,
                     signed_tx(key(1), body_of(key(1), 1, Action::Transfer{key(2).address, 5'000}), false))
                  .ok());
  // 8,000 units: after the size fee (above 5,000) the largest reserve of
  // 5,000 units is too much; 2,000 units of gas fit.
  TxBody body = body_of(key(2), 0, Action::Call{addr(0x77), {}, 0}, 0);
  // The size is measured with the reveal, since key(2) has not sent anything yet.
  const uint64_t size = signed_tx(key(2), body, true).size();
  body.max_fee = size + 5'000;
  auto r = run_tx(chain, state, ctx, signed_tx(key(2), body, true));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), TxError(TxError::Kind::InsufficientBalance));
  body.max_fee = size + 2'000;
  auto ok = run_tx(chain, state, ctx, signed_tx(key(2), body, true));
  ASSERT_TRUE(ok.ok());
  // The reserve comes back whole: no gas was burnt.
  EXPECT_EQ(state.account(key(2).address).balance, 8'000 - size);
}

// Signs a contract action of key `k` buying `gas_units` units of gas.
Transaction contract_tx(const Key& k, uint64_t nonce, Action action, uint64_t gas_units, bool reveal = false) {
  // max_fee starts at 0 just to measure the size. The signed transaction then buys `gas_units`
  // units above it.
  TxBody body = body_of(k, nonce, std::move(action), 0);
  body.max_fee = signed_tx(k, body, reveal).size() + gas_units;
  return signed_tx(k, body, reveal);
}

TEST_F(ExecutionTest, ContractActionsPayForTheGasTheyBurn) {
  first();
  const Address me = key(1).address;
  const Address proposer = ctx.proposer;
  uint64_t before = balance(me);
  uint64_t proposer_before = balance(proposer);

  // Deploys at nonce 1 with 1,000 sent to the new contract. The contract's address follows from
  // the deployer and that nonce.
  Transaction deploy = contract_tx(key(1), 1, Action::Deploy{script_elf(), {}, 1'000}, 5'000);
  auto d = run_tx(chain, state, ctx, deploy);
  ASSERT_TRUE(d.ok()) << d.error().message();
  ASSERT_TRUE(d->ok) << test::text(d->output);
  const Address contract = contract_address(me, 1);
  EXPECT_EQ(d->created, contract);
  // Gas covers at least the per-byte charge for the code plus the call charge, and more besides.
  EXPECT_GT(d->gas_used, kDeployGasPerByte * script_elf().size() + kCallGas);
  // The deployer pays the size, the burnt gas rounded up, and the 1,000 endowment.
  EXPECT_EQ(balance(me), before - deploy.size() - gas_fee_of(*d) - 1'000);
  EXPECT_EQ(balance(contract), 1'000u);
  EXPECT_EQ(balance(proposer), proposer_before + deploy.size() + gas_fee_of(*d));
  EXPECT_EQ(ctx.gas_used, d->gas_used);  // version 3: the gas burnt

  // The contract sends 600 units back to the sender and emits an event: the
  // sender's balance is re-read after the call.
  test::Script script;
  // The recipient address at S and 600 as u64 at S + 32 become the arguments of host call 8. Host
  // call 9 then gets "hi" and its length 2.
  script.write(S, me).write(S + 32, test::u64_le(600)).ecall(8, S, S + 32);
  script.write(S + 64, test::bytes_of("hi")).ecall(9, S + 64, 2);
  before = balance(me);
  proposer_before = balance(proposer);
  const uint64_t block_gas = ctx.gas_used;
  Transaction call = contract_tx(key(1), 2, Action::Call{contract, script.bytes(), 0}, 5'000);
  auto c = run_tx(chain, state, ctx, call);
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_TRUE(c->ok) << test::text(c->output);
  // Each ECALL appends the a0 it returned: 1 from host call 8, then 0 from host call 9.
  EXPECT_EQ(c->output, test::cat({test::u32_le(1), test::u32_le(0)}));
  ASSERT_EQ(c->events.size(), 1u);
  EXPECT_EQ(c->events[0], (Event{contract, test::bytes_of("hi")}));
  EXPECT_EQ(balance(me), before - call.size() - gas_fee_of(*c) + 600);
  // The contract started with 1,000 and sent 600.
  EXPECT_EQ(balance(contract), 400u);
  EXPECT_EQ(balance(proposer), proposer_before + call.size() + gas_fee_of(*c));
  EXPECT_EQ(ctx.gas_used, block_gas + c->gas_used);
  // The event moved into the receipt; the overlay keeps none between transactions.
  EXPECT_TRUE(state.overlay().events().empty());
}

TEST_F(ExecutionTest, AFailingContractStillPaysAndKeepsNothing) {
  first();
  const Address me = key(1).address;
  ASSERT_TRUE(run_tx(chain, state, ctx, contract_tx(key(1), 1, Action::Deploy{script_elf(), {}, 0}, 5'000)).ok());
  const Address contract = contract_address(me, 1);
  const uint64_t before = balance(me);
  const Hash slot{7};
  test::Script script;
  // Host call 4 gets the slot at S and the 5-byte value at S + 32.
  script.write(S, slot).write(S + 32, test::bytes_of("value")).ecall(4, S, S + 32, 5);
  // The event is emitted before the break, so its absence from the receipt shows that events of a
  // failed run are dropped.
  script.ecall(9, S, 4).raw(test::bytes_of("\xFF"));  // no such command: the run breaks
  // 250 is sent with the call. The contract's zero balance afterwards shows that amount was taken
  // back.
  Transaction call = contract_tx(key(1), 2, Action::Call{contract, script.bytes(), 250}, 5'000);
  auto r = run_tx(chain, state, ctx, call);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->ok);
  EXPECT_GT(r->gas_used, kCallGas);
  EXPECT_TRUE(r->events.empty());
  EXPECT_EQ(balance(me), before - call.size() - gas_fee_of(*r));
  EXPECT_EQ(balance(contract), 0u);
  // The nonce still advances: 1 for the deploy, 2 for this call, so 3 next.
  EXPECT_EQ(state.account(me).nonce, 3u);
  // No write of the slot survives the failure.
  for (const auto& [k, v] : state.writes()) EXPECT_NE(k, storage_key(contract, slot));
}

TEST(ExecutionOverflow, AContractsWritesGoWhenTheProposerCannotBePaid) {
  Chain chain = test_chain({{key(1).address, kMillion}});
  Account full;
  full.balance = kU64Max - 100;
  // The proposer cannot take the fee, which comes only after the contract has run.
  chain.state.insert(account_key(validator_key(0).address), encode(full));
  BlockState state(chain.state, 1, 1'000, kBuildVersion);
  BlockContext ctx = context_for(chain);
  Transaction deploy = contract_tx(key(1), 0, Action::Deploy{script_elf(), {}, 10}, 5'000, true);
  auto r = run_tx(chain, state, ctx, deploy);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), TxError(TxError::Kind::Overflow));
  EXPECT_TRUE(state.writes().empty());
  // Even the deployed code is gone, and no gas is counted for the block.
  EXPECT_FALSE(state.overlay().code(contract_address(key(1).address, 0)).has_value());
  EXPECT_EQ(ctx.gas_used, 0u);
  EXPECT_EQ(state.account(key(1).address).balance, kMillion);
}

TEST(WorkerPools, ThreadPoolRunsEveryIndexOnce) {
  auto pool = make_thread_pool(2);
  std::vector<int> hits(1000, 0);
  // Two workers over 1,000 indexes: each index must be run exactly once.
  pool->for_each(hits.size(), [&](size_t i) { hits[i] += 1; });
  for (int h : hits) EXPECT_EQ(h, 1);
  // A count of zero calls the function not at all.
  pool->for_each(0, [&](size_t) { ADD_FAILURE(); });
  std::vector<size_t> order;
  // The inline pool runs the indexes in order on the calling thread.
  inline_pool().for_each(3, [&](size_t i) { order.push_back(i); });
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2}));
}

TEST_F(ExecutionTest, PreverifyOnAPoolMatchesCheckTx) {
  std::vector<TxBody> bodies;
  std::vector<Witness> witnesses;
  for (uint32_t i = 0; i < 4; ++i) {
    // key(0) and key(1) alternate, and all but the fourth reveal. `first()` is not run, so the
    // committed state has no policy for either.
    Transaction t = signed_tx(key(i % 2), body_of(key(i % 2), 0, Action::Transfer{addr(9), i}), i != 3);
    bodies.push_back(t.body);
    witnesses.push_back(t.witness);
  }
  auto pool = make_thread_pool(2);
  auto results = preverify(chain, bodies, witnesses, *pool);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0], key(0).policy);
  EXPECT_EQ(results[1], key(1).policy);
  EXPECT_EQ(results[2], key(0).policy);
  EXPECT_EQ(results[3], std::nullopt);  // no reveal for a fresh account
  // Results follow the input order and do not depend on the pool.
  EXPECT_EQ(preverify(chain, bodies, witnesses, inline_pool()), results);
}

}  // namespace
}  // namespace z1
