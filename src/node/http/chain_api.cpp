// The chain and account API: the JSON routes wallets and scripts use.
#include <algorithm>
#include <cstdio>
#include <mutex>

#include "core/account.h"
#include "core/amount.h"
#include "core/contracts.h"
#include "core/execution.h"
#include "core/genesis.h"
#include "core/host_overlay.h"
#include "node/http/routes.h"

namespace z1 {

namespace {

// Sums every registry entry's stake, jailed ones included; validators() below leaves jailed stake
// out of its total.
uint64_t staked_units(const Registry& reg) {
  uint64_t sum = 0;
  for (const ValidatorEntry& e : reg.validators) sum += e.stake;
  return sum;
}

ApiResponse status(NodeState& node) {
  const Chain& c = node.chain;
  uint64_t unbonding = 0;
  for (const UnbondingEntry& u : c.registry.unbonding) unbonding += u.amount;
  const uint64_t staked = staked_units(c.registry);
  // Supply is the genesis supply less what the registry records as burned, clamped at zero if the
  // burned figure were ever larger.
  const uint64_t supply = node.genesis_supply - std::min(node.genesis_supply, c.registry.burned);
  nlohmann::json j;
  j["name"] = node.genesis.name;
  j["ticker"] = node.genesis.ticker;
  j["chain_id"] = c.chain_id;
  j["height"] = c.tip_height;
  j["tip"] = to_hex(c.tip_hash);
  j["state_root"] = to_hex(c.state.root());
  j["accounts"] = c.state.len();
  j["tx_count"] = node.tx_count;
  j["pending"] = node.pool.pending_count();
  j["evidence"] = node.evidence.size();
  j["commit_sigs"] = node.last ? node.last->commit.sigs.size() : 0;
  j["faucet"] = node.genesis.faucet_address.has_value();
  j["burned"] = format_amount(c.registry.burned);
  j["supply"] = format_amount(supply);
  j["supply_units"] = supply;
  j["staked"] = format_amount(staked);
  j["staked_units"] = staked;
  j["unbonding"] = format_amount(unbonding);
  const auto& times = node.recent_block_times;
  // Mean gap between the recent block times kept: with 1000, 3000 and 5200 it is (5200 − 1000) / 2
  // = 2100; fewer than two times give null.
  j["avg_block_ms"] = times.size() < 2 ? nlohmann::json(nullptr)
                                       : nlohmann::json((times.back() - times.front()) / (times.size() - 1));
  std::optional<size_t> index;
  // The node counts as a validator only if its signing policy appears in the chain's current
  // validator set; its position there becomes validator_index.
  for (size_t i = 0; i < c.validators.validators.size(); ++i) {
    if (c.validators.validators[i].policy == node.signer.policy) {
      index = i;
      break;
    }
  }
  j["role"] = index ? "validator" : "node";
  j["validators"] = c.validators.validators.size();
  j["validator_index"] = index ? nlohmann::json(*index) : nlohmann::json(nullptr);
  j["round"] = node.engine.active() ? nlohmann::json(node.engine.round()) : nlohmann::json(nullptr);
  j["peers"] = node.peers.size();
  return json_ok(j);
}

ApiResponse account(NodeState& node, std::string_view segment) {
  auto addr = parse_address(segment);
  if (!addr) return bad_address();
  // An address with no stored record still answers, with whatever account_from_stored makes of an
  // absent value.
  auto stored = node.chain.state.get(account_key(*addr));
  std::optional<ByteView> view;
  if (stored) view = ByteView(*stored);
  Account a = account_from_stored(view);
  // nonce is the committed one; next_nonce and next_keys are what the pool reports for this
  // address, given the chain.
  auto [next_nonce, next_keys] = node.pool.next_account_state(*addr, node.chain);
  nlohmann::json j;
  j["address"] = to_hex(*addr);
  j["balance"] = format_amount(a.balance);
  j["nonce"] = a.nonce;
  j["keys"] = a.policy ? a.policy->keys.size() : 0;
  j["next_nonce"] = next_nonce;
  j["next_keys"] = next_keys;
  return json_ok(j);
}

ApiResponse proof(NodeState& node, std::string_view segment) {
  auto addr = parse_address(segment);
  if (!addr) return bad_address();
  // Without a signed block there is no header and commit to check a proof against, so the answer
  // is 404.
  if (!node.last) return json_error(404, "No blocks yet, so there is no signed state to prove against");
  const Hash key = account_key(*addr);
  auto stored = node.chain.state.get(key);
  nlohmann::json j;
  j["height"] = node.last->header.height;
  j["header"] = to_hex(encode(node.last->header));
  j["commit"] = to_hex(encode(node.last->commit));
  j["validators"] = to_hex(encode(node.last->set));
  // The proof comes from the node's current state under the key account_key derives from the
  // address; an absent account answers an empty account string.
  j["proof"] = to_hex(encode(node.chain.state.prove(key)));
  j["account"] = stored ? to_hex(*stored) : std::string();
  // What lets a light client derive the set above rather than believe it,
  // and take this block as its next trusted point.
  const uint64_t h = node.last->header.height;
  // Light fields are added only when the stored light tip is this very block and the light parent
  // the block right below it, e.g. last block 40, tip 40, parent 39.
  if (node.light_tip && node.light_parent && node.light_tip->header.height == h &&
      node.light_parent->header.height + 1 == h) {
    add_light_fields(j, node.light_parent->header, node.light_parent->registry, node.light_tip->registry);
  }
  return json_ok(j);
}

// One storage slot of a contract with its proof against the newest signed
// block, checkable the same way as an account proof: the value (null when
// the slot is empty) is the leaf under the slot's state key.
ApiResponse storage_slot(NodeState& node, std::string_view address_text, std::string_view slot_text) {
  auto addr = parse_address(address_text);
  if (!addr) return bad_address();
  // Length is checked first, so only exactly 64 digits reach the decoder; address and slot errors
  // are answered before the 404 for a chain with no blocks.
  auto slot = slot_text.size() == 64 ? from_hex_array<32>(slot_text) : std::nullopt;
  if (!slot) return json_error(400, "The storage key must be 64 hex digits (32 bytes)");
  if (!node.last) return json_error(404, "No blocks yet, so there is no signed state to prove against");
  const Hash key = storage_key(*addr, *slot);
  auto stored = node.chain.state.get(key);
  nlohmann::json j;
  j["contract"] = to_hex(*addr);
  j["key"] = to_hex(*slot);
  j["value"] = stored ? nlohmann::json(to_hex(*stored)) : nlohmann::json(nullptr);
  j["state_key"] = to_hex(key);
  j["height"] = node.last->header.height;
  j["header"] = to_hex(encode(node.last->header));
  j["commit"] = to_hex(encode(node.last->commit));
  j["validators"] = to_hex(encode(node.last->set));
  j["proof"] = to_hex(encode(node.chain.state.prove(key)));
  return json_ok(j);
}

// A client that has not asked for this long no longer counts as sharing
// the window; the record of it is dropped when a new window starts.
constexpr auto kQueryClientMemory = std::chrono::seconds(10);
// Beyond this many remembered clients, new ones share one record.
constexpr size_t kQueryClientsKept = 4096;

// Whether some client other than `me` asked within kQueryClientMemory.
bool others_recent(const NodeState& node, const QueryClient* me, Instant now) {
  // The caller's own record is skipped by identity, not by key, so all overflow clients sharing
  // the empty-key record count as one.
  for (const auto& [address, c] : node.query_clients) {
    if (&c != me && now - c.last_seen < kQueryClientMemory) return true;
  }
  return false;
}

// The node-wide window caps the read-only calls of all callers together at
// a fixed number per second, and a refused request still counts. On top of
// it, while other clients have asked lately, one client gets at most its
// share of the window; a request refused for that counts against the client
// alone, so a greedy client cannot fill the window for the others with
// requests that were never run. A client alone keeps the whole window.
bool query_window_allows(NodeState& node, const std::string& client, uint32_t n) {
  const Instant now = node.clock->now();
  // A window opens with the first request at least a second after the previous one opened, not on
  // clock seconds; only then are records idle for kQueryClientMemory or longer swept away.
  if (now - node.query_window_start >= std::chrono::seconds(1)) {
    node.query_window_start = now;
    node.query_window_count = 0;
    absl::erase_if(node.query_clients, [&](const auto& entry) {
      return now - entry.second.last_seen >= kQueryClientMemory;
    });
  }
  auto it = node.query_clients.find(client);
  if (it == node.query_clients.end()) {
    // Once kQueryClientsKept records exist, every unknown client lands on the record under the
    // empty key, so all of them share one share.
    it = node.query_clients.try_emplace(node.query_clients.size() < kQueryClientsKept ? client : std::string())
             .first;
  }
  QueryClient& me = it->second;
  // A record last counted in an older window starts again from zero in this one.
  if (me.window_start != node.query_window_start) {
    me.window_start = node.query_window_start;
    me.count = 0;
  }
  // The count rises before any test, so a refused request still uses up the client's share.
  me.count += n;
  me.last_seen = now;
  // Over its share while another client was seen lately, the client is refused without touching
  // the node-wide count; otherwise n is added there, and the request is refused only if the window
  // total then passes kQueryWindowLimit.
  if (me.count > kQueryClientShare && others_recent(node, &me, now)) return false;
  node.query_window_count += n;
  return node.query_window_count <= kQueryWindowLimit;
}

ApiResponse too_many_queries() { return json_error(429, "Too many queries right now. Try again in a moment."); }

// Even count of hex digits after trimming; empty input is an empty call.
std::optional<Bytes> hex_input(std::string_view text) {
  // Whitespace around the hex is trimmed, and an odd digit count is refused here, before from_hex
  // sees it.
  text = trim_white_space(text);
  if (text.size() % 2 != 0) return std::nullopt;
  return from_hex(text);
}

// Admitted calls run after the lock, against the state as it is now.
ApiOutcome admitted(NodeState& node, std::vector<outcome::RunQueries::Call> calls, bool single) {
  // Taking the view here ties every admitted call to the state at admission, however long it waits
  // to run.
  return outcome::RunQueries{std::move(calls), single, StateView::take(node)};
}

// A field of a query body read as an unsigned number of units or gas:
// a JSON number or a decimal text.
std::optional<uint64_t> query_number(const nlohmann::json& v) {
  // Negative numbers and fractions are not unsigned JSON numbers and are refused, as are texts
  // with a sign, spaces or no digits at all.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_string()) {
    const std::string& t = v.get_ref<const std::string&>();
    if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    uint64_t n = 0;
    for (char c : t) {
      const uint64_t d = static_cast<uint64_t>(c - '0');
      // Overflow is caught before the multiply: "18446744073709551615" passes, while for
      // "18446744073709551616" the last step finds 1844674407370955161 > (UINT64_MAX − 6) / 10 =
      // 1844674407370955160 and refuses.
      if (n > (UINT64_MAX - d) / 10) return std::nullopt;
      n = n * 10 + d;
    }
    return n;
  }
  return std::nullopt;
}

ApiOutcome one_query(NodeState& node, const RequestContext& request) {
  // One query is charged before the body is even parsed, so malformed or refused bodies still use
  // the window.
  if (!query_window_allows(node, request.client, 1)) return outcome::Reply{too_many_queries()};
  auto j = nlohmann::json::parse(request.body, nullptr, false);
  if (!j.is_object()) return outcome::Reply{json_error(400, "Bad request")};
  // Any field outside these five names makes the whole query a 400.
  for (const auto& [key, unused] : j.items()) {
    if (key != "contract" && key != "input" && key != "caller" && key != "value" && key != "gas") {
      return outcome::Reply{json_error(400, "A query has no field \"" + key +
                                                "\"; it takes contract, input, caller, value and gas")};
    }
  }
  auto contract = j.find("contract");
  auto input = j.find("input");
  auto caller = j.find("caller");
  if (contract == j.end()) return outcome::Reply{json_error(400, "Bad request")};
  if (input == j.end()) {
    return outcome::Reply{json_error(400, "A query needs \"input\": the call's bytes in hex (\"\" for none)")};
  }
  if (!contract->is_string() || !input->is_string()) return outcome::Reply{json_error(400, "Bad request")};
  // caller may be a string or null; null or absence leaves the Call's default caller in place.
  if (caller != j.end() && !caller->is_string() && !caller->is_null()) {
    return outcome::Reply{json_error(400, "Bad request")};
  }
  outcome::RunQueries::Call call;
  if (auto v = j.find("value"); v != j.end()) {
    auto units = query_number(*v);
    if (!units) return outcome::Reply{json_error(400, "value must be a whole number of units")};
    call.value = *units;
  }
  // A read-only call may use what a transaction may, no more; it counts in
  // the query window as one query per 1,000,000 gas or part of it.
  if (auto g = j.find("gas"); g != j.end()) {
    auto gas = query_number(*g);
    if (!gas) return outcome::Reply{json_error(400, "gas must be a whole number")};
    // Gas above kTxGasLimit is lowered to it rather than refused; absent gas stays at kQueryGas.
    call.gas = std::min(*gas, kTxGasLimit);
  }
  // Weight rounds gas up to whole kQueryGas units: 2.5 × kQueryGas gives 3, charged as the one
  // unit already taken plus 2 more; the default gives 1 and gas 0 gives 0, so neither is charged
  // again.
  const uint32_t weight = static_cast<uint32_t>((call.gas + kQueryGas - 1) / kQueryGas);
  if (weight > 1 && !query_window_allows(node, request.client, weight - 1)) return outcome::Reply{too_many_queries()};
  // Address and input errors are found only after the charges, so they too use the window.
  auto contract_addr = parse_address(contract->get_ref<const std::string&>());
  if (!contract_addr) return outcome::Reply{bad_address()};
  if (caller != j.end() && caller->is_string()) {
    auto c = parse_address(caller->get_ref<const std::string&>());
    if (!c) return outcome::Reply{bad_address()};
    call.caller = *c;
  }
  auto bytes = hex_input(input->get_ref<const std::string&>());
  if (!bytes) return outcome::Reply{json_error(400, "Input must be hex")};
  call.contract = *contract_addr;
  call.input = std::move(*bytes);
  std::vector<outcome::RunQueries::Call> calls;
  calls.push_back(std::move(call));
  return admitted(node, std::move(calls), true);
}

ApiOutcome many_queries(NodeState& node, const RequestContext& request) {
  // Every item's shape is checked, and the count bounded by kMaxQueries, before any charge, so a
  // malformed or oversized batch costs the window nothing.
  auto j = nlohmann::json::parse(request.body, nullptr, false);
  if (!j.is_array()) return outcome::Reply{json_error(400, "Bad request")};
  for (const auto& item : j) {
    if (!item.is_object()) return outcome::Reply{json_error(400, "Bad request")};
    auto contract = item.find("contract");
    auto input = item.find("input");
    if (contract == item.end() || !contract->is_string() || input == item.end() || !input->is_string()) {
      return outcome::Reply{json_error(400, "Bad request")};
    }
  }
  if (j.empty() || j.size() > kMaxQueries) {
    return outcome::Reply{json_error(400, "Send between 1 and " + std::to_string(kMaxQueries) + " queries")};
  }
  // Each call is charged as one query: only contract and input are read, so every call keeps the
  // default caller, value and gas.
  if (!query_window_allows(node, request.client, static_cast<uint32_t>(j.size()))) {
    return outcome::Reply{too_many_queries()};
  }
  std::vector<outcome::RunQueries::Call> calls;
  for (const auto& item : j) {
    auto contract = parse_address(item["contract"].get_ref<const std::string&>());
    auto input = hex_input(item["input"].get_ref<const std::string&>());
    // One bad address or hex input fails the whole batch, after the batch was already charged.
    if (!contract || !input) {
      return outcome::Reply{json_error(400, "Each query needs a contract address and hex input")};
    }
    outcome::RunQueries::Call call;
    call.contract = *contract;
    call.input = std::move(*input);
    calls.push_back(std::move(call));
  }
  return admitted(node, std::move(calls), false);
}

// A contract's code can be half a megabyte: it is copied under the lock and
// hashed after it.
ApiResponse contract(NodeState& node, std::string_view segment) {
  auto addr = parse_address(segment);
  if (!addr) return bad_address();
  std::optional<Bytes> code, stored;
  {
    // This handler takes node.lock itself, only long enough to copy the code and the account
    // record; hashing, hex and JSON work happen after release.
    std::lock_guard<std::mutex> hold(node.lock);
    code = node.chain.state.get(code_key(*addr));
    stored = node.chain.state.get(account_key(*addr));
  }
  std::optional<ByteView> view;
  if (stored) view = ByteView(*stored);
  nlohmann::json j;
  j["address"] = to_hex(*addr);
  // exists says only whether code is stored at the address; the balance comes from the account
  // record and is shown even when exists is false.
  j["exists"] = code.has_value();
  j["code_size"] = code ? nlohmann::json(code->size()) : nlohmann::json(nullptr);
  j["code_hash"] = code ? nlohmann::json(to_hex(code_id(*code))) : nlohmann::json(nullptr);
  j["balance"] = format_amount(account_from_stored(view).balance);
  return json_ok(j);
}

// Days as a floating-point number: the default period is 14.0, 36 hours 1.5.
double unbonding_days(const NodeState& node) {
  return static_cast<double>(node.chain.params.unbonding_ms) / 86'400'000.0;
}

std::string two_decimals(double v) {
  char buf[64];
  // "%.2f" rounds to two places; the values here are percentages from 0 to 100, far inside the
  // buffer.
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

ApiResponse validators(NodeState& node) {
  const Registry& reg = node.chain.registry;
  uint64_t total = 0;
  // The total leaves jailed validators out, so shares are of unjailed stake: stakes 300, 100 and a
  // jailed 600 give 75.00, 25.00 and 0.00.
  for (const ValidatorEntry& e : reg.validators)
    if (!e.jailed) total += e.stake;
  nlohmann::json list = nlohmann::json::array();
  for (size_t i = 0; i < reg.validators.size(); ++i) {
    const ValidatorEntry& e = reg.validators[i];
    const Address a = address(e.policy);
    nlohmann::json v;
    // number counts from 1 in registry order.
    v["number"] = i + 1;
    v["address"] = to_hex(a);
    v["owner"] = to_hex(e.owner);
    v["stake"] = format_amount(e.stake);
    v["share"] = e.jailed || total == 0 ? std::string("0.00")
                                        : two_decimals(static_cast<double>(e.stake) * 100.0 / static_cast<double>(total));
    v["jailed"] = e.jailed;
    v["missed"] = e.missed;
    // this_node compares the address derived from the entry's policy with the node's own validator
    // address.
    v["this_node"] = a == node.validator_address;
    list.push_back(std::move(v));
  }
  nlohmann::json j;
  j["min_stake"] = format_amount(node.chain.params.min_stake);
  j["unbonding_days"] = unbonding_days(node);
  j["max_missed_blocks"] = node.chain.params.max_missed_blocks;
  j["total_stake"] = format_amount(total);
  j["validators"] = std::move(list);
  j["removed"] = reg.removed.size();
  return json_ok(j);
}

ApiResponse own_standing(NodeState& node) {
  const Registry& reg = node.chain.registry;
  // The node's entry is found by its signing policy, but removal is looked up by its validator
  // address in reg.removed.
  const ValidatorEntry* entry = nullptr;
  for (const ValidatorEntry& e : reg.validators) {
    if (e.policy == node.signer.policy) {
      entry = &e;
      break;
    }
  }
  const bool removed = std::find(reg.removed.begin(), reg.removed.end(), node.validator_address) != reg.removed.end();
  nlohmann::json j;
  j["validator_policy"] = to_hex(encode(node.signer.policy));
  j["validator_address"] = to_hex(node.validator_address);
  // Both active and jailed are false when the node has no entry, and stake and owner are then
  // null.
  j["active"] = entry != nullptr && !entry->jailed;
  j["jailed"] = entry != nullptr && entry->jailed;
  j["removed"] = removed;
  j["stake"] = entry ? nlohmann::json(format_amount(entry->stake)) : nlohmann::json(nullptr);
  j["owner"] = entry ? nlohmann::json(to_hex(entry->owner)) : nlohmann::json(nullptr);
  j["min_stake"] = format_amount(node.chain.params.min_stake);
  j["unbonding_days"] = unbonding_days(node);
  return json_ok(j);
}

ApiResponse stake_proof(NodeState& node, const RequestContext& request, std::string_view segment) {
  // Refused with 403 unless the request passed the local-person test; the proof is signed over
  // this chain's id and the owner taken from the path.
  if (!request.is_local) return json_error(403, "Only the person running this node can stake behind it");
  auto owner = parse_address(segment);
  if (!owner) return bad_address();
  return json_ok({{"proof", to_hex(encode(node.engine.sign_stake_proof(node.chain.chain_id, *owner)))}});
}

ApiResponse unbonding(NodeState& node, std::string_view segment) {
  auto addr = parse_address(segment);
  if (!addr) return bad_address();
  nlohmann::json out = nlohmann::json::array();
  // Only entries owned by this address are listed; none gives an empty array, not a 404.
  for (const UnbondingEntry& u : node.chain.registry.unbonding) {
    if (u.owner == *addr) out.push_back({{"amount", format_amount(u.amount)}, {"release_ms", u.release_ms}});
  }
  return json_ok(out);
}

}  // namespace

namespace {

// Remembers where the outermost frame of a read-only call ended, so that a
// failure can be shown with its pc and host call beside the stored text.
struct WhereItEnded final : ExecutionObserver {
  std::optional<vm::RunOutcome> outcome;
  void frame_ended(const Address&, uint32_t depth, const vm::RunOutcome& o) override {
    // Frames at any other depth are ignored; each depth-0 end overwrites the one before.
    if (depth == 0) outcome = o;
  }
};

}  // namespace

ApiResponse run_queries(NodeState& node, const std::string& client, const outcome::RunQueries& admitted) {
  const StateView& state = admitted.state;
  // Receipts are sized up front, and each callback writes only its own index i.
  std::vector<Receipt> receipts(admitted.calls.size());
  WhereItEnded ended;
  // The runner may refuse the whole batch for this client, which answers 429 just as the query
  // window does.
  const bool ran = node.query_runner.run(client, admitted.calls.size(), [&](size_t i) {
    const auto& c = admitted.calls[i];
    // The observer is passed only for a single call, so the one WhereItEnded sees the frames of
    // that one call.
    QueryOptions options{c.value, c.gas, admitted.single ? &ended : nullptr};
    receipts[i] = query(state, state.height(), state.time_ms(), c.caller, c.contract, c.input, options);
  });
  if (!ran) return too_many_queries();
  if (admitted.single) {
    nlohmann::json j = receipt_json(receipts.front());
    // The stored failure text says what went wrong; the detail says where.
    if (!receipts.front().ok) {
      // When no failed outermost outcome was recorded, detail repeats the stored message.
      j["detail"] = ended.outcome && !ended.outcome->ok() ? vm::failure_detail(*ended.outcome)
                                                          : j["message"].get<std::string>();
    }
    return json_ok(j);
  }
  nlohmann::json out = nlohmann::json::array();
  for (const Receipt& r : receipts) out.push_back(receipt_json(r));
  return json_ok(out);
}

std::optional<Hash> parse_tx_id(std::string_view text) {
  // Exactly 64 hex digits; any other length is refused before decoding.
  if (text.size() != 64) return std::nullopt;
  return from_hex_array<32>(text);
}

nlohmann::json receipt_json(const Receipt& r) {
  nlohmann::json events = nlohmann::json::array();
  for (const auto& e : r.events) events.push_back({{"contract", to_hex(e.contract)}, {"data", to_hex(e.data)}});
  nlohmann::json j;
  j["ok"] = r.ok;
  j["gas_used"] = r.gas_used;
  j["output"] = to_hex(r.output);
  // Raw bytes here; invalid UTF-8 becomes U+FFFD when the answer is written
  // (json_text).
  j["message"] = r.ok ? nlohmann::json(nullptr) : nlohmann::json(std::string(r.output.begin(), r.output.end()));
  j["events"] = std::move(events);
  // created is null unless the receipt carries one.
  j["created"] = r.created ? nlohmann::json(to_hex(*r.created)) : nlohmann::json(nullptr);
  return j;
}

namespace handlers {

namespace {
ApiOutcome reply(ApiResponse r) { return outcome::Reply{std::move(r)}; }
}  // namespace

ApiOutcome status(NodeState& node, const RequestContext&, const Segments&) { return reply(z1::status(node)); }
ApiOutcome genesis(NodeState& node, const RequestContext&, const Segments&) {
  return reply(ApiResponse{"application/json", 200, genesis_json(node.genesis)});
}
// Handlers take their address or key from fixed path segments: seg[1] for account, proof,
// unbonding and contract, seg[2] for stake_proof's owner, and seg[1] with seg[3] for contract
// storage.
ApiOutcome account(NodeState& node, const RequestContext&, const Segments& seg) {
  return reply(z1::account(node, seg[1]));
}
ApiOutcome proof(NodeState& node, const RequestContext&, const Segments& seg) { return reply(z1::proof(node, seg[1])); }
ApiOutcome submit_tx(NodeState& node, const RequestContext& request, const Segments&) {
  return submit_transaction(node, request, true);
}
ApiOutcome query(NodeState& node, const RequestContext& request, const Segments&) { return one_query(node, request); }
ApiOutcome queries(NodeState& node, const RequestContext& request, const Segments&) {
  return many_queries(node, request);
}
ApiOutcome validators(NodeState& node, const RequestContext&, const Segments&) {
  return reply(z1::validators(node));
}
ApiOutcome own_standing(NodeState& node, const RequestContext&, const Segments&) {
  return reply(z1::own_standing(node));
}
ApiOutcome stake_proof(NodeState& node, const RequestContext& request, const Segments& seg) {
  return reply(z1::stake_proof(node, request, seg[2]));
}
ApiOutcome unbonding(NodeState& node, const RequestContext&, const Segments& seg) {
  return reply(z1::unbonding(node, seg[1]));
}
ApiOutcome contract(NodeState& node, const RequestContext&, const Segments& seg) {
  return reply(z1::contract(node, seg[1]));
}
ApiOutcome contract_storage(NodeState& node, const RequestContext&, const Segments& seg) {
  return reply(storage_slot(node, seg[1], seg[3]));
}
ApiOutcome faucet(NodeState& node, const RequestContext& request, const Segments&) {
  return faucet_request(node, request, false);
}
ApiOutcome faucet_direct(NodeState& node, const RequestContext& request, const Segments&) {
  return faucet_request(node, request, true);
}

}  // namespace handlers

}  // namespace z1
