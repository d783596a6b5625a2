// Pool admission, its order of checks and what it remembers per sender, and
// the transaction feed's bounds.
#include <gtest/gtest.h>

#include "core/amount.h"
#include "node/runtime/pool.h"
#include "node/runtime/relay.h"
#include "node_fixture.h"

namespace z1::testing {
namespace {

// Builds a chain straight from genesis inputs, without a node or a data folder; `balance` goes to
// each funded account, which by the default plan are seeds 10, 11 and 12.
Chain test_chain(uint64_t balance = 1'000 * kCoin) {
  NetworkPlan plan;
  plan.balance = balance;
  auto inputs = prepare_genesis(make_genesis(plan));
  EXPECT_TRUE(inputs.ok());
  return genesis_chain(inputs->chain_id, inputs->params, inputs->validators, inputs->allocations);
}

// Signs whatever body it is given with the account's one key, so the caller must already have set
// the chain id, sender, nonce and fee; `reveal` attaches the policy as a first transaction needs.
Transaction signed_by(const Account_& a, TxBody body, bool reveal) {
  Transaction tx;
  tx.body = std::move(body);
  if (reveal) tx.witness.policy = a.policy;
  tx.witness.sigs = sign_with(a.policy, {a.key.get()}, tx.body.sighash());
  return tx;
}

// Once a's nonce 0 is admitted, each case below differs from the valid `t` (nonce 1, no reveal) in
// one respect and must be refused with that exact message.
TEST(Pool, RefusalsInOrderLeaveThePoolUnchanged) {
  Chain chain = test_chain();
  const Account_ a = account_of(10), b = account_of(11), stranger = account_of(30);
  TxPool pool;
  ASSERT_TRUE(pool.offer(transfer(a, b.address, kCoin, 0, true), chain).ok());
  const uint64_t size_before = pool.size_bytes();

  Transaction t = transfer(a, b.address, kCoin, 1, false);
  struct Case {
    const char* what;
    Transaction tx;
    std::string text;
  };
  std::vector<Case> cases;
  {
    // The body is signed again after the chain id changes, so the chain id is the only fault and
    // the signature still matches.
    Transaction x = t;
    x.body.chain_id = 1;
    x.witness.sigs = sign_with(a.policy, {a.key.get()}, x.body.sighash());
    cases.push_back({"chain id", x, TxError(TxError::Kind::ChainId).message()});
  }
  // b has sent nothing before, so without a reveal its policy is unknown.
  cases.push_back({"not revealed", transfer(b, a.address, kCoin, 0, false),
                   TxError(TxError::Kind::PolicyNotRevealed).message()});
  {
    Transaction x = transfer(b, a.address, kCoin, 0, false);
    x.witness.policy = a.policy;  // someone else's policy
    cases.push_back({"bad reveal", x, TxError(TxError::Kind::BadReveal).message()});
  }
  cases.push_back({"reveal again", transfer(a, b.address, kCoin, 1, true),
                   TxError(TxError::Kind::UnexpectedReveal).message()});
  // With nonce 0 already pending, the next expected nonce is 1, so the message names expected 1
  // and got 2.
  cases.push_back({"nonce", transfer(a, b.address, kCoin, 2, false), TxError::nonce(1, 2).message()});
  {
    // The message is built from the transaction's own size and its offered maximum fee of 10.
    Transaction x = transfer(a, b.address, kCoin, 1, false, 10);
    cases.push_back({"fee", x, TxError::fee_too_low(x.size(), 10).message()});
  }
  {
    TxBody body = t.body;
    // A policy built from a count of 2 and only a's one key is refused as a new policy.
    body.action = Action::SetPolicy{AuthPolicy{2, {a.policy.keys[0]}}};
    cases.push_back({"new policy", signed_by(a, body, false), TxError(TxError::Kind::BadNewPolicy).message()});
  }
  // a holds 1,000 coins, and the pending transfer has already used one coin plus its fee, so
  // sending all 1,000 coins cannot be covered.
  cases.push_back({"balance", transfer(a, b.address, 1'000 * kCoin, 1, false),
                   TxError(TxError::Kind::InsufficientBalance).message()});
  // Seed 30 is not among the funded seeds, so even one unit plus the fee is too much for it.
  cases.push_back({"stranger without coins", transfer(stranger, a.address, 1, 0, true),
                   TxError(TxError::Kind::InsufficientBalance).message()});
  {
    Transaction x = t;
    // These signatures are valid but were made over a body with a different amount, so they do not
    // match this sighash.
    x.witness.sigs = transfer(a, b.address, 2 * kCoin, 1, false).witness.sigs;  // signed another body
    cases.push_back({"signature", x, TxError(TxError::Kind::BadSignature).message()});
  }
  // A refusal must leave no trace: the count of waiting transactions and the byte total stay
  // exactly as they were after the first offer.
  for (const Case& c : cases) {
    auto r = pool.offer(c.tx, chain);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), c.text) << c.what;
    EXPECT_EQ(pool.pending_count(), 1u) << c.what;
    EXPECT_EQ(pool.size_bytes(), size_before) << c.what;
  }
  // The pair is the next nonce and a count that, by PendingKeyChangeCounts, is 0 before any policy
  // is known, 1 for the one-key policy and 2 after the pending two-key change.
  EXPECT_EQ(pool.next_account_state(a.address, chain), std::make_pair(uint64_t{1}, size_t{1}));
  // The unaltered `t` is still accepted, so each refusal above came only from its one altered
  // field.
  EXPECT_TRUE(pool.offer(t, chain).ok());
}

TEST(Pool, WaitingTransactionsMustBeAffordableTogether) {
  const uint64_t fee = 10'000;
  const Account_ a = account_of(10), b = account_of(11);
  Transaction one = transfer(a, b.address, 400 * kCoin, 0, true, fee);
  Transaction two = transfer(a, b.address, 400 * kCoin, 1, false, fee);
  // The balance is sized to the two 400-coin amounts plus one unit per byte of each transaction,
  // which the test treats as their fees; nothing is left for a third transfer of 1 unit.
  Chain chain = test_chain(800 * kCoin + one.size() + two.size());
  TxPool pool;
  ASSERT_TRUE(pool.offer(one, chain).ok());
  ASSERT_TRUE(pool.offer(two, chain).ok());
  auto three = pool.offer(transfer(a, b.address, 1, 2, false, fee), chain);
  ASSERT_FALSE(three.ok());
  EXPECT_EQ(three.error().message(), "insufficient balance");
  // A later nonce before an earlier one is refused with the expected nonce.
  TxPool fresh;
  // In an empty pool a's expected nonce is 0, so nonce 1 is refused rather than held back.
  auto early = fresh.offer(transfer(a, b.address, 400 * kCoin, 1, true, fee), chain);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().message(), TxError::nonce(0, 1).message());
}

TEST(Pool, LimitsOfSizeAndCount) {
  Chain chain = test_chain(100'000 * kCoin);
  const Account_ a = account_of(10);
  // A deployment padded to exactly the size limit, then one byte more.
  auto deploy_of_size = [&](uint64_t target) {
    TxBody body;
    body.chain_id = kTestChain;
    body.from = a.address;
    body.max_fee = 10 * kCoin;
    body.action = Action::Deploy{Bytes{}, Bytes{}, 0};
    Transaction probe = signed_by(a, body, true);
    const uint64_t base = probe.size();
    body.action = Action::Deploy{Bytes(target - base, 0x13), Bytes{}, 0};
    return signed_by(a, body, true);
  };
  Transaction at = deploy_of_size(kMaxTxSize), over = deploy_of_size(kMaxTxSize + 1);
  ASSERT_EQ(at.size(), kMaxTxSize);
  TxPool pool;
  auto r = pool.offer(over, chain);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "transaction is larger than the limit of 128 KB");
  EXPECT_TRUE(pool.offer(at, chain).ok());

  // This pool holds two waiting transactions, so a third is refused as full even though it comes
  // from another sender.
  TxPool small(2);
  ASSERT_TRUE(small.offer(transfer(a, a.address, 1, 0, true), chain).ok());
  ASSERT_TRUE(small.offer(transfer(a, a.address, 1, 1, false), chain).ok());
  auto full = small.offer(transfer(account_of(11), a.address, 1, 0, true), chain);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message(), "the node has too many transactions waiting; try again shortly");
}

TEST(Pool, PendingKeyChangeCounts) {
  Chain chain = test_chain();
  const Account_ a = account_of(10), b = account_of(11);
  TxPool pool;
  // An account that has never sent anything starts at nonce 0 with count 0.
  EXPECT_EQ(pool.next_account_state(a.address, chain), std::make_pair(uint64_t{0}, size_t{0}));
  // A two-key policy change waits: the next transaction must satisfy it.
  auto slh = std::make_shared<Keypair>(Keypair::from_seed(SchemeId::SlhDsaSha2_128s, seed_of(77)));
  AuthPolicy two = two_key_policy(a.key->public_key(), slh->public_key());
  TxBody body;
  body.chain_id = kTestChain;
  body.from = a.address;
  body.max_fee = 100'000;
  body.action = Action::SetPolicy{two};
  // The change is a's first transaction, so it reveals a's one-key policy and is signed under it.
  ASSERT_TRUE(pool.offer(signed_by(a, body, true), chain).ok());
  EXPECT_EQ(pool.next_account_state(a.address, chain), std::make_pair(uint64_t{1}, size_t{2}));
  // Once the two-key change is pending, a signature from a's key alone no longer satisfies the
  // policy.
  auto one_key = pool.offer(transfer(a, b.address, 1, 1, false), chain);
  ASSERT_FALSE(one_key.ok());
  EXPECT_EQ(one_key.error().message(), TxError(TxError::Kind::BadSignature).message());
  Transaction both;
  both.body = transfer(a, b.address, 1, 1, false, 100'000).body;
  // Signed under the pending two-key policy with both keys and no reveal.
  both.witness.sigs = sign_with(two, {a.key.get(), slh.get()}, both.body.sighash());
  EXPECT_TRUE(pool.offer(both, chain).ok());
}

TEST(Pool, RecheckKeepsOrderAndVerifiesNothingTwice) {
  Chain chain = test_chain();
  const Account_ a = account_of(10), b = account_of(11), c = account_of(12);
  TxPool pool;
  std::vector<Transaction> txs = {transfer(a, b.address, 1, 0, true), transfer(b, c.address, 1, 0, true),
                                  transfer(a, c.address, 1, 1, false)};
  for (const Transaction& t : txs) ASSERT_TRUE(pool.offer(t, chain).ok());
  // A recheck against the unchanged chain keeps all three transactions in offer order, even with
  // the two senders interleaved.
  pool.recheck(chain);
  ASSERT_EQ(pool.waiting(), txs);
  // A verdict reached outside the lock stands in for the check, but only for
  // the policy it was reached for.
  TxPool fresh;
  // This is c's transaction, revealing c's policy, but it carries a's signatures; the verdict
  // vouches only for a's policy, so it is ignored and the real check fails.
  Transaction forged = transfer(c, a.address, 1, 0, true);
  forged.witness.sigs = txs[0].witness.sigs;
  auto wrong_policy = fresh.offer(forged, chain, WitnessVerdict{a.policy, true});
  ASSERT_FALSE(wrong_policy.ok());
  EXPECT_EQ(wrong_policy.error().message(), TxError(TxError::Kind::BadSignature).message());
  // A negative verdict for the right policy refuses even a correctly signed transaction, because
  // the verdict is used instead of checking again.
  auto said_bad = fresh.offer(txs[0], chain, WitnessVerdict{a.policy, false});
  EXPECT_FALSE(said_bad.ok());
}

TEST(Feed, KeepsTheNewestAndCountsWhatItDropped) {
  TxFeed feed;
  // Each entry stores i in two bytes, low byte first; the extra push drops entry 0.
  for (uint32_t i = 0; i < kFeedLimit + 1; ++i) feed.push(Bytes{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
  EXPECT_EQ(feed.dropped(), 1u);
  EXPECT_EQ(feed.size(), kFeedLimit);
  // Positions count every entry ever pushed, so page(0) starts at the oldest entry still kept,
  // {1,0}, and its next position is kFeedLimit + 1.
  auto [next, entries] = feed.page(0);
  EXPECT_EQ(next, kFeedLimit + 1);
  ASSERT_EQ(entries.size(), kFeedLimit);
  EXPECT_EQ(entries[0], (Bytes{1, 0}));
  auto tail = feed.page(kFeedLimit);
  ASSERT_EQ(tail.second.size(), 1u);
  EXPECT_EQ(tail.second[0], (Bytes{static_cast<uint8_t>(kFeedLimit), static_cast<uint8_t>(kFeedLimit >> 8)}));
  EXPECT_TRUE(feed.page(kFeedLimit + 1).second.empty());
  EXPECT_TRUE(feed.page(kFeedLimit + 50).second.empty());

  TxFeed bytes_bound;
  for (int i = 0; i < 3; ++i) bytes_bound.push(Bytes(kFeedBytesLimit / 2, 1));
  EXPECT_EQ(bytes_bound.size(), 2u);
  EXPECT_EQ(bytes_bound.dropped(), 1u);
}

// A page holds whole entries up to its byte budget, and its next position is
// the one after the last entry it holds; following the pages from any
// position gives every entry once, in order. An entry larger than the
// budget still comes, alone, so a page is never empty while entries wait.
TEST(Feed, PagesStayWithinTheirBudgetAndFollowOnExactly) {
  TxFeed feed;
  std::vector<Bytes> pushed;
  for (uint32_t i = 0; i < 40; ++i) {
    // Sizes cycle from 100 to 322 bytes, and every entry's contents are its own index.
    pushed.push_back(Bytes(100 + 37 * (i % 7), static_cast<uint8_t>(i)));
    feed.push(pushed.back());
  }
  struct Case {
    uint64_t from;
    uint64_t budget;
  };
  // Budget 104 fits exactly one 100-byte entry with its 4-byte overhead, so larger entries must
  // come alone; {39,50} asks for a single entry that is over budget.
  for (const Case c : {Case{0, 1000}, Case{0, 104}, Case{5, 900}, Case{39, 50}, Case{0, 1 << 20}}) {
    SCOPED_TRACE("from " + std::to_string(c.from) + " budget " + std::to_string(c.budget));
    std::vector<Bytes> got;
    uint64_t pos = c.from;
    // The limit of 100 pages stops the loop if a page ever fails to advance.
    for (int pages = 0; pages < 100 && pos < 40; ++pages) {
      auto [next, entries] = feed.page(pos, c.budget);
      ASSERT_FALSE(entries.empty());
      uint64_t bytes = 0;
      // The test counts each entry as 4 bytes plus its length.
      for (const Bytes& e : entries) bytes += 4 + e.size();
      // Only a page with more than one entry must stay within the budget; a lone entry may exceed
      // it.
      if (entries.size() > 1) {
        EXPECT_LE(bytes, c.budget);
      }
      EXPECT_EQ(next, pos + entries.size());
      got.insert(got.end(), entries.begin(), entries.end());
      pos = next;
    }
    EXPECT_EQ(got, std::vector<Bytes>(pushed.begin() + static_cast<ptrdiff_t>(c.from), pushed.end()));
    // At the end position the feed returns that same position and no entries.
    auto [end, none] = feed.page(pos, c.budget);
    EXPECT_EQ(end, 40u);
    EXPECT_TRUE(none.empty());
  }
  // The default budget keeps a page of large entries well under 8 MiB.
  TxFeed big;
  // At 131,076 bytes per entry, the default page budget holds fewer than all 100 entries.
  for (int i = 0; i < 100; ++i) big.push(Bytes(131'072, 9));
  auto [next, entries] = big.page(0);
  EXPECT_EQ(next, entries.size());
  EXPECT_LT(entries.size(), 100u);
  EXPECT_LE(entries.size() * (4 + 131'072), kFeedPageBytes);
}

// Each peer's relay queue keeps the newest entries within both limits,
// counts what it dropped, and reports one episode until it drains.
TEST(Relay, PeerQueueDropsTheOldestAndReportsOneEpisodeUntilDrained) {
  // The queue holds at most 3 entries and 1000 bytes; push returns true only when a drop starts a
  // new episode.
  PeerRelayQueue q(3, 1000);
  auto entry = [](uint8_t v, size_t n = 10) { return std::make_shared<const Bytes>(n, v); };
  EXPECT_FALSE(q.push(entry(1)));
  EXPECT_FALSE(q.push(entry(2)));
  EXPECT_FALSE(q.push(entry(3)));
  EXPECT_TRUE(q.push(entry(4)));   // the episode begins
  EXPECT_FALSE(q.push(entry(5)));  // and goes on without another line
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(q.dropped(), 2u);
  EXPECT_EQ(q.bytes(), 30u);
  // Entries 1 and 2 were dropped, so the oldest entry left is 3.
  EXPECT_EQ((*q.take())[0], 3);
  EXPECT_FALSE(q.push(entry(6)));
  // Entry 6 filled the queue back to 3, so pushing 7 drops entry 4.
  EXPECT_FALSE(q.push(entry(7)));  // a drop, but not drained yet: the same episode
  EXPECT_EQ(q.dropped(), 3u);
  while (q.size() > 0) q.take();
  EXPECT_FALSE(q.push(entry(8)));
  // The byte limit, with the newest entry always kept.
  EXPECT_TRUE(q.push(entry(9, 995)));
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(q.bytes(), 995u);
  // Entry 10 alone is over the byte limit, yet it replaces entry 9; this is still the same
  // episode, and 1, 2, 4, 8 and 9 make five drops.
  EXPECT_FALSE(q.push(entry(10, 2000)));
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ((*q.take())[0], 10);
  EXPECT_EQ(q.dropped(), 5u);
}

}  // namespace
}  // namespace z1::testing
