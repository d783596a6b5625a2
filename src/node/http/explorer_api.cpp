// The explorer's and exchange indexers' routes, the receipt route, and the
// fee constants that are dispatched with them. They run without the node
// lock: lists come from the chain index in the derived database, read in one
// read transaction per answer, so however long a list takes, consensus never
// waits for it. The few node facts an answer needs (balances, the pool,
// read-only contract calls, where a block sits in the log) are read in short
// holds of the lock, and nothing waits for the index's writer while holding
// it. Where an answer mixes node facts with the index, the lock is taken once
// the index holds every committed block and the index's read transaction is
// opened in the same hold, so both describe one block; while the writer is
// behind, such an answer says so.
//
// An answer whose reads met damage (a page SQLite refuses, a row that does
// not match its seal or what was asked for) is not given: it is 500 with a
// sentence, the damage is reported once, and the next start rebuilds the
// index. The node goes on as before.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "core/account.h"
#include "core/amount.h"
#include "core/execution.h"
#include "core/transaction.h"
#include "node/cli/cli.h"
#include "node/http/explorer_rows.h"
#include "node/http/routes.h"
#include "node/index/chain_index.h"
#include "node/runtime/state_views.h"

namespace z1 {

namespace {

using nlohmann::json;

ApiResponse fees(const NodeState& node) {
  json j;
  j["fee_per_byte"] = "0.000001";
  j["gas_per_smallest_unit"] = kGasPerUnit;
  j["transaction_gas_limit"] = kTxGasLimit;
  j["block_gas_limit"] = kBlockGasLimit;
  j["max_transaction_bytes"] = kMaxTxSize;
  j["max_block_transactions"] = node.chain.params.max_block_txs;
  j["typical_transfer_fee"] = "0.0035";
  j["decimals"] = 6;
  return json_ok(j);
}

using Hold = std::unique_lock<std::mutex>;

constexpr const char* kIndexDamagedText =
    "The explorer's index on this node is damaged; it is rebuilt from the block log when the node next starts";

// The index as of the last committed block.
IndexReader open_index(NodeState& node) {
  IndexReader idx(node.derived->read());
  // A writer stopped by damage leaves the index behind the chain: nothing
  // it would answer is current.
  if (node.derived->writer_stopped()) idx.fail("its writer stopped at damage");
  return idx;
}

// `answer` as it stands when every read behind it went well.
ApiResponse checked(NodeState& node, IndexReader& idx, ApiResponse answer) {
  if (!idx.failed()) return answer;
  const SqlFailure& failure = idx.failure();
  if (failure.fault == SqlFault::Busy) return json_error(503, "The explorer's index is busy; try again shortly");
  node.derived->report_damage(failure.text);
  return json_error(500, kIndexDamagedText);
}

// How long an answer waits, without the node lock, for the index's writer.
constexpr std::chrono::milliseconds kIndexWait{1000};

ApiResponse index_behind() {
  return json_error(503, "The explorer index is behind the chain; try again shortly");
}

// The node lock, taken at a moment when the index holds every committed
// block: node facts read under it and an index opened under it (without
// waiting, `open_index_held`) describe the same block. The waiting is done
// with the lock let go; none when the writer is still behind after
// `kIndexWait`.
std::optional<Hold> hold_when_indexed(NodeState& node) {
  const auto until = std::chrono::steady_clock::now() + kIndexWait;
  for (;;) {
    Hold hold(node.lock);
    // No block joins the chain while the lock is held.
    const uint64_t tip = node.chain.tip_height;
    if (node.derived->mark().height >= tip) return hold;
    hold.unlock();
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return std::nullopt;
    (void)node.derived->wait_indexed(tip, std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
  }
}

// The index as the writer has it now, for a caller holding the node lock.
IndexReader open_index_held(NodeState& node) {
  IndexReader idx(node.derived->read(false));
  if (node.derived->writer_stopped()) idx.fail("its writer stopped at damage");
  return idx;
}

std::string keys_label(const Witness& w) { return w.sigs.size() < 2 ? "ML-DSA-65" : "ML-DSA-65 + SLH-DSA"; }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

json block_row(const BlockRow& b) {
  json j;
  j["height"] = b.height;
  j["hash"] = to_hex(b.hash);
  j["time_ms"] = b.time_ms;
  j["bytes"] = b.bytes;
  j["tx_count"] = b.tx_count;
  j["proposer"] = to_hex(b.proposer);
  j["signers"] = b.signers.size();
  j["validators"] = b.validators;
  j["round"] = b.round;
  j["gas_used"] = b.gas_used;
  return j;
}

json tx_row(const TxRow& t) {
  json j;
  j["seq"] = t.seq;
  j["id"] = to_hex(t.id);
  j["height"] = t.height;
  j["time_ms"] = t.time_ms;
  j["ok"] = t.ok;
  j["kind"] = tx_kind_label(t.kind);
  j["from"] = to_hex(t.from);
  j["to"] = t.to ? to_hex(*t.to) : std::string();
  j["amount"] = t.amount == 0 && t.kind != TxKind::Transfer ? std::string() : format_amount(t.amount);
  j["fee"] = format_amount(t.fee());
  j["gas_used"] = t.gas_used;
  return j;
}

// The list routes write their rows' text directly: building and dumping
// a json object per row was most of a list's cost. The text is the same
// bytes json_text gives for an array of the builders' rows: compact, keys
// in byte order as the objects' maps keep them. Every string written is hex,
// a coin amount or a kind label, none of which needs escaping.
namespace {

class RowText {
 public:
  explicit RowText(std::string& out) : out_(out) { out_ += '{'; }
  void number(std::string_view key, uint64_t v) {
    name(key);
    char buf[20];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
  void boolean(std::string_view key, bool v) {
    name(key);
    out_ += v ? "true" : "false";
  }
  void text(std::string_view key, std::string_view v) {
    name(key);
    out_ += '"';
    out_ += v;
    out_ += '"';
  }
  void hex(std::string_view key, ByteView v) {
    static constexpr char kDigits[] = "0123456789abcdef";
    name(key);
    out_ += '"';
    const size_t at = out_.size();
    out_.resize(at + 2 * v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      out_[at + 2 * i] = kDigits[v[i] >> 4];
      out_[at + 2 * i + 1] = kDigits[v[i] & 15];
    }
    out_ += '"';
  }
  void close() { out_ += '}'; }

 private:
  void name(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\":";
  }
  std::string& out_;
  bool first_ = true;
};

void write_block_row(std::string& out, const BlockRow& b) {
  RowText r(out);
  r.number("bytes", b.bytes);
  r.number("gas_used", b.gas_used);
  r.hex("hash", b.hash);
  r.number("height", b.height);
  r.hex("proposer", b.proposer);
  r.number("round", b.round);
  r.number("signers", b.signers.size());
  r.number("time_ms", b.time_ms);
  r.number("tx_count", b.tx_count);
  r.number("validators", b.validators);
  r.close();
}

void write_tx_row(std::string& out, const TxRow& t) {
  RowText r(out);
  if (t.amount == 0 && t.kind != TxKind::Transfer) {
    r.text("amount", "");
  } else {
    r.text("amount", format_amount(t.amount));
  }
  r.text("fee", format_amount(t.fee()));
  r.hex("from", t.from);
  r.number("gas_used", t.gas_used);
  r.number("height", t.height);
  r.hex("id", t.id);
  r.text("kind", tx_kind_label(t.kind));
  r.boolean("ok", t.ok);
  r.number("seq", t.seq);
  r.number("time_ms", t.time_ms);
  if (t.to) {
    r.hex("to", *t.to);
  } else {
    r.text("to", "");
  }
  r.close();
}

// `row_bytes`: about one row's text, so the answer is allocated once.
template <class Row, class Write>
std::string rows_text(const std::vector<Row>& rows, Write write, size_t row_bytes) {
  std::string out;
  out.reserve(2 + rows.size() * row_bytes);
  out += '[';
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ',';
    write(out, rows[i]);
  }
  out += ']';
  return out;
}

void write_contract_row(std::string& out, const ContractRow& c) {
  RowText r(out);
  r.hex("address", c.address);
  r.number("code_size", c.code_size);
  r.hex("deployer", c.deployer);
  r.number("height", c.height);
  r.number("seq", c.seq);
  r.number("time_ms", c.time_ms);
  r.close();
}

void write_event_row(std::string& out, const EventRow& e) {
  RowText r(out);
  r.hex("contract", e.contract);
  r.hex("data", e.data);
  r.number("height", e.height);
  r.number("seq", e.seq);
  r.number("time_ms", e.time_ms);
  r.hex("tx", e.tx_id);
  r.close();
}

}  // namespace

std::string block_rows_text(const std::vector<BlockRow>& rows) { return rows_text(rows, write_block_row, 320); }
std::string tx_rows_text(const std::vector<TxRow>& rows) { return rows_text(rows, write_tx_row, 400); }
std::string contract_rows_text(const std::vector<ContractRow>& rows) {
  return rows_text(rows, write_contract_row, 240);
}
std::string event_rows_text(const std::vector<EventRow>& rows) { return rows_text(rows, write_event_row, 320); }

namespace {

// Lists are newest first, below `before` (a seq or height; 0 for no bound).
ApiResponse blocks(IndexReader& idx, const RequestContext& r) {
  auto [limit, before] = page_params(r.query);
  return json_ok_text(block_rows_text(idx.blocks(before, limit)));
}

ApiResponse transactions(IndexReader& idx, const RequestContext& r) {
  auto [limit, before] = page_params(r.query);
  return json_ok_text(tx_rows_text(idx.txs(before, limit)));
}

ApiResponse contracts(IndexReader& idx, const RequestContext& r) {
  auto [limit, before] = page_params(r.query);
  return json_ok_text(contract_rows_text(idx.contracts(before, limit)));
}

ApiResponse events(IndexReader& idx, const RequestContext& r) {
  auto [limit, before] = page_params(r.query);
  std::optional<Bytes> about;
  if (auto text = query_param(r.query, "about")) {
    about = from_hex(*text);
    if (!about) return json_error(400, "about must be hex");
  }
  auto contract_text = query_param(r.query, "contract");
  if (!contract_text) return json_ok_text(event_rows_text(idx.events(before, limit)));
  auto contract = parse_address(*contract_text);
  if (!contract) return bad_address();
  // Events without data are left out of a contract's list.
  return json_ok_text(event_rows_text(idx.contract_events(*contract, before, limit, about)));
}

ApiResponse pending(const NodeState& node) {
  const std::vector<Transaction>& waiting = node.pool.waiting();
  json rows = json::array();
  for (size_t i = 0; i < waiting.size() && i < 100; ++i) {
    const Transaction& tx = waiting[i];
    const ActionView view = describe_action(tx.body);
    json j;
    j["id"] = to_hex(tx.body.id());
    j["kind"] = tx_kind_label(view.kind);
    j["from"] = to_hex(tx.body.from);
    j["to"] = view.to ? to_hex(*view.to) : std::string();
    j["amount"] = format_amount(view.amount);
    j["bytes"] = tx.size();
    rows.push_back(std::move(j));
  }
  json j;
  j["count"] = node.pool.pending_count();
  j["transactions"] = std::move(rows);
  return json_ok(j);
}

ApiResponse address_transactions(IndexReader& idx, const RequestContext& r, std::string_view segment) {
  auto addr = parse_address(segment);
  if (!addr) return bad_address();
  auto [limit, before] = page_params(r.query);
  return json_ok_text(tx_rows_text(idx.address_txs(*addr, before, limit)));
}

// A stored block and its commit, or the answer that replaces it.
struct StoredBlock {
  std::optional<std::pair<Block, Commit>> decoded;
  std::optional<ApiResponse> failure;
  bool missing = false;
};

// Finds the record under the lock and reads it after: a record once in the
// log never changes.
StoredBlock load_block(NodeState& node, uint64_t height) {
  StoredBlock out;
  std::optional<BlockIndexEntry> entry;
  uint64_t base = 0;
  {
    Hold hold(node.lock);
    entry = node.block_log.entry(height);
    base = node.block_log.base();
  }
  if (height >= 1 && height <= base) {
    out.failure = json_error(404, pruned_block_text(height, base));
    return out;
  }
  if (!entry) {
    out.missing = true;
    return out;
  }
  BlockRead read = read_checked_block_at(node.block_log, height, *entry);
  if (read.status == BlockRead::Status::Pruned) {
    Hold hold(node.lock);
    out.failure = json_error(404, pruned_block_text(height, node.block_log.base()));
    return out;
  }
  if (read.status == BlockRead::Status::Damaged) {
    report_block_damage(read);
    out.failure = json_error(500, kDamagedBlockText);
    return out;
  }
  if (read.status != BlockRead::Status::Ok) {
    out.failure = json_error(500, "Could not read the block from disk");
    return out;
  }
  auto decoded = decode_block_payload(read.payload);
  if (!decoded.ok()) {
    out.failure = json_error(500, "Could not read the block from disk");
    return out;
  }
  out.decoded = std::move(decoded.value());
  return out;
}

ApiResponse block_detail(NodeState& node, IndexReader& idx, std::string_view segment) {
  const ApiResponse no_such = json_error(404, "No such block");
  std::optional<uint64_t> height;
  if (auto n = parse_u64(segment)) {
    height = *n;
  } else if (auto hash = from_hex_array<32>(segment)) {
    height = idx.height_of(*hash);
  }
  if (!height || *height == 0) return no_such;
  if (*height > idx.height()) {
    // A block of the chain whose rows are still on their way is not unknown.
    bool committed = false;
    {
      Hold hold(node.lock);
      committed = *height <= node.chain.tip_height;
    }
    return committed ? index_behind() : no_such;
  }
  // A pruned log keeps no blocks at or below its base, and a node that
  // started from a checkpoint has no rows there either.
  uint64_t base = 0;
  {
    Hold hold(node.lock);
    base = node.block_log.base();
  }
  if (*height <= base) return json_error(404, pruned_block_text(*height, base));
  std::optional<BlockRow> row = idx.block(*height);
  if (!row) return no_such;
  StoredBlock stored = load_block(node, *height);
  if (stored.failure) return *stored.failure;
  if (stored.missing) return no_such;
  const auto& [block, commit] = *stored.decoded;
  json j = block_row(*row);
  json signed_by = json::array();
  for (const Address& s : row->signers) signed_by.push_back(to_hex(s));
  j["signed_by"] = std::move(signed_by);
  j["version"] = block.header.version;
  j["parent"] = to_hex(block.header.parent);
  j["tx_root"] = to_hex(block.header.tx_root);
  j["witness_root"] = to_hex(block.header.witness_root);
  j["state_root"] = to_hex(block.header.state_root);
  j["round"] = commit.round;
  j["evidence"] = block.evidence.size();
  j["previous_block_signers"] = block.last_commit.sigs.size();
  j["next"] = *height < idx.height();
  // A node started from a checkpoint has that block's row but none of its
  // transactions' rows (their receipts are from before the checkpoint): the
  // first block of its log, with a sealed count of none, lists none.
  size_t listed = block.bodies.size();
  if (row->tx_count == 0 && listed > 0) {
    Hold hold(node.lock);
    if (*height == node.block_log.base() + 1) listed = 0;
  }
  json txs = json::array();
  for (size_t i = 0; i < listed; ++i) {
    const TxBody& body = block.bodies[i];
    json tx = json::object();
    // Every transaction of an indexed block has its row: one missing or
    // not this one is damage, not something to leave out.
    auto t = idx.tx(row->first_tx + i);
    if (!t || t->id != body.id()) {
      idx.fail("the transaction rows of block " + std::to_string(*height) + " do not match the block");
      break;
    }
    tx = tx_row(*t);
    const Witness none;
    const Witness& w = i < block.witnesses.size() ? block.witnesses[i] : none;
    tx["bytes"] = tx_size(body, w);
    tx["keys"] = keys_label(w);
    txs.push_back(std::move(tx));
  }
  j["txs"] = std::move(txs);
  return json_ok(j);
}

ApiResponse block_detail(NodeState& node, std::string_view segment) {
  IndexReader idx = open_index(node);
  return checked(node, idx, block_detail(node, idx, segment));
}

ApiResponse out_of_step() { return json_error(500, "The transaction index is out of step with the block log"); }

ApiResponse tx_detail_from(NodeState& node, IndexReader& idx, const Hash& id, bool pending,
                           std::optional<uint64_t> committed_at);

ApiResponse tx_detail(NodeState& node, std::string_view segment) {
  auto id = segment.size() == 64 ? from_hex_array<32>(segment) : std::nullopt;
  if (!id) return json_error(400, "Transaction id must be 64 hex characters");
  // Where the transaction stands here: waiting in the pool, or in a block
  // whose rows the index's writer has not yet written. A transaction that
  // is neither was, when the lock was let go, either unknown or indexed.
  bool pending = false;
  std::optional<uint64_t> committed_at;
  {
    Hold hold(node.lock);
    pending = node.pool.contains(*id);
    committed_at = node.unindexed.height_of(*id);
  }
  // Its rows are on their way: a moment for the writer, without the lock.
  if (committed_at) (void)node.derived->wait_indexed(*committed_at, kIndexWait);
  IndexReader idx = open_index_held(node);
  return checked(node, idx, tx_detail_from(node, idx, *id, pending, committed_at));
}

ApiResponse tx_detail_from(NodeState& node, IndexReader& idx, const Hash& id, bool pending,
                           std::optional<uint64_t> committed_at) {
  auto found = idx.find_tx(id);
  if (!found && committed_at) {
    return json_ok({{"found", false}, {"pending", false}, {"committed", true}, {"height", *committed_at},
                    {"index_height", idx.height()}});
  }
  if (!found) return json_ok({{"found", false}, {"pending", pending}});
  const TxRow& t = *found;
  StoredBlock stored = load_block(node, t.height);
  if (stored.failure) return *stored.failure;
  if (stored.missing) return out_of_step();
  const Block& block = stored.decoded->first;
  if (block.bodies.size() <= t.position || block.witnesses.size() <= t.position) return out_of_step();
  const TxBody& body = block.bodies[t.position];
  const Witness& witness = block.witnesses[t.position];
  if (body.id() != id) return out_of_step();

  json j = tx_row(t);
  j["found"] = true;
  j["index"] = t.position;
  j["block_hash"] = to_hex(block_hash(block.header));
  j["nonce"] = body.nonce;
  j["max_fee"] = format_amount(body.max_fee);
  j["bytes"] = tx_size(body, witness);
  j["keys"] = keys_label(witness);
  json evs = json::array();
  for (const auto& [contract, data] : idx.tx_events(t)) {
    evs.push_back({{"contract", to_hex(contract)}, {"data", to_hex(data)}});
  }
  j["events"] = std::move(evs);
  if (auto* d = body.action.get<Action::Deploy>()) {
    j["input"] = to_hex(d->input);
    j["code_size"] = d->code.size();
  } else if (auto* c = body.action.get<Action::Call>()) {
    j["input"] = to_hex(c->input);
  }
  j["output"] = to_hex(t.output);
  j["message"] = t.ok ? json(nullptr) : json(std::string(t.output.begin(), t.output.end()));
  return json_ok(j);
}

ApiResponse receipt_from(IndexReader& idx, const Hash& id);

ApiResponse receipt(NodeState& node, std::string_view segment) {
  auto id = parse_tx_id(segment);
  if (!id) return json_error(400, "Transaction id must be 64 hex characters");
  IndexReader idx = open_index(node);
  return checked(node, idx, receipt_from(idx, *id));
}

ApiResponse receipt_from(IndexReader& idx, const Hash& id) {
  auto t = idx.find_tx(id);
  if (!t) return json_ok({{"found", false}});
  Receipt r;
  r.ok = t->ok;
  r.gas_used = t->gas_used;
  r.output = t->output;
  r.created = t->created;
  for (auto& [contract, data] : idx.tx_events(*t)) r.events.push_back(Event{contract, std::move(data)});
  json j = receipt_json(r);
  j["found"] = true;
  j["height"] = t->height;
  return json_ok(j);
}

ApiResponse address_detail(NodeState& node, std::string_view segment) {
  auto addr = parse_address(segment);
  if (!addr) return bad_address();
  json j;
  std::optional<IndexReader> opened;
  {
    std::optional<Hold> hold = hold_when_indexed(node);
    if (!hold) return index_behind();
    const Chain& c = node.chain;
    auto stored = c.state.get(account_key(*addr));
    std::optional<ByteView> view;
    if (stored) view = ByteView(*stored);
    const Account a = account_from_stored(view);
    j["address"] = to_hex(*addr);
    j["balance"] = format_amount(a.balance);
    j["nonce"] = a.nonce;
    j["keys"] = a.policy ? a.policy->keys.size() : 0;
    auto code = c.state.get(code_key(*addr));
    j["is_contract"] = code.has_value();
    j["code_size"] = code ? json(code->size()) : json(nullptr);
    j["code_hash"] = code ? json(to_hex(code_id(*code))) : json(nullptr);
    json validator = nullptr;
    uint64_t staked = 0;
    for (const ValidatorEntry& e : c.registry.validators) {
      if (e.owner == *addr) staked += e.stake;
      if (validator.is_null() && address(e.policy) == *addr) {
        validator = {{"stake", format_amount(e.stake)}, {"owner", to_hex(e.owner)}, {"jailed", e.jailed},
                     {"missed", e.missed}};
      }
    }
    uint64_t unbonding = 0;
    for (const UnbondingEntry& u : c.registry.unbonding)
      if (u.owner == *addr) unbonding += u.amount;
    j["is_validator"] = !validator.is_null();
    j["validator"] = std::move(validator);
    j["staked"] = format_amount(staked);
    j["unbonding"] = format_amount(unbonding);
    opened.emplace(open_index_held(node));
  }
  IndexReader& idx = *opened;
  j["tx_count"] = idx.address_tx_count(*addr);
  auto contract = idx.find_contract(*addr);
  j["deployer"] = contract ? json(to_hex(contract->deployer)) : json(nullptr);
  return checked(node, idx, json_ok(j));
}

ApiResponse search(IndexReader& idx, std::string_view segment) {
  const std::string text = lower_ascii(trim_white_space(segment));
  if (all_digits(text)) {
    auto n = parse_u64(text);
    if (n && *n >= 1 && *n <= idx.height()) return json_ok({{"kind", "block"}, {"height", *n}});
  }
  auto key = text.size() == 64 ? from_hex_array<32>(text) : std::nullopt;
  if (!key) return json_ok({{"kind", "none"}});
  if (idx.find_tx(*key)) return json_ok({{"kind", "transaction"}, {"id", text}});
  if (auto h = idx.height_of(*key)) return json_ok({{"kind", "block"}, {"height", *h}});
  return json_ok({{"kind", "address"}, {"address", text}});
}

// ---- Exchange indexers ----

constexpr uint64_t kDexMaxBlocks = 5000;
constexpr uint64_t kDay_ms = 86'400'000;

ApiResponse no_exchange() { return json_error(404, "No exchange is set on this node"); }

// Read on every request, so that the answer follows the environment.
std::optional<Address> exchange_address() {
  const char* value = std::getenv("ZIRAR_CONTRACT");
  if (!value) return std::nullopt;
  return parse_address(value);
}

// Little-endian u64 at `offset`, 0 when the data ends before its last byte.
uint64_t u64_at(ByteView data, size_t offset) {
  if (data.size() < offset + 8) return 0;
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | data[offset + static_cast<size_t>(i)];
  return v;
}

// The exchange's read-only calls run against a view of the newest block, so
// the contract code they run costs the chain no lock time.
StateView newest_state(NodeState& node) {
  Hold hold(node.lock);
  return StateView::take(node);
}

Receipt read_only(const StateView& state, const Address& contract, ByteView input) {
  return query(state, state.height(), state.time_ms(), Address{}, contract, input);
}

uint64_t seconds(uint64_t ms) { return ms / 1000; }

json block_ref(IndexReader& idx, uint64_t height) {
  std::optional<BlockRow> b;
  if (height >= 1 && height <= idx.height()) b = idx.block(height);
  return {{"blockNumber", height}, {"blockTimestamp", b ? seconds(b->time_ms) : 0}};
}

json block_ref(uint64_t height, uint64_t time_ms) {
  return {{"blockNumber", height}, {"blockTimestamp", seconds(time_ms)}};
}

ApiResponse dex_latest_block(IndexReader& idx) { return json_ok({{"block", block_ref(idx, idx.height())}}); }

ApiResponse dex_pair(NodeState& node, const Address& exchange, const RequestContext& r) {
  const std::string id = query_param(r.query, "id").value_or("");
  auto pair = parse_address(id);
  if (!pair) return json_error(400, "Unknown pair");
  Bytes input{0x06};
  input.insert(input.end(), pair->begin(), pair->end());
  Receipt answer = read_only(newest_state(node), exchange, input);
  if (!answer.ok || answer.output.size() < 170) return json_error(404, "Unknown pair");
  json p;
  p["id"] = id;
  p["dexKey"] = "zirar";
  p["asset0Id"] = id;
  p["asset1Id"] = node.genesis.ticker;
  p["createdAtBlockTimestamp"] = seconds(u64_at(answer.output, 80));
  p["feeBps"] = u64_at(answer.output, 16) != 0 ? 100 : 30;
  return json_ok({{"pair", p}});
}

ApiResponse dex_asset(NodeState& node, const RequestContext& r) {
  const std::optional<std::string> id = query_param(r.query, "id");
  if (id && *id == node.genesis.ticker) {
    return json_ok(
        {{"asset", {{"id", node.genesis.ticker}, {"name", node.genesis.name}, {"symbol", node.genesis.ticker}}}});
  }
  auto token = id ? parse_address(*id) : std::nullopt;
  if (!token) return json_error(400, "Unknown asset");
  const Bytes input{0x07};
  Receipt answer = read_only(newest_state(node), *token, input);
  const Bytes& out = answer.output;
  if (!answer.ok || out.size() < 128) return json_error(404, "Unknown asset");
  const size_t n = out[126];
  const size_t name_end = std::min(out.size(), 127 + n);
  const size_t symbol_begin = std::min(out.size(), 128 + n);
  // Invalid UTF-8 is replaced when the answer is written.
  std::string name(out.begin() + 127, out.begin() + static_cast<std::ptrdiff_t>(name_end));
  std::string symbol(out.begin() + static_cast<std::ptrdiff_t>(symbol_begin), out.end());
  const std::string supply = format_amount(u64_at(out, 70));
  return json_ok({{"asset",
                   {{"id", *id},
                    {"name", name},
                    {"symbol", symbol},
                    {"totalSupply", supply},
                    {"circulatingSupply", supply}}}});
}

std::string price_text(uint64_t coin_reserve, uint64_t extra, uint64_t token_reserve) {
  if (token_reserve == 0) return "0";
  const double price =
      (static_cast<double>(coin_reserve) + static_cast<double>(extra)) / static_cast<double>(token_reserve);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.12f", price);
  return buf;
}

json dex_event(const EventRow& e, uint32_t event_index) {
  const ByteView d = e.data;
  const uint8_t type = d[0];
  json j;
  j["block"] = block_ref(e.height, e.time_ms);
  j["txnId"] = to_hex(e.tx_id);
  j["txnIndex"] = e.tx_position;
  j["eventIndex"] = event_index;
  j["maker"] = to_hex(d.subspan(33, 32));
  j["pairId"] = to_hex(d.subspan(1, 32));
  const uint64_t coin = u64_at(d, 65), token = u64_at(d, 73);
  if (type == 6 || type == 7) {
    j["eventType"] = type == 6 ? "join" : "exit";
    j["amount0"] = format_amount(token);
    j["amount1"] = format_amount(coin);
    j["reserves"] = {{"asset0", format_amount(u64_at(d, 97))}, {"asset1", format_amount(u64_at(d, 89))}};
    return j;
  }
  j["eventType"] = "swap";
  if (type == 3) {
    j["asset0In"] = format_amount(token);
    j["asset1Out"] = format_amount(coin);
  } else {
    j["asset1In"] = format_amount(coin);
    j["asset0Out"] = format_amount(token);
  }
  const uint64_t coin_reserve = u64_at(d, 97), token_reserve = u64_at(d, 105);
  j["priceNative"] = price_text(coin_reserve, u64_at(d, 113), token_reserve);
  j["reserves"] = {{"asset0", format_amount(token_reserve)}, {"asset1", format_amount(coin_reserve)}};
  return j;
}

ApiResponse dex_events(IndexReader& idx, const Address& exchange, const RequestContext& r) {
  auto from_text = query_param(r.query, "fromBlock");
  auto to_text = query_param(r.query, "toBlock");
  std::optional<uint64_t> from, to;
  if (from_text && all_digits(*from_text)) from = parse_u64(*from_text);
  if (to_text && all_digits(*to_text)) to = parse_u64(*to_text);
  if (!from || !to) return json_error(400, "Give fromBlock and toBlock");
  if (*to < *from || *to - *from > kDexMaxBlocks) {
    return json_error(400, "Ask for at most " + std::to_string(kDexMaxBlocks) + " blocks at a time");
  }
  json out = json::array();
  std::optional<uint64_t> previous_tx;
  uint32_t event_index = 0;
  // The event index counts this contract's events within their transaction.
  for (const EventRow& e : idx.contract_events_in(exchange, *from, *to)) {
    event_index = previous_tx == e.tx ? event_index + 1 : 0;
    previous_tx = e.tx;
    if (e.data.size() <= 64) continue;
    const uint8_t type = e.data[0];
    if (type != 2 && type != 3 && type != 4 && type != 6 && type != 7) continue;
    out.push_back(dex_event(e, event_index));
  }
  return json_ok({{"events", std::move(out)}});
}

ApiResponse dex_totals(NodeState& node, const Address& exchange) {
  json j;
  std::optional<IndexReader> opened;
  std::optional<StateView> state;
  {
    std::optional<Hold> hold = hold_when_indexed(node);
    if (!hold) return index_behind();
    state.emplace(StateView::take(node));
    opened.emplace(open_index_held(node));
  }
  // The balance and the pool count come from the same block.
  auto stored = state->get(account_key(exchange));
  std::optional<ByteView> view;
  if (stored) view = ByteView(*stored);
  const Bytes pools_input{0x09};
  Receipt pools = read_only(*state, exchange, pools_input);
  j["coins_locked"] = format_amount(account_from_stored(view).balance);
  j["pools"] = pools.ok && pools.output.size() == 88 ? u64_at(pools.output, 80) : 0;
  IndexReader& idx = *opened;
  const uint64_t latest = idx.height();
  std::optional<BlockRow> tip;
  if (latest) tip = idx.block(latest);
  const uint64_t latest_ms = tip ? tip->time_ms : 0;
  uint64_t volume = 0, trades = 0;
  idx.walk_contract_events(exchange, [&](const EventRow& e) {
    if (latest && e.time_ms + kDay_ms < latest_ms) return false;
    if (e.data.empty() || (e.data[0] != 2 && e.data[0] != 3)) return true;
    ++trades;
    if (e.data.size() > 72) {
      const uint64_t coin = u64_at(e.data, 65);
      volume = coin > std::numeric_limits<uint64_t>::max() - volume ? std::numeric_limits<uint64_t>::max()
                                                                     : volume + coin;
    }
    return true;
  });
  j["contract"] = to_hex(exchange);
  j["height"] = latest;
  j["volume_24h"] = format_amount(volume);
  j["trades_24h"] = trades;
  return checked(node, idx, json_ok(j));
}

}  // namespace

namespace handlers {

namespace {

// The index's routes need the derived database; without one they are not
// there at all.
template <class Answer>
ApiOutcome indexed(NodeState& node, Answer answer) {
  if (!node.derived) return outcome::Reply{unknown_api_path()};
  return outcome::Reply{answer()};
}

template <class Answer>
ApiOutcome with_index(NodeState& node, Answer answer) {
  return indexed(node, [&] {
    IndexReader idx = open_index(node);
    return checked(node, idx, answer(idx));
  });
}

template <class Answer>
ApiOutcome with_exchange(NodeState& node, Answer answer) {
  return indexed(node, [&] {
    auto exchange = exchange_address();
    return exchange ? answer(*exchange) : no_exchange();
  });
}

}  // namespace

ApiOutcome fees(NodeState& node, const RequestContext&, const Segments&) {
  return indexed(node, [&] {
    Hold hold(node.lock);
    return z1::fees(node);
  });
}
ApiOutcome pending(NodeState& node, const RequestContext&, const Segments&) {
  return indexed(node, [&] {
    Hold hold(node.lock);
    return z1::pending(node);
  });
}
ApiOutcome blocks(NodeState& node, const RequestContext& r, const Segments&) {
  return with_index(node, [&](IndexReader& idx) { return z1::blocks(idx, r); });
}
ApiOutcome transactions(NodeState& node, const RequestContext& r, const Segments&) {
  return with_index(node, [&](IndexReader& idx) { return z1::transactions(idx, r); });
}
ApiOutcome contracts(NodeState& node, const RequestContext& r, const Segments&) {
  return with_index(node, [&](IndexReader& idx) { return z1::contracts(idx, r); });
}
ApiOutcome events(NodeState& node, const RequestContext& r, const Segments&) {
  return with_index(node, [&](IndexReader& idx) { return z1::events(idx, r); });
}
ApiOutcome block(NodeState& node, const RequestContext&, const Segments& seg) {
  return indexed(node, [&] { return block_detail(node, seg[1]); });
}
ApiOutcome tx(NodeState& node, const RequestContext&, const Segments& seg) {
  return indexed(node, [&] { return tx_detail(node, seg[1]); });
}
ApiOutcome receipt(NodeState& node, const RequestContext&, const Segments& seg) {
  return indexed(node, [&] { return z1::receipt(node, seg[1]); });
}
ApiOutcome address(NodeState& node, const RequestContext&, const Segments& seg) {
  return indexed(node, [&] { return address_detail(node, seg[1]); });
}
ApiOutcome address_transactions(NodeState& node, const RequestContext& r, const Segments& seg) {
  return with_index(node, [&](IndexReader& idx) { return z1::address_transactions(idx, r, seg[1]); });
}
ApiOutcome search(NodeState& node, const RequestContext&, const Segments& seg) {
  return with_index(node, [&](IndexReader& idx) { return z1::search(idx, seg[1]); });
}
ApiOutcome dex_events(NodeState& node, const RequestContext& r, const Segments&) {
  return with_exchange(node, [&](const Address& exchange) {
    IndexReader idx = open_index(node);
    return checked(node, idx, z1::dex_events(idx, exchange, r));
  });
}
ApiOutcome dex_pair(NodeState& node, const RequestContext& r, const Segments&) {
  return with_exchange(node, [&](const Address& exchange) { return z1::dex_pair(node, exchange, r); });
}
ApiOutcome dex_asset(NodeState& node, const RequestContext& r, const Segments&) {
  return with_exchange(node, [&](const Address&) { return z1::dex_asset(node, r); });
}
ApiOutcome dex_totals(NodeState& node, const RequestContext&, const Segments&) {
  return with_exchange(node, [&](const Address& exchange) { return z1::dex_totals(node, exchange); });
}
ApiOutcome dex_latest_block(NodeState& node, const RequestContext&, const Segments&) {
  return with_index(node, [&](IndexReader& idx) { return z1::dex_latest_block(idx); });
}

}  // namespace handlers

}  // namespace z1
