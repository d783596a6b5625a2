#include "node/http/api.h"

#include <algorithm>
#include <mutex>

#include "core/account.h"
#include "core/amount.h"
#include "core/genesis.h"
#include "node/cli/cli.h"
#include "node/runtime/driver.h"
#include "node/store/data_folder.h"
#include "token/token_elf.h"

namespace z1 {

namespace {

constexpr size_t kNodeBodyLimit = 8'388'608;
constexpr size_t kWalletBodyLimit = 204'800;

const char* kJson = "application/json";

std::vector<std::string_view> segments(std::string_view rest) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = rest.find('/', start);
    if (at == std::string_view::npos) {
      out.push_back(rest.substr(start));
      return out;
    }
    out.push_back(rest.substr(start, at - start));
    start = at + 1;
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& common_headers() {
  static const std::vector<std::pair<std::string, std::string>> headers = {
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Headers", "Content-Type"},
      {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
      {"Cache-Control", "no-store"},
  };
  return headers;
}

// Text taken from outside (a contract's failure output) may be invalid UTF-8;
// such sequences are written as U+FFFD rather than failing the answer.
std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ApiResponse json_ok(const nlohmann::json& value) { return ApiResponse{kJson, 200, json_text(value)}; }

ApiResponse json_error(uint16_t status, std::string_view message) {
  nlohmann::json body = {{"error", std::string(message)}};
  return ApiResponse{kJson, status, json_text(body)};
}

bool is_local(const std::string& remote_addr, const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    std::string n = lower(name);
    if (n == "fly-client-ip" || n == "x-forwarded-for") return false;
  }
  if (remote_addr == "::1") return true;
  std::string_view a = remote_addr;
  if (a.starts_with("::ffff:")) a.remove_prefix(7);
  return a.starts_with("127.");
}

std::optional<std::string> query_param(std::string_view query, std::string_view key) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view piece = query.substr(start, end - start);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == key) return std::string(piece.substr(eq + 1));
    start = end + 1;
  }
  return std::nullopt;
}

std::pair<uint64_t, uint64_t> page_params(std::string_view query) {
  std::optional<std::string> limit_text, before_text;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view piece = query.substr(start, end - start);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      std::string_view k = piece.substr(0, eq);
      if (k == "limit") limit_text = std::string(piece.substr(eq + 1));
      if (k == "before") before_text = std::string(piece.substr(eq + 1));
    }
    start = end + 1;
  }
  uint64_t limit = 25;
  if (limit_text)
    if (auto v = parse_u64(*limit_text)) limit = *v;
  limit = std::clamp<uint64_t>(limit, 1, 100);
  uint64_t before = 0;
  if (before_text)
    if (auto v = parse_u64(*before_text)) before = *v;
  return {limit, before};
}

size_t body_limit(std::string_view path) {
  if (path == "/api/block" || path == "/api/commit" || path == "/api/evidence" || path == "/api/consensus") {
    return kNodeBodyLimit;
  }
  return kWalletBodyLimit;
}

std::string content_type_for(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const char* octet = "application/octet-stream";
  if (last.empty() || last == ".." || last.find('.', 1) == std::string_view::npos) return octet;
  std::string_view ext = last.substr(last.rfind('.') + 1);
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "js") return "text/javascript; charset=utf-8";
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "wasm") return "application/wasm";
  if (ext == "json") return "application/json";
  return octet;
}

std::optional<std::string_view> builtin_file(std::string_view name) {
  if (name == "token.elf") {
    return std::string_view(reinterpret_cast<const char*>(z1_token_elf), z1_token_elf_size);
  }
  return std::nullopt;
}

ApiResponse serve_static(const std::optional<std::string>& site_folder, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string name = path.empty() ? "index.html" : std::string(path);
  const ApiResponse not_found = json_error(404, "Not found");
  if (name.find('\\') != std::string::npos) return not_found;
  for (std::string_view seg : segments(name))
    if (seg.empty() || seg.front() == '.') return not_found;
  if (site_folder) {
    auto data = read_whole_file(join_path(*site_folder, name));
    if (!data) return not_found;
    return ApiResponse{content_type_for(name), 200, std::string(data->begin(), data->end())};
  }
  auto file = builtin_file(name);
  if (!file) return not_found;
  return ApiResponse{content_type_for(name), 200, std::string(*file)};
}

namespace {

std::optional<Address> parse_address(std::string_view text) {
  return from_hex_array<32>(trim_white_space(text));
}

ApiResponse bad_address() { return json_error(400, "Address must be 64 hex characters"); }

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

ApiOutcome submit(NodeState& node, const RequestContext& request, bool relay) {
  ByteView bytes = as_bytes(request.body);
  auto id = relay_offer(node, bytes, request.verdict);
  if (!id.ok()) return outcome::Reply{json_error(400, id.error())};
  ApiResponse ok = json_ok({{"id", to_hex(id.value())}});
  if (!relay) return outcome::Reply{ok};
  return outcome::ReplyAndRelay{Bytes(bytes.begin(), bytes.end()), ok};
}

}  // namespace

ApiOutcome route_api(NodeState& node, const RequestContext& request) {
  std::vector<std::string_view> seg = segments(std::string_view(request.path).substr(5));
  const bool get = request.method == "GET";
  const bool post = request.method == "POST";
  const size_t n = seg.size();
  for (std::string_view s : seg)
    if (s.empty()) return outcome::Reply{json_error(404, "Unknown API path")};
  if (post && n == 1 && seg[0] == "tx") return submit(node, request, true);
  if (post && n == 2 && seg[0] == "tx" && seg[1] == "relay") return submit(node, request, false);
  if (get && n == 1 && seg[0] == "status") return outcome::Reply{status(node)};
  if (get && n == 1 && seg[0] == "genesis") {
    return outcome::Reply{ApiResponse{kJson, 200, genesis_json(node.genesis)}};
  }
  if (get && n == 2 && seg[0] == "account") return outcome::Reply{account(node, seg[1])};
  if (get && n == 2 && seg[0] == "receipt") return outcome::Reply{receipt(node, seg[1])};
  return outcome::Reply{json_error(404, "Unknown API path")};
}

ApiResponse handle_request(ServerContext& server, const HttpRequest& request) {
  RequestContext ctx;
  ctx.method = request.method;
  size_t q = request.target.find('?');
  ctx.path = request.target.substr(0, q);
  if (q != std::string::npos) ctx.query = request.target.substr(q + 1);
  ctx.is_local = is_local(request.remote_addr, request.headers);

  if (ctx.method == "OPTIONS") return ApiResponse{"text/plain", 204, ""};
  if (ctx.path.size() >= 5 && ctx.path.starts_with("/api/")) {
    const size_t limit = body_limit(ctx.path);
    if (request.read_body && !request.read_body(limit, ctx.body)) {
      return json_error(400, "Could not read the request");
    }
    if (ctx.body.size() > limit) return json_error(413, "Request too large");
    // A submitted transaction's witness is checked before the lock is taken;
    // the verdict holds for the policy it was checked against.
    if (ctx.method == "POST" && (ctx.path == "/api/tx" || ctx.path == "/api/tx/relay")) {
      auto tx = decode_exact<Transaction>(as_bytes(ctx.body));
      if (tx.ok()) {
        std::optional<AuthPolicy> policy = tx->witness.policy;
        if (!policy) {
          std::lock_guard<std::mutex> hold(server.node->lock);
          policy = server.node->pool.known_policy(tx->body.from, server.node->chain);
        }
        if (policy) ctx.verdict = verify_witness(tx.value(), *policy);
      }
    }
    ApiOutcome out;
    {
      std::lock_guard<std::mutex> hold(server.node->lock);
      out = route_api(*server.node, ctx);
    }
    if (auto* reply = std::get_if<outcome::Reply>(&out)) return std::move(reply->response);
    if (auto* relay = std::get_if<outcome::ReplyAndRelay>(&out)) {
      if (server.relay) server.relay->put(std::move(relay->bytes));
      return std::move(relay->response);
    }
    return json_error(503, "No reachable node holds the faucet");
  }
  if (ctx.method == "GET") return serve_static(server.site_folder, ctx.path);
  return json_error(404, "Not found");
}

}  // namespace z1
