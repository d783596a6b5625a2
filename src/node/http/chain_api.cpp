// The chain and account API: the JSON routes wallets and scripts use.
#include <algorithm>

#include "core/account.h"
#include "core/amount.h"
#include "core/genesis.h"
#include "node/http/routes.h"

namespace z1 {

namespace {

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
  j["avg_block_ms"] = times.size() < 2 ? nlohmann::json(nullptr)
                                       : nlohmann::json((times.back() - times.front()) / (times.size() - 1));
  std::optional<size_t> index;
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
  auto stored = node.chain.state.get(account_key(*addr));
  std::optional<ByteView> view;
  if (stored) view = ByteView(*stored);
  Account a = account_from_stored(view);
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

ApiResponse receipt(NodeState& node, std::string_view segment) {
  auto id = segment.size() == 64 ? from_hex_array<32>(segment) : std::nullopt;
  if (!id) return json_error(400, "Transaction id must be 64 hex characters");
  const StoredReceipt* r = node.receipts.find(*id);
  if (!r) return json_ok({{"found", false}});
  nlohmann::json events = nlohmann::json::array();
  for (const auto& e : r->receipt.events) events.push_back({{"contract", to_hex(e.contract)}, {"data", to_hex(e.data)}});
  nlohmann::json j;
  j["ok"] = r->receipt.ok;
  j["gas_used"] = r->receipt.gas_used;
  j["output"] = to_hex(r->receipt.output);
  j["message"] = r->receipt.ok ? nlohmann::json(nullptr)
                               : nlohmann::json(std::string(r->receipt.output.begin(), r->receipt.output.end()));
  j["events"] = events;
  j["created"] = r->receipt.created ? nlohmann::json(to_hex(*r->receipt.created)) : nlohmann::json(nullptr);
  j["found"] = true;
  j["height"] = r->height;
  return json_ok(j);
}

}  // namespace

std::optional<ApiOutcome> route_chain_api(NodeState& node, const RequestContext& request,
                                          const std::vector<std::string_view>& seg) {
  const bool get = request.method == "GET";
  const bool post = request.method == "POST";
  const size_t n = seg.size();
  if (post && n == 1 && seg[0] == "tx") return submit_transaction(node, request, true);
  if (get && n == 1 && seg[0] == "status") return outcome::Reply{status(node)};
  if (get && n == 1 && seg[0] == "genesis") {
    return outcome::Reply{ApiResponse{"application/json", 200, genesis_json(node.genesis)}};
  }
  if (get && n == 2 && seg[0] == "account") return outcome::Reply{account(node, seg[1])};
  if (get && n == 2 && seg[0] == "receipt") return outcome::Reply{receipt(node, seg[1])};
  return std::nullopt;
}

}  // namespace z1
