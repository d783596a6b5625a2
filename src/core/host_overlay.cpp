/*
 * Implements the overlay: first reads fill per-key caches from the committed source, each write
 * journals the entry it replaced, and undo pops the journal back to a mark. `writes` gathers only
 * the entries flagged as written.
 */
#include "core/host_overlay.h"

#include <algorithm>

#include "crypto/hash.h"

namespace z1 {

void encode_to(Writer& w, const Event& e) {
  w.fixed(e.contract);
  w.bytes(e.data);
}

void decode_from(Reader& r, Event& e) {
  e.contract = r.fixed<32>();
  e.data = r.bytes();
}

Hash code_key(const Address& contract) { return hash(domains::kStateCode, contract); }

// Both contract and slot go into the hash, so the same slot of two contracts gives two different
// keys.
Hash storage_key(const Address& contract, const Hash& slot) {
  return hash_parts(domains::kStateStorage, {ByteView(contract), ByteView(slot)});
}

Overlay::Overlay(const State& committed, Block block) : committed_(&committed), block_(block) {}
Overlay::Overlay(const StateSource& committed, Block block) : source_(&committed), block_(block) {}

Overlay::AccountEntry& Overlay::account_entry(const Address& address) {
  auto it = accounts_.find(address);
  if (it != accounts_.end()) return it->second;
  auto stored = committed_value(account_key(address));
  // A read caches the committed account with written false, so reading alone never produces a
  // write; an absent key caches the default account.
  Account account = stored ? account_from_stored(ByteView(*stored)) : Account{};
  return accounts_.emplace(address, AccountEntry{std::move(account), false}).first->second;
}

Overlay::ValueEntry& Overlay::value_entry(const Hash& key) {
  auto it = values_.find(key);
  if (it != values_.end()) return it->second;
  return values_.emplace(key, ValueEntry{committed_value(key), false}).first->second;
}

const Account& Overlay::account(const Address& address) { return account_entry(address).account; }

void Overlay::set_account(const Address& address, Account account) {
  auto it = accounts_.find(address);
  if (it == accounts_.end()) {
    // For an address never cached, the undo entry holds nothing, so undoing erases the cache entry
    // and the next read fetches the committed account again.
    journal_.push_back(AccountUndo{address, std::nullopt});
    accounts_.emplace(address, AccountEntry{std::move(account), true});
    return;
  }
  // The saved entry keeps its written flag, so undoing the first write to a previously read
  // account leaves it unwritten, and writes() skips it.
  journal_.push_back(AccountUndo{address, it->second});
  it->second = AccountEntry{std::move(account), true};
}

const std::optional<Bytes>& Overlay::value(const Hash& key) { return value_entry(key).value; }

void Overlay::set_value(const Hash& key, std::optional<Bytes> value) {
  auto it = values_.find(key);
  if (it == values_.end()) {
    journal_.push_back(ValueUndo{key, std::nullopt});
    values_.emplace(key, ValueEntry{std::move(value), true});
    return;
  }
  journal_.push_back(ValueUndo{key, std::move(it->second)});
  it->second = ValueEntry{std::move(value), true};
}

void Overlay::set_code(const Address& contract, Bytes program) { set_value(code_key(contract), std::move(program)); }

void Overlay::set_storage(const Address& contract, const Hash& slot, std::optional<Bytes> value) {
  set_value(storage_key(contract, slot), std::move(value));
}

void Overlay::emit(Event event) {
  journal_.push_back(EventUndo{events_.size()});
  events_.push_back(std::move(event));
}

std::vector<Event> Overlay::take_events(size_t from) {
  std::vector<Event> out;
  // For example, with 5 events and from 3, events 3 and 4 are returned and 3 remain; from 5 or
  // more returns nothing.
  if (from >= events_.size()) return out;
  out.assign(std::make_move_iterator(events_.begin() + static_cast<std::ptrdiff_t>(from)),
             std::make_move_iterator(events_.end()));
  events_.resize(from);
  return out;
}

void Overlay::undo_to(size_t mark) {
  // Entries are replayed newest first, so a key written several times past the mark ends with the
  // value it had before the mark. For example, mark 3 on a journal of 5 undoes entry 4, then entry
  // 3.
  while (journal_.size() > mark) {
    JournalEntry entry = std::move(journal_.back());
    journal_.pop_back();
    if (auto* a = std::get_if<AccountUndo>(&entry)) {
      if (a->previous) {
        accounts_[a->address] = std::move(*a->previous);
      } else {
        accounts_.erase(a->address);
      }
    } else if (auto* v = std::get_if<ValueUndo>(&entry)) {
      if (v->previous) {
        values_[v->key] = std::move(*v->previous);
      } else {
        values_.erase(v->key);
      }
    } else {
      // Events taken since the emission are gone already; never grow the list.
      const size_t before = std::get<EventUndo>(entry).count_before;
      if (events_.size() > before) events_.resize(before);
    }
  }
}

std::vector<Overlay::Write> Overlay::writes(const State::ParallelFor* each) const {
  std::vector<const std::pair<const Address, AccountEntry>*> written;
  for (const auto& item : accounts_) {
    if (item.second.written) written.push_back(&item);
  }
  std::vector<Write> out(written.size());
  // Each call writes only its own slot of the presized `out`, so parallel calls through `each`
  // touch disjoint elements.
  auto encode_one = [&](size_t i) {
    out[i] = Write(account_key(written[i]->first), stored_account_value(written[i]->second.account));
  };
  if (each) {
    (*each)(written.size(), encode_one);
  } else {
    for (size_t i = 0; i < written.size(); ++i) encode_one(i);
  }
  for (const auto& [key, entry] : values_) {
    if (entry.written) out.emplace_back(key, entry.value);
  }
  // Raw values were appended after the accounts; sorting merges both by key and makes the result
  // independent of map order and of how `each` ran.
  std::sort(out.begin(), out.end(), [](const Write& a, const Write& b) { return a.first < b.first; });
  return out;
}

}  // namespace z1
