// The faucet: test coins for whoever asks, signed by the node that holds the
// faucet key; every other node passes requests on to its peers.
#include <atomic>
#include <chrono>

#include "core/transaction.h"
#include "crypto/policy.h"
#include "node/http/budgets.h"
#include "node/http/client.h"
#include "node/http/client_internal.h"
#include "node/http/routes.h"
#include "node/runtime/driver.h"

namespace z1 {

namespace {

constexpr uint64_t kGrantUnits = 100'000'000;
constexpr uint64_t kGrantMaxFee = 100'000;
constexpr std::chrono::seconds kGrantWait{30};
// Above this many remembered grants, the ones whose waiting time is over
// are dropped, so the map stays bounded by the grants of the last 30 s.
constexpr size_t kGrantsBeforeSweep = 4'096;

const char* kNoFaucet = "This node does not hold a faucet";
const char* kUnknownPath = "Unknown API path";

void forget_old_grants(NodeState& node, Instant now) {
  if (node.faucet_last_grant.size() < kGrantsBeforeSweep) return;
  absl::erase_if(node.faucet_last_grant, [&](const auto& entry) { return now - entry.second > kGrantWait; });
}

// "N" of the waiting message: whole seconds left, rounded down, plus one.
uint64_t seconds_to_wait(std::chrono::steady_clock::duration elapsed) {
  const auto left = kGrantWait - elapsed;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(left).count()) + 1;
}

std::string error_text(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return {};
  auto e = j.find("error");
  if (e == j.end() || !e->is_string()) return {};
  return e->get<std::string>();
}

}  // namespace

ApiOutcome faucet_request(NodeState& node, const RequestContext& request, bool direct) {
  if (!node.faucet_key) {
    if (direct || !node.genesis.faucet_address) return outcome::Reply{json_error(404, kNoFaucet)};
    return outcome::RelayFaucet{request.body};
  }
  auto j = nlohmann::json::parse(request.body, nullptr, false);
  if (!j.is_object()) return outcome::Reply{json_error(400, "Bad request")};
  auto field = j.find("address");
  if (field == j.end() || !field->is_string()) return outcome::Reply{json_error(400, "Bad request")};
  auto to = parse_address(field->get_ref<const std::string&>());
  if (!to) return outcome::Reply{bad_address()};

  const Instant now = node.clock->now();
  if (auto last = node.faucet_last_grant.find(*to); last != node.faucet_last_grant.end()) {
    const auto elapsed = now - last->second;
    if (elapsed <= kGrantWait) {
      return outcome::Reply{json_error(429, "This address just received test coins. Try again in " +
                                                std::to_string(seconds_to_wait(elapsed)) + " seconds.")};
    }
  }

  const AuthPolicy policy = single(node.faucet_key->public_key());
  const Address from = address(policy);
  auto [next_nonce, next_keys] = node.pool.next_account_state(from, node.chain);
  Transaction tx;
  tx.body.chain_id = node.chain.chain_id;
  tx.body.from = from;
  tx.body.nonce = next_nonce;
  tx.body.max_fee = kGrantMaxFee;
  tx.body.action = Action::Transfer{*to, kGrantUnits};
  if (next_keys == 0) tx.witness.policy = policy;
  tx.witness.sigs = sign_with(policy, {node.faucet_key.get()}, tx.body.sighash());
  const Bytes bytes = encode(tx);

  auto id = relay_offer(node, bytes);
  if (!id.ok()) return outcome::Reply{json_error(503, "The faucet could not send right now. Try again shortly.")};
  forget_old_grants(node, now);
  node.faucet_last_grant[*to] = now;
  return outcome::ReplyAndRelay{bytes, json_ok({{"id", to_hex(id.value())}}), std::nullopt};
}

// A peer that answers the direct route with "Unknown API path" predates it
// and may still hold the key, so its general route is tried. A peer that
// says it holds no faucet is skipped (its general route would only pass the
// request on again, possibly back here), and so is one that cannot be
// reached (its other route would not be reachable either). Any other answer
// goes back to the caller as it is.
//
// The pass-on runs on a handler thread, so it holds one while it waits:
// one short deadline for all peers together, a stop as soon as the client
// has gone, and a bound on how many run at once keep the other handler
// routes answering whatever the peers do.
ApiResponse faucet_pass_on(const std::vector<std::string>& peers, const std::string& body,
                           const std::function<bool()>& client_gone) {
  static std::atomic<int> running{0};
  if (running.fetch_add(1) >= kFaucetPassOnsAtOnce) {
    running.fetch_sub(1);
    return json_error(503, "The faucet is busy. Try again shortly.");
  }
  struct Leave {
    ~Leave() { running.fetch_sub(1); }
  } leave;
  const std::string type = "application/json";
  const auto deadline = std::chrono::steady_clock::now() + kFaucetPassOnTime;
  auto post = [&](const std::string& url) -> Result<HttpAnswer, std::string> {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || (client_gone && client_gone())) return Err(std::string("no time left"));
    return detail::http_post_within(url, type, body, left);
  };
  for (const std::string& peer : peers) {
    if (std::chrono::steady_clock::now() >= deadline || (client_gone && client_gone())) break;
    auto direct = post(peer + "/api/faucet/direct");
    if (!direct.ok()) continue;
    if (direct->status != 404) return ApiResponse{type, static_cast<uint16_t>(direct->status), direct->body};
    if (error_text(direct->body) != kUnknownPath) continue;
    auto general = post(peer + "/api/faucet");
    if (general.ok() && general->status != 404) {
      return ApiResponse{type, static_cast<uint16_t>(general->status), general->body};
    }
  }
  return json_error(503, "No reachable node holds the faucet");
}

}  // namespace z1
