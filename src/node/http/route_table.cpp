// The route table. A new route is one row here and its handler; the
// dispatch, the server's choice between the loop and the handler pool, the
// body limits and the per-client budgets all come from the row.
#include <algorithm>
#include <mutex>

#include "crypto/fault.h"
#include "node/http/routes.h"

namespace z1 {

namespace {

using namespace handlers;

// Requests of one client a route may have on the handler pool at once.
constexpr ClientBudget kOnLoop{0};
// The wallet's and explorer's reads that may wait for the index or the disk.
constexpr ClientBudget kReads{4};
// What peers push and fetch in bulk: a peer keeps a few of these in flight.
constexpr ClientBudget kPeerBulk{8};
// Requests that wait on others (the faucet's peers) or sign (the stake
// consent): a person asks for one at a time.
constexpr ClientBudget kOneByOne{2};

// Answered on the loop (`may_wait` false): small answers from memory under
// the node lock that wallets and peers ask for most, and the transaction
// and message intakes, whose work under the lock is bounded.
constexpr Route kRoutes[] = {
    // method path after /api/                  handler               lock        may_wait budget     metrics     body limit
    {"GET",  "status",                          status,               Lock::Held, false, kOnLoop,   "chain"},
    {"GET",  "genesis",                         genesis,              Lock::Held, false, kOnLoop,   "chain"},
    {"GET",  "node",                            own_standing,         Lock::Held, false, kOnLoop,   "chain"},
    {"GET",  "validators",                      validators,           Lock::Held, false, kOnLoop,   "chain"},
    {"GET",  "account/{address}",               account,              Lock::Held, false, kOnLoop,   "chain"},
    {"GET",  "proof/{address}",                 proof,                Lock::Held, true,  kReads,    "chain"},
    {"GET",  "light/{height}",                  light_block,          Lock::Own,  true,  kReads,    "chain"},
    {"GET",  "unbonding/{address}",             unbonding,            Lock::Held, true,  kReads,    "chain"},
    {"GET",  "contract/{address}",              contract,             Lock::Own,  true,  kReads,    "chain"},
    {"GET",  "contract/{address}/storage/{key}", contract_storage,    Lock::Held, true,  kReads,    "chain"},
    {"GET",  "node/stake-proof/{owner}",        stake_proof,          Lock::Held, true,  kOneByOne, "chain"},
    {"GET",  "receipt/{id}",                    receipt,              Lock::Own,  true,  kReads,    "chain"},
    {"GET",  "fees",                            fees,                 Lock::Own,  true,  kReads,    "chain"},
    {"POST", "tx",                              submit_tx,            Lock::Held, false, kOnLoop,   "submit"},
    {"POST", "query",                           query,                Lock::Held, true,  kReads,    "query"},
    {"POST", "queries",                         queries,              Lock::Held, true,  kReads,    "query"},
    {"POST", "faucet",                          faucet,               Lock::Held, true,  kOneByOne, "faucet"},
    {"POST", "faucet/direct",                   faucet_direct,        Lock::Held, true,  kOneByOne, "faucet"},

    {"POST", "tx/relay",                        relayed_tx,           Lock::Held, false, kOnLoop,   "peer"},
    {"GET",  "txs/{from}",                      feed_page,            Lock::Held, true,  kPeerBulk, "peer"},
    {"POST", "block",                           take_block,           Lock::Held, true,  kPeerBulk, "peer", kNodeBodyLimit},
    {"GET",  "block/{height}/raw",              raw_block,            Lock::Own,  true,  kPeerBulk, "peer"},
    {"GET",  "checkpoint",                      checkpoint_manifest,  Lock::Own,  true,  kPeerBulk, "peer"},
    {"GET",  "checkpoint/{height}/{piece}",     checkpoint_piece,     Lock::Own,  true,  kPeerBulk, "peer"},
    {"GET",  "commit",                          latest_commit,        Lock::Held, false, kOnLoop,   "peer"},
    {"POST", "commit",                          take_commit,          Lock::Held, false, kOnLoop,   "peer", kNodeBodyLimit},
    {"GET",  "evidence",                        evidence,             Lock::Held, false, kOnLoop,   "peer"},
    {"POST", "evidence",                        take_evidence,        Lock::Held, true,  kPeerBulk, "peer", kNodeBodyLimit},
    {"GET",  "consensus/{height}/{from}",       messages,             Lock::Held, false, kOnLoop,   "peer"},
    {"POST", "consensus",                       take_messages,        Lock::Held, false, kOnLoop,   "peer", kNodeBodyLimit},

    {"GET",  "pending",                         pending,              Lock::Own,  true,  kReads,    "explorer"},
    {"GET",  "blocks",                          blocks,               Lock::Own,  true,  kReads,    "explorer"},
    {"GET",  "transactions",                    transactions,         Lock::Own,  true,  kReads,    "explorer"},
    {"GET",  "contracts",                       contracts,            Lock::Own,  true,  kReads,    "explorer"},
    {"GET",  "events",                          events,               Lock::Own,  true,  kReads,    "explorer"},
    {"GET",  "block/{height}",                  block,                Lock::Own,  true,  kReads,    "explorer"},
    {"GET",  "tx/{id}",                         tx,                   Lock::Own,  true,  kReads,    "explorer"},
    {"GET",  "address/{address}",               address,              Lock::Own,  true,  kReads,    "explorer"},
    {"GET",  "address/{address}/transactions",  address_transactions, Lock::Own,  true,  kReads,    "explorer"},
    {"GET",  "search/{text}",                   search,               Lock::Own,  true,  kReads,    "explorer"},
    {"GET",  "dex/events",                      dex_events,           Lock::Own,  true,  kReads,    "dex"},
    {"GET",  "dex/pair",                        dex_pair,             Lock::Own,  true,  kReads,    "dex"},
    {"GET",  "dex/asset",                       dex_asset,            Lock::Own,  true,  kReads,    "dex"},
    {"GET",  "dex/totals",                      dex_totals,           Lock::Own,  true,  kReads,    "dex"},
    {"GET",  "dex/latest-block",                dex_latest_block,     Lock::Own,  true,  kReads,    "dex"},
};

// A row's path split once: an empty part stands for "{name}".
struct Pattern {
  const Route* route;
  std::vector<std::string_view> parts;
};

std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t at = path.find('/', start);
    out.push_back(path.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

const std::vector<Pattern>& patterns() {
  static const std::vector<Pattern> all = [] {
    std::vector<Pattern> out;
    for (const Route& r : kRoutes) {
      std::vector<std::string_view> parts = split(r.path);
      for (std::string_view& p : parts)
        if (p.starts_with("{")) p = {};
      out.push_back(Pattern{&r, std::move(parts)});
    }
    return out;
  }();
  return all;
}

// `rest`: the path after "/api/". No segment may be empty.
bool matches(const Pattern& p, std::string_view rest) {
  size_t from = 0;
  for (size_t i = 0; i < p.parts.size(); ++i) {
    const size_t slash = rest.find('/', from);
    const bool last = i + 1 == p.parts.size();
    if (last != (slash == std::string_view::npos)) return false;
    const std::string_view segment = rest.substr(from, last ? std::string_view::npos : slash - from);
    if (segment.empty()) return false;
    if (!p.parts[i].empty() && p.parts[i] != segment) return false;
    from = slash + 1;
  }
  return true;
}

}  // namespace

std::span<const Route> route_table() { return kRoutes; }

const Route* find_route(std::string_view method, std::string_view path) {
  if (!path.starts_with("/api/")) return nullptr;
  const std::string_view rest = path.substr(5);
  for (const Pattern& p : patterns()) {
    if (p.route->method == method && matches(p, rest)) return p.route;
  }
  return nullptr;
}

ApiOutcome call_route(const Route& route, NodeState& node, const RequestContext& request, const Segments& segments) {
  if (route.lock == Lock::Own) return route.handler(node, request, segments);
  std::lock_guard<std::mutex> hold(node.lock);
  return route.handler(node, request, segments);
}

// The largest limit of any row for this path, whatever its method, so that
// a body is refused or read the same way before the method is looked at.
size_t body_limit(std::string_view path) {
  if (!path.starts_with("/api/")) return kWalletBodyLimit;
  size_t limit = kWalletBodyLimit;
  for (const Pattern& p : patterns()) {
    if (matches(p, path.substr(5))) limit = std::max(limit, p.route->body_limit);
  }
  return limit;
}

ApiResponse unknown_api_path() { return json_error(404, "Unknown API path"); }

ApiOutcome route_api(NodeState& node, const RequestContext& request) {
  const Route* route = find_route(request.method, request.path);
  if (route == nullptr || route->lock != Lock::Held) return outcome::Reply{unknown_api_path()};
  return route->handler(node, request, api_segments(request.path));
}

std::optional<ApiResponse> route_api_unlocked(NodeState& node, const RequestContext& request) {
  const Route* route = find_route(request.method, request.path);
  if (route == nullptr || route->lock != Lock::Own) return std::nullopt;
  ApiOutcome out = route->handler(node, request, api_segments(request.path));
  auto* reply = std::get_if<outcome::Reply>(&out);
  if (reply == nullptr) fault_stop("a route without the node lock answers at once");
  return std::move(reply->response);
}

}  // namespace z1
