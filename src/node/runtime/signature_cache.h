// The node's signature cache: each signature is verified once per node. A
// transaction checked when the pool admits it is a lookup when its block is
// checked as a proposal and again when the block is applied; a commit's
// precommits, checked as votes, are lookups when the commit is checked with
// its block and again as the next block's last commit.
//
// Two bounded tables, both keyed by everything they stand for:
//  - verified triples: the hash of (scheme, public key bytes, message,
//    signature bytes) of every signature that verified. Only successes are
//    kept, and a lookup must match all of those bytes, so the cache can
//    only ever answer what verification itself would have answered;
//  - prepared ML-DSA-65 keys (matrix and t1 expanded, about 37 KiB each) by
//    the hash of the key bytes, compared in full on every hit, so validators
//    and repeat senders skip most of the work of a verification. A key is
//    prepared and kept from its second signature on, if that comes soon
//    enough to find it still in the table next time (the hashes of keys
//    seen once are remembered, 4 per table slot, oldest forgotten first).
// Oldest-first eviction for triples, least-recently-used for keys.
//
// Safe for any number of threads: each table has its own small lock, held
// only for the lookup or the insertion, never while verifying and never
// while taking another lock (so it adds no lock order to the node's).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "crypto/bytes.h"
#include "crypto/keys.h"
#include "node/memory_budget.h"

namespace z1 {

class SignatureCache final : public SignatureVerifier {
 public:
  struct Limits {
    // The memory budget's shares (node/memory_budget.h). When full: the
    // set's 131,071 slots of 33 bytes and the order queue, about 6.4 MB;
    // 512 prepared keys of about 39 KB each, about 20 MB; 2,048 hashes of
    // keys seen once, about 200 KB. The key table holds the validators and
    // the senders who send in block after block; it only fills with that
    // many keys signing again, and a key pushed out costs its next
    // verification the key's expansion, not a wrong answer.
    size_t verified = kVerifiedSignatures;
    size_t keys = kPreparedKeys;
  };

  struct Stats {
    uint64_t hits = 0;        // signatures answered from the table
    uint64_t misses = 0;      // signatures verified
    uint64_t key_hits = 0;    // verifications that found the key prepared
    uint64_t key_misses = 0;  // verifications that did not
    size_t verified = 0;      // triples held
    size_t keys = 0;          // prepared keys held
    size_t memory_bytes = 0;  // estimate of both tables
  };

  SignatureCache() : SignatureCache(Limits{}) {}
  explicit SignatureCache(Limits limits);

  bool verify(const PublicKey& key, ByteView message, const Signature& sig) override;
  // The triples' hashes (and the keys' hashes, for those not yet verified)
  // are computed side by side.
  void verify_many(std::span<const SignatureCheck> checks, bool* ok) override;
  Stats stats() const;

 private:
  bool known(const Hash& triple) const;
  void remember(const Hash& triple);
  // The prepared key with hash `id` if the table holds this key; else null,
  // with `prepare` telling whether it signed recently enough to be worth
  // preparing now.
  std::shared_ptr<const PreparedKey> find_prepared(const PublicKey& key, const Hash& id, bool& prepare);
  void keep_prepared(const Hash& id, std::shared_ptr<const PreparedKey> made);

  const Limits limits_;

  mutable std::mutex verified_lock_;
  absl::flat_hash_set<Hash> verified_;
  std::deque<Hash> verified_order_;  // oldest first

  struct KeyEntry {
    std::shared_ptr<const PreparedKey> key;
    std::list<Hash>::iterator use;  // place in keys_by_use_
  };
  mutable std::mutex keys_lock_;
  absl::flat_hash_map<Hash, KeyEntry> keys_;
  std::list<Hash> keys_by_use_;  // most recently used first
  absl::flat_hash_set<Hash> seen_once_;  // keys that signed once, not prepared
  std::deque<Hash> seen_order_;          // oldest first
  size_t keys_memory_ = 0;

  std::atomic<uint64_t> hits_{0}, misses_{0}, key_hits_{0}, key_misses_{0};
};

}  // namespace z1
