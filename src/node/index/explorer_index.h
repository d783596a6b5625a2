// The explorer index: a compact in-memory record of every block,
// transaction, created contract and contract event, filled by the commit
// step (live and during start-up replay) and read by the explorer and DEX
// routes under the node lock. Nothing here is written to disk.
//
// Memory is the main constraint: a busy chain holds millions of
// transactions. 32-byte keys (transaction ids, addresses, block hashes) each
// live once in a flat arena and are referred to by 32-bit positions; the
// lookup tables are hash sets of those positions, so a table slot costs four
// bytes instead of a copy of the key. Per-address lists are vectors of
// 32-bit transaction positions. Event data is the only variable-size part
// and only the newest kEventDataKept events keep it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/block.h"
#include "core/contracts.h"
#include "core/validators.h"
#include "crypto/bytes.h"
#include "node/runtime/node_state.h"

namespace z1 {

inline constexpr size_t kEventDataKept = 100'000;
inline constexpr uint32_t kNoKey = 0xFFFF'FFFF;

// The kinds a transaction row shows, in action tag order.
enum class TxKind : uint8_t { Transfer, KeyChange, Stake, Unstake, Rejoin, NewContract, ContractCall };
std::string_view tx_kind_label(TxKind kind);

// How an action is listed: its kind, the address it goes to (none for a key
// change) and the amount it moves.
struct ActionView {
  TxKind kind = TxKind::Transfer;
  std::optional<Address> to;
  uint64_t amount = 0;
};
ActionView describe_action(const TxBody& body);

// 32-byte keys stored once; `find` answers a key's position. Positions
// count from 0 in insertion order and never change.
class KeyTable {
 public:
  KeyTable();
  KeyTable(const KeyTable&) = delete;
  KeyTable& operator=(const KeyTable&) = delete;

  // The key's position, adding it when new.
  uint32_t intern(const Hash& key);
  // Appends a key known to be new (or whose duplicate need not be found).
  uint32_t append(const Hash& key);
  std::optional<uint32_t> find(const Hash& key) const;
  const Hash& at(uint32_t pos) const { return keys_[pos]; }
  size_t size() const { return keys_.size(); }
  size_t memory_bytes() const;

 private:
  struct KeyHash {
    using is_transparent = void;
    const std::vector<Hash>* keys;
    size_t operator()(uint32_t pos) const;
    size_t operator()(const Hash& key) const;
  };
  struct KeyEq {
    using is_transparent = void;
    const std::vector<Hash>* keys;
    const Hash& key(uint32_t pos) const { return (*keys)[pos]; }
    const Hash& key(const Hash& k) const { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return key(a) == key(b);
    }
  };
  std::vector<Hash> keys_;
  absl::flat_hash_set<uint32_t, KeyHash, KeyEq> lookup_;
};

struct BlockSummary {
  uint64_t time_ms = 0;
  uint64_t gas_used = 0;
  uint64_t signers_begin = 0;  // into ExplorerIndex::signer_pool
  uint32_t proposer = 0;       // address position
  uint32_t tx_count = 0;
  uint32_t bytes = 0;
  uint32_t round = 0;
  uint16_t signers = 0;
  uint16_t validators = 0;
};

// `id` is implicit: the transaction at position p has id tx_ids().at(p).
// The fee is derived (size + ceil(gas_used / 1000)) rather than stored.
struct TxSummary {
  uint64_t amount = 0;
  uint64_t gas_used = 0;
  uint32_t height = 0;
  uint32_t index = 0;
  uint32_t from = 0;     // address position
  uint32_t to = kNoKey;  // address position, kNoKey when the action has none
  uint32_t size = 0;     // encoded transaction size
  TxKind kind = TxKind::Transfer;
  bool ok = true;

  uint64_t fee() const;
};

struct ContractSummary {
  uint32_t address = 0;   // address position
  uint32_t deployer = 0;  // address position
  uint32_t height = 0;
  uint32_t code_size = 0;
};

struct EventRecord {
  Bytes data;            // emptied once the event is no longer among the newest kept
  uint32_t contract = 0; // address position
  uint32_t tx = 0;       // transaction position (seq - 1)
};

class ExplorerIndex final : public BlockObserver {
 public:
  ExplorerIndex() = default;

  void on_block(const Block& block, const Commit& commit, const ValidatorSet& set,
                const std::vector<Receipt>& receipts) override;

  // Heights count from 1; positions (seq - 1) from 0.
  uint64_t height() const { return blocks_.size(); }
  const BlockSummary& block(uint64_t height) const { return blocks_[height - 1]; }
  std::span<const uint32_t> signers(const BlockSummary& b) const {
    return {signer_pool_.data() + b.signers_begin, b.signers};
  }
  const Hash& block_hash(uint64_t height) const { return block_hashes_.at(static_cast<uint32_t>(height - 1)); }
  std::optional<uint64_t> height_of(const Hash& block_hash) const;

  size_t tx_count() const { return txs_.size(); }
  const TxSummary& tx(size_t pos) const { return txs_[pos]; }
  const Hash& tx_id(size_t pos) const { return tx_ids_.at(static_cast<uint32_t>(pos)); }
  std::optional<size_t> find_tx(const Hash& id) const;

  const Hash& address(uint32_t pos) const { return addresses_.at(pos); }
  std::optional<uint32_t> find_address(const Hash& a) const { return addresses_.find(a); }
  // Transaction positions of an address, oldest first; empty when unknown.
  std::span<const uint32_t> address_txs(const Hash& a) const;

  size_t contract_count() const { return contracts_.size(); }
  const ContractSummary& contract(size_t pos) const { return contracts_[pos]; }
  std::optional<size_t> find_contract(const Hash& a) const;

  size_t event_count() const { return events_.size(); }
  const EventRecord& event(size_t pos) const { return events_[pos]; }
  // Every event before this position has released its data.
  size_t first_holding_event() const { return oldest_holding_; }
  // Event positions of a contract, oldest first; empty when unknown.
  std::span<const uint32_t> contract_events(const Hash& a) const;
  // Events of one transaction: [first, last) positions. Events are stored in
  // chain order, so this is a bisection rather than a walk.
  std::pair<size_t, size_t> events_of_tx(size_t tx_pos) const;

  // Bytes held by the index's containers (capacity, not just size).
  size_t memory_bytes() const;

 private:
  std::vector<BlockSummary> blocks_;
  std::vector<uint32_t> signer_pool_;
  KeyTable block_hashes_;  // position = height - 1
  KeyTable tx_ids_;        // position = transaction position
  std::vector<TxSummary> txs_;
  KeyTable addresses_;
  std::vector<std::vector<uint32_t>> address_txs_;  // by address position
  std::vector<ContractSummary> contracts_;
  absl::flat_hash_map<uint32_t, uint32_t> contract_by_address_;
  std::vector<EventRecord> events_;
  absl::flat_hash_map<uint32_t, std::vector<uint32_t>> events_by_contract_;
  size_t oldest_holding_ = 0;  // events before this one have released their data
};

}  // namespace z1
