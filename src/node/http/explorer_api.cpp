// The explorer's and exchange indexers' routes, and the fee constants that
// are dispatched with them. Lists come from the in-memory explorer index;
// only the block and transaction details read one block record, and the
// exchange routes make read-only contract calls with a bounded gas
// allowance, so every handler does bounded work under the node lock.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "core/account.h"
#include "core/amount.h"
#include "core/execution.h"
#include "core/transaction.h"
#include "node/cli/cli.h"
#include "node/http/routes.h"
#include "node/index/explorer_index.h"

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

const ExplorerIndex& index_of(const NodeState& node) {
  // A node state made without start-up (some tests) has no index; it then
  // answers like a node without blocks.
  static const ExplorerIndex empty;
  return node.explorer ? *node.explorer : empty;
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

json block_row(const ExplorerIndex& idx, uint64_t height) {
  const BlockSummary& b = idx.block(height);
  json j;
  j["height"] = height;
  j["hash"] = to_hex(idx.block_hash(height));
  j["time_ms"] = b.time_ms;
  j["bytes"] = b.bytes;
  j["tx_count"] = b.tx_count;
  j["proposer"] = to_hex(idx.address(b.proposer));
  j["signers"] = b.signers;
  j["validators"] = b.validators;
  j["round"] = b.round;
  j["gas_used"] = b.gas_used;
  return j;
}

json tx_row(const ExplorerIndex& idx, size_t pos) {
  const TxSummary& t = idx.tx(pos);
  json j;
  j["seq"] = pos + 1;
  j["id"] = to_hex(idx.tx_id(pos));
  j["height"] = t.height;
  j["time_ms"] = t.height >= 1 && t.height <= idx.height() ? idx.block(t.height).time_ms : 0;
  j["ok"] = t.ok;
  j["kind"] = tx_kind_label(t.kind);
  j["from"] = to_hex(idx.address(t.from));
  j["to"] = t.to == kNoKey ? std::string() : to_hex(idx.address(t.to));
  j["amount"] = t.amount == 0 && t.kind != TxKind::Transfer ? std::string() : format_amount(t.amount);
  j["fee"] = format_amount(t.fee());
  j["gas_used"] = t.gas_used;
  return j;
}

json contract_row(const ExplorerIndex& idx, size_t pos) {
  const ContractSummary& c = idx.contract(pos);
  json j;
  j["seq"] = pos + 1;
  j["address"] = to_hex(idx.address(c.address));
  j["deployer"] = to_hex(idx.address(c.deployer));
  j["height"] = c.height;
  j["time_ms"] = idx.block(c.height).time_ms;
  j["code_size"] = c.code_size;
  return j;
}

json event_row(const ExplorerIndex& idx, size_t pos) {
  const EventRecord& e = idx.event(pos);
  const TxSummary& t = idx.tx(e.tx);
  json j;
  j["seq"] = pos + 1;
  j["contract"] = to_hex(idx.address(e.contract));
  j["tx"] = to_hex(idx.tx_id(e.tx));
  j["height"] = t.height;
  j["time_ms"] = idx.block(t.height).time_ms;
  j["data"] = to_hex(e.data);
  return j;
}

// Newest first: positions (seq - 1) from min(count, before - 1) - 1 down.
template <class Row>
json page(size_t count, uint64_t limit, uint64_t before, Row row) {
  json out = json::array();
  size_t start = before == 0 ? count : static_cast<size_t>(std::min<uint64_t>(count, before - 1));
  for (size_t seq = start; seq >= 1 && out.size() < limit; --seq) out.push_back(row(seq));
  return out;
}

ApiResponse blocks(const ExplorerIndex& idx, const RequestContext& r) {
  auto [limit, before] = page_params(r.query);
  return json_ok(page(idx.height(), limit, before, [&](size_t h) { return block_row(idx, h); }));
}

ApiResponse transactions(const ExplorerIndex& idx, const RequestContext& r) {
  auto [limit, before] = page_params(r.query);
  return json_ok(page(idx.tx_count(), limit, before, [&](size_t seq) { return tx_row(idx, seq - 1); }));
}

ApiResponse contracts(const ExplorerIndex& idx, const RequestContext& r) {
  auto [limit, before] = page_params(r.query);
  return json_ok(page(idx.contract_count(), limit, before, [&](size_t seq) { return contract_row(idx, seq - 1); }));
}

// The part of an ascending position list whose seq (position + 1) is below
// `before` (all of it when `before` is 0).
std::span<const uint32_t> below(std::span<const uint32_t> list, uint64_t before) {
  if (before == 0) return list;
  auto end = std::lower_bound(list.begin(), list.end(), before - 1,
                              [](uint32_t pos, uint64_t bound) { return uint64_t{pos} < bound; });
  return list.first(static_cast<size_t>(end - list.begin()));
}

ApiResponse events(const ExplorerIndex& idx, const RequestContext& r) {
  auto [limit, before] = page_params(r.query);
  std::optional<Bytes> about;
  if (auto text = query_param(r.query, "about")) {
    about = from_hex(*text);
    if (!about) return json_error(400, "about must be hex");
  }
  auto contract_text = query_param(r.query, "contract");
  if (!contract_text) {
    return json_ok(page(idx.event_count(), limit, before, [&](size_t seq) { return event_row(idx, seq - 1); }));
  }
  auto contract = parse_address(*contract_text);
  if (!contract) return bad_address();
  json out = json::array();
  std::span<const uint32_t> list = below(idx.contract_events(*contract), before);
  // Events older than the newest kept ones have no data and would all be
  // skipped, so the walk stops there: at most kEventDataKept steps.
  for (size_t i = list.size(); i-- > 0 && out.size() < limit && list[i] >= idx.first_holding_event();) {
    const Bytes& data = idx.event(list[i]).data;
    if (data.empty()) continue;
    if (about && !(data.size() > about->size() && std::equal(about->begin(), about->end(), data.begin() + 1))) {
      continue;
    }
    out.push_back(event_row(idx, list[i]));
  }
  return json_ok(out);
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

ApiResponse address_transactions(const ExplorerIndex& idx, const RequestContext& r, std::string_view segment) {
  auto addr = parse_address(segment);
  if (!addr) return bad_address();
  auto [limit, before] = page_params(r.query);
  std::span<const uint32_t> list = below(idx.address_txs(*addr), before);
  json out = json::array();
  for (size_t i = list.size(); i-- > 0 && out.size() < limit;) out.push_back(tx_row(idx, list[i]));
  return json_ok(out);
}

// A stored block and its commit, or the answer that replaces it.
struct StoredBlock {
  std::optional<std::pair<Block, Commit>> decoded;
  std::optional<ApiResponse> failure;
  bool missing = false;
};

StoredBlock load_block(NodeState& node, uint64_t height) {
  StoredBlock out;
  BlockRead read = read_block(node.block_log, height);
  if (read.status == BlockRead::Status::NotFound) {
    out.missing = true;
    return out;
  }
  if (read.status == BlockRead::Status::Failed) {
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

ApiResponse block_detail(NodeState& node, std::string_view segment) {
  const ExplorerIndex& idx = index_of(node);
  const ApiResponse no_such = json_error(404, "No such block");
  std::optional<uint64_t> height;
  if (auto n = parse_u64(segment)) {
    height = *n;
  } else if (auto hash = from_hex_array<32>(segment)) {
    height = idx.height_of(*hash);
  }
  if (!height || *height == 0 || *height > idx.height()) return no_such;
  StoredBlock stored = load_block(node, *height);
  if (stored.failure) return *stored.failure;
  if (stored.missing) return no_such;
  const auto& [block, commit] = *stored.decoded;
  json j = block_row(idx, *height);
  json signed_by = json::array();
  for (uint32_t s : idx.signers(idx.block(*height))) signed_by.push_back(to_hex(idx.address(s)));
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
  json txs = json::array();
  for (size_t i = 0; i < block.bodies.size(); ++i) {
    const TxBody& body = block.bodies[i];
    json row = json::object();
    if (auto pos = idx.find_tx(body.id())) row = tx_row(idx, *pos);
    const Witness none;
    const Witness& w = i < block.witnesses.size() ? block.witnesses[i] : none;
    row["bytes"] = tx_size(body, w);
    row["keys"] = keys_label(w);
    txs.push_back(std::move(row));
  }
  j["txs"] = std::move(txs);
  return json_ok(j);
}

ApiResponse out_of_step() { return json_error(500, "The transaction index is out of step with the block log"); }

ApiResponse tx_detail(NodeState& node, std::string_view segment) {
  const ExplorerIndex& idx = index_of(node);
  auto id = segment.size() == 64 ? from_hex_array<32>(segment) : std::nullopt;
  if (!id) return json_error(400, "Transaction id must be 64 hex characters");
  auto pos = idx.find_tx(*id);
  if (!pos) return json_ok({{"found", false}, {"pending", node.pool.contains(*id)}});
  const TxSummary& t = idx.tx(*pos);
  StoredBlock stored = load_block(node, t.height);
  if (stored.failure) return *stored.failure;
  if (stored.missing) return out_of_step();
  const Block& block = stored.decoded->first;
  if (block.bodies.size() <= t.index || block.witnesses.size() <= t.index) return out_of_step();
  const TxBody& body = block.bodies[t.index];
  const Witness& witness = block.witnesses[t.index];
  if (body.id() != *id) return out_of_step();

  json j = tx_row(idx, *pos);
  j["found"] = true;
  j["index"] = t.index;
  j["block_hash"] = to_hex(block_hash(block.header));
  j["nonce"] = body.nonce;
  j["max_fee"] = format_amount(body.max_fee);
  j["bytes"] = tx_size(body, witness);
  j["keys"] = keys_label(witness);
  json evs = json::array();
  auto [first, last] = idx.events_of_tx(*pos);
  for (size_t e = first; e < last; ++e) {
    const EventRecord& ev = idx.event(e);
    evs.push_back({{"contract", to_hex(idx.address(ev.contract))}, {"data", to_hex(ev.data)}});
  }
  j["events"] = std::move(evs);
  if (auto* d = body.action.get<Action::Deploy>()) {
    j["input"] = to_hex(d->input);
    j["code_size"] = d->code.size();
  } else if (auto* c = body.action.get<Action::Call>()) {
    j["input"] = to_hex(c->input);
  }
  if (const StoredReceipt* r = node.receipts.find(*id)) {
    j["output"] = to_hex(r->receipt.output);
    j["message"] = r->receipt.ok ? json(nullptr)
                                 : json(std::string(r->receipt.output.begin(), r->receipt.output.end()));
  } else if (!t.ok) {
    j["message"] = "the contract call failed";
  }
  return json_ok(j);
}

ApiResponse address_detail(NodeState& node, std::string_view segment) {
  const ExplorerIndex& idx = index_of(node);
  auto addr = parse_address(segment);
  if (!addr) return bad_address();
  const Chain& c = node.chain;
  auto stored = c.state.get(account_key(*addr));
  std::optional<ByteView> view;
  if (stored) view = ByteView(*stored);
  const Account a = account_from_stored(view);
  json j;
  j["address"] = to_hex(*addr);
  j["balance"] = format_amount(a.balance);
  j["nonce"] = a.nonce;
  j["keys"] = a.policy ? a.policy->keys.size() : 0;
  j["tx_count"] = idx.address_txs(*addr).size();
  auto code = c.state.get(code_key(*addr));
  j["is_contract"] = code.has_value();
  j["code_size"] = code ? json(code->size()) : json(nullptr);
  j["code_hash"] = code ? json(to_hex(code_id(*code))) : json(nullptr);
  auto contract = idx.find_contract(*addr);
  j["deployer"] = contract ? json(to_hex(idx.address(idx.contract(*contract).deployer))) : json(nullptr);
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
  return json_ok(j);
}

ApiResponse search(const ExplorerIndex& idx, std::string_view segment) {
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

Receipt read_only(const NodeState& node, const Address& contract, ByteView input) {
  return query(node.chain.state, node.chain.tip_height, node.chain.tip_time, Address{}, contract, input);
}

uint64_t seconds(uint64_t ms) { return ms / 1000; }

json block_ref(const ExplorerIndex& idx, uint64_t height) {
  const uint64_t ts = height >= 1 && height <= idx.height() ? seconds(idx.block(height).time_ms) : 0;
  return {{"blockNumber", height}, {"blockTimestamp", ts}};
}

ApiResponse dex_latest_block(const ExplorerIndex& idx) {
  return json_ok({{"block", block_ref(idx, idx.height())}});
}

ApiResponse dex_pair(const NodeState& node, const Address& exchange, const RequestContext& r) {
  const std::string id = query_param(r.query, "id").value_or("");
  auto pair = parse_address(id);
  if (!pair) return json_error(400, "Unknown pair");
  Bytes input{0x06};
  input.insert(input.end(), pair->begin(), pair->end());
  Receipt answer = read_only(node, exchange, input);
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

ApiResponse dex_asset(const NodeState& node, const RequestContext& r) {
  const std::optional<std::string> id = query_param(r.query, "id");
  if (id && *id == node.genesis.ticker) {
    return json_ok(
        {{"asset", {{"id", node.genesis.ticker}, {"name", node.genesis.name}, {"symbol", node.genesis.ticker}}}});
  }
  auto token = id ? parse_address(*id) : std::nullopt;
  if (!token) return json_error(400, "Unknown asset");
  const Bytes input{0x07};
  Receipt answer = read_only(node, *token, input);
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

json dex_event(const ExplorerIndex& idx, size_t pos, uint32_t event_index) {
  const EventRecord& e = idx.event(pos);
  const ByteView d = e.data;
  const TxSummary& t = idx.tx(e.tx);
  const uint8_t type = d[0];
  json j;
  j["block"] = block_ref(idx, t.height);
  j["txnId"] = to_hex(idx.tx_id(e.tx));
  j["txnIndex"] = t.index;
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

ApiResponse dex_events(const ExplorerIndex& idx, const Address& exchange, const RequestContext& r) {
  auto from_text = query_param(r.query, "fromBlock");
  auto to_text = query_param(r.query, "toBlock");
  std::optional<uint64_t> from, to;
  if (from_text && all_digits(*from_text)) from = parse_u64(*from_text);
  if (to_text && all_digits(*to_text)) to = parse_u64(*to_text);
  if (!from || !to) return json_error(400, "Give fromBlock and toBlock");
  if (*to < *from || *to - *from > kDexMaxBlocks) {
    return json_error(400, "Ask for at most " + std::to_string(kDexMaxBlocks) + " blocks at a time");
  }
  std::span<const uint32_t> list = idx.contract_events(exchange);
  auto height_of = [&](uint32_t pos) { return uint64_t{idx.tx(idx.event(pos).tx).height}; };
  auto it = std::partition_point(list.begin(), list.end(), [&](uint32_t pos) { return height_of(pos) < *from; });
  json out = json::array();
  std::optional<uint32_t> previous_tx;
  uint32_t event_index = 0;
  for (; it != list.end() && height_of(*it) <= *to; ++it) {
    const EventRecord& e = idx.event(*it);
    event_index = previous_tx == e.tx ? event_index + 1 : 0;
    previous_tx = e.tx;
    if (e.data.size() <= 64) continue;
    const uint8_t type = e.data[0];
    if (type != 2 && type != 3 && type != 4 && type != 6 && type != 7) continue;
    out.push_back(dex_event(idx, *it, event_index));
  }
  return json_ok({{"events", std::move(out)}});
}

ApiResponse dex_totals(const NodeState& node, const ExplorerIndex& idx, const Address& exchange) {
  const uint64_t latest = idx.height();
  const uint64_t latest_ms = latest ? idx.block(latest).time_ms : 0;
  std::span<const uint32_t> list = idx.contract_events(exchange);
  uint64_t volume = 0, trades = 0;
  for (size_t i = list.size(); i-- > 0;) {
    const EventRecord& e = idx.event(list[i]);
    if (e.data.empty()) break;
    if (latest) {
      const uint64_t t = idx.block(idx.tx(e.tx).height).time_ms;
      if (t + kDay_ms < latest_ms) break;
    }
    if (e.data[0] != 2 && e.data[0] != 3) continue;
    ++trades;
    if (e.data.size() > 72) {
      const uint64_t coin = u64_at(e.data, 65);
      volume = coin > std::numeric_limits<uint64_t>::max() - volume ? std::numeric_limits<uint64_t>::max()
                                                                     : volume + coin;
    }
  }
  auto stored = node.chain.state.get(account_key(exchange));
  std::optional<ByteView> view;
  if (stored) view = ByteView(*stored);
  const Bytes pools_input{0x09};
  Receipt pools = read_only(node, exchange, pools_input);
  json j;
  j["contract"] = to_hex(exchange);
  j["height"] = latest;
  j["coins_locked"] = format_amount(account_from_stored(view).balance);
  j["volume_24h"] = format_amount(volume);
  j["trades_24h"] = trades;
  j["pools"] = pools.ok && pools.output.size() == 88 ? u64_at(pools.output, 80) : 0;
  return json_ok(j);
}

std::optional<ApiResponse> route_dex(NodeState& node, const RequestContext& r, std::string_view name) {
  const ExplorerIndex& idx = index_of(node);
  if (name == "latest-block") return dex_latest_block(idx);
  if (name != "pair" && name != "asset" && name != "events" && name != "totals") return std::nullopt;
  auto exchange = exchange_address();
  if (!exchange) return no_exchange();
  if (name == "pair") return dex_pair(node, *exchange, r);
  if (name == "asset") return dex_asset(node, r);
  if (name == "events") return dex_events(idx, *exchange, r);
  return dex_totals(node, idx, *exchange);
}

}  // namespace

std::optional<ApiOutcome> route_explorer_api(NodeState& node, const RequestContext& request,
                                             const std::vector<std::string_view>& seg) {
  if (request.method != "GET") return std::nullopt;
  const ExplorerIndex& idx = index_of(node);
  const size_t n = seg.size();
  auto reply = [](ApiResponse r) { return std::optional<ApiOutcome>(outcome::Reply{std::move(r)}); };
  if (n == 1) {
    if (seg[0] == "fees") return reply(fees(node));
    if (seg[0] == "blocks") return reply(blocks(idx, request));
    if (seg[0] == "transactions") return reply(transactions(idx, request));
    if (seg[0] == "contracts") return reply(contracts(idx, request));
    if (seg[0] == "events") return reply(events(idx, request));
    if (seg[0] == "pending") return reply(pending(node));
  }
  if (n == 2) {
    if (seg[0] == "block") return reply(block_detail(node, seg[1]));
    if (seg[0] == "tx") return reply(tx_detail(node, seg[1]));
    if (seg[0] == "address") return reply(address_detail(node, seg[1]));
    if (seg[0] == "search") return reply(search(idx, seg[1]));
    if (seg[0] == "dex") {
      if (auto r = route_dex(node, request, seg[1])) return reply(std::move(*r));
    }
  }
  if (n == 3 && seg[0] == "address" && seg[2] == "transactions") {
    return reply(address_transactions(idx, request, seg[1]));
  }
  return std::nullopt;
}

}  // namespace z1
