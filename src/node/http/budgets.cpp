/*
 * Counts connections, handler slots and body bytes, per client key and in total, all behind one
 * mutex, so the server can refuse at once instead of queueing. set_descriptors sets the two
 * connection ceilings. Each successful open, start or take is matched by its close, end or give,
 * and a client's record is erased once both its counts reach zero.
 */
#include "node/http/budgets.h"

#include <algorithm>

#include "node/http/routes.h"

namespace z1 {

namespace {

// Descriptors kept back even from configured peers, for the node's own
// files and the connections it makes itself.
constexpr size_t kOwnUse = 16;

}  // namespace

size_t handler_routes_per_client(const HttpRequest& request) {
  const std::string_view target = request.target;
  // The route is found by method and the target with its query string cut off; an unknown route,
  // or a row with a zero in-flight budget, gets kHandlerRoutesPerClient.
  const Route* route = find_route(request.method, target.substr(0, target.find('?')));
  if (route == nullptr || route->budget.in_flight == 0) return kHandlerRoutesPerClient;
  return route->budget.in_flight;
}

void ClientBudgets::set_descriptors(size_t descriptors, size_t in_use) {
  std::lock_guard<std::mutex> hold(mu_);
  // With 4096 descriptors and 100 in use: reserve max(64, 256) = 256, free 3996, anonymous and
  // local together 3740, peers 3980.
  const size_t reserve = std::max(kPeerReserveLeast, descriptors / kPeerReserveShare);
  const size_t free = descriptors > in_use ? descriptors - in_use : 0;
  anonymous_limit_ = free > reserve ? free - reserve : 0;
  peer_limit_ = free > kOwnUse ? free - kOwnUse : 0;
}

bool ClientBudgets::open_connection(const std::string& client, Kind kind) {
  std::lock_guard<std::mutex> hold(mu_);
  // Local clients share the anonymous ceiling but get the trusted per-client share below.
  const size_t total_limit = kind == Kind::Peer ? peer_limit_ : anonymous_limit_;
  if (connections_ >= total_limit) return false;
  Counts& counts = clients_[client];
  const size_t own_limit = kind == Kind::Anonymous ? kConnectionsPerClient : kConnectionsPerTrustedClient;
  if (counts.connections >= own_limit) return false;
  ++counts.connections;
  ++connections_;
  return true;
}

void ClientBudgets::close_connection(const std::string& client) {
  std::lock_guard<std::mutex> hold(mu_);
  auto it = clients_.find(client);
  if (it == clients_.end() || it->second.connections == 0) return;
  --it->second.connections;
  --connections_;
  forget_if_idle(client);
}

bool ClientBudgets::start_handler(const std::string& client, size_t per_client) {
  std::lock_guard<std::mutex> hold(mu_);
  if (handlers_ >= kHandlerQueue) return false;
  Counts& counts = clients_[client];
  if (counts.handlers >= per_client) {
    // The lookup above may have just created this record; dropping it keeps refused newcomers out
    // of the map.
    forget_if_idle(client);
    return false;
  }
  ++counts.handlers;
  ++handlers_;
  return true;
}

void ClientBudgets::end_handler(const std::string& client) {
  std::lock_guard<std::mutex> hold(mu_);
  auto it = clients_.find(client);
  if (it == clients_.end() || it->second.handlers == 0) return;
  --it->second.handlers;
  --handlers_;
  forget_if_idle(client);
}

bool ClientBudgets::take_body(size_t bytes) {
  std::lock_guard<std::mutex> hold(mu_);
  // Written as a subtraction so nothing overflows; body_bytes_ never exceeds kBodiesInFlight, so
  // it cannot underflow either.
  if (bytes > kBodiesInFlight - body_bytes_) return false;
  body_bytes_ += bytes;
  return true;
}

void ClientBudgets::give_body(size_t bytes) {
  std::lock_guard<std::mutex> hold(mu_);
  // Giving back more than is held clamps at zero instead of wrapping.
  body_bytes_ -= std::min(bytes, body_bytes_);
}

size_t ClientBudgets::connections() const {
  std::lock_guard<std::mutex> hold(mu_);
  return connections_;
}

size_t ClientBudgets::body_bytes() const {
  std::lock_guard<std::mutex> hold(mu_);
  return body_bytes_;
}

// Called with mu_ held.
void ClientBudgets::forget_if_idle(const std::string& client) {
  auto it = clients_.find(client);
  if (it != clients_.end() && it->second.connections == 0 && it->second.handlers == 0) clients_.erase(it);
}

}  // namespace z1
