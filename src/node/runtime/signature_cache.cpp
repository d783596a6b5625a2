#include "node/runtime/signature_cache.h"

#include <algorithm>
#include <cstring>

#include "crypto/hash.h"

namespace z1 {

namespace {

constexpr Domain kTripleKey{"l1.node.verified-signature.v1"};
constexpr Domain kPreparedKey{"l1.node.prepared-key.v1"};

void put_u32(uint8_t* p, size_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(uint64_t(v) >> (8 * i));
}

// Every byte the verdict depends on, with the lengths, so that no two
// different triples share an input.
Hash triple_hash(const PublicKey& key, ByteView message, const Signature& sig) {
  uint8_t head[14];
  head[0] = static_cast<uint8_t>(key.scheme);
  head[1] = static_cast<uint8_t>(sig.scheme);
  put_u32(head + 2, key.bytes.size());
  put_u32(head + 6, message.size());
  put_u32(head + 10, sig.bytes.size());
  return hash_parts(kTripleKey, {ByteView(head, sizeof head), ByteView(key.bytes), message, ByteView(sig.bytes)});
}

Hash key_hash(const PublicKey& key) {
  const uint8_t scheme = static_cast<uint8_t>(key.scheme);
  return hash_parts(kPreparedKey, {ByteView(&scheme, 1), ByteView(key.bytes)});
}

// Rough per-entry cost of the key table beyond the prepared key itself: the
// map slot and the list node.
constexpr size_t kKeyEntryOverhead = sizeof(Hash) + 32 + sizeof(Hash) + 2 * sizeof(void*) + 16;

// Keys seen once are remembered (by hash) up to this many times the key
// table's size. A key that signs again while still remembered is kept; one
// that comes back only after more new keys than that would, in the table,
// most likely have been pushed out again before its next use, so preparing
// it would only cost (with a few thousand senders taking turns, every key
// would be prepared, kept and pushed out unused).
constexpr size_t kSeenPerKey = 4;
// Per remembered hash: its set slot (at the set's load) and its queue entry.
constexpr size_t kSeenEntryBytes = 2 * (sizeof(Hash) + 1) + sizeof(Hash);

}  // namespace

SignatureCache::SignatureCache(Limits limits) : limits_(limits) {
  verified_.reserve(std::min<size_t>(limits_.verified, 1 << 20));
}

bool SignatureCache::known(const Hash& triple) const {
  std::lock_guard<std::mutex> hold(verified_lock_);
  return verified_.contains(triple);
}

void SignatureCache::remember(const Hash& triple) {
  if (limits_.verified == 0) return;
  std::lock_guard<std::mutex> hold(verified_lock_);
  if (!verified_.insert(triple).second) return;
  verified_order_.push_back(triple);
  while (verified_order_.size() > limits_.verified) {
    verified_.erase(verified_order_.front());
    verified_order_.pop_front();
  }
}

std::shared_ptr<const PreparedKey> SignatureCache::prepared(const PublicKey& key) {
  const Hash id = key_hash(key);
  {
    std::lock_guard<std::mutex> hold(keys_lock_);
    auto it = keys_.find(id);
    // The full bytes must match as well: a hit stands for exactly this key.
    if (it != keys_.end() && it->second.key->key() == key) {
      keys_by_use_.splice(keys_by_use_.begin(), keys_by_use_, it->second.use);
      key_hits_.fetch_add(1, std::memory_order_relaxed);
      return it->second.key;
    }
  }
  key_misses_.fetch_add(1, std::memory_order_relaxed);
  if (limits_.keys == 0) return nullptr;
  {
    // A key is kept from its second signature on. Most senders sign once in
    // a long while, and keeping each of their keys would cost more than it
    // saves: a fresh 37 KiB table written and read back cold, where the
    // plain verification reuses memory that is still in the cache, and the
    // keys that do sign again and again pushed out by them.
    std::lock_guard<std::mutex> hold(keys_lock_);
    if (seen_once_.insert(id).second) {
      seen_order_.push_back(id);
      while (seen_order_.size() > limits_.keys * kSeenPerKey) {
        seen_once_.erase(seen_order_.front());
        seen_order_.pop_front();
      }
      return nullptr;
    }
  }
  // Prepared outside the lock: it is most of a verification's work.
  std::shared_ptr<const PreparedKey> made = PreparedKey::prepare(key);
  if (!made) return made;
  std::lock_guard<std::mutex> hold(keys_lock_);
  if (keys_.contains(id)) return made;  // another thread got there first
  keys_by_use_.push_front(id);
  keys_.emplace(id, KeyEntry{made, keys_by_use_.begin()});
  keys_memory_ += made->memory();
  while (keys_.size() > limits_.keys) {
    auto last = keys_.find(keys_by_use_.back());
    keys_memory_ -= last->second.key->memory();
    keys_.erase(last);
    keys_by_use_.pop_back();
  }
  return made;
}

bool SignatureCache::verify(const PublicKey& key, ByteView message, const Signature& sig) {
  // The checks PublicKey::verify makes before any arithmetic; a triple
  // failing them is never remembered, so it is refused here directly.
  if (sig.scheme != key.scheme || key.bytes.size() != public_key_size(key.scheme) ||
      sig.bytes.size() != signature_size(key.scheme)) {
    return false;
  }
  const Hash triple = triple_hash(key, message, sig);
  if (known(triple)) {
    hits_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  misses_.fetch_add(1, std::memory_order_relaxed);
  bool ok;
  if (key.scheme == SchemeId::MlDsa65) {
    auto p = prepared(key);
    ok = p ? p->verify(message, sig) : key.verify(message, sig);
  } else {
    ok = key.verify(message, sig);
  }
  if (ok) remember(triple);
  return ok;
}

SignatureCache::Stats SignatureCache::stats() const {
  Stats s;
  s.hits = hits_.load(std::memory_order_relaxed);
  s.misses = misses_.load(std::memory_order_relaxed);
  s.key_hits = key_hits_.load(std::memory_order_relaxed);
  s.key_misses = key_misses_.load(std::memory_order_relaxed);
  size_t triple_memory;
  {
    std::lock_guard<std::mutex> hold(verified_lock_);
    s.verified = verified_.size();
    triple_memory = verified_.capacity() * (sizeof(Hash) + 1) + verified_order_.size() * sizeof(Hash);
  }
  {
    std::lock_guard<std::mutex> hold(keys_lock_);
    s.keys = keys_.size();
    s.memory_bytes = keys_memory_ + keys_.size() * kKeyEntryOverhead + seen_order_.size() * kSeenEntryBytes;
  }
  s.memory_bytes += triple_memory;
  return s;
}

}  // namespace z1
