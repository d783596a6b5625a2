// The HTTP service's request model, independent of the server library: what
// a handler sees, what it answers, the per-request steps every request goes
// through (`handle_request`), the `/api/` dispatch (`route_api`), static
// files, and the small helpers handlers share. Handlers are plain functions
// from request to answer, callable in tests without a socket.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/contracts.h"
#include "crypto/bytes.h"
#include "node/runtime/node_state.h"
#include "node/runtime/pool.h"

namespace z1 {

struct ApiResponse {
  std::string content_type;
  uint16_t status = 200;
  std::string body;
};

namespace outcome {
struct Reply {
  ApiResponse response;
};
// Answer, then hand the bytes (one encoded transaction) to the relay queue,
// for every peer but `from`, the one it came from.
struct ReplyAndRelay {
  Bytes bytes;
  ApiResponse response;
  std::optional<size_t> from;
};
// No faucet key here, but the chain has a faucet: pass the body on to peers.
struct RelayFaucet {
  std::string body;
};
// Read-only contract calls admitted by the query window: they run after the
// lock, against the state as it was when they were admitted. `single`: POST
// query (one receipt) rather than POST queries (an array of them).
struct RunQueries {
  struct Call {
    Address caller{};
    Address contract{};
    Bytes input;
    uint64_t value = 0;
    uint64_t gas = kQueryGas;
  };
  std::vector<Call> calls;
  bool single = false;
  StateView state;
};
}  // namespace outcome
using ApiOutcome = std::variant<outcome::Reply, outcome::ReplyAndRelay, outcome::RelayFaucet, outcome::RunQueries>;

struct RequestContext {
  std::string method;  // upper-case text as sent
  std::string path;    // target up to the first "?"
  std::string query;   // after the first "?", or empty
  std::string body;
  bool is_local = false;
  // Who asks, as far as fair shares go: the remote address.
  std::string client;
  // A submitted transaction's witness, already checked outside the lock.
  std::optional<WitnessVerdict> verdict;
};

// What arrives from the server library for one request.
struct HttpRequest {
  std::string method;
  std::string target;
  std::string remote_addr;  // empty when unknown
  // The port the request arrived on: the node's own, which names the
  // origin of the page it serves.
  uint16_t local_port = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // The length the client announced (Content-Length), when it did: a body
  // announced over the limit is refused without reading any of it.
  std::optional<uint64_t> declared_length;
  // Reads the body, at most `limit` + 1 bytes; false on a read failure.
  std::function<bool(size_t limit, std::string& body)> read_body;
  // True once the client has closed its connection: work done only for
  // its answer (the faucet's pass-on) may stop. Absent: never known gone.
  std::function<bool()> client_gone;
};

// Shared by all workers.
struct ServerContext {
  NodeState* node = nullptr;
  std::optional<std::string> site_folder;
  std::vector<std::string> peers;
  RelayQueue* relay = nullptr;
  // The node token (fresh_node_token): requests that carry it come from the
  // person at this node's console. Empty: nobody is local.
  std::string node_token;
};

// The five headers every answer carries after its Content-Type.
const std::vector<std::pair<std::string, std::string>>& common_headers();

ApiResponse handle_request(ServerContext& server, const HttpRequest& request);
// GET /metrics: the node's figures in the Prometheus text format.
ApiResponse metrics_page(ServerContext& server);

// An answer as it goes on the wire: `handle_request`'s answer, and the
// headers that follow the common ones. The wallet's files (every path
// outside "/api/") carry the page's security headers and are sent
// gzip-compressed when the client accepts it and a compressed copy exists.
struct WireAnswer {
  ApiResponse response;
  std::vector<std::pair<std::string, std::string>> headers;
};
WireAnswer answer_request(ServerContext& server, const HttpRequest& request);
// Compresses the built-in files once, so that no request waits for it.
void prepare_builtin_files();
// The `/api/` dispatch in two halves, for callers that hold the lock
// themselves: `route_api` answers the routes whose handlers run under the
// node lock (the caller holds it) and "Unknown API path" for the rest;
// `route_api_unlocked` answers the routes that take the lock themselves, if
// at all, and nothing for the rest. The server uses the route table
// directly (routes.h).
ApiOutcome route_api(NodeState& node, const RequestContext& request);
std::optional<ApiResponse> route_api_unlocked(NodeState& node, const RequestContext& request);

ApiResponse serve_static(const std::optional<std::string>& site_folder, std::string_view path);
std::string content_type_for(std::string_view name);
// The built-in web files; absent when `name` is not one of them.
std::optional<std::string_view> builtin_file(std::string_view name);

// The header in which the node's own page sends the node token.
inline constexpr const char* kNodeTokenHeader = "X-Node-Token";
inline constexpr const char* kNodeTokenHeaderLower = "x-node-token";

// The request comes from the person running this node. Loopback alone says
// little: a reverse proxy on this computer makes every internet client
// loopback, and any web page the person has open can reach the node from
// loopback too. So the request must also carry the node token, which only
// the console was given (once, and compared in constant time); carry no
// header a proxy adds (X-Forwarded-For, Forwarded, X-Real-IP,
// X-Forwarded-Host, Via, Fly-Client-IP); name this computer by a loopback
// name in its one Host header (a name rebound to 127.0.0.1 arrives with its
// own); come, by the browser's word, from the node's own page or the person
// (Origin, when sent, is the node's own; Sec-Fetch-Site, when sent, is
// "same-origin" or "none"). An empty `node_token` makes nobody local.
bool is_local(const HttpRequest& request, std::string_view node_token);

std::string json_text(const nlohmann::json& value);
ApiResponse json_ok(const nlohmann::json& value);
// A 200 JSON answer whose text is already written.
ApiResponse json_ok_text(std::string text);
ApiResponse json_error(uint16_t status, std::string_view message);

std::optional<std::string> query_param(std::string_view query, std::string_view key);
// (limit 1..100, default 25; before, 0 for no bound).
std::pair<uint64_t, uint64_t> page_params(std::string_view query);

// Body limits by path, from the route table: 8 MiB for the four
// node-to-node bodies, 200 KiB otherwise.
size_t body_limit(std::string_view path);

}  // namespace z1
