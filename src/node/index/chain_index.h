// The chain index: the explorer's and exchange indexers' record of every
// block, transaction (with its receipt), created contract and contract
// event, kept in the derived database (node/store/derived_db.h) so that it
// costs disk, not memory, and survives restarts.
//
// `ChainIndex` is the block observer the commit step tells of each block: it
// numbers the block's rows and hands them to the database's writer, which
// writes them and the mark in one transaction. Blocks at or below the mark
// (already indexed before a restart) are passed over, so start-up replay
// only fills in what is missing.
//
// `IndexReader` answers from one read transaction, without the node lock:
// every answer it gives reflects the same whole block. Every row it reads
// is checked against its seal (a check of its values written with it) and
// against what was asked for; a row that fails, or a read SQLite refuses,
// makes the reader `failed()`, and what it returned since is not to be
// served.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/block.h"
#include "core/contracts.h"
#include "core/validators.h"
#include "crypto/bytes.h"
#include "node/runtime/node_state.h"
#include "node/store/derived_db.h"

namespace z1 {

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

class ChainIndex final : public BlockObserver {
 public:
  // Start-up: nothing may be handed to `db` while this reads where it is.
  explicit ChainIndex(std::shared_ptr<DerivedDb> db);
  ~ChainIndex() override;
  // Numbers the block's rows and hands them to the database's writer.
  void on_block(const CommittedBlock& b) override;
  // The same for a block whose transactions' ids and sizes are not at hand
  // (they are worked out here).
  void on_block(const Block& block, const Commit& commit, const ValidatorSet& set,
                const std::vector<Receipt>& receipts);
  void drain() override;

 private:
  std::shared_ptr<DerivedDb> db_;
  uint64_t indexed_ = 0;  // the mark at start: blocks up to it are written
  uint64_t next_tx_ = 1;
  uint64_t next_event_ = 1;
  uint64_t next_contract_ = 1;
  std::optional<ValidatorSet> last_set_;  // that signed the block before
};

// The rows of the block a node began from when it started from a fetched
// checkpoint, inside the writer's transaction: its block row and record,
// and the light-client rows of it and of its parent. Its transactions are
// not indexed (their receipts came before the checkpoint): the row counts
// none, and the next block's transactions are numbered from 1.
void write_start_rows(SqlDatabase& w, const Block& block, const Commit& commit, const ValidatorSet& set,
                      const BlockIndexEntry& record, const LightState& parent, const LightState& own);

// What the node keeps in memory about the blocks up to `height`, read from
// the index at start-up: the number of transactions and the times of the
// newest `times` blocks, oldest first.
struct IndexedSummary {
  uint64_t tx_count = 0;
  std::vector<uint64_t> block_times;
};
IndexedSummary indexed_summary(DerivedDb& db, uint64_t height, size_t times);

struct BlockRow {
  uint64_t height = 0;
  Hash hash{};
  uint64_t time_ms = 0;
  uint64_t bytes = 0;
  uint64_t tx_count = 0;
  Address proposer{};
  std::vector<Address> signers;
  uint64_t validators = 0;
  uint64_t round = 0;
  uint64_t gas_used = 0;
  uint64_t first_tx = 0;     // seq of its first transaction (or of the next block's)
  uint64_t first_event = 0;  // likewise for events
  uint64_t seal = 0;         // as stored
};

// A transaction's explorer row and its receipt (without the events, which
// are rows of their own: seq first_event .. first_event + events - 1).
struct TxRow {
  uint64_t seq = 0;
  Hash id{};
  uint64_t height = 0;
  uint64_t position = 0;  // in its block
  Address from{};
  std::optional<Address> to;
  uint64_t amount = 0;
  uint64_t gas_used = 0;
  uint64_t size = 0;  // encoded transaction size
  TxKind kind = TxKind::Transfer;
  bool ok = true;
  Bytes output;
  std::optional<Address> created;
  uint64_t first_event = 0;
  uint64_t events = 0;
  uint64_t time_ms = 0;  // of its block
  uint64_t seal = 0;     // as stored

  // size + ceil(gas_used / 1000)
  uint64_t fee() const;
};

struct ContractRow {
  uint64_t seq = 0;
  Address address{};
  Address deployer{};
  uint64_t height = 0;
  uint64_t code_size = 0;
  uint64_t time_ms = 0;
  uint64_t seal = 0;  // as stored
};

struct EventRow {
  uint64_t seq = 0;
  Address contract{};
  uint64_t tx = 0;  // seq of its transaction
  uint64_t height = 0;
  Bytes data;
  Hash tx_id{};
  uint64_t tx_position = 0;
  uint64_t time_ms = 0;
  uint64_t seal = 0;  // as stored
};

// The seal a row is written with: a check of its values and of the values
// a reader joins to it (its block's time; an event's transaction id and
// position), so a changed byte in either is noticed when the row is read.
uint64_t seal_of(const BlockRow& b);
uint64_t seal_of(const TxRow& t);
uint64_t seal_of(const ContractRow& c);
uint64_t seal_of(const EventRow& e);

// Lists are newest first and take `before` as a bound on seq (or height):
// only rows below it, 0 for no bound.
class IndexReader {
 public:
  explicit IndexReader(DerivedDb::Reader reader) : r_(std::move(reader)) {}

  uint64_t height() const { return r_.height(); }
  // Whether a read failed or a row did not check out; `failure()` says how.
  bool failed() const { return r_.failed(); }
  const SqlFailure& failure() { return r_.db().failure(); }
  // Makes this reader failed with `why` (damage found outside it).
  void fail(const std::string& why) { r_.db().note_damage(why); }
  std::optional<BlockRow> block(uint64_t height);
  std::optional<uint64_t> height_of(const Hash& block_hash);
  std::vector<BlockRow> blocks(uint64_t before, uint64_t limit);

  uint64_t tx_count();
  std::optional<TxRow> tx(uint64_t seq);
  std::optional<TxRow> find_tx(const Hash& id);
  std::vector<TxRow> txs(uint64_t before, uint64_t limit);
  std::vector<TxRow> address_txs(const Address& a, uint64_t before, uint64_t limit);
  uint64_t address_tx_count(const Address& a);

  std::vector<ContractRow> contracts(uint64_t before, uint64_t limit);
  std::optional<ContractRow> find_contract(const Address& a);

  std::vector<EventRow> events(uint64_t before, uint64_t limit);
  // A contract's events with non-empty data, optionally only those about
  // `about`: its bytes at data offset 1 with data left over (one type byte,
  // then the subject), at offset 0, or, when it is 32 bytes long, at
  // offset 32.
  std::vector<EventRow> contract_events(const Address& contract, uint64_t before, uint64_t limit,
                                        const std::optional<Bytes>& about);
  // A contract's events of blocks from..to, oldest first.
  std::vector<EventRow> contract_events_in(const Address& contract, uint64_t from, uint64_t to);
  // Walks a contract's events newest first until `each` returns false.
  void walk_contract_events(const Address& contract, const std::function<bool(const EventRow&)>& each);
  // (contract, data) of a transaction's events, in order.
  std::vector<std::pair<Address, Bytes>> tx_events(const TxRow& tx);

 private:
  // `rows` when each is sealed and `fits`; otherwise none, and the reader
  // is failed.
  template <class Row, class Fits>
  std::vector<Row> checked(std::vector<Row> rows, Fits fits);
  template <class Row>
  std::optional<Row> checked_one(std::optional<Row> row, const std::function<bool(const Row&)>& fits);
  DerivedDb::Reader r_;
};

}  // namespace z1
