/*
 * Builds the explorer's in-memory rows from each committed block and answers lookups over them.
 * `on_block` turns a block, its commit, validator set and receipts into one `BlockSummary`, one
 * `TxSummary` per body, and contract and event records. Every address, transaction id and block
 * hash is interned into a `KeyTable`, so the rows hold 32-bit positions instead of keys. Calls
 * must come in height order from 1: block hash position p is read back as height p + 1, and
 * transactions, events and per-address lists are appended in chain order. The oldest-first lists
 * and the bisection in `events_of_tx` rely on that order.
 */
#include "node/index/explorer_index.h"

#include <algorithm>
#include <cstring>

#include "core/execution.h"
#include "crypto/encoding.h"
#include "crypto/policy.h"

namespace z1 {

namespace {

// Keys are hashes (or addresses derived from hashes), so any eight of their
// bytes are already well mixed.
size_t hash_key(const Hash& key) {
  // Only the first eight bytes feed the hash. `memcpy` avoids an unaligned read, and the host's
  // byte order only changes which already-mixed value comes out.
  uint64_t v;
  std::memcpy(&v, key.data(), sizeof v);
  return static_cast<size_t>(v);
}

// Counts capacity, so reserved but unused slots are included. Heap memory owned by the elements
// themselves is not included; `memory_bytes` adds that separately.
template <class V>
size_t vector_bytes(const std::vector<V>& v) {
  return v.capacity() * sizeof(V);
}

}  // namespace

std::string_view tx_kind_label(TxKind kind) {
  switch (kind) {
    case TxKind::Transfer: return "Transfer";
    case TxKind::KeyChange: return "Key change";
    case TxKind::Stake: return "Stake";
    case TxKind::Unstake: return "Unstake";
    case TxKind::Rejoin: return "Rejoin";
    case TxKind::NewContract: return "New contract";
    case TxKind::ContractCall: return "Contract call";
  }
  return "";
}

// Tries each action alternative in turn, and whatever is left is taken as a call. `std::get`
// throws `std::bad_variant_access` if the action holds something else. A deploy's target is
// computed from sender and nonce rather than read from a receipt, and a stake's target is the
// address hashed from the validator's policy.
ActionView describe_action(const TxBody& body) {
  const Action& a = body.action;
  if (auto* x = a.get<Action::Transfer>()) return {TxKind::Transfer, x->to, x->amount};
  if (a.get<Action::SetPolicy>()) return {TxKind::KeyChange, std::nullopt, 0};
  if (auto* x = a.get<Action::Stake>()) return {TxKind::Stake, address(x->validator), x->amount};
  if (auto* x = a.get<Action::Unstake>()) return {TxKind::Unstake, x->validator, 0};
  if (auto* x = a.get<Action::Unjail>()) return {TxKind::Rejoin, x->validator, 0};
  if (auto* x = a.get<Action::Deploy>()) {
    return {TxKind::NewContract, contract_address(body.from, body.nonce), x->value};
  }
  const auto& call = std::get<Action::Call>(a.value);
  return {TxKind::ContractCall, call.contract, call.value};
}

// Size plus gas rounded up to whole units. With a unit of 1000 gas, a 300-byte transaction that
// used 2,500 gas pays 300 + 3 = 303.
uint64_t TxSummary::fee() const { return size + (gas_used + kGasPerUnit - 1) / kGasPerUnit; }

// A stored position hashes through its key, so positions in the set and probe keys hash alike. The
// transparent overloads let `find` take a `Hash` directly.
size_t KeyTable::KeyHash::operator()(uint32_t pos) const { return hash_key((*keys)[pos]); }
size_t KeyTable::KeyHash::operator()(const Hash& key) const { return hash_key(key); }

// The hasher and comparer hold a pointer to the `keys_` vector object, not to its data, so
// reallocation on `push_back` does not invalidate them. This is also why copying is deleted: a
// copy would still point at the original's keys.
KeyTable::KeyTable() : lookup_(0, KeyHash{&keys_}, KeyEq{&keys_}) {}

uint32_t KeyTable::intern(const Hash& key) {
  auto it = lookup_.find(key);
  if (it != lookup_.end()) return *it;
  return append(key);
}

// The key must be pushed before the position is inserted, because inserting hashes `pos` through
// `keys_[pos]`. If the key is already present, the set keeps the earlier position. The new
// position still exists, so tables stay aligned with their rows, but `find` returns the first
// occurrence.
uint32_t KeyTable::append(const Hash& key) {
  const auto pos = static_cast<uint32_t>(keys_.size());
  keys_.push_back(key);
  lookup_.insert(pos);
  return pos;
}

std::optional<uint32_t> KeyTable::find(const Hash& key) const {
  auto it = lookup_.find(key);
  if (it == lookup_.end()) return std::nullopt;
  return *it;
}

size_t KeyTable::memory_bytes() const {
  // A slot of an absl flat set is the value plus one control byte.
  return vector_bytes(keys_) + lookup_.capacity() * (sizeof(uint32_t) + 1);
}

// Signers are stored as a contiguous slice of the shared `signer_pool_`, starting at
// `signers_begin`, which `signers()` turns back into a span.
void ExplorerIndex::on_block(const Block& block, const Commit& commit, const ValidatorSet& set,
                             const std::vector<Receipt>& receipts) {
  const uint64_t height = block.header.height;
  BlockSummary b;
  b.time_ms = block.header.time_ms;
  b.proposer = addresses_.intern(block.header.proposer);
  b.tx_count = static_cast<uint32_t>(block.bodies.size());
  // Encodes the whole block again only to measure it.
  b.bytes = static_cast<uint32_t>(encode(block).size());
  b.round = commit.round;
  b.validators = static_cast<uint16_t>(set.validators.size());
  b.signers_begin = signer_pool_.size();
  for (const CommitSig& sig : commit.sigs) {
    // A signature naming an index outside the validator set is left out of the signer list.
    if (sig.validator >= set.validators.size()) continue;
    signer_pool_.push_back(addresses_.intern(z1::address(set.validators[sig.validator].policy)));
  }
  b.signers = static_cast<uint16_t>(signer_pool_.size() - b.signers_begin);

  // Bodies beyond the end of `receipts` get this default receipt, so a short receipt list still
  // gives one row per body.
  const Receipt none = plain_receipt();
  for (size_t i = 0; i < block.bodies.size(); ++i) {
    const TxBody& body = block.bodies[i];
    const Receipt& receipt = i < receipts.size() ? receipts[i] : none;
    TxSummary t;
    t.height = static_cast<uint32_t>(height);
    t.index = static_cast<uint32_t>(i);
    t.from = addresses_.intern(body.from);
    t.gas_used = receipt.gas_used;
    t.ok = receipt.ok;
    // Uses the witness-inclusive size when the block carries a witness for this body, and only the
    // body's encoding otherwise.
    t.size = static_cast<uint32_t>(i < block.witnesses.size() ? tx_size(body, block.witnesses[i])
                                                               : encode(body).size());
    const ActionView view = describe_action(body);
    t.kind = view.kind;
    t.amount = view.amount;
    const std::optional<Address>& to = view.to;
    const Action& a = body.action;
    if (to) t.to = addresses_.intern(*to);
    b.gas_used += t.gas_used;

    const auto pos = static_cast<uint32_t>(txs_.size());
    txs_.push_back(t);
    tx_ids_.append(body.id());
    // Interning `from`/`to` (and earlier the proposer and signers) may have added addresses, so
    // the lists grow here before being indexed. Addresses added after the last transaction
    // (created contracts, event emitters) may still lack a list.
    if (address_txs_.size() < addresses_.size()) address_txs_.resize(addresses_.size());
    address_txs_[t.from].push_back(pos);
    // A transaction to its own sender is listed once.
    if (t.to != kNoKey && t.to != t.from) address_txs_[t.to].push_back(pos);

    // Only a deploy whose receipt names a created address becomes a contract. A second creation at
    // the same address repoints the map to the newer summary.
    if (auto* d = a.get<Action::Deploy>(); d && receipt.created) {
      const uint32_t c = addresses_.intern(*receipt.created);
      contract_by_address_[c] = static_cast<uint32_t>(contracts_.size());
      contracts_.push_back(ContractSummary{c, t.from, t.height, static_cast<uint32_t>(d->code.size())});
    }
    for (const Event& e : receipt.events) {
      const uint32_t c = addresses_.intern(e.contract);
      events_by_contract_[c].push_back(static_cast<uint32_t>(events_.size()));
      events_.push_back(EventRecord{e.data, c, pos});
      // At most `kEventDataKept` events hold data. For example, at 100,001 events with
      // `oldest_holding_` 0, event 0 releases its data and the mark moves to 1. Swapping with an
      // empty temporary hands the storage to the temporary, which frees it at the end of the
      // statement.
      if (events_.size() - oldest_holding_ > kEventDataKept) {
        Bytes().swap(events_[oldest_holding_].data);
        ++oldest_holding_;
      }
    }
  }
  // Appended last, so `blocks_` and `block_hashes_` grow together and position height − 1 in both
  // refers to this block.
  blocks_.push_back(b);
  block_hashes_.append(z1::block_hash(block.header));
}

std::optional<uint64_t> ExplorerIndex::height_of(const Hash& hash) const {
  auto pos = block_hashes_.find(hash);
  if (!pos) return std::nullopt;
  return uint64_t{*pos} + 1;
}

std::optional<size_t> ExplorerIndex::find_tx(const Hash& id) const {
  auto pos = tx_ids_.find(id);
  if (!pos) return std::nullopt;
  return size_t{*pos};
}

std::span<const uint32_t> ExplorerIndex::address_txs(const Hash& a) const {
  auto pos = addresses_.find(a);
  // The bounds check covers addresses interned after the last resize in `on_block`, which have no
  // list yet.
  if (!pos || *pos >= address_txs_.size()) return {};
  return address_txs_[*pos];
}

std::optional<size_t> ExplorerIndex::find_contract(const Hash& a) const {
  auto pos = addresses_.find(a);
  if (!pos) return std::nullopt;
  auto it = contract_by_address_.find(*pos);
  if (it == contract_by_address_.end()) return std::nullopt;
  return size_t{it->second};
}

std::span<const uint32_t> ExplorerIndex::contract_events(const Hash& a) const {
  auto pos = addresses_.find(a);
  if (!pos) return {};
  auto it = events_by_contract_.find(*pos);
  if (it == events_by_contract_.end()) return {};
  return it->second;
}

// Bisects twice over events that are sorted by transaction position, because they are appended in
// transaction order. With event tx values [3, 3, 5], `tx_pos` 3 gives {0, 2} and `tx_pos` 4 gives
// the empty {2, 2}.
std::pair<size_t, size_t> ExplorerIndex::events_of_tx(size_t tx_pos) const {
  auto lo = std::partition_point(events_.begin(), events_.end(),
                                 [&](const EventRecord& e) { return e.tx < tx_pos; });
  auto hi = std::partition_point(lo, events_.end(), [&](const EventRecord& e) { return e.tx <= tx_pos; });
  return {static_cast<size_t>(lo - events_.begin()), static_cast<size_t>(hi - events_.begin())};
}

// Hash map slots are estimated as key plus value plus one control byte per slot of capacity.
// Nested vectors and event data are then added one by one.
size_t ExplorerIndex::memory_bytes() const {
  size_t n = vector_bytes(blocks_) + vector_bytes(signer_pool_) + block_hashes_.memory_bytes() +
             tx_ids_.memory_bytes() + vector_bytes(txs_) + addresses_.memory_bytes() + vector_bytes(address_txs_) +
             vector_bytes(contracts_) + contract_by_address_.capacity() * (2 * sizeof(uint32_t) + 1) +
             vector_bytes(events_) +
             events_by_contract_.capacity() * (sizeof(uint32_t) + sizeof(std::vector<uint32_t>) + 1);
  for (const auto& list : address_txs_) n += vector_bytes(list);
  for (const auto& [c, list] : events_by_contract_) n += vector_bytes(list);
  for (const EventRecord& e : events_) n += e.data.capacity();
  return n;
}

}  // namespace z1
