#include "node/runtime/signature_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/block.h"
#include "core/chain.h"
#include "core/consensus.h"
#include "core/genesis.h"
#include "core/transaction.h"
#include "core/validators.h"
#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "crypto/policy.h"

namespace z1 {
namespace {

constexpr Domain kTestSeeds{"test.signature-cache.seed"};

Keypair ml_key(uint64_t n) {
  Writer w;
  w.u64(n);
  return Keypair::from_seed(SchemeId::MlDsa65, hash(kTestSeeds, w.data()));
}

Hash message_of(uint64_t n) {
  Writer w;
  w.u64(n + 1000);
  return hash(kTestSeeds, w.data());
}

struct Triple {
  PublicKey key;
  Bytes message;
  Signature sig;
};

// The verdict of a fresh plain check, the reference every cached answer
// must equal.
bool plain(const Triple& t) { return t.key.verify(t.message, t.sig); }

TEST(SignatureCache, AnswersAsPlainVerificationForEveryChangedByte) {
  const Keypair kp = ml_key(1);
  const Hash m = message_of(1);
  const Triple good{kp.public_key(), Bytes(m.begin(), m.end()), kp.sign(m)};
  ASSERT_TRUE(plain(good));

  SignatureCache cache;
  EXPECT_TRUE(cache.verify(good.key, good.message, good.sig));
  EXPECT_TRUE(cache.verify(good.key, good.message, good.sig));
  EXPECT_EQ(cache.stats().hits, 1u);
  EXPECT_EQ(cache.stats().misses, 1u);

  // With the good triple remembered and its key prepared, a triple that
  // differs in any one byte of the key, the message or the signature gets
  // the plain answer (here always a refusal), never the remembered one.
  size_t checked = 0;
  auto expect_same = [&](const Triple& t) {
    const bool want = plain(t);
    EXPECT_FALSE(want);
    EXPECT_EQ(cache.verify(t.key, t.message, t.sig), want);
    ++checked;
  };
  for (size_t i = 0; i < good.message.size(); ++i) {
    Triple t = good;
    t.message[i] ^= 0x01;
    expect_same(t);
  }
  for (size_t i = 0; i < good.sig.bytes.size(); ++i) {
    Triple t = good;
    t.sig.bytes[i] ^= uint8_t(1u << (i % 8));
    expect_same(t);
  }
  for (size_t i = 0; i < good.key.bytes.size(); i += 3) {
    Triple t = good;
    t.key.bytes[i] ^= 0x80;
    expect_same(t);
  }
  {
    Triple t = good;  // a longer message with the same prefix
    t.message.push_back(0);
    expect_same(t);
  }
  {
    Triple t = good;  // wrong length
    t.sig.bytes.pop_back();
    expect_same(t);
  }
  {
    Triple t = good;  // the other scheme's label on the same bytes
    t.sig.scheme = SchemeId::SlhDsaSha2_128s;
    expect_same(t);
  }
  EXPECT_EQ(checked, good.message.size() + good.sig.bytes.size() + (good.key.bytes.size() + 2) / 3 + 3);
  // Refusals are not remembered; the good triple still is.
  EXPECT_EQ(cache.stats().verified, 1u);
  EXPECT_TRUE(cache.verify(good.key, good.message, good.sig));
}

TEST(SignatureCache, SlhDsaSignaturesToo) {
  Writer w;
  w.u64(7);
  const Keypair kp = Keypair::from_seed(SchemeId::SlhDsaSha2_128s, hash(kTestSeeds, w.data()));
  const Hash m = message_of(7);
  Triple good{kp.public_key(), Bytes(m.begin(), m.end()), kp.sign(m)};
  SignatureCache cache;
  EXPECT_TRUE(cache.verify(good.key, good.message, good.sig));
  EXPECT_TRUE(cache.verify(good.key, good.message, good.sig));
  EXPECT_EQ(cache.stats().hits, 1u);
  EXPECT_EQ(cache.stats().keys, 0u);  // nothing to expand for SLH-DSA
  Triple bad = good;
  bad.sig.bytes[100] ^= 1;
  EXPECT_FALSE(plain(bad));
  EXPECT_FALSE(cache.verify(bad.key, bad.message, bad.sig));
}

TEST(SignatureCache, BoundedTablesAndPreparedKeys) {
  SignatureCache cache(SignatureCache::Limits{4, 2});
  std::vector<Keypair> keys;
  for (uint64_t k = 0; k < 3; ++k) keys.push_back(ml_key(10 + k));
  std::vector<Triple> triples;
  for (uint64_t k = 0; k < 3; ++k)
    for (uint64_t j = 0; j < 3; ++j) {
      const Hash m = message_of(10 * k + j);
      triples.push_back({keys[k].public_key(), Bytes(m.begin(), m.end()), keys[k].sign(m)});
    }
  for (const Triple& t : triples) EXPECT_TRUE(cache.verify(t.key, t.message, t.sig));
  SignatureCache::Stats s = cache.stats();
  EXPECT_EQ(s.misses, 9u);
  EXPECT_EQ(s.verified, 4u);
  EXPECT_EQ(s.keys, 2u);
  // Each key is prepared at its second signature, and its third finds it.
  EXPECT_EQ(s.key_misses, 6u);
  EXPECT_EQ(s.key_hits, 3u);
  // Two prepared keys are most of the memory.
  EXPECT_GT(s.memory_bytes, 2 * 36'000u);
  EXPECT_LT(s.memory_bytes, 2 * 36'000u + 64'000u);
  // Evicted triples verify again, with the same answers.
  for (const Triple& t : triples) EXPECT_TRUE(cache.verify(t.key, t.message, t.sig));
  s = cache.stats();
  EXPECT_LE(s.verified, 4u);
  EXPECT_LE(s.keys, 2u);
  EXPECT_EQ(s.hits + s.misses, 18u);
}

// Checks handed over together: each answer is the plain one (good ML-DSA
// and SLH-DSA triples, a tampered signature, a wrong length, a message
// swapped between two signatures), the good triples are then lookups, and
// each key is prepared at its second signature and found from its third.
TEST(SignatureCache, ManyAtOnceAnswerAsPlainAndFillTheTables) {
  std::vector<Keypair> keys;
  for (uint64_t k = 0; k < 6; ++k) keys.push_back(ml_key(60 + k));
  Writer w;
  w.u64(61);
  keys.push_back(Keypair::from_seed(SchemeId::SlhDsaSha2_128s, hash(kTestSeeds, w.data())));
  auto batch = [&](uint64_t round) {
    std::vector<Triple> ts;
    for (size_t k = 0; k < keys.size(); ++k) {
      const Hash m = message_of(100 * round + k);
      ts.push_back({keys[k].public_key(), Bytes(m.begin(), m.end()), keys[k].sign(m)});
    }
    return ts;
  };
  auto run = [](SignatureCache& cache, const std::vector<Triple>& ts) {
    std::vector<SignatureCheck> checks;
    for (const Triple& t : ts) checks.push_back({&t.key, t.message, &t.sig});
    std::unique_ptr<bool[]> ok(new bool[checks.size()]);
    cache.verify_many(checks, ok.get());
    for (size_t i = 0; i < ts.size(); ++i) EXPECT_EQ(ok[i], plain(ts[i])) << i;
  };

  SignatureCache cache;
  std::vector<Triple> first = batch(1);
  std::vector<Triple> mixed = first;
  mixed.push_back(first[0]);
  mixed.back().sig.bytes[50] ^= 4;
  mixed.push_back(first[1]);
  mixed.back().key.bytes.pop_back();
  mixed.push_back(first[2]);
  mixed.back().message = first[3].message;
  run(cache, mixed);
  SignatureCache::Stats s = cache.stats();
  EXPECT_EQ(s.misses, 9u);  // the wrong length is refused before any lookup
  EXPECT_EQ(s.verified, 7u);
  EXPECT_EQ(s.keys, 2u);  // keys 0 and 2 signed twice in the batch

  run(cache, mixed);
  s = cache.stats();
  EXPECT_EQ(s.hits, 7u);
  EXPECT_EQ(s.misses, 11u);

  run(cache, batch(2));
  EXPECT_EQ(cache.stats().keys, 6u);  // every ML-DSA key has now signed twice
  const uint64_t key_hits = cache.stats().key_hits;
  run(cache, batch(3));
  EXPECT_EQ(cache.stats().key_hits, key_hits + 6);
}

// With one table slot, keys seen once are remembered four at a time: a key
// signing again within four other new keys is prepared and kept, one coming
// back after five is verified plainly again (and the table left alone).
TEST(SignatureCache, KeepsOnlyKeysThatComeBackSoon) {
  std::vector<Keypair> keys;
  for (uint64_t k = 0; k < 6; ++k) keys.push_back(ml_key(40 + k));
  auto sign = [&](size_t k, uint64_t m) {
    const Hash msg = message_of(m);
    return Triple{keys[k].public_key(), Bytes(msg.begin(), msg.end()), keys[k].sign(msg)};
  };
  struct Case {
    const char* name;
    std::vector<size_t> others;  // new keys between key 0's two signatures
    size_t kept;
  };
  for (const Case& c : std::vector<Case>{{"soon", {1, 2, 3}, 1}, {"late", {1, 2, 3, 4, 5}, 0}}) {
    SignatureCache cache(SignatureCache::Limits{64, 1});
    uint64_t m = 400;
    EXPECT_TRUE(cache.verify(sign(0, m).key, sign(0, m).message, sign(0, m).sig)) << c.name;
    for (size_t k : c.others) {
      const Triple t = sign(k, ++m);
      EXPECT_TRUE(cache.verify(t.key, t.message, t.sig)) << c.name;
    }
    const Triple again = sign(0, ++m);
    EXPECT_TRUE(cache.verify(again.key, again.message, again.sig)) << c.name;
    EXPECT_EQ(cache.stats().keys, c.kept) << c.name;
    EXPECT_EQ(cache.stats().key_hits, 0u) << c.name;
  }
}

TEST(SignatureCache, SameAnswersFromSeveralThreads) {
  std::vector<Keypair> keys;
  for (uint64_t k = 0; k < 3; ++k) keys.push_back(ml_key(20 + k));
  std::vector<Triple> triples;
  for (uint64_t j = 0; j < 12; ++j) {
    const Keypair& kp = keys[j % 3];
    const Hash m = message_of(20 + j);
    Triple t{kp.public_key(), Bytes(m.begin(), m.end()), kp.sign(m)};
    if (j % 4 == 3) t.sig.bytes[j * 37] ^= 0x10;  // every fourth one is bad
    triples.push_back(std::move(t));
  }
  std::vector<bool> want;
  for (const Triple& t : triples) want.push_back(plain(t));
  EXPECT_EQ(std::count(want.begin(), want.end(), true), 9);

  SignatureCache cache(SignatureCache::Limits{6, 2});  // small, so evictions race too
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int th = 0; th < 4; ++th)
    threads.emplace_back([&, th] {
      for (int round = 0; round < 5; ++round)
        for (size_t i = 0; i < triples.size(); ++i) {
          const size_t k = (i + size_t(th) * 5) % triples.size();
          if (cache.verify(triples[k].key, triples[k].message, triples[k].sig) != want[k]) ++wrong;
        }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(cache.stats().hits + cache.stats().misses, 4u * 5u * 12u);
}

// A small chain with one validator and funded accounts, as the devnet makes.
struct Net {
  Keypair authority = ml_key(100);
  AuthPolicy authority_policy = single(authority.public_key());
  Address authority_address = address(authority_policy);
  std::vector<Keypair> accounts;
  std::vector<AuthPolicy> policies;
  ChainParams params;

  Net() {
    for (uint64_t k = 0; k < 4; ++k) {
      accounts.push_back(ml_key(200 + k));
      policies.push_back(single(accounts.back().public_key()));
    }
  }
  Chain genesis() const {
    std::vector<ValidatorEntry> validators = {
        ValidatorEntry{authority_policy, params.min_stake, authority_address, false, 0, 0}};
    std::vector<std::pair<Address, uint64_t>> allocations;
    for (const AuthPolicy& p : policies) allocations.emplace_back(address(p), 1'000'000'000);
    return genesis_chain(9, params, validators, allocations);
  }
  std::vector<Transaction> transfers() const {
    std::vector<Transaction> txs;
    for (size_t k = 0; k < accounts.size(); ++k) {
      Transaction tx;
      tx.body.chain_id = 9;
      tx.body.from = address(policies[k]);
      tx.body.nonce = 0;
      tx.body.max_fee = 1'000'000;
      tx.body.action = Action::Transfer{address(policies[(k + 1) % accounts.size()]), 5 + k};
      tx.witness.policy = policies[k];
      tx.witness.sigs = sign_with(policies[k], {&accounts[k]}, tx.body.sighash());
      txs.push_back(std::move(tx));
    }
    return txs;
  }
  Commit commit_for(const Header& h) const {
    Commit c;
    c.sigs.push_back(CommitSig{0, sign_with(authority_policy, {&authority},
                                            vote_digest(9, Step::Precommit, h.height, 0, block_hash(h)))});
    return c;
  }
};

TEST(SignatureCache, BlockChecksGiveTheSameVerdictsWithAndWithoutIt) {
  Net net;
  Chain proposer = net.genesis();
  SignatureCache cache;
  // Admission: every witness checked once through the cache.
  const std::vector<Transaction> txs = net.transfers();
  for (const Transaction& tx : txs) ASSERT_TRUE(verify(*tx.witness.policy, tx.body.sighash(), tx.witness.sigs, cache));
  EXPECT_EQ(cache.stats().misses, txs.size());

  BuiltBlock built = build_block(proposer, txs, {}, Commit{}, net.authority_address, 1000, inline_pool(), cache);
  ASSERT_EQ(built.block.bodies.size(), txs.size());
  const Block& block = built.block;
  const Commit commit = net.commit_for(block.header);
  // Building found every signature in the cache.
  EXPECT_EQ(cache.stats().misses, txs.size());

  // A block whose one witness differs from an admitted one in a single byte
  // of its signature, with roots and commit made to match.
  Block tampered = block;
  tampered.witnesses[2].sigs[0].signature.bytes[500] ^= 0x04;
  tampered.header.witness_root = witness_root(tampered.witnesses);
  const Commit tampered_commit = net.commit_for(tampered.header);

  Chain with = net.genesis(), without = net.genesis();
  auto bad_with = check_block(with, tampered, inline_pool(), cache);
  auto bad_without = check_block(without, tampered);
  ASSERT_FALSE(bad_with.ok());
  ASSERT_FALSE(bad_without.ok());
  EXPECT_EQ(bad_with.error(), bad_without.error());
  EXPECT_EQ(bad_with.error().kind, BlockError::Kind::Tx);
  EXPECT_EQ(bad_with.error().index, 2u);
  EXPECT_FALSE(apply_block(with, tampered, tampered_commit, inline_pool(), cache).ok());

  const uint64_t misses_before = cache.stats().misses;
  EXPECT_TRUE(check_block(with, block, inline_pool(), cache).ok());
  EXPECT_TRUE(check_block(without, block).ok());
  EXPECT_TRUE(apply_block(with, block, commit, inline_pool(), cache).ok());
  EXPECT_TRUE(apply_block(without, block, commit).ok());
  EXPECT_EQ(with.state.root(), without.state.root());
  EXPECT_EQ(with.state.root(), block.header.state_root);
  // The transactions were lookups; only the commit's signature was new.
  EXPECT_EQ(cache.stats().misses, misses_before + 1);

  // A commit with a changed signature is refused with and without.
  Commit bad_commit = commit;
  bad_commit.sigs[0].sigs[0].signature.bytes[10] ^= 0x01;
  const Hash h = block_hash(block.header);
  EXPECT_TRUE(verify_commit(with.validators, 9, 1, h, commit, cache));
  EXPECT_FALSE(verify_commit(with.validators, 9, 1, h, bad_commit, cache));
  EXPECT_FALSE(verify_commit(with.validators, 9, 1, h, bad_commit));
}

}  // namespace
}  // namespace z1
