/*
 * Turns each committed block into SQL rows (blocks, transactions, per-address links, contracts,
 * events, block-log records and light-client rows) and reads them back through IndexReader. On the
 * write side, on_block numbers transactions, events and contracts from counters that the
 * constructor seeds from the highest stored seq. It copies the block into a BlockIn and hands the
 * database a closure that runs write_rows. On the read side, every query goes through a row maker
 * and then checked or checked_one, which recompute each row's CRC seal with the same *_seal
 * functions the writer used, so their field order must stay the same on both sides. Any mismatch,
 * gap or missing row is reported through fail and yields an empty answer.
 */
#include "node/index/chain_index.h"

#include <algorithm>
#include <limits>

#include <zlib.h>

#include "core/execution.h"
#include "crypto/encoding.h"
#include "crypto/fault.h"
#include "crypto/policy.h"
#include "node/index/light_rows.h"
#include "node/store/crash_point.h"

namespace z1 {

namespace {

// SQLite integers are signed: a bound above the largest one means "none".
uint64_t bound(uint64_t before) {
  // Example: blocks(0, 20) binds kMax for both values, so the query reads "height < kMax LIMIT
  // kMax". A value above kMax would wrap negative when bound as a signed SQLite integer.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return before == 0 || before > kMax ? kMax : before;
}

// A NULL column (no recipient, no created contract) becomes nullopt; otherwise the column is read
// as a 32-byte array.
std::optional<Address> optional_address(const SqlStatement& q, int col) {
  if (q.is_null(col)) return std::nullopt;
  return q.array<32>(col);
}

// The column order here fixes the indexes block_row reads and the order of the 13 binds in
// write_rows' block INSERT; change all three together.
#define Z1_BLOCK_COLUMNS \
  "height, hash, time_ms, bytes, tx_count, proposer, signers, validators, round, gas_used, first_tx, first_event, seal "

BlockRow block_row(const SqlStatement& q) {
  BlockRow b;
  b.height = q.u64(0);
  b.hash = q.array<32>(1);
  b.time_ms = q.u64(2);
  b.bytes = q.u64(3);
  b.tx_count = q.u64(4);
  b.proposer = q.array<32>(5);
  // Signers are stored as one blob of 32-byte addresses joined end to end, and a trailing piece
  // shorter than 32 bytes is skipped. seal_of then rebuilds a shorter blob than the one that was
  // sealed, so such a row fails its check.
  ByteView s = q.blob(6);
  for (size_t i = 0; i + 32 <= s.size(); i += 32) {
    Address a;
    std::copy(s.begin() + static_cast<std::ptrdiff_t>(i), s.begin() + static_cast<std::ptrdiff_t>(i + 32), a.begin());
    b.signers.push_back(a);
  }
  b.validators = q.u64(7);
  b.round = q.u64(8);
  b.gas_used = q.u64(9);
  b.first_tx = q.u64(10);
  b.first_event = q.u64(11);
  b.seal = q.u64(12);
  return b;
}

// The macro carries its own FROM and JOIN, so callers append only a WHERE clause. Because time_ms
// comes from the inner-joined block row, a transaction whose block row is absent does not appear
// in these queries at all.
#define Z1_TX_COLUMNS                                                                                      \
  "t.seq, t.id, t.height, t.position, t.sender, t.recipient, t.amount, t.gas_used, t.size, t.kind, t.ok, " \
  "t.output, t.created, t.first_event, t.events, b.time_ms, t.seal FROM txs t JOIN blocks b ON b.height = t.height "

// The column indexes follow Z1_TX_COLUMNS; the same layout is also spelled out by hand in
// address_txs.
TxRow tx_row(const SqlStatement& q) {
  TxRow t;
  t.seq = q.u64(0);
  t.id = q.array<32>(1);
  t.height = q.u64(2);
  t.position = q.u64(3);
  t.from = q.array<32>(4);
  t.to = optional_address(q, 5);
  t.amount = q.u64(6);
  t.gas_used = q.u64(7);
  t.size = q.u64(8);
  t.kind = static_cast<TxKind>(q.u64(9));
  t.ok = q.u64(10) != 0;
  t.output = q.bytes(11);
  t.created = optional_address(q, 12);
  t.first_event = q.u64(13);
  t.events = q.u64(14);
  t.time_ms = q.u64(15);
  t.seal = q.u64(16);
  return t;
}

// As with transactions, each contract's time comes from its block row through an inner join.
#define Z1_CONTRACT_COLUMNS                                                                  \
  "c.seq, c.address, c.deployer, c.height, c.code_size, b.time_ms, c.seal FROM contracts c " \
  "JOIN blocks b ON b.height = c.height "

ContractRow contract_row(const SqlStatement& q) {
  return ContractRow{q.u64(0), q.array<32>(1), q.array<32>(2), q.u64(3), q.u64(4), q.u64(5), q.u64(6)};
}

// Events join both their transaction (for its id and position) and their block (for its time), and
// those joined values are part of the event's seal.
#define Z1_EVENT_COLUMNS                                                                                  \
  "e.seq, e.contract, e.tx, e.height, e.data, t.id, t.position, b.time_ms, e.seal FROM events e JOIN txs t " \
  "ON t.seq = e.tx JOIN blocks b ON b.height = e.height "

EventRow event_row(const SqlStatement& q) {
  return EventRow{q.u64(0),      q.array<32>(1), q.u64(2), q.u64(3), q.bytes(4),
                  q.array<32>(5), q.u64(6),       q.u64(7), q.u64(8)};
}

// Seals are the CRC-32 of the row's values in a fixed order, led by a byte
// naming the kind of row: damage is not an adversary, and every row a
// reader serves is checked, so the check is the cheap one.
uint64_t seal(const Writer& w) {
  // crc32_z with a starting value of 0 hashes the writer's whole buffer; the leading kind byte (1
  // to 4) means rows of different tables that happen to hold equal values still seal differently.
  const Bytes& b = w.data();
  return crc32_z(0, b.data(), b.size());
}

// The presence flag comes before the address, so an absent address and a present one never encode
// to the same bytes.
void put_optional(Writer& w, const std::optional<Address>& a) {
  w.boolean(a.has_value());
  if (a) w.fixed(*a);
}

// A transaction row's seal from its parts, as the writer has them.
uint64_t tx_seal(uint64_t seq, const Hash& id, uint64_t height, uint64_t position, const Address& from,
                 const std::optional<Address>& to, uint64_t amount, uint64_t gas_used, uint64_t size, TxKind kind,
                 bool ok, ByteView output, const std::optional<Address>& created, uint64_t first_event,
                 uint64_t events, uint64_t time_ms) {
  // The size is only the writer's starting capacity; the seal depends on the order of the calls
  // below, which seal_of(TxRow) repeats from a row read back.
  Writer w(256 + output.size());
  w.u8(1);
  w.u64(seq);
  w.fixed(id);
  w.u64(height);
  w.u64(position);
  w.fixed(from);
  put_optional(w, to);
  w.u64(amount);
  w.u64(gas_used);
  w.u64(size);
  w.u8(static_cast<uint8_t>(kind));
  w.boolean(ok);
  w.bytes(output);
  put_optional(w, created);
  w.u64(first_event);
  w.u64(events);
  w.u64(time_ms);
  return seal(w);
}

uint64_t contract_seal(uint64_t seq, const Address& address, const Address& deployer, uint64_t height,
                       uint64_t code_size, uint64_t time_ms) {
  Writer w(128);
  w.u8(2);
  w.u64(seq);
  w.fixed(address);
  w.fixed(deployer);
  w.u64(height);
  w.u64(code_size);
  w.u64(time_ms);
  return seal(w);
}

uint64_t event_seal(uint64_t seq, const Address& contract, uint64_t tx, uint64_t height, ByteView data,
                    const Hash& tx_id, uint64_t tx_position, uint64_t time_ms) {
  Writer w(128 + data.size());
  w.u8(3);
  w.u64(seq);
  w.fixed(contract);
  w.u64(tx);
  w.u64(height);
  w.bytes(data);
  w.fixed(tx_id);
  w.u64(tx_position);
  w.u64(time_ms);
  return seal(w);
}

uint64_t block_seal(uint64_t height, const Hash& hash, uint64_t time_ms, uint64_t bytes, uint64_t tx_count,
                    const Address& proposer, ByteView signers, uint64_t validators, uint64_t round, uint64_t gas_used,
                    uint64_t first_tx, uint64_t first_event) {
  Writer w(192 + signers.size());
  w.u8(4);
  w.u64(height);
  w.fixed(hash);
  w.u64(time_ms);
  w.u64(bytes);
  w.u64(tx_count);
  w.fixed(proposer);
  w.bytes(signers);
  w.u64(validators);
  w.u64(round);
  w.u64(gas_used);
  w.u64(first_tx);
  w.u64(first_event);
  return seal(w);
}

template <class Row, class Make>
std::vector<Row> all_rows(SqlStatement& q, Make make) {
  // The statement is reset after the last step so that the same prepared statement can be bound
  // and stepped again by the next call.
  std::vector<Row> out;
  while (q.step()) out.push_back(make(q));
  q.reset();
  return out;
}

template <class Row, class Make>
std::optional<Row> one_row(SqlStatement& q, Make make) {
  // Only the first row is taken; with no row the result is nullopt, and the statement is reset
  // either way.
  std::optional<Row> out;
  if (q.step()) out = make(q);
  q.reset();
  return out;
}

// Returns 0 when the query yields no row. The callers' coalesce also turns an empty table's NULL
// maximum into 0, so a fresh table gives next seq 1.
uint64_t max_seq(SqlDatabase& db, const char* sql) {
  SqlStatement& q = db.prepare(sql);
  const uint64_t n = q.step() ? q.u64(0) : 0;
  q.reset();
  return n;
}

}  // namespace

// The empty label is returned only for a value that matches none of the listed kinds.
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

// Picks the kind, the counterparty and the amount for a transaction's row. Key changes carry
// neither a counterparty nor an amount, and unstake and rejoin carry no amount.
ActionView describe_action(const TxBody& body) {
  const Action& a = body.action;
  if (auto* x = a.get<Action::Transfer>()) return {TxKind::Transfer, x->to, x->amount};
  if (a.get<Action::SetPolicy>()) return {TxKind::KeyChange, std::nullopt, 0};
  if (auto* x = a.get<Action::Stake>()) return {TxKind::Stake, address(x->validator), x->amount};
  if (auto* x = a.get<Action::Unstake>()) return {TxKind::Unstake, x->validator, 0};
  if (auto* x = a.get<Action::Unjail>()) return {TxKind::Rejoin, x->validator, 0};
  // A deployment's counterparty is the contract address derived from the sender and its nonce, and
  // its amount is the value sent along.
  if (auto* x = a.get<Action::Deploy>()) {
    return {TxKind::NewContract, contract_address(body.from, body.nonce), x->value};
  }
  // Every kind not matched above is read as a call; std::get throws bad_variant_access if the
  // action holds some other alternative.
  const auto& call = std::get<Action::Call>(a.value);
  return {TxKind::ContractCall, call.contract, call.value};
}

// The size plus gas rounded up to whole units of kGasPerUnit. For example, gas_used 0 adds
// nothing, gas_used 1 adds 1, and gas_used kGasPerUnit + 1 adds 2.
uint64_t TxRow::fee() const { return size + (gas_used + kGasPerUnit - 1) / kGasPerUnit; }

// Each counter starts one past the highest stored seq, so numbering resumes across restarts
// without reuse; indexed_ is the height the database's mark records.
ChainIndex::ChainIndex(std::shared_ptr<DerivedDb> db) : db_(std::move(db)) {
  SqlDatabase& w = db_->writer();
  next_tx_ = max_seq(w, "SELECT coalesce(max(seq), 0) FROM txs") + 1;
  next_event_ = max_seq(w, "SELECT coalesce(max(seq), 0) FROM events") + 1;
  next_contract_ = max_seq(w, "SELECT coalesce(max(seq), 0) FROM contracts") + 1;
  // on_block ignores blocks at or below this height, so blocks replayed at start-up are not
  // written twice.
  indexed_ = db_->mark().height;
  (void)db_->writer_sound();  // damage is start-up's to see, through `damaged()`
}

ChainIndex::~ChainIndex() { drain(); }

void ChainIndex::drain() { db_->drain(); }

namespace {

// A block's rows as the commit step hands them to the database's writer:
// copied out of the block and its receipts, numbered, nothing yet encoded
// for SQL.
struct TxIn {
  // seq is the transaction's global number; position is its index within the block.
  uint64_t seq = 0;
  Hash id{};
  uint64_t position = 0;
  Address from{};
  std::optional<Address> to;
  uint64_t amount = 0;
  uint64_t size = 0;
  TxKind kind = TxKind::Transfer;
  Receipt receipt;
  uint64_t first_event = 0;
  std::optional<uint64_t> created_seq;  // a deployment's contract row
  uint64_t code_size = 0;
};

// first_tx and first_event hold the first seq given to this block. A block without transactions
// still records where the next one would start, which the list walks use.
struct BlockIn {
  uint64_t height = 0;
  // An offset of 0 means the block has no block-log record to write; the wrapper overload of
  // on_block passes such an entry.
  BlockIndexEntry record;
  Hash hash{};
  uint64_t time_ms = 0;
  uint64_t bytes = 0;
  Address proposer{};
  Bytes signers;
  uint64_t validators = 0;
  uint64_t round = 0;
  uint64_t gas_used = 0;
  uint64_t first_tx = 0;
  uint64_t first_event = 0;
  std::vector<TxIn> txs;
};

// Writes, for each transaction, its row, its address links, its contract row and its events, then
// the block's row, then its record. The block row carries tx_count and first_tx, which readers use
// to find the newest transaction seq.
void write_rows(SqlDatabase& w, const BlockIn& b) {
  for (const TxIn& t : b.txs) {
    const Receipt& r = t.receipt;
    SqlStatement& put = w.prepare(
        "INSERT INTO txs(seq, id, height, position, sender, recipient, amount, gas_used, size, kind, ok, output, "
        "created, first_event, events, seal) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    put.bind(1, t.seq).bind(2, ByteView(t.id)).bind(3, b.height).bind(4, t.position);
    put.bind(5, ByteView(t.from));
    if (t.to) {
      put.bind(6, ByteView(*t.to));
    } else {
      put.bind_null(6);
    }
    put.bind(7, t.amount).bind(8, r.gas_used).bind(9, t.size);
    // The kind is stored as its byte value and ok as 0 or 1, which tx_row reads back through the
    // same casts.
    put.bind(10, uint64_t{static_cast<uint8_t>(t.kind)}).bind(11, uint64_t{r.ok ? 1u : 0u});
    put.bind(12, ByteView(r.output));
    if (r.created) {
      put.bind(13, ByteView(*r.created));
    } else {
      put.bind_null(13);
    }
    put.bind(14, t.first_event).bind(15, uint64_t{r.events.size()});
    // The seal includes the block's time_ms, even though the transaction row does not store it,
    // because readers join it from the block row and check it too.
    put.bind(16, tx_seal(t.seq, t.id, b.height, t.position, t.from, t.to, t.amount, r.gas_used, t.size, t.kind, r.ok,
                         r.output, r.created, t.first_event, r.events.size(), b.time_ms));
    put.run();

    // INSERT OR IGNORE keeps a repeated (address, seq) pair from failing the write.
    SqlStatement& link = w.prepare("INSERT OR IGNORE INTO address_txs(address, seq) VALUES (?, ?)");
    link.bind(1, ByteView(t.from)).bind(2, t.seq).run();
    // A transfer to oneself gets a single link, so it appears once in that address's list.
    if (t.to && *t.to != t.from) {
      // The statement is reset between its two runs so that it can be bound and run again.
      link.reset();
      link.bind(1, ByteView(*t.to)).bind(2, t.seq).run();
    }

    // created_seq is set only when the deployment's receipt reports a created address, so
    // r.created is present whenever this branch runs.
    if (t.created_seq) {
      w.prepare("INSERT INTO contracts(seq, address, deployer, height, code_size, seal) VALUES (?, ?, ?, ?, ?, ?)")
          .bind(1, *t.created_seq)
          .bind(2, ByteView(*r.created))
          .bind(3, ByteView(t.from))
          .bind(4, b.height)
          .bind(5, t.code_size)
          .bind(6, contract_seal(*t.created_seq, *r.created, t.from, b.height, t.code_size, b.time_ms))
          .run();
    }
    // Event seqs run on from first_event, one per receipt event, matching the amount on_block
    // advanced next_event_ by for this transaction.
    uint64_t event_seq = t.first_event;
    for (const Event& e : r.events) {
      w.prepare("INSERT INTO events(seq, contract, tx, height, data, seal) VALUES (?, ?, ?, ?, ?, ?)")
          .bind(1, event_seq)
          .bind(2, ByteView(e.contract))
          .bind(3, t.seq)
          .bind(4, b.height)
          .bind(5, ByteView(e.data))
          .bind(6, event_seal(event_seq, e.contract, t.seq, b.height, e.data, t.id, t.position, b.time_ms))
          .run();
      ++event_seq;
    }
  }
  // tx_count is the number of TxIn entries, which on_block sized to the block's bodies.
  w.prepare("INSERT INTO blocks(" Z1_BLOCK_COLUMNS ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
      .bind(1, b.height)
      .bind(2, ByteView(b.hash))
      .bind(3, b.time_ms)
      .bind(4, b.bytes)
      .bind(5, uint64_t{b.txs.size()})
      .bind(6, ByteView(b.proposer))
      .bind(7, ByteView(b.signers))
      .bind(8, b.validators)
      .bind(9, b.round)
      .bind(10, b.gas_used)
      .bind(11, b.first_tx)
      .bind(12, b.first_event)
      .bind(13, block_seal(b.height, b.hash, b.time_ms, b.bytes, b.txs.size(), b.proposer, b.signers, b.validators,
                           b.round, b.gas_used, b.first_tx, b.first_event))
      .run();
  // Where the block lies in the block log: a start from a checkpoint goes
  // straight to its block's record, and knows the records below it without
  // walking their length fields.
  if (b.record.offset != 0) {
    // The record's length is widened to 64 bits because SQL binds here take uint64_t.
    w.prepare("INSERT INTO records(height, offset, length) VALUES (?, ?, ?)")
        .bind(1, b.height)
        .bind(2, b.record.offset)
        .bind(3, uint64_t{b.record.length})
        .run();
  }
  crash_point(CrashPoint::MidIndexWrite);
}

}  // namespace

// Numbers and copies the block on the calling thread, then queues one database write that holds
// every row.
void ChainIndex::on_block(const CommittedBlock& c) {
  const Block& block = c.block;
  const uint64_t height = block.header.height;
  // Indexed before this start: replay passes over it.
  if (height <= indexed_) return;
  const size_t n = block.bodies.size();
  // ids and sizes must line up one to one with the bodies, because rows are built by index below;
  // a mismatch stops the node through fault_stop.
  if (c.ids.size() != n || c.sizes.size() != n) fault_stop("a committed block's digests do not match it");

  BlockIn b;
  b.height = height;
  b.record = c.record;
  b.hash = block_hash(block.header);
  b.time_ms = block.header.time_ms;
  b.proposer = block.header.proposer;
  b.validators = c.set.validators.size();
  b.round = c.commit.round;
  // These are the counters before this block's transactions consume them, i.e. the seqs its first
  // transaction and first event receive.
  b.first_tx = next_tx_;
  b.first_event = next_event_;
  // The block's encoded length without encoding its transactions again:
  // the parts before them, two list counts, and each one's size.
  Writer head;
  encode_to(head, block.header);
  encode_to(head, block.last_commit);
  head.list(block.evidence, [](Writer& w, const Evidence& e) { encode_to(w, e); });
  // Example: a header, commit and evidence that encode to H bytes, plus two transactions of 100
  // and 150 bytes, give H + 8 + 250; each list count is taken as 4 bytes.
  b.bytes = head.size() + 2 * 4;
  for (uint64_t s : c.sizes) b.bytes += s;

  // When there are fewer receipts than bodies, each missing one is replaced by this plain receipt,
  // so the transaction still gets a row.
  const Receipt none = plain_receipt();
  b.txs.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const TxBody& body = block.bodies[i];
    const ActionView view = describe_action(body);
    TxIn& t = b.txs[i];
    t.seq = next_tx_++;
    t.id = c.ids[i];
    t.position = i;
    t.from = body.from;
    t.to = view.to;
    t.amount = view.amount;
    t.size = c.sizes[i];
    t.kind = view.kind;
    t.receipt = i < c.receipts.size() ? c.receipts[i] : none;
    t.first_event = next_event_;
    next_event_ += t.receipt.events.size();
    b.gas_used += t.receipt.gas_used;
    // A deployment whose receipt created nothing gets no contract seq, so contract seqs stay
    // consecutive across only the contracts that exist.
    if (auto* d = body.action.get<Action::Deploy>(); d && t.receipt.created) {
      t.created_seq = next_contract_++;
      t.code_size = d->code.size();
    }
  }
  // Signer indexes outside the validator set are skipped; signers are kept in the order of the
  // commit's signatures.
  for (const CommitSig& sig : c.commit.sigs) {
    if (sig.validator >= c.set.validators.size()) continue;
    const Address a = z1::address(c.set.validators[sig.validator].policy);
    b.signers.insert(b.signers.end(), a.begin(), a.end());
  }
  const DerivedMark mark{height, b.hash};
  // Sender and recipient links and the row itself per transaction, its
  // events and created contracts, the block's row and its light-client row.
  size_t rows = 3 * n + 2 + static_cast<size_t>(next_event_ - b.first_event);
  for (const TxIn& t : b.txs) rows += t.created_seq ? 1 : 0;
  std::optional<LightRow> light;
  // A light row is written only when the committed block carries a registry.
  if (c.registry != nullptr) light = LightRow{block.header, *c.registry};
  // A commit whose set is new is where a light client must look.
  std::optional<Commit> kept;
  // (Proposer priorities move every block; the keys and powers are the set.)
  const auto same = [](const ValidatorSet& a, const ValidatorSet& b) {
    return std::equal(a.validators.begin(), a.validators.end(), b.validators.begin(), b.validators.end(),
                      [](const Validator& x, const Validator& y) { return x.policy == y.policy && x.power == y.power; });
  };
  // The first block after a start has no last_set_, because blocks skipped as already indexed
  // return before it is set, so that block's commit is always kept.
  if (height == 1 || !last_set_ || !same(*last_set_, c.set)) kept = c.commit;
  last_set_ = c.set;
  // The closure takes its data by move and owns it, so it does not depend on c or on this block's
  // locals once on_block returns.
  db_->write_block(mark, rows, [b = std::move(b), light = std::move(light), kept = std::move(kept)](SqlDatabase& w) {
    write_rows(w, b);
    if (light) write_light_row(w, light->header, light->registry);
    if (kept) write_light_commit(w, b.height, *kept);
  });
}

// Builds the ids and sizes from the bodies themselves, with a default Witness for any body beyond
// the witnesses. It passes an empty record, so no records row is written.
void ChainIndex::on_block(const Block& block, const Commit& commit, const ValidatorSet& set,
                          const std::vector<Receipt>& receipts) {
  std::vector<Hash> ids(block.bodies.size());
  std::vector<uint64_t> sizes(block.bodies.size());
  for (size_t i = 0; i < block.bodies.size(); ++i) {
    const TxDigest d = tx_digest(block.bodies[i], i < block.witnesses.size() ? block.witnesses[i] : Witness{});
    ids[i] = d.id;
    sizes[i] = d.size;
  }
  on_block(CommittedBlock{block, commit, set, receipts, ids, sizes, BlockIndexEntry{}});
}

// Writes a starting block's rows directly, with no transactions and no events, so the index can
// begin at that height. Its rows are numbered from seq 1.
void write_start_rows(SqlDatabase& w, const Block& block, const Commit& commit, const ValidatorSet& set,
                      const BlockIndexEntry& record, const LightState& parent, const LightState& own) {
  BlockIn b;
  b.height = block.header.height;
  b.record = record;
  b.hash = block_hash(block.header);
  b.time_ms = block.header.time_ms;
  // The length comes from a full encoding here, since no per-transaction sizes are at hand.
  b.bytes = encode(block).size();
  b.proposer = block.header.proposer;
  b.validators = set.validators.size();
  b.round = commit.round;
  b.first_tx = 1;
  b.first_event = 1;
  for (const CommitSig& sig : commit.sigs) {
    if (sig.validator >= set.validators.size()) continue;
    const Address a = z1::address(set.validators[sig.validator].policy);
    b.signers.insert(b.signers.end(), a.begin(), a.end());
  }
  write_rows(w, b);
  // The parent's light row is skipped when the parent height is 0, i.e. when there is no parent
  // block.
  if (parent.header.height > 0) write_light_row(w, parent.header, parent.registry);
  write_light_row(w, own.header, own.registry);
  write_light_commit(w, b.height, commit);
}

// tx_count stays 0 when no block row exists at `height`; block_times holds at most `times`
// entries, oldest first.
IndexedSummary indexed_summary(DerivedDb& db, uint64_t height, size_t times) {
  IndexedSummary out;
  SqlDatabase& w = db.writer();
  // Example: first_tx 11 and tx_count 5 give 15, the seq of the block's last transaction and the
  // number of transactions up to it.
  SqlStatement& count = w.prepare("SELECT first_tx + tx_count - 1 FROM blocks WHERE height = ?");
  count.bind(1, height);
  if (count.step()) out.tx_count = count.u64(0);
  count.reset();
  SqlStatement& q = w.prepare("SELECT time_ms FROM blocks WHERE height <= ? ORDER BY height DESC LIMIT ?");
  q.bind(1, height).bind(2, uint64_t{times});
  while (q.step()) out.block_times.push_back(q.u64(0));
  q.reset();
  (void)db.writer_sound();
  // The query returns the newest first; the reversal puts the times in chain order.
  std::reverse(out.block_times.begin(), out.block_times.end());
  return out;
}

// Rebuilds the signers blob exactly as on_block concatenated it, so the seal covers the same bytes
// that were written.
uint64_t seal_of(const BlockRow& b) {
  Bytes signers;
  signers.reserve(32 * b.signers.size());
  for (const Address& a : b.signers) signers.insert(signers.end(), a.begin(), a.end());
  return block_seal(b.height, b.hash, b.time_ms, b.bytes, b.tx_count, b.proposer, signers, b.validators, b.round,
                    b.gas_used, b.first_tx, b.first_event);
}

uint64_t seal_of(const TxRow& t) {
  return tx_seal(t.seq, t.id, t.height, t.position, t.from, t.to, t.amount, t.gas_used, t.size, t.kind, t.ok,
                 t.output, t.created, t.first_event, t.events, t.time_ms);
}

uint64_t seal_of(const ContractRow& c) {
  return contract_seal(c.seq, c.address, c.deployer, c.height, c.code_size, c.time_ms);
}

uint64_t seal_of(const EventRow& e) {
  return event_seal(e.seq, e.contract, e.tx, e.height, e.data, e.tx_id, e.tx_position, e.time_ms);
}

namespace {

// These names appear only in failure messages; blocks are keyed by height and every other row by
// seq.
const char* table_of(const BlockRow&) { return "block"; }
const char* table_of(const TxRow&) { return "transaction"; }
const char* table_of(const ContractRow&) { return "contract"; }
const char* table_of(const EventRow&) { return "event"; }
uint64_t key_of(const BlockRow& b) { return b.height; }
template <class Row>
uint64_t key_of(const Row& r) {
  return r.seq;
}

// Rows of a list walk newest first follow one another without a gap.
template <class Row>
bool one_after_another(const std::vector<Row>& rows) {
  // Example: keys 10, 9, 8 pass and 10, 8 fail; an empty list or a single row always passes.
  for (size_t i = 1; i < rows.size(); ++i) {
    if (key_of(rows[i]) + 1 != key_of(rows[i - 1])) return false;
  }
  return true;
}

}  // namespace

// Checks are all or nothing: one row that fails its seal or `fits` fails the reader and discards
// the whole list. Once the reader has failed, every later list comes back empty.
template <class Row, class Fits>
std::vector<Row> IndexReader::checked(std::vector<Row> rows, Fits fits) {
  if (failed()) return {};
  for (const Row& row : rows) {
    if (row.seal != seal_of(row) || !fits(row)) {
      fail(std::string("the ") + table_of(row) + " row " + std::to_string(key_of(row)) +
           " does not match its seal or what was asked for");
      return {};
    }
  }
  return rows;
}

template <class Row>
std::optional<Row> IndexReader::checked_one(std::optional<Row> row, const std::function<bool(const Row&)>& fits) {
  // Absence is passed through unchecked; callers decide whether a missing row is itself a failure.
  if (!row) return row;
  std::vector<Row> one = checked(std::vector<Row>{std::move(*row)}, fits);
  if (one.empty()) return std::nullopt;
  return std::move(one.front());
}

std::optional<BlockRow> IndexReader::block(uint64_t height) {
  SqlStatement& q = r_.db().prepare("SELECT " Z1_BLOCK_COLUMNS "FROM blocks WHERE height = ?");
  // Height 0 becomes kMax, which matches no stored height, so it yields nullopt without a failure
  // because of the height >= 1 condition below.
  q.bind(1, bound(height));
  auto row = checked_one<BlockRow>(one_row<BlockRow>(q, block_row), [&](const BlockRow& b) { return b.height == height; });
  // Every height up to the mark has its row.
  if (!row && height >= 1 && height <= r_.height()) fail("the row of block " + std::to_string(height) + " is missing");
  return row;
}

std::optional<uint64_t> IndexReader::height_of(const Hash& hash) {
  // If two rows ever shared a hash, the lowest height would win.
  SqlStatement& q = r_.db().prepare("SELECT " Z1_BLOCK_COLUMNS "FROM blocks WHERE hash = ? ORDER BY height LIMIT 1");
  q.bind(1, ByteView(hash));
  auto row = checked_one<BlockRow>(one_row<BlockRow>(q, block_row), [&](const BlockRow& b) { return b.hash == hash; });
  if (!row) return std::nullopt;
  return row->height;
}

std::vector<BlockRow> IndexReader::blocks(uint64_t before, uint64_t limit) {
  SqlStatement& q = r_.db().prepare("SELECT " Z1_BLOCK_COLUMNS "FROM blocks WHERE height < ? ORDER BY height DESC LIMIT ?");
  q.bind(1, bound(before)).bind(2, bound(limit));
  auto rows = checked(all_rows<BlockRow>(q, block_row), [](const BlockRow&) { return true; });
  // From the newest asked for down, with no gap.
  const uint64_t top = std::min(r_.height(), bound(before) - 1);
  if (!failed() && limit > 0 && top >= 1 && (rows.empty() || rows.front().height != top || !one_after_another(rows))) {
    fail("the block rows below " + std::to_string(top + 1) + " are not all there");
    return {};
  }
  return rows;
}

// The highest transaction seq, taken unchecked from the table.
uint64_t IndexReader::tx_count() { return max_seq(r_.db(), "SELECT coalesce(max(seq), 0) FROM txs"); }

std::optional<TxRow> IndexReader::tx(uint64_t seq) {
  SqlStatement& q = r_.db().prepare("SELECT " Z1_TX_COLUMNS "WHERE t.seq = ?");
  q.bind(1, bound(seq));
  return checked_one<TxRow>(one_row<TxRow>(q, tx_row), [&](const TxRow& t) { return t.seq == seq; });
}

std::optional<TxRow> IndexReader::find_tx(const Hash& id) {
  SqlStatement& q = r_.db().prepare("SELECT " Z1_TX_COLUMNS "WHERE t.id = ? ORDER BY t.seq LIMIT 1");
  q.bind(1, ByteView(id));
  return checked_one<TxRow>(one_row<TxRow>(q, tx_row), [&](const TxRow& t) { return t.id == id; });
}

std::vector<TxRow> IndexReader::txs(uint64_t before, uint64_t limit) {
  SqlStatement& q = r_.db().prepare("SELECT " Z1_TX_COLUMNS "WHERE t.seq < ? ORDER BY t.seq DESC LIMIT ?");
  q.bind(1, bound(before)).bind(2, bound(limit));
  auto rows = checked(all_rows<TxRow>(q, tx_row), [](const TxRow&) { return true; });
  // From the newest asked for down, with no gap: the newest is the last of
  // the mark's block, as its own (sealed) row says.
  uint64_t last = 0;
  // With no marked block, last stays 0 and no gap check is made.
  if (r_.height() >= 1) {
    if (auto b = block(r_.height())) last = b->first_tx + b->tx_count - 1;
  }
  // Example: a marked block with first_tx 41 and tx_count 3 gives last 43, so before 0 expects
  // rows from 43 down.
  const uint64_t top = std::min(last, bound(before) - 1);
  if (!failed() && limit > 0 && top >= 1 && (rows.empty() || rows.front().seq != top || !one_after_another(rows))) {
    fail("the transaction rows below " + std::to_string(top + 1) + " are not all there");
    return {};
  }
  return rows;
}

std::vector<TxRow> IndexReader::address_txs(const Address& a, uint64_t before, uint64_t limit) {
  // From the links outward: a link whose transaction row is missing shows
  // as a row of nulls (seq 0), which fails its seal, rather than dropping
  // out of the list unseen.
  SqlStatement& q = r_.db().prepare(
      "SELECT t.seq, t.id, t.height, t.position, t.sender, t.recipient, t.amount, t.gas_used, t.size, t.kind, t.ok, "
      "t.output, t.created, t.first_event, t.events, b.time_ms, t.seal FROM address_txs a "
      "LEFT JOIN txs t ON t.seq = a.seq LEFT JOIN blocks b ON b.height = t.height "
      "WHERE a.address = ? AND a.seq < ? ORDER BY a.seq DESC LIMIT ?");
  q.bind(1, ByteView(a)).bind(2, bound(before)).bind(3, bound(limit));
  // An address's seqs are sparse, so there is no gap check; each row must instead involve the
  // address as sender or recipient.
  return checked(all_rows<TxRow>(q, tx_row),
                 [&](const TxRow& t) { return t.seq != 0 && (t.from == a || (t.to && *t.to == a)); });
}

// Counts links, not checked transaction rows.
uint64_t IndexReader::address_tx_count(const Address& a) {
  SqlStatement& q = r_.db().prepare("SELECT count(*) FROM address_txs WHERE address = ?");
  q.bind(1, ByteView(a));
  const uint64_t n = q.step() ? q.u64(0) : 0;
  q.reset();
  return n;
}

std::vector<ContractRow> IndexReader::contracts(uint64_t before, uint64_t limit) {
  SqlStatement& q = r_.db().prepare("SELECT " Z1_CONTRACT_COLUMNS "WHERE c.seq < ? ORDER BY c.seq DESC LIMIT ?");
  q.bind(1, bound(before)).bind(2, bound(limit));
  auto rows = checked(all_rows<ContractRow>(q, contract_row), [](const ContractRow&) { return true; });
  // Only gaps between the returned rows are checked; whether the newest row is present is not.
  if (!one_after_another(rows)) {
    fail("the contract rows are not all there");
    return {};
  }
  return rows;
}

std::optional<ContractRow> IndexReader::find_contract(const Address& a) {
  // The newest creation wins, as a later deployment to the same address
  // would replace the earlier one.
  SqlStatement& q = r_.db().prepare("SELECT " Z1_CONTRACT_COLUMNS "WHERE c.address = ? ORDER BY c.seq DESC LIMIT 1");
  q.bind(1, ByteView(a));
  return checked_one<ContractRow>(one_row<ContractRow>(q, contract_row),
                                  [&](const ContractRow& c) { return c.address == a; });
}

std::vector<EventRow> IndexReader::events(uint64_t before, uint64_t limit) {
  SqlStatement& q = r_.db().prepare("SELECT " Z1_EVENT_COLUMNS "WHERE e.seq < ? ORDER BY e.seq DESC LIMIT ?");
  q.bind(1, bound(before)).bind(2, bound(limit));
  auto rows = checked(all_rows<EventRow>(q, event_row), [](const EventRow&) { return true; });
  // As with contracts, a missing newest event is not detected here, only gaps inside the list.
  if (!one_after_another(rows)) {
    fail("the event rows are not all there");
    return {};
  }
  return rows;
}

std::vector<EventRow> IndexReader::contract_events(const Address& contract, uint64_t before, uint64_t limit,
                                                   const std::optional<Bytes>& about) {
  // Events with empty data are left out both in the SQL and in this check.
  auto of_contract = [&](const EventRow& e) { return e.contract == contract && !e.data.empty(); };
  if (!about) {
    SqlStatement& q = r_.db().prepare(
        "SELECT " Z1_EVENT_COLUMNS "WHERE e.contract = ? AND e.seq < ? AND length(e.data) > 0 "
        "ORDER BY e.seq DESC LIMIT ?");
    q.bind(1, ByteView(contract)).bind(2, bound(before)).bind(3, bound(limit));
    return checked(all_rows<EventRow>(q, event_row), of_contract);
  }
  // Where events put their subject: after one type byte (explorers rely on
  // this form), first (the token's transfer starts with the sender), or,
  // for a 32-byte address, second after another address (the transfer's
  // recipient).
  SqlStatement& q = r_.db().prepare(
      "SELECT " Z1_EVENT_COLUMNS "WHERE e.contract = ?1 AND e.seq < ?2 AND length(e.data) > 0 "
      "AND ((length(e.data) > ?3 AND substr(e.data, 2, ?3) = ?4) OR substr(e.data, 1, ?3) = ?4 "
      "OR (?3 = 32 AND substr(e.data, 33, 32) = ?4)) ORDER BY e.seq DESC LIMIT ?5");
  // Example: a 32-byte `about` matches data bytes 2 to 33 when the data is longer than 32 bytes,
  // bytes 1 to 32, or bytes 33 to 64 (SQL substr counts from 1).
  q.bind(1, ByteView(contract)).bind(2, bound(before)).bind(3, uint64_t{about->size()});
  q.bind(4, ByteView(*about)).bind(5, bound(limit));
  return checked(all_rows<EventRow>(q, event_row), of_contract);
}

std::vector<EventRow> IndexReader::contract_events_in(const Address& contract, uint64_t from, uint64_t to) {
  // Events are numbered in chain order, so a height range is a seq range:
  // from the first event of block `from` to before the first of block to + 1.
  auto first_event_from = [&](uint64_t height) {
    // Returns the first_event of the lowest indexed block at or above `height`, or one past the
    // highest event seq when there is none, so the range ends at the newest event.
    SqlStatement& q = r_.db().prepare(
        "SELECT coalesce((SELECT first_event FROM blocks WHERE height >= ? ORDER BY height LIMIT 1), "
        "(SELECT coalesce(max(seq), 0) + 1 FROM events))");
    // The height is clamped to the signed range before binding.
    q.bind(1, std::min(height, bound(0)));
    const uint64_t n = q.step() ? q.u64(0) : 0;
    q.reset();
    return n;
  };
  // Example: from 5 and to 7 give lo as block 5's first event and hi as block 8's, or the highest
  // event seq plus one if block 8 is not indexed yet.
  const uint64_t lo = first_event_from(from);
  // A `to` near the limit uses kMax instead of computing to + 1, which could overflow.
  const uint64_t hi = to >= bound(0) - 1 ? bound(0) : first_event_from(to + 1);
  SqlStatement& q =
      r_.db().prepare("SELECT " Z1_EVENT_COLUMNS "WHERE e.contract = ? AND e.seq >= ? AND e.seq < ? ORDER BY e.seq");
  q.bind(1, ByteView(contract)).bind(2, lo).bind(3, hi);
  // The height bounds are checked again on each row, so a wrong first_event in a block row cannot
  // pull in events outside the range.
  return checked(all_rows<EventRow>(q, event_row), [&](const EventRow& e) {
    return e.contract == contract && e.height >= from && e.height <= to;
  });
}

// Walks newest first, one row at a time, without building a list. Rows before a bad one have
// already been handed to `each`; the walk stops at the first bad row or when `each` returns false.
void IndexReader::walk_contract_events(const Address& contract, const std::function<bool(const EventRow&)>& each) {
  SqlStatement& q = r_.db().prepare("SELECT " Z1_EVENT_COLUMNS "WHERE e.contract = ? ORDER BY e.seq DESC");
  q.bind(1, ByteView(contract));
  while (q.step()) {
    EventRow e = event_row(q);
    if (e.seal != seal_of(e) || e.contract != contract) {
      fail("the event row " + std::to_string(e.seq) + " does not match its seal or what was asked for");
      break;
    }
    if (!each(e)) break;
  }
  q.reset();
}

std::vector<std::pair<Address, Bytes>> IndexReader::tx_events(const TxRow& tx) {
  SqlStatement& q = r_.db().prepare("SELECT " Z1_EVENT_COLUMNS "WHERE e.seq >= ? AND e.seq < ? ORDER BY e.seq");
  // Example: first_event 20 and events 3 select seqs 20, 21 and 22.
  q.bind(1, tx.first_event).bind(2, tx.first_event + tx.events);
  std::vector<EventRow> rows = checked(all_rows<EventRow>(q, event_row), [&](const EventRow& e) {
    return e.tx == tx.seq && e.seq >= tx.first_event && e.seq < tx.first_event + tx.events;
  });
  std::vector<std::pair<Address, Bytes>> out;
  if (failed()) return out;
  // Rows can pass their seals yet be too few, for example when an event row is absent; a count
  // short of the transaction's own event count fails the reader.
  if (rows.size() != tx.events) {
    fail("the events of transaction row " + std::to_string(tx.seq) + " are not all there");
    return out;
  }
  for (EventRow& e : rows) out.emplace_back(e.contract, std::move(e.data));
  return out;
}

}  // namespace z1
