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
// different triples share an input: the 14-byte head, then the key, the
// message and the signature bytes, appended to `joined`.
constexpr size_t kTripleHeadBytes = 14;

void append_triple(Bytes& joined, const PublicKey& key, ByteView message, const Signature& sig) {
  uint8_t head[kTripleHeadBytes];
  head[0] = static_cast<uint8_t>(key.scheme);
  head[1] = static_cast<uint8_t>(sig.scheme);
  put_u32(head + 2, key.bytes.size());
  put_u32(head + 6, message.size());
  put_u32(head + 10, sig.bytes.size());
  joined.insert(joined.end(), head, head + sizeof head);
  joined.insert(joined.end(), key.bytes.begin(), key.bytes.end());
  joined.insert(joined.end(), message.begin(), message.end());
  joined.insert(joined.end(), sig.bytes.begin(), sig.bytes.end());
}

// The scheme byte, then the key bytes.
void append_key(Bytes& joined, const PublicKey& key) {
  joined.push_back(static_cast<uint8_t>(key.scheme));
  joined.insert(joined.end(), key.bytes.begin(), key.bytes.end());
}

// hash() of the pieces of `joined` between consecutive `ends`, side by side.
std::vector<Hash> hash_pieces(const Domain& domain, const Bytes& joined, const std::vector<size_t>& ends) {
  std::vector<HashInput> inputs(ends.size());
  for (size_t k = 0, start = 0; k < ends.size(); start = ends[k++])
    inputs[k] = HashInput{&domain, ByteView(joined.data() + start, ends[k] - start)};
  std::vector<Hash> out(ends.size());
  hash_many(inputs, out.data());
  return out;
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

std::shared_ptr<const PreparedKey> SignatureCache::find_prepared(const PublicKey& key, const Hash& id,
                                                                 bool& prepare) {
  prepare = false;
  std::lock_guard<std::mutex> hold(keys_lock_);
  auto it = keys_.find(id);
  // The full bytes must match as well: a hit stands for exactly this key.
  if (it != keys_.end() && it->second.key->key() == key) {
    keys_by_use_.splice(keys_by_use_.begin(), keys_by_use_, it->second.use);
    key_hits_.fetch_add(1, std::memory_order_relaxed);
    return it->second.key;
  }
  key_misses_.fetch_add(1, std::memory_order_relaxed);
  if (limits_.keys == 0) return nullptr;
  // A key is kept from its second signature on. Most senders sign once in
  // a long while, and keeping each of their keys would cost more than it
  // saves: a fresh 37 KiB table written and read back cold, where the
  // plain verification reuses memory that is still in the cache, and the
  // keys that do sign again and again pushed out by them.
  if (seen_once_.insert(id).second) {
    seen_order_.push_back(id);
    while (seen_order_.size() > limits_.keys * kSeenPerKey) {
      seen_once_.erase(seen_order_.front());
      seen_order_.pop_front();
    }
    return nullptr;
  }
  prepare = true;
  return nullptr;
}

void SignatureCache::keep_prepared(const Hash& id, std::shared_ptr<const PreparedKey> made) {
  std::lock_guard<std::mutex> hold(keys_lock_);
  if (keys_.contains(id)) return;  // another thread got there first
  keys_by_use_.push_front(id);
  keys_memory_ += made->memory();
  keys_.emplace(id, KeyEntry{std::move(made), keys_by_use_.begin()});
  while (keys_.size() > limits_.keys) {
    auto last = keys_.find(keys_by_use_.back());
    keys_memory_ -= last->second.key->memory();
    keys_.erase(last);
    keys_by_use_.pop_back();
  }
}

bool SignatureCache::verify(const PublicKey& key, ByteView message, const Signature& sig) {
  const SignatureCheck check{&key, message, &sig};
  bool ok = false;
  verify_many(std::span<const SignatureCheck>(&check, 1), &ok);
  return ok;
}

void SignatureCache::verify_many(std::span<const SignatureCheck> checks, bool* ok) {
  // The checks PublicKey::verify makes before any arithmetic; a triple
  // failing them is never remembered, so it is refused here directly.
  std::vector<size_t> formed;
  for (size_t i = 0; i < checks.size(); ++i) {
    const PublicKey& key = *checks[i].key;
    const Signature& sig = *checks[i].sig;
    ok[i] = false;
    if (sig.scheme == key.scheme && key.bytes.size() == public_key_size(key.scheme) &&
        sig.bytes.size() == signature_size(key.scheme)) {
      formed.push_back(i);
    }
  }
  if (formed.empty()) return;

  Bytes joined;
  std::vector<size_t> ends;
  size_t total = 0;
  for (size_t i : formed)
    total += kTripleHeadBytes + checks[i].key->bytes.size() + checks[i].message.size() + checks[i].sig->bytes.size();
  joined.reserve(total);
  for (size_t i : formed) {
    append_triple(joined, *checks[i].key, checks[i].message, *checks[i].sig);
    ends.push_back(joined.size());
  }
  const std::vector<Hash> triples = hash_pieces(kTripleKey, joined, ends);

  // The keys of the ML-DSA-65 checks not answered from the table.
  std::vector<size_t> missed;
  for (size_t k = 0; k < formed.size(); ++k) {
    if (known(triples[k])) {
      hits_.fetch_add(1, std::memory_order_relaxed);
      ok[formed[k]] = true;
    } else {
      misses_.fetch_add(1, std::memory_order_relaxed);
      missed.push_back(k);
    }
  }
  joined.clear();
  ends.clear();
  for (size_t k : missed) {
    if (checks[formed[k]].key->scheme != SchemeId::MlDsa65) continue;
    append_key(joined, *checks[formed[k]].key);
    ends.push_back(joined.size());
  }
  const std::vector<Hash> key_ids = hash_pieces(kPreparedKey, joined, ends);

  auto finish = [&](size_t k, bool good) {
    if (good) remember(triples[k]);
    ok[formed[k]] = good;
  };
  // Misses with their key prepared verify with it; keys worth preparing
  // are prepared together (preparing is most of a verification's work,
  // done outside every lock) and then verify with the others that have a
  // prepared key, together; the rest verify plainly, together.
  std::vector<size_t> to_prepare, plainly, with_key;
  std::vector<Hash> prepare_ids;
  std::vector<std::shared_ptr<const PreparedKey>> found;
  for (size_t m = 0, next_id = 0; m < missed.size(); ++m) {
    const size_t k = missed[m];
    const SignatureCheck& c = checks[formed[k]];
    if (c.key->scheme != SchemeId::MlDsa65) {
      plainly.push_back(k);
      continue;
    }
    const Hash& id = key_ids[next_id++];
    bool prepare = false;
    if (auto p = find_prepared(*c.key, id, prepare)) {
      with_key.push_back(k);
      found.push_back(std::move(p));
    } else if (prepare) {
      to_prepare.push_back(k);
      prepare_ids.push_back(id);
    } else {
      plainly.push_back(k);
    }
  }
  if (!to_prepare.empty()) {
    std::vector<const PublicKey*> keys;
    for (size_t k : to_prepare) keys.push_back(checks[formed[k]].key);
    auto made = PreparedKey::prepare_many(keys);
    for (size_t t = 0; t < to_prepare.size(); ++t) {
      if (!made[t]) {
        plainly.push_back(to_prepare[t]);
        continue;
      }
      keep_prepared(prepare_ids[t], made[t]);
      with_key.push_back(to_prepare[t]);
      found.push_back(std::move(made[t]));
    }
  }
  if (!with_key.empty()) {
    std::vector<const PreparedKey*> keys;
    std::vector<SignatureCheck> some;
    for (size_t t = 0; t < with_key.size(); ++t) {
      keys.push_back(found[t].get());
      some.push_back(checks[formed[with_key[t]]]);
    }
    std::unique_ptr<bool[]> good(new bool[some.size()]);
    PreparedKey::verify_many(keys, some, good.get());
    for (size_t t = 0; t < with_key.size(); ++t) finish(with_key[t], good[t]);
  }
  if (!plainly.empty()) {
    std::vector<SignatureCheck> some;
    for (size_t k : plainly) some.push_back(checks[formed[k]]);
    std::unique_ptr<bool[]> good(new bool[some.size()]);
    verify_plain_many(some, good.get());
    for (size_t t = 0; t < plainly.size(); ++t) finish(plainly[t], good[t]);
  }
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
