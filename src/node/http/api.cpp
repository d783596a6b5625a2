/*
 * Answers the node's HTTP requests. handle_request splits the target into path and query, decides
 * whether the caller counts as local, and sends OPTIONS, "/metrics", "/api/..." routes and static
 * files each their own way. API routes return an outcome variant that says whether to reply,
 * relay, run queries or pass a faucet request on to peers. answer_request wraps that answer in
 * page headers and, for built-in files, a gzip body made once by compressed_builtins. The node
 * lock is taken for the metrics copy and for policy lookups; prepare_builtin_files lets startup
 * pay for compression before any request does.
 */
#include "node/http/api.h"

#include "node/http/routes.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "core/account.h"
#include "core/amount.h"
#include "core/genesis.h"
#include "node/cli/cli.h"
#include "node/metrics/metrics.h"
#include "node/runtime/driver.h"
#include "node/runtime/relay.h"
#include "node/store/data_folder.h"
#include "token/token_elf.h"
#include "wasm/web_files.h"

namespace z1 {

namespace {

const char* kJson = "application/json";

// Splits at every separator and keeps empty pieces: "a//b/" gives "a", "", "b", "". Empty text
// gives one empty piece, so callers can always read element 0.
std::vector<std::string_view> segments_of(std::string_view rest, char separator) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = rest.find(separator, start);
    if (at == std::string_view::npos) {
      out.push_back(rest.substr(start));
      return out;
    }
    out.push_back(rest.substr(start, at - start));
    start = at + 1;
  }
}

std::vector<std::string_view> segments(std::string_view rest) { return segments_of(rest, '/'); }

// Only ASCII A to Z are folded; every other byte is left as it is.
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
      {"Access-Control-Allow-Headers", "Content-Type, X-Node-Token"},
      {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
      {"Cache-Control", "no-store"},
  };
  return headers;
}

// Text taken from outside (a contract's failure output) may be invalid UTF-8;
// such sequences are written as U+FFFD rather than failing the answer.
std::string json_text(const nlohmann::json& value) {
  // -1 means compact output; false leaves non-ASCII unescaped; the replace handler puts U+FFFD
  // where the text is not valid UTF-8.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ApiResponse json_ok(const nlohmann::json& value) { return ApiResponse{kJson, 200, json_text(value)}; }
ApiResponse json_ok_text(std::string text) { return ApiResponse{kJson, 200, std::move(text)}; }

// The body is always {"error": message}, with the message as given.
ApiResponse json_error(uint16_t status, std::string_view message) {
  nlohmann::json body = {{"error", std::string(message)}};
  return ApiResponse{kJson, status, json_text(body)};
}

namespace {

bool is_loopback(std::string_view a) {
  if (a == "::1") return true;
  if (a.starts_with("::ffff:")) a.remove_prefix(7);
  return a.starts_with("127.");
}

// "localhost", "127.0.0.1" or "[::1]", with or without a port.
bool names_loopback(std::string_view host) {
  std::string h = lower(host);
  std::string_view name = h;
  // A bracketed name such as "[::1]" ends in "]", so its colons are not taken for a port.
  // "[::1]:8080" and "localhost:8080" lose ":8080"; "localhost:" and "localhost:80a" are refused.
  if (size_t colon = name.rfind(':'); colon != std::string_view::npos && !name.ends_with("]")) {
    std::string_view port = name.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    name = name.substr(0, colon);
  }
  return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
}

// Equal texts, in a time that does not depend on where they first differ.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from ending the loop at the first difference, so every byte is
  // always visited.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

bool is_local(const HttpRequest& request, std::string_view node_token) {
  if (node_token.empty() || !is_loopback(request.remote_addr)) return false;
  const std::string port = std::to_string(request.local_port);
  int hosts = 0, tokens = 0, fetch_sites = 0;
  bool token_matches = false;
  for (const auto& [name, value] : request.headers) {
    const std::string n = lower(name);
    // Whatever a proxy in front of the node may add: the request then comes
    // from somebody else, whose address the loopback peer says nothing of.
    if (n == "fly-client-ip" || n == "x-forwarded-for" || n == "forwarded" || n == "x-real-ip" ||
        n == "x-forwarded-host" || n == "via") {
      return false;
    }
    if (n == "host") {
      if (++hosts > 1 || !names_loopback(value)) return false;
    }
    if (n == "origin" && value != "http://localhost:" + port && value != "http://127.0.0.1:" + port) return false;
    if (n == kNodeTokenHeaderLower) {
      ++tokens;
      token_matches = same_secret(value, node_token);
    }
    // The browser's word on who made the request: only the node's own page,
    // or the person typing the address, may ask.
    if (n == "sec-fetch-site") {
      const std::string site = lower(value);
      if (++fetch_sites > 1 || (site != "same-origin" && site != "none")) return false;
    }
  }
  // token_matches only reflects the last token header seen, which is why exactly one token header
  // is required.
  return hosts == 1 && tokens == 1 && token_matches;
}

// Returns the value of the first piece whose key matches, with no percent-decoding. A piece
// without "=" is skipped. For "a=1&b=2" with key "b" the answer is "2".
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

// Unlike query_param, a later "limit" or "before" replaces an earlier one. Text that does not
// parse keeps the default. The limit is held to 1..100, so "limit=0" gives 1 and "limit=500" gives
// 100. A missing "before" is 0.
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

// Only the last path part is looked at, and the text after its final dot is the extension, matched
// case-sensitively: "a/b.min.js" gives JavaScript. Names with no dot after the first character,
// such as "README" or ".css", get octet-stream.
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

// "token.elf" comes from the embedded byte array; any other name must match a web file's name
// exactly.
std::optional<std::string_view> builtin_file(std::string_view name) {
  if (name == "token.elf") {
    return std::string_view(reinterpret_cast<const char*>(z1_token_elf), z1_token_elf_size);
  }
  for (const WebFile& file : web_files())
    if (file.name == name) return file.bytes;
  return std::nullopt;
}

// Leading slashes are removed and an empty path becomes "index.html". Backslashes are refused, and
// so is any segment that is empty or starts with a dot, which rules out "..", hidden names and
// "a//b". When a site folder is set, only that folder is served: a file missing there is a 404,
// with no fallback to the built-in files.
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

// Drops the five characters of "/api/", so "/api/tx/relay" gives "tx", "relay". It relies on the
// caller having checked that prefix first.
Segments api_segments(std::string_view path) { return segments(path.substr(5)); }

// Surrounding white space is trimmed, then the text must be exactly 32 bytes' worth of hex.
std::optional<Address> parse_address(std::string_view text) {
  return from_hex_array<32>(trim_white_space(text));
}

ApiResponse bad_address() { return json_error(400, "Address must be 64 hex characters"); }

// relay_offer is given the witness verdict that handle_request found before taking the lock. A
// refusal becomes a 400 carrying its text. Without relay, only the id is answered. With relay, the
// submission time is recorded and a copy of the bytes goes back for the relay queue, along with
// `from`.
ApiOutcome submit_transaction(NodeState& node, const RequestContext& request, bool relay,
                              std::optional<size_t> from) {
  ByteView bytes = as_bytes(request.body);
  auto id = relay_offer(node, bytes, request.verdict);
  if (!id.ok()) return outcome::Reply{json_error(400, id.error())};
  ApiResponse ok = json_ok({{"id", to_hex(id.value())}});
  if (!relay) return outcome::Reply{ok};
  node.metrics.submissions.taken(id.value(), node.clock->now());
  return outcome::ReplyAndRelay{Bytes(bytes.begin(), bytes.end()), ok, from};
}

namespace {

// The node lock when it comes free within `bound`; not owned otherwise.
std::unique_lock<std::mutex> lock_within(std::mutex& m, std::chrono::milliseconds bound) {
  // Polls every 200 microseconds until `bound` has passed. The lock it returns may not be owned,
  // so callers must check owns_lock.
  std::unique_lock<std::mutex> hold(m, std::try_to_lock);
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!hold.owns_lock() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    (void)hold.try_lock();
  }
  return hold;
}

}  // namespace

// The node's figures: copied under the lock, written out after it. A page
// is most wanted when the node is in trouble, so it never waits long for
// the lock: when that is busy the tick thread's newest copy is shown.
ApiResponse metrics_page(ServerContext& server) {
  NodeState& node = *server.node;
  MetricsSnapshot snapshot;
  // The lock is released before the copy is stored, so other work on the node does not wait for
  // the store.
  if (std::unique_lock<std::mutex> hold = lock_within(node.lock, kMetricsLockWait); hold.owns_lock()) {
    snapshot = snapshot_metrics(node);
    hold.unlock();
    node.metrics_copy.put(snapshot, std::chrono::steady_clock::now());
  } else if (auto copy = node.metrics_copy.get()) {
    snapshot = std::move(copy->first);
    snapshot.copy_age_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - copy->second).count();
    snapshot.now_ms = node.clock->wall_ms();
  } else {
    // This is reached only when the lock stayed busy and no copy has been stored yet.
    return json_error(503, "The node is busy; try again shortly");
  }
  OutsideFigures outside = outside_figures();
  if (server.relay) outside.relay_queued = server.relay->size();
  // Fixed before the server starts; its figures have their own locks.
  if (const Relay* relay = node.relay) {
    for (const Relay::PeerFigures& f : relay->figures()) {
      outside.relay_peers.push_back(RelayPeerFigures{f.url, f.queued, f.queued_bytes, f.dropped});
    }
  }
  return ApiResponse{std::string(kMetricsContentType), 200, format_metrics(snapshot, outside)};
}

ApiResponse handle_request(ServerContext& server, const HttpRequest& request) {
  RequestContext ctx;
  ctx.method = request.method;
  // The target splits at its first '?'; without one, the query stays empty.
  size_t q = request.target.find('?');
  ctx.path = request.target.substr(0, q);
  if (q != std::string::npos) ctx.query = request.target.substr(q + 1);
  ctx.is_local = is_local(request, server.node_token);
  // The client address loses its IPv4-mapped prefix, the same form that is_loopback accepts.
  ctx.client = request.remote_addr.starts_with("::ffff:") ? request.remote_addr.substr(7) : request.remote_addr;

  // Every OPTIONS request, whatever the path, gets an empty 204; the CORS headers are left to the
  // caller.
  if (ctx.method == "OPTIONS") return ApiResponse{"text/plain", 204, ""};
  if (ctx.method == "GET" && ctx.path == "/metrics") return metrics_page(server);
  if (ctx.path.size() >= 5 && ctx.path.starts_with("/api/")) {
    const size_t limit = body_limit(ctx.path);
    // A declared length over the route's limit is refused before any body is read. The size is
    // checked again after reading, whatever the reader did.
    if (request.declared_length && *request.declared_length > limit) return json_error(413, "Request too large");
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
        // When the witness carries no policy, the known policy is looked up under the node lock. A
        // body that does not decode, or whose policy is unknown, leaves the verdict unset for the
        // route to deal with.
        if (!policy) {
          std::lock_guard<std::mutex> hold(server.node->lock);
          policy = server.node->pool.known_policy(tx->body.from, server.node->chain);
        }
        if (policy) ctx.verdict = verify_witness(tx.value(), *policy, server.node->signatures);
      }
    }
    const Route* route = find_route(ctx.method, ctx.path);
    if (route == nullptr) return unknown_api_path();
    ApiOutcome out = call_route(*route, *server.node, ctx, api_segments(ctx.path));
    // The outcome variant decides what happens next. A relayed reply is queued only when the
    // server has a relay. Anything that is not Reply, ReplyAndRelay or RunQueries is taken to be
    // RelayFaucet.
    if (auto* reply = std::get_if<outcome::Reply>(&out)) return std::move(reply->response);
    if (auto* relay = std::get_if<outcome::ReplyAndRelay>(&out)) {
      if (server.relay) server.relay->put(std::move(relay->bytes), relay->from);
      return std::move(relay->response);
    }
    if (auto* calls = std::get_if<outcome::RunQueries>(&out)) return run_queries(*server.node, ctx.client, *calls);
    // The faucet pass-on waits on peers, so it runs here, after the lock.
    const auto& faucet = std::get<outcome::RelayFaucet>(out);
    return faucet_pass_on(server.peers, faucet.body, request.client_gone);
  }
  // Outside "/api/", GET serves files and every other method is a 404.
  if (ctx.method == "GET") return serve_static(server.site_folder, ctx.path);
  return json_error(404, "Not found");
}

namespace {

// The policy of the wallet's own pages. Scripts and styles come only from
// the node's files (the module needs 'wasm-unsafe-eval' to be compiled);
// the page may be configured to talk to a node elsewhere, so its requests
// may go to any http or https address; nobody may frame it.
const std::vector<std::pair<std::string, std::string>>& page_headers() {
  static const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Security-Policy",
       "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self'; img-src 'self' data:; "
       "connect-src 'self' http: https:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
       "form-action 'self'"},
      {"X-Frame-Options", "DENY"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
  };
  return headers;
}

// One gzip member of `data` at the best compression; empty when zlib fails.
std::string gzip(std::string_view data) {
  z_stream z{};
  // Adding 16 to window bits 15 asks zlib for a gzip wrapper; memory level 9 is its largest.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflateBound gives enough room for all the input to be finished in the single Z_FINISH call
  // below.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int done = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  // Any result other than Z_STREAM_END gives an empty string, which compressed_builtins reads as
  // "leave this file uncompressed".
  return done == Z_STREAM_END ? out : std::string();
}

// The built-in files that shrink when compressed, by name.
const std::map<std::string, std::string, std::less<>>& compressed_builtins() {
  // Built once, on the first call. Each name here comes from the same list that builtin_file
  // searches, so dereferencing its result is sound. A file is kept only when gzip made it strictly
  // smaller.
  static const std::map<std::string, std::string, std::less<>> files = [] {
    std::map<std::string, std::string, std::less<>> out;
    std::vector<std::string> names = {"token.elf"};
    for (const WebFile& file : web_files()) names.emplace_back(file.name);
    for (const std::string& name : names) {
      const std::string_view bytes = *builtin_file(name);
      std::string packed = gzip(bytes);
      if (!packed.empty() && packed.size() < bytes.size()) out.emplace(name, std::move(packed));
    }
    return out;
  }();
  return files;
}

std::string_view trim_spaces(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Accept-Encoding names gzip (or "*") with a weight above zero.
bool accepts_gzip(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (lower(name) != "accept-encoding") continue;
    for (std::string_view item : segments_of(value, ',')) {
      std::vector<std::string_view> parts = segments_of(item, ';');
      // parts[0] always exists, because segments_of returns at least one piece.
      const std::string coding = lower(trim_spaces(parts[0]));
      if (coding != "gzip" && coding != "*") continue;
      bool zero = false;
      for (size_t i = 1; i < parts.size(); ++i) {
        const std::string param = lower(trim_spaces(parts[i]));
        // A weight made only of zeros and dots, such as "q=0" or "q=0.000", means refused. "q=0.5"
        // accepts. The first gzip or "*" item decides the answer; later items are not read.
        if (param.starts_with("q=")) zero = param.find_first_not_of("0.", 2) == std::string::npos;
      }
      return !zero;
    }
  }
  return false;
}

}  // namespace

// Calling this at startup moves the cost of compressing every built-in file out of the first
// request.
void prepare_builtin_files() { (void)compressed_builtins(); }

// API and OPTIONS answers are returned unchanged. Every other answer gets the page headers. A gzip
// body is used only for a 200 served from the built-in files, never from a site folder. The file
// name is worked out the same way serve_static does it: leading slashes removed, empty means
// "index.html".
WireAnswer answer_request(ServerContext& server, const HttpRequest& request) {
  WireAnswer out{handle_request(server, request), {}};
  const std::string_view target = request.target;
  const std::string_view path = target.substr(0, target.find('?'));
  if (request.method == "OPTIONS" || (path.size() >= 5 && path.starts_with("/api/"))) return out;
  out.headers = page_headers();
  if (out.response.status != 200 || server.site_folder) return out;
  std::string_view name = path;
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (name.empty()) name = "index.html";
  const auto& packed = compressed_builtins();
  const auto it = packed.find(name);
  if (it == packed.end()) return out;
  // Vary is sent even when the plain body goes out, so caches keep the two encodings apart.
  out.headers.emplace_back("Vary", "Accept-Encoding");
  if (accepts_gzip(request)) {
    out.response.body = it->second;
    out.headers.emplace_back("Content-Encoding", "gzip");
  }
  return out;
}

}  // namespace z1
