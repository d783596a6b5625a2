// The request steps, the router and the chain, account and faucet handlers,
// driven through handle_request on a real node without a socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "core/account.h"
#include "core/host_overlay.h"
#include "core/light_client.h"
#include "core/staking.h"
#include "http_test.h"

#include <atomic>
#include <thread>

#include "http_fixture.h"
#include "node/http/budgets.h"
#include "node/http/routes.h"
#include "node/metrics/metrics.h"
#include "node/store/derived_db.h"
#include "state/proof.h"

namespace z1::testing {
namespace {

using std::chrono::milliseconds;

// A loopback port nobody listens on a moment ago.
uint16_t free_port_for_test() {
  // FaucetPassOn uses the returned port as the address of a peer that should not answer. The probe
  // server is scoped to this call, and its handler does nothing.
  test::TestHttpServer probe([](const test::TestRequest&, test::TestResponse&) {});
  return probe.port();
}

// Each byte goes through unsigned char before std::toupper, because a negative char value is
// undefined behaviour there. Tests use this to show that hex ids and addresses are read in either
// case.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// ---------------------------------------------------------------- helpers

TEST(QueryParam, PiecesAndKeys) {
  // query_param splits on '&', takes the first piece whose key equals the name exactly, and
  // returns its value unchanged. With two "id" pieces the first one, "1", wins.
  EXPECT_EQ(query_param("id=1&id=2", "id"), "1");
  // Keys are compared whole: "idx" does not match "id" as a prefix.
  EXPECT_EQ(query_param("idx=1", "id"), std::nullopt);
  EXPECT_EQ(query_param("idx=1&id=3", "id"), "3");
  EXPECT_EQ(query_param("id", "id"), std::nullopt);  // no "=": skipped
  // A piece with no "=" is passed over and the search goes on, so the later "id=4" is found.
  EXPECT_EQ(query_param("id&id=4", "id"), "4");
  // Only the first "=" splits key from value; the rest, "=" included, is the value.
  EXPECT_EQ(query_param("a=b=c", "a"), "b=c");
  EXPECT_EQ(query_param("q=a+b%20c", "q"), "a+b%20c");  // raw
  // A value that is present but empty gives "" rather than nullopt, so a caller can tell an empty
  // value from an absent key.
  EXPECT_EQ(query_param("id=", "id"), "");
  EXPECT_EQ(query_param("", "id"), std::nullopt);
  // Key matching is case-sensitive.
  EXPECT_EQ(query_param("ID=1", "id"), std::nullopt);
}

TEST(PageParams, LimitAndBefore) {
  using P = std::pair<uint64_t, uint64_t>;
  // page_params returns (limit, before); with nothing given these are 25 and 0.
  EXPECT_EQ(page_params(""), P(25, 0));
  // A readable limit is clamped into 1..100: 0 becomes 1 and 1000 becomes 100.
  EXPECT_EQ(page_params("limit=0"), P(1, 0));
  EXPECT_EQ(page_params("limit=1000"), P(100, 0));
  // An unreadable limit is not clamped; it falls back to the default of 25.
  EXPECT_EQ(page_params("limit=abc"), P(25, 0));
  // Unlike query_param, a repeated key here takes the last piece's value: 7, not 5.
  EXPECT_EQ(page_params("limit=5&limit=7"), P(7, 0));
  // A leading "+" is accepted as part of the number.
  EXPECT_EQ(page_params("limit=+9"), P(9, 0));
  // A number past 64 bits counts as unreadable, so the default comes back rather than a clamped
  // 100.
  EXPECT_EQ(page_params("limit=99999999999999999999999"), P(25, 0));  // overflows
  // A negative or empty before is unreadable and leaves before at 0.
  EXPECT_EQ(page_params("before=-3"), P(25, 0));
  EXPECT_EQ(page_params("before="), P(25, 0));
  EXPECT_EQ(page_params("before=42&limit=3"), P(3, 42));
  // The unreadable "x" does not leave the earlier 42 in place; before drops back to 0.
  EXPECT_EQ(page_params("before=42&before=x"), P(25, 0));  // a later piece overrides
}

// Each row names a peer address, request headers and whether is_local must accept. The rows vary
// one condition at a time against a request that otherwise passes.
TEST(IsLocal, TheTokenALoopbackPeerALoopbackHostAndNoForeignOriginOrProxy) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string remote;
    Headers headers;
    bool local;
  };
  const std::string token(64, 'c');
  // The port here matches the local_port set on every request below, so this Host names the node
  // itself.
  const Headers host = {{"Host", "127.0.0.1:7000"}};
  // Every case carries the token unless it names a token header itself.
  const std::vector<Case> cases = {
      {"127.0.0.1", host, true},
      {"127.3.4.5", host, true},
      {"::1", host, true},
      {"::ffff:127.0.0.1", host, true},
      {"10.0.0.1", host, false},
      {"", host, false},
      {"1.127.0.0", host, false},
      // A proxy in front of the node says so in headers of its own.
      {"127.0.0.1", {{"X-Real-IP", "1.2.3.4"}, {"Host", "localhost"}}, false},
      {"127.0.0.1", {{"Forwarded", "for=1.2.3.4"}, {"Host", "localhost"}}, false},
      {"127.0.0.1", {{"x-forwarded-host", "node.example"}, {"Host", "localhost"}}, false},
      {"127.0.0.1", {{"Via", "1.1 proxy"}, {"Host", "localhost"}}, false},
      {"127.0.0.1", {{"X-Forwarded-For", "1.2.3.4"}, {"Host", "localhost"}}, false},
      {"127.0.0.1", {{"x-FoRwArDeD-fOr", "1.2.3.4"}, {"Host", "localhost"}}, false},
      {"127.0.0.1", {{"Fly-Client-IP", "1.2.3.4"}, {"Host", "localhost"}}, false},
      {"127.0.0.1", {{"fly-client-ip", "1.2.3.4"}, {"Host", "localhost"}}, false},
      // The Host header names this computer, with or without a port.
      {"127.0.0.1", {{"host", "LocalHost:1"}}, true},
      {"127.0.0.1", {{"Host", "[::1]:7000"}}, true},
      {"127.0.0.1", {{"Host", "[::1]"}}, true},
      {"127.0.0.1", {}, false},
      {"127.0.0.1", {{"Host", "evil.example"}}, false},
      {"127.0.0.1", {{"Host", "localhost.evil.example"}}, false},
      {"127.0.0.1", {{"Host", "127.0.0.1:"}}, false},
      {"127.0.0.1", {{"Host", "127.0.0.1:x"}}, false},
      {"127.0.0.1", {{"Host", "127.0.0.1"}, {"Host", "evil.example"}}, false},
      // The only page that may ask is the node's own.
      {"127.0.0.1", {{"Host", "127.0.0.1:7000"}, {"Origin", "http://127.0.0.1:7000"}}, true},
      {"127.0.0.1", {{"Host", "localhost:7000"}, {"origin", "http://localhost:7000"}}, true},
      {"127.0.0.1", {{"Host", "127.0.0.1:7000"}, {"Origin", "http://127.0.0.1:7001"}}, false},
      {"127.0.0.1", {{"Host", "127.0.0.1:7000"}, {"Origin", "https://127.0.0.1:7000"}}, false},
      {"127.0.0.1", {{"Host", "127.0.0.1:7000"}, {"Origin", "http://evil.example"}}, false},
      {"127.0.0.1", {{"Host", "127.0.0.1:7000"}, {"Origin", "null"}}, false},
      // The browser says who asks: the node's own page or the person.
      {"127.0.0.1", {{"Host", "localhost:7000"}, {"Sec-Fetch-Site", "same-origin"}}, true},
      {"127.0.0.1", {{"Host", "localhost:7000"}, {"sec-fetch-site", "none"}}, true},
      {"127.0.0.1", {{"Host", "localhost:7000"}, {"Sec-Fetch-Site", "same-site"}}, false},
      {"127.0.0.1", {{"Host", "localhost:7000"}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {"127.0.0.1", {{"Host", "localhost:7000"}, {"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Site", "none"}}, false},
      // The token: exactly the node's, once.
      {"127.0.0.1", {{"Host", "localhost:7000"}, {"x-node-token", token}}, true},
      {"127.0.0.1", {{"Host", "localhost:7000"}, {"X-Node-Token", std::string(64, 'd')}}, false},
      {"127.0.0.1", {{"Host", "localhost:7000"}, {"X-Node-Token", std::string(63, 'c')}}, false},
      {"127.0.0.1", {{"Host", "localhost:7000"}, {"X-Node-Token", token + "c"}}, false},
      {"127.0.0.1", {{"Host", "localhost:7000"}, {"X-Node-Token", ""}}, false},
      {"127.0.0.1", {{"Host", "localhost:7000"}, {"X-Node-Token", token}, {"X-Node-Token", token}}, false},
      {"127.0.0.1", {{"Host", "localhost:7000"}, {"X-Node-Token", "x"}, {"X-Node-Token", token}}, false},
  };
  for (const Case& c : cases) {
    HttpRequest r;
    r.remote_addr = c.remote;
    r.headers = c.headers;
    // Only these two spellings count when deciding whether to add the token. A row that tests the
    // token header must use one of them to keep control of its value.
    if (std::none_of(r.headers.begin(), r.headers.end(), [](const auto& h) { return h.first == "X-Node-Token" || h.first == "x-node-token"; })) {
      r.headers.emplace_back("X-Node-Token", token);
    }
    // Rows whose Host or Origin ends in ":7000" match this port, and ":7001" is the mismatch.
    r.local_port = 7000;
    // A readable form of the row for the failure message, since the rows have no names.
    std::string shown = c.remote;
    for (const auto& [name, value] : r.headers) shown += " | " + name + ": " + value;
    EXPECT_EQ(is_local(r, token), c.local) << shown;
  }
  // Without a token of its own, the node takes nobody for local.
  HttpRequest bare;
  // The node's token is empty, and an empty request token equal to it is still refused: a node
  // with an empty token accepts nobody.
  bare.remote_addr = "127.0.0.1";
  bare.headers = {{"Host", "127.0.0.1"}, {"X-Node-Token", ""}};
  EXPECT_FALSE(is_local(bare, ""));
}

// One row per request: no two rows of a method match the same path, every
// row is reached by its own path, and the columns agree with each other.
TEST(RouteTable, EveryRouteIsOneRowThatItsPathReaches) {
  // Holds "METHOD path" for each row, to check for exact duplicates after the loop.
  std::vector<std::string> patterns;
  for (const Route& r : route_table()) {
    // Row paths are stored without the "/api/" prefix, which the sample adds back.
    const std::string path(r.path);
    // A path of the row's shape: every "{name}" becomes a segment of its own.
    std::string sample = "/api/";
    // Walks the path one segment at a time. The bound from <= size lets the last segment, which
    // has no slash after it, be taken. For "a/{id}/b" the sample is "/api/a/x1/b".
    size_t from = 0;
    while (from <= path.size()) {
      size_t slash = path.find('/', from);
      if (slash == std::string::npos) slash = path.size();
      const std::string part = path.substr(from, slash - from);
      sample += part.starts_with("{") ? std::string("x1") : part;
      if (slash < path.size()) sample += "/";
      from = slash + 1;
    }
    // find_route must return this very row's address, which shows that no earlier row catches its
    // sample path.
    EXPECT_EQ(find_route(r.method, sample), &r) << r.method << " " << sample;
    // The group found by path must be the row's own, and never "unknown".
    EXPECT_EQ(route_group(r.method, sample), r.group) << r.method << " " << sample;
    EXPECT_NE(r.group, "unknown") << r.path;
    // What waits runs on the handler pool and has a per-client bound there;
    // what is answered on the loop holds no thread of its own to bound.
    EXPECT_EQ(r.may_wait, r.budget.in_flight > 0) << r.path;
    // Every row has one of the two limits, and only POST rows may have the larger node limit.
    EXPECT_TRUE(r.body_limit == kWalletBodyLimit || (r.method == "POST" && r.body_limit == kNodeBodyLimit)) << r.path;
    patterns.push_back(std::string(r.method) + " " + path);
  }
  // A set drops duplicates, so equal sizes mean no two rows share both method and path.
  EXPECT_EQ(std::set<std::string>(patterns.begin(), patterns.end()).size(), patterns.size());
  // Two rows that could both match one path (same method, same number of
  // segments, and at each segment the same text or a "{name}" on either side).
  const auto rows = route_table();
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t j = i + 1; j < rows.size(); ++j) {
      if (rows[i].method != rows[j].method) continue;
      // Both paths get the prefix so that api_segments sees them as it would see a request path.
      const std::string path_a = "/api/" + std::string(rows[i].path), path_b = "/api/" + std::string(rows[j].path);
      const Segments a = api_segments(path_a), b = api_segments(path_b);
      // Rows overlap only if they have the same segment count and, at each position, equal text or
      // a "{name}" on either side. For example "a/{id}" overlaps "a/b", but "a/{id}" does not
      // overlap "a/b/c".
      bool overlap = a.size() == b.size();
      for (size_t k = 0; overlap && k < a.size(); ++k) {
        overlap = a[k] == b[k] || a[k].starts_with("{") || b[k].starts_with("{");
      }
      EXPECT_FALSE(overlap) << rows[i].path << " and " << rows[j].path;
    }
  }
  // Empty segments, the bare prefix and other methods reach no row.
  for (const char* p : {"/api/", "/api/status/", "/api//status", "/api/account/", "/api/block//raw", "/api"}) {
    EXPECT_EQ(find_route("GET", p), nullptr) << p;
  }
  // PUT and HEAD find no row even for a path that GET reaches.
  EXPECT_EQ(find_route("PUT", "/api/status"), nullptr);
  EXPECT_EQ(find_route("HEAD", "/api/status"), nullptr);
  // Body limits follow the path whatever the method, as before the method is read.
  EXPECT_EQ(body_limit("/api/commit"), kNodeBodyLimit);
  EXPECT_EQ(body_limit("/api/block"), kNodeBodyLimit);
  // A longer path under "block" is not the exact path, so it gets the wallet limit, as does a path
  // no row knows.
  EXPECT_EQ(body_limit("/api/block/1/raw"), kWalletBodyLimit);
  EXPECT_EQ(body_limit("/api/nothing"), kWalletBodyLimit);
}

// content_type_for picks the type by the name's last extension. Any name it does not recognise
// gets application/octet-stream.
TEST(ContentType, ByExtension) {
  EXPECT_EQ(content_type_for("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("pkg/l1_wasm_bg.wasm"), "application/wasm");
  EXPECT_EQ(content_type_for("a/b.js"), "text/javascript; charset=utf-8");
  // Extension matching is case-sensitive: ".JS" is not ".js".
  EXPECT_EQ(content_type_for("x.JS"), "application/octet-stream");
  EXPECT_EQ(content_type_for(".css"), "application/octet-stream");  // no "." after the first character
  // A last segment of ".." and a trailing slash give no usable extension.
  EXPECT_EQ(content_type_for("a/.."), "application/octet-stream");
  EXPECT_EQ(content_type_for("dir/"), "application/octet-stream");
  // Only the last extension counts, so ".tar.json" is JSON.
  EXPECT_EQ(content_type_for("x.tar.json"), "application/json");
}

// parse_tx_id needs exactly 64 hex digits in either case and does no trimming. Unlike the account
// route, a space on either side fails.
TEST(ParseTxId, ExactlySixtyFourHexDigits) {
  const std::string id(64, 'a');
  EXPECT_TRUE(parse_tx_id(id));
  EXPECT_TRUE(parse_tx_id(upper(id)));
  EXPECT_FALSE(parse_tx_id(id + " "));
  EXPECT_FALSE(parse_tx_id(" " + id));
  // 62 digits fail, and so does a 64-character string with one non-hex character.
  EXPECT_FALSE(parse_tx_id(id.substr(2)));
  EXPECT_FALSE(parse_tx_id(id.substr(1) + "g"));
}

TEST(ReceiptJson, KeysInOrderAndInvalidUtf8Replaced) {
  Receipt r;
  r.ok = false;
  r.gas_used = 7;
  // The output has a stray 0xff and ends in 0xc3, a lead byte with nothing after it; both are
  // invalid UTF-8.
  r.output = {'b', 'a', 'd', 0xff, '!', 0xc3};
  const std::string text = json_text(receipt_json(r));
  // For a failed receipt, the message is the output read as text, with each invalid byte replaced
  // by U+FFFD (EF BF BD). The output field keeps every byte as hex. Keys come out sorted.
  EXPECT_EQ(text,
            "{\"created\":null,\"events\":[],\"gas_used\":7,\"message\":\"bad\xEF\xBF\xBD!\xEF\xBF\xBD\","
            "\"ok\":false,\"output\":\"626164ff21c3\"}");
  // A successful receipt has a null message. Events carry their contract and data as hex, and
  // created is the new contract's address in hex.
  r.ok = true;
  r.output = {1, 2};
  Address c{};
  c.fill(0xab);
  r.events.push_back(Event{c, Bytes{9}});
  r.created = c;
  auto j = nlohmann::json::parse(json_text(receipt_json(r)));
  EXPECT_TRUE(j["message"].is_null());
  EXPECT_EQ(j["events"][0]["contract"], to_hex(c));
  EXPECT_EQ(j["events"][0]["data"], "09");
  EXPECT_EQ(j["created"], to_hex(c));
}

// ---------------------------------------------------------------- server steps

using Server = HttpNode;

// OPTIONS gets the same answer on any path, whether known, unknown or with a query: 204,
// text/plain, no body.
TEST_F(Server, OptionsAnywhereIsAnEmpty204) {
  boot();
  for (const char* path : {"/", "/api/status", "/api/nothing", "/x/y?z"}) {
    Answer a = request("OPTIONS", path);
    EXPECT_EQ(a.status, 204) << path;
    EXPECT_EQ(a.type, "text/plain");
    EXPECT_EQ(a.body, "");
  }
}

TEST_F(Server, ApiPrefixAndMethods) {
  boot();
  // Without the slash, "/api" is not under the API prefix and falls through to static files, hence
  // "Not found" rather than "Unknown API path".
  Answer bare = get("/api");
  EXPECT_EQ(bare.status, 404);
  EXPECT_EQ(bare.error(), "Not found");
  Answer slash = get("/api/");
  EXPECT_EQ(slash.status, 404);
  EXPECT_EQ(slash.error(), "Unknown API path");
  // Under the prefix only GET and POST rows exist, so every other method gets the API's own 404
  // text.
  EXPECT_EQ(request("PUT", "/api/status").error(), "Unknown API path");
  EXPECT_EQ(request("DELETE", "/api/status").error(), "Unknown API path");
  EXPECT_EQ(request("TRACE", "/api/status").error(), "Unknown API path");
  EXPECT_EQ(request("HEAD", "/api/status").error(), "Unknown API path");
  // Outside the prefix, anything but a GET of a known file gets the static 404, POST and HEAD
  // included.
  Answer post_static = post("/index.html", "x");
  EXPECT_EQ(post_static.status, 404);
  EXPECT_EQ(post_static.error(), "Not found");
  EXPECT_EQ(request("HEAD", "/").error(), "Not found");
  EXPECT_EQ(request("PUT", "/x").error(), "Not found");
  // Extra, missing and empty segments; case matters.
  for (const char* p : {"/api/status/", "/api/status/x", "/api//status", "/api/account", "/api/account/a/b",
                        "/api/Status", "/api/node/stake-proof", "/api/faucet/direct/x"}) {
    Answer a = get(p);
    EXPECT_EQ(a.status, 404) << p;
    EXPECT_EQ(a.error(), "Unknown API path") << p;
  }
  // The query is not part of the path.
  Answer status = get("/api/status?foo=bar&x");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.json()["chain_id"], kTestChain);
  EXPECT_EQ(status.type, "application/json");
}

// last_limit holds the limit applied to the latest request, so each check shows which limit a path
// got.
TEST_F(Server, BodyLimitsPerPath) {
  boot();
  // One million bytes lies between the two limits, so it tells them apart.
  const std::string million(1'000'000, 'x');
  Answer block = post("/api/block", million);
  EXPECT_EQ(last_limit, 8'388'608u);
  // The block path's larger limit lets this body through. The handler's answer may be anything
  // except 413.
  EXPECT_NE(block.status, 413);
  Answer tx = post("/api/tx", million);
  EXPECT_EQ(last_limit, 204'800u);
  EXPECT_EQ(tx.status, 413);
  EXPECT_EQ(tx.error(), "Request too large");
  // A body of exactly the limit is read in full and reaches the transaction parser, so the limit
  // is inclusive.
  Answer at_limit = post("/api/tx", std::string(204'800, 'x'));
  EXPECT_EQ(at_limit.status, 400);
  EXPECT_EQ(at_limit.error(), "Transaction is not readable");
  EXPECT_EQ(post("/api/tx", std::string(204'801, 'x')).status, 413);
  // Any method on a wallet path has the small limit, even an unknown path.
  EXPECT_EQ(request("PUT", "/api/whatever", std::string(204'801, 'x')).status, 413);
  EXPECT_EQ(request("GET", "/api/status", std::string(204'801, 'x')).status, 413);
  // Each of these node paths gets the larger limit, so a body just over the small limit is not
  // refused.
  for (const char* p : {"/api/commit", "/api/evidence", "/api/consensus"}) {
    EXPECT_NE(post(p, std::string(204'801, 'x')).status, 413) << p;
    EXPECT_EQ(last_limit, 8'388'608u) << p;
  }
  EXPECT_EQ(post("/api/block", std::string(8'388'609, 'x')).status, 413);
  // A trailing slash makes a different path: the router does not know it, and it is held to the
  // small limit.
  EXPECT_EQ(post("/api/block/", "x").error(), "Unknown API path");
  EXPECT_EQ(last_limit, 204'800u);  // only the exact path has the large limit

  // A body announced over the limit is refused before any of it is read.
  HttpRequest announced;
  announced.method = "POST";
  announced.target = "/api/tx";
  announced.declared_length = 204'801;
  bool read = false;
  // read_body records that it was called; the assignment's value, true, is its result.
  announced.read_body = [&](size_t, std::string&) { return read = true; };
  EXPECT_EQ(handle_request(server, announced).status, 413);
  // The request is refused from the declared length alone, without calling read_body.
  EXPECT_FALSE(read);
  announced.declared_length = 204'800;
  // At exactly the limit, the body is read.
  EXPECT_NE(handle_request(server, announced).status, 413);
  EXPECT_TRUE(read);

  // A body that cannot be read.
  HttpRequest r;
  r.method = "POST";
  r.target = "/api/tx";
  // A read that fails after filling part of the buffer. The partial "part" is not parsed, and the
  // answer says the request could not be read.
  r.read_body = [](size_t, std::string& out) {
    out = "part";
    return false;
  };
  ApiResponse failed = handle_request(server, r);
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, "{\"error\":\"Could not read the request\"}");
}

TEST_F(Server, StaticNamesAreChecked) {
  boot();
  const std::string site = dir + "/site";
  std::filesystem::create_directories(site + "/pkg");
  std::ofstream(site + "/index.html") << "<p>hi</p>";
  std::ofstream(site + "/pkg/l1_wasm_bg.wasm") << "wasm";
  // A dot file inside the site folder and a file one level above it; no request may reach either.
  std::ofstream(site + "/.env") << "SECRET";
  std::ofstream(dir + "/secret") << "SECRET";
  // The same names must fail whether files come from the site folder or from the built-in set.
  for (bool with_site : {false, true}) {
    SCOPED_TRACE(with_site);
    if (with_site) server.site_folder = site;
    // Parent steps, dot names, an empty segment, a bare folder, a backslash, a missing file and a
    // hidden file in a subfolder. Each gets the ordinary JSON 404.
    for (const char* p : {"/../secret", "/.env", "/a//b", "/pkg/", "/pkg\\l1_wasm_bg.wasm", "/pkg/../index.html",
                          "/nothing.html", "/pkg/.hidden"}) {
      Answer a = get(p);
      EXPECT_EQ(a.status, 404) << p;
      EXPECT_EQ(a.error(), "Not found") << p;
      EXPECT_EQ(a.type, "application/json");
    }
  }
  // "/" serves index.html from the site folder.
  Answer index = get("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<p>hi</p>");
  EXPECT_EQ(index.type, "text/html; charset=utf-8");
  EXPECT_EQ(get("//index.html").body, "<p>hi</p>");  // leading slashes all go
  Answer wasm = get("/pkg/l1_wasm_bg.wasm");
  EXPECT_EQ(wasm.type, "application/wasm");
  EXPECT_EQ(wasm.body, "wasm");
  // Read on every request: a change shows at once.
  std::ofstream(site + "/index.html") << "<p>new</p>";
  EXPECT_EQ(get("/index.html").body, "<p>new</p>");
  // Built in: the token program.
  server.site_folder.reset();
  Answer elf = get("/token.elf");
  EXPECT_EQ(elf.status, 200);
  EXPECT_EQ(elf.type, "application/octet-stream");
  EXPECT_GT(elf.body.size(), 4u);
  // The built-in token program begins with the ELF magic bytes.
  EXPECT_EQ(elf.body.substr(0, 4), "\x7f" "ELF");
  // Built in: the wallet module and its loader as built, and the page files.
  auto slurp = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  Answer module = get("/pkg/l1_wasm_bg.wasm");
  EXPECT_EQ(module.status, 200);
  EXPECT_EQ(module.type, "application/wasm");
  // The wasm magic needs an explicit length of 4 because it starts with a NUL, which would end a
  // plain C string.
  EXPECT_EQ(module.body.substr(0, 4), std::string("\0asm", 4));
  // The served module must equal the build output byte for byte.
  EXPECT_EQ(module.body, slurp(std::string(Z1_BINARY_DIR) + "/pkg/l1_wasm_bg.wasm"));
  Answer loader = get("/pkg/l1_wasm.js");
  EXPECT_EQ(loader.status, 200);
  EXPECT_EQ(loader.type, "text/javascript; charset=utf-8");
  EXPECT_EQ(loader.body, slurp(std::string(Z1_BINARY_DIR) + "/pkg/l1_wasm.js"));
  // Each page file is served exactly as it is in the source tree's site folder, with the type
  // content_type_for gives.
  for (const char* name : {"index.html", "style.css", "app.js", "config.js"}) {
    Answer page = get(std::string("/") + name);
    EXPECT_EQ(page.status, 200) << name;
    EXPECT_EQ(page.type, content_type_for(name)) << name;
    EXPECT_EQ(page.body, slurp(std::string(Z1_SOURCE_DIR) + "/site/" + name)) << name;
  }
  EXPECT_EQ(get("/").body, get("/index.html").body);
  // Built-in names are case-sensitive, and the module is found only under "pkg/".
  EXPECT_EQ(get("/pkg/l1_wasm.JS").status, 404);
  EXPECT_EQ(get("/l1_wasm_bg.wasm").status, 404);
}

// ---------------------------------------------------------------- chain and account routes

using ChainApi = HttpNode;

TEST_F(ChainApi, AccountAddressForms) {
  boot();
  const Account_ a = account_of(10);
  const std::string hex = to_hex(a.address);
  // An upper-case address with spaces and a tab around it is still accepted, and the answer gives
  // it in lower case.
  Answer ok = get("/api/account/  " + upper(hex) + "\t");
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto j = ok.json();
  EXPECT_EQ(j["address"], hex);
  // The balance is a decimal string. A fresh account shows 0 for nonce, keys and both next_
  // fields.
  EXPECT_EQ(j["balance"], "1000");
  EXPECT_EQ(j["nonce"], 0);
  EXPECT_EQ(j["keys"], 0);
  EXPECT_EQ(j["next_nonce"], 0);
  EXPECT_EQ(j["next_keys"], 0);
  // The bad forms are 62, 66 and 63 characters, one non-hex character, and the empty string.
  for (const std::string& bad : std::vector<std::string>{hex.substr(2), hex + "ab", hex.substr(1), hex.substr(1) + "z", std::string("")}) {
    Answer b = get("/api/account/" + bad);
    // An empty last segment never reaches the account route, so the router's text comes back.
    if (bad.empty()) {
      EXPECT_EQ(b.error(), "Unknown API path");
      continue;
    }
    EXPECT_EQ(b.status, 400) << bad;
    EXPECT_EQ(b.error(), "Address must be 64 hex characters") << bad;
  }
  // These routes also read an address segment and give the same error when it is not 64 hex
  // characters.
  for (const char* route : {"/api/proof/", "/api/contract/", "/api/unbonding/", "/api/node/stake-proof/"}) {
    EXPECT_EQ(get(std::string(route) + "xyz").error(), "Address must be 64 hex characters") << route;
  }
}

TEST_F(ChainApi, StatusBeforeAndAfterABlock) {
  boot();
  // Before any block there are no commit signatures and no average block time yet.
  auto s = get("/api/status").json();
  EXPECT_EQ(s["commit_sigs"], 0);
  EXPECT_TRUE(s["avg_block_ms"].is_null());
  EXPECT_EQ(s["height"], 0);
  EXPECT_EQ(s["faucet"], true);
  EXPECT_EQ(s["role"], "validator");
  EXPECT_EQ(s["validator_index"], 0);
  // Three accounts of 1000, the faucet's 1,000,000 and the stake of 1,000,000.
  EXPECT_EQ(s["supply"], "2003000");
  // Keys of a free-form answer come out in ascending order.
  const std::string body = get("/api/status").body;
  std::vector<std::string> keys;
  const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(body);
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.size(), 24u);

  const Account_ a = account_of(10), b = account_of(11);
  // The transfer enters the pool and shows as pending until a block takes it.
  ASSERT_EQ(post_tx(transfer(a, b.address, 5 * kCoin, 0, true)).status, 200);
  EXPECT_EQ(get("/api/status").json()["pending"], 1);
  // One tick makes block 1, holding that transfer with one commit signature, and empties the pool.
  tick_after(milliseconds(0));
  s = get("/api/status").json();
  EXPECT_EQ(s["height"], 1);
  EXPECT_EQ(s["commit_sigs"], 1);
  EXPECT_EQ(s["tx_count"], 1);
  EXPECT_EQ(s["pending"], 0);
}

TEST_F(ChainApi, SubmitThenReceiptAndProof) {
  boot();
  const Account_ a = account_of(10), b = account_of(11);
  // The proof route needs a signed block to prove against, so at height 0 it answers 404.
  Answer none = get("/api/proof/" + to_hex(a.address));
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.error(), "No blocks yet, so there is no signed state to prove against");

  const Transaction tx = transfer(a, b.address, 5 * kCoin, 0, true);
  const std::string id = to_hex(tx.body.id());
  // A receipt id with a trailing space is refused. A well-formed unknown id gets 200 with found
  // false.
  EXPECT_EQ(get("/api/receipt/" + id + " ").error(), "Transaction id must be 64 hex characters");
  EXPECT_EQ(get("/api/receipt/" + id).body, "{\"found\":false}");

  Answer sent = post_tx(tx);
  ASSERT_EQ(sent.status, 200) << sent.body;
  // The answer is only the transaction's id in hex.
  EXPECT_EQ(sent.body, "{\"id\":\"" + id + "\"}");
  EXPECT_EQ(relay.size(), 1u);  // handed on for the peers
  // The same again is a pool refusal in the ledger's words, not relayed.
  Answer again = post_tx(tx);
  EXPECT_EQ(again.status, 400);
  EXPECT_FALSE(again.error().empty());
  EXPECT_EQ(relay.size(), 1u);
  // These bytes do not decode as a transaction.
  EXPECT_EQ(post("/api/tx", "\x01\x02").error(), "Transaction is not readable");
  // A forged signature is refused.
  Transaction forged = transfer(a, b.address, 6 * kCoin, 1, false);
  forged.witness.sigs = transfer(a, b.address, 7 * kCoin, 1, false).witness.sigs;
  EXPECT_EQ(post_tx(forged).status, 400);
  EXPECT_EQ(get("/api/status").json()["pending"], 1);

  tick_after(milliseconds(0));
  // The receipt lookup also takes the id in upper case.
  auto r = get("/api/receipt/" + upper(id)).json();
  EXPECT_EQ(r["found"], true);
  EXPECT_EQ(r["height"], 1);
  EXPECT_EQ(r["ok"], true);
  EXPECT_TRUE(r["message"].is_null());

  // Each binary field of the proof answer is hex of an encoded value, and all four must decode
  // exactly before they are checked.
  auto p = get("/api/proof/" + to_hex(a.address)).json();
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(p["height"], 1);
  auto header = decode_exact<Header>(*from_hex(p["header"].get<std::string>()));
  auto commit = decode_exact<Commit>(*from_hex(p["commit"].get<std::string>()));
  auto set = decode_exact<ValidatorSet>(*from_hex(p["validators"].get<std::string>()));
  auto proof = decode_exact<Proof>(*from_hex(p["proof"].get<std::string>()));
  ASSERT_TRUE(header.ok() && commit.ok() && set.ok() && proof.ok());
  // The commit must be valid for height 1 under the returned validator set and the header's hash.
  EXPECT_TRUE(verify_commit(set.value(), kTestChain, 1, block_hash(header.value()), commit.value()));
  Bytes account = *from_hex(p["account"].get<std::string>());
  // The account bytes must be proven under the account's key against the header's state root.
  // After one transfer its nonce is 1.
  EXPECT_TRUE(verify_proof(header->state_root, account_key(a.address), ByteView(account), proof.value()));
  auto decoded = decode_exact<Account>(account);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->nonce, 1u);
  // An account that was never written: empty value, proof of absence.
  Address nobody{};
  nobody.fill(0x77);
  auto absent = get("/api/proof/" + to_hex(nobody)).json();
  // An untouched address gets an empty account field, and its proof verifies with no value,
  // showing the key is absent under the same root.
  EXPECT_EQ(absent["account"], "");
  auto absent_proof = decode_exact<Proof>(*from_hex(absent["proof"].get<std::string>()));
  ASSERT_TRUE(absent_proof.ok());
  EXPECT_TRUE(verify_proof(header->state_root, account_key(nobody), std::nullopt, absent_proof.value()));
}

// The light-client fields of `proof` and the `light/{height}` route: a light
// client that trusts only the genesis hash walks to the proof's block, and
// the rows behind the route are rebuilt with the derived database.
TEST_F(ChainApi, LightClientRoutes) {
  boot();
  // No block exists yet, so height 1 is unknown.
  EXPECT_EQ(get("/api/light/1").error(), "No such block");
  const Account_ a = account_of(10), b = account_of(11);
  // Three blocks, each holding one transfer from the same account, with nonces 0, 1 and 2.
  for (uint64_t n = 0; n < 3; ++n) {
    ASSERT_EQ(post_tx(transfer(a, b.address, kCoin, n, n == 0)).status, 200);
    tick_after(milliseconds(n == 0 ? 0 : 2000));  // the next height starts a while after a block
  }
  // Reads an answer into a LightBlock and flags one without a registry. On failure it returns an
  // empty LightBlock so the test can go on and report more.
  const auto light_block = [](const nlohmann::json& j) {
    auto b = parse_light_answer(j);
    EXPECT_TRUE(b && b->registry) << j.dump().substr(0, 200);
    return b.value_or(LightBlock{});
  };
  const auto served = [&](uint64_t h) { return get("/api/light/" + std::to_string(h)); };
  // Adapts the route to a LightSource for verify_to: a non-200 answer becomes an error carrying
  // the server's text.
  const LightSource fetch = [&](uint64_t h) -> Result<LightBlock, std::string> {
    Answer a = served(h);
    if (a.status != 200) return Err{a.error()};
    return light_block(a.json());
  };

  // The proof answer also carries the light-client fields for its block, here height 3.
  auto p = get("/api/proof/" + to_hex(a.address)).json();
  ASSERT_EQ(p["height"], 3);
  const LightBlock tip = light_block(p);
  // The genesis hash is the hash of block 1's parent header, and it must equal the node's own.
  const Hash genesis = block_hash(light_block(served(1).json()).parent);
  EXPECT_EQ(genesis, node->genesis_hash);
  const LightParams params{kTestChain, node->chain.params.unbonding_ms};
  // The walk's clock is set one second after block 1's time.
  const uint64_t now = light_block(served(1).json()).header.time_ms + 1000;
  // Trusting only the genesis hash, verify_to fetches blocks through the route up to the tip. It
  // ends at height 3, at the tip's hash, with the chain's current validators as the next set.
  auto walk = verify_to(genesis_point(genesis), tip, params, now, fetch);
  ASSERT_TRUE(walk.ok()) << walk.error();
  EXPECT_EQ(walk.value().point.height, 3u);
  EXPECT_EQ(walk.value().point.hash, block_hash(tip.header));
  EXPECT_EQ(walk.value().point.next, node->chain.validators);
  // The route's answer for the tip is the proof's block, field for field.
  nlohmann::json third = served(3).json();
  EXPECT_EQ(third["hash"], to_hex(block_hash(tip.header)));
  EXPECT_EQ(light_block(third), tip);
  // Height 0 and any height past the tip are both "No such block"; a height that is not a number
  // has its own error.
  EXPECT_EQ(served(0).error(), "No such block");
  EXPECT_EQ(served(4).error(), "No such block");
  EXPECT_EQ(get("/api/light/x").error(), "Block height must be a number");
  // An answer with a field missing or unreadable does not read back.
  for (const char* field : {"header", "commit", "parent_header", "registry", "registry_proof"}) {
    nlohmann::json cut = third;
    cut.erase(field);
    EXPECT_FALSE(parse_light_answer(cut)) << field;
    cut[field] = "zz";
    EXPECT_FALSE(parse_light_answer(cut)) << field;
  }
  // next_registry without next_registry_proof does not parse. With both gone it parses, and the
  // result has no registry.
  nlohmann::json no_next = third;
  no_next.erase("next_registry");
  EXPECT_FALSE(parse_light_answer(no_next));
  no_next.erase("next_registry_proof");
  EXPECT_FALSE(parse_light_answer(no_next)->registry);

  // Rebuilt from the block log: the same answers.
  std::vector<std::string> before;
  for (uint64_t h = 1; h <= 3; ++h) before.push_back(served(h).body);
  // The node is stopped and its derived database removed, so the restart must rebuild the rows
  // from the block log.
  node.reset();
  ASSERT_TRUE(DerivedDb::remove(dir).ok());
  node = start(dir, clock);
  ASSERT_TRUE(node);
  // The server held the old node's address, which reset freed, so it must point at the new node.
  server.node = node.get();
  for (uint64_t h = 1; h <= 3; ++h) EXPECT_EQ(served(h).body, before[h - 1]) << h;

  // Started from a checkpoint of the tip (the start before wrote one at
  // every block), the proof answer still carries what the walk needs.
  const std::string proof_before = get("/api/proof/" + to_hex(a.address)).body;
  // Two restarts with a checkpoint at every block and no minimum interval. The checks below read
  // the node from the second start.
  for (int round = 0; round < 2; ++round) {
    node.reset();
    NodeSettings s;
    s.checkpoint_every = 1;
    s.checkpoint_min_ms = 0;
    node = start(dir, clock, s);
    ASSERT_TRUE(node);
    server.node = node.get();
  }
  // The last checkpoint is at the tip and no blocks were replayed after it, yet the proof answer
  // is unchanged.
  EXPECT_EQ(node->last_checkpoint_height, 3u);
  EXPECT_EQ(node->metrics.replayed_blocks, 0u);  // nothing after the checkpoint
  EXPECT_EQ(get("/api/proof/" + to_hex(a.address)).body, proof_before);
}

TEST_F(ChainApi, QueriesAndTheirWindow) {
  boot();
  Address missing{};
  missing.fill(0x42);
  // The input has spaces around its hex; the successful calls below show they are trimmed.
  const std::string item = "{\"contract\":\"" + to_hex(missing) + "\",\"input\":\" 00ff \"}";
  // Builds a JSON array of n copies of the item.
  auto many = [&](size_t n) {
    std::string body = "[";
    for (size_t i = 0; i < n; ++i) body += (i ? "," : "") + item;
    return body + "]";
  };
  // Shape failures.
  EXPECT_EQ(post("/api/query", "{").error(), "Bad request");
  EXPECT_EQ(post("/api/query", "{\"contract\":1,\"input\":\"\"}").error(), "Bad request");
  EXPECT_EQ(post("/api/query", "{\"input\":\"00\"}").error(), "Bad request");
  EXPECT_EQ(post("/api/query", "{\"contract\":\"" + to_hex(missing) + "\",\"input\":\"00\",\"caller\":5}").error(),
            "Bad request");
  EXPECT_EQ(post("/api/query", "{\"contract\":\"zz\",\"input\":\"00\"}").error(), "Address must be 64 hex characters");
  // An odd number of digits and non-hex letters both fail as "Input must be hex".
  EXPECT_EQ(post("/api/query", "{\"contract\":\"" + to_hex(missing) + "\",\"input\":\"0\"}").error(),
            "Input must be hex");
  EXPECT_EQ(post("/api/query", "{\"contract\":\"" + to_hex(missing) + "\",\"input\":\"xy\"}").error(),
            "Input must be hex");
  // A batch must hold 1 to 25 items, so 0 and 26 are refused.
  EXPECT_EQ(post("/api/queries", "[]").error(), "Send between 1 and 25 queries");
  EXPECT_EQ(post("/api/queries", many(26)).error(), "Send between 1 and 25 queries");
  // A non-array is "Bad request", and so is an item without input. An item with both fields but a
  // bad address gets the batch's own text, not the single query's.
  EXPECT_EQ(post("/api/queries", "{}").error(), "Bad request");
  EXPECT_EQ(post("/api/queries", "[{\"contract\":\"x\"}]").error(), "Bad request");
  EXPECT_EQ(post("/api/queries", "[{\"contract\":\"x\",\"input\":\"00\"}]").error(),
            "Each query needs a contract address and hex input");

  // A failing call is an answer, not an error.
  Answer one = post("/api/query", "{\"contract\":\"" + to_hex(missing) + "\",\"input\":\"\",\"caller\":null}");
  ASSERT_EQ(one.status, 200) << one.body;
  auto r = one.json();
  EXPECT_EQ(r["ok"], false);
  EXPECT_TRUE(r["message"].is_string());
  EXPECT_FALSE(r["message"].get<std::string>().empty());
  // The message is the output bytes read as text.
  Bytes out = *from_hex(r["output"].get<std::string>());
  EXPECT_EQ(r["message"].get<std::string>(), std::string(out.begin(), out.end()));

  // A fresh window: 200 calls pass, the 201st is refused.
  clock.advance(std::chrono::seconds(2));
  // Eight batches of 25 fill the window's 200 calls exactly.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(post("/api/queries", many(25)).status, 200) << i;
  EXPECT_EQ(node->query_window_count, 200u);
  // One call more is refused.
  Answer refused = post("/api/query", item);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.error(), "Too many queries right now. Try again in a moment.");

  // 180 in the window, then 25 more: refused, and counted.
  clock.advance(std::chrono::seconds(1));
  // Seven batches of 25 plus five single calls make 180.
  for (int i = 0; i < 7; ++i) ASSERT_EQ(post("/api/queries", many(25)).status, 200);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(post("/api/query", item).status, 200);
  EXPECT_EQ(node->query_window_count, 180u);
  // A batch of 25 would reach 205, which is over 200. It is refused, yet its 25 are still added to
  // the count.
  EXPECT_EQ(post("/api/queries", many(25)).status, 429);
  EXPECT_EQ(node->query_window_count, 205u);
  clock.advance(milliseconds(999));
  EXPECT_EQ(post("/api/query", item).status, 429);  // still the same second
  // One more millisecond after the 999 starts a new window, so a window spans one second.
  clock.advance(milliseconds(1));
  // The new window's count is this batch's 25, and the answer has one result per item.
  Answer fresh = post("/api/queries", many(25));
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.json().size(), 25u);
  EXPECT_EQ(node->query_window_count, 25u);
}

TEST_F(ChainApi, OneClientGetsAShareOfTheWindowWhileOthersUseIt) {
  boot();
  Address missing{};
  missing.fill(0x42);
  const std::string item = "{\"contract\":\"" + to_hex(missing) + "\",\"input\":\"00\"}";
  std::string batch = "[";
  for (int i = 0; i < 25; ++i) batch += (i ? "," : "") + item;
  batch += "]";
  // Sends a POST as the given peer address, so the window can tell clients apart.
  auto from = [&](const std::string& client, const std::string& path, const std::string& body) {
    return request("POST", path, body, client).status;
  };
  const std::string greedy = "10.0.0.1", other = "10.0.0.2";

  // Alone, a client keeps the whole window.
  clock.advance(std::chrono::seconds(2));
  // With no other client, one client may use all 200 calls.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(from(greedy, "/api/queries", batch), 200) << i;
  EXPECT_EQ(from(greedy, "/api/query", item), 429);

  // Once another client has asked, the greedy one gets half the window; what
  // it asks beyond its share is refused without filling the window, so the
  // other client is still answered.
  clock.advance(std::chrono::seconds(1));
  // In a new window the other client asks once, making the count 1. The greedy client then gets
  // 100, half of 200, for a count of 101.
  EXPECT_EQ(from(other, "/api/query", item), 200);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(from(greedy, "/api/queries", batch), 200) << i;
  // Twenty more batches are refused and leave the count at 101. The other client's batch then
  // brings it to 126.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(from(greedy, "/api/queries", batch), 429) << i;
  EXPECT_EQ(node->query_window_count, 101u);
  EXPECT_EQ(from(other, "/api/queries", batch), 200);
  EXPECT_EQ(node->query_window_count, 126u);

  // The share holds in the next window too, while the other client is recent.
  clock.advance(std::chrono::seconds(5));
  // Five seconds on, the greedy client again stops at 100: four batches, then a refusal.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(from(greedy, "/api/queries", batch), 200) << i;
  EXPECT_EQ(from(greedy, "/api/query", item), 429);

  // Ten quiet seconds later the other client no longer counts.
  clock.advance(std::chrono::seconds(10));
  // Fifteen seconds have passed since the other client's last request. With it no longer counted,
  // the greedy client's eight batches fill the window to 200.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(from(greedy, "/api/queries", batch), 200) << i;
  EXPECT_EQ(node->query_window_count, 200u);
}

TEST_F(ChainApi, ContractSummary) {
  boot();
  Address c{};
  c.fill(0x33);
  // An address with no code: exists is false, there is no size or hash, and the balance is zero.
  auto none = get("/api/contract/" + to_hex(c)).json();
  EXPECT_EQ(none["exists"], false);
  EXPECT_TRUE(none["code_size"].is_null());
  EXPECT_TRUE(none["code_hash"].is_null());
  EXPECT_EQ(none["balance"], "0");
  // Code placed in the state directly (no deployment needed to test the summary).
  const Bytes code = {1, 2, 3, 4, 5};
  // The code is written straight into the state under code_key, so the summary reads its size and
  // code_id without a deployment.
  node->chain.state.insert(code_key(c), code);
  auto some = get("/api/contract/" + to_hex(c)).json();
  EXPECT_EQ(some["exists"], true);
  EXPECT_EQ(some["code_size"], 5);
  EXPECT_EQ(some["code_hash"], to_hex(code_id(code)));
  EXPECT_EQ(some["address"], to_hex(c));
}

TEST_F(ChainApi, ValidatorsNodeAndUnbonding) {
  HttpPlan plan;
  // Two validators, with stakes of 200,000 and 100,000 coins. Their shares are 2/3 and 1/3 of
  // 300,000, shown as 66.67 and 33.33.
  plan.network.own_stake = 200'000 * kCoin;
  plan.network.other_stake = 100'000 * kCoin;
  boot(plan);
  std::string body = get("/api/validators").body;
  // unbonding_days is checked in the raw text, because a parsed number would not show that it is
  // written with ".0".
  EXPECT_NE(body.find("\"unbonding_days\":14.0"), std::string::npos) << body;
  auto v = nlohmann::json::parse(body);
  EXPECT_EQ(v["min_stake"], "10000");
  EXPECT_EQ(v["max_missed_blocks"], 200);
  EXPECT_EQ(v["total_stake"], "300000");
  EXPECT_EQ(v["removed"], 0);
  ASSERT_EQ(v["validators"].size(), 2u);
  int mine = 0;
  for (size_t i = 0; i < 2; ++i) {
    auto e = v["validators"][i];
    // Validators are numbered from 1 in list order.
    EXPECT_EQ(e["number"], i + 1);
    EXPECT_EQ(e["share"], e["stake"] == "200000" ? "66.67" : "33.33");
    mine += e["this_node"].get<bool>();
    // Exactly one entry is this node's: the one whose address belongs to account_of(1).
    EXPECT_EQ(e["this_node"], e["address"] == to_hex(account_of(1).address));
  }
  EXPECT_EQ(mine, 1);

  // Jail the other one (written into the node's registry copy, which is
  // what the answer reads).
  for (ValidatorEntry& e : node->chain.registry.validators)
    if (!(e.policy == account_of(1).policy)) e.jailed = true;
  v = get("/api/validators").json();
  // Jailed stake leaves the total and its share drops to 0.00, so this node holds 100.00. The
  // status route's staked figure still counts both.
  EXPECT_EQ(v["total_stake"], "200000");
  for (auto& e : v["validators"]) EXPECT_EQ(e["share"], e["jailed"] == true ? "0.00" : "100.00");
  EXPECT_EQ(get("/api/status").json()["staked"], "300000");

  // The node route reports this node's validator address and encoded policy, its state flags, its
  // stake and its owner.
  auto n = get("/api/node").json();
  EXPECT_EQ(n["validator_address"], to_hex(account_of(1).address));
  EXPECT_EQ(n["validator_policy"], to_hex(encode(account_of(1).policy)));
  EXPECT_EQ(n["active"], true);
  EXPECT_EQ(n["jailed"], false);
  EXPECT_EQ(n["removed"], false);
  EXPECT_EQ(n["stake"], "200000");
  EXPECT_EQ(n["owner"], to_hex(account_of(10).address));
  EXPECT_EQ(get("/api/node").body.find("\"unbonding_days\":14.0") != std::string::npos, true);

  const Address owner = account_of(10).address;
  // An owner with no unbonding entries gets an empty array.
  EXPECT_EQ(get("/api/unbonding/" + to_hex(owner)).body, "[]");
  UnbondingEntry u;
  u.owner = owner;
  u.amount = 3500;
  u.release_ms = 1'800'000'000'000;
  node->chain.registry.unbonding.push_back(u);
  // A second entry belongs to another owner and must be left out of the answer.
  u.owner = account_of(11).address;
  node->chain.registry.unbonding.push_back(u);
  // 3500 base units show as "0.0035". Amounts are written as coins with a fraction, consistent
  // with the faucet test, where two grants of 100,000,000 units show as 200.
  EXPECT_EQ(get("/api/unbonding/" + to_hex(owner)).body, "[{\"amount\":\"0.0035\",\"release_ms\":1800000000000}]");
}

TEST_F(ChainApi, UnbondingDaysAsAFraction) {
  HttpPlan plan;
  plan.unbonding_days = 1.5;
  boot(plan);
  // A fractional number of days is written as 1.5, and the trailing comma shows it is not the last
  // key.
  EXPECT_NE(get("/api/validators").body.find("\"unbonding_days\":1.5,"), std::string::npos);
  EXPECT_NE(get("/api/node").body.find("\"unbonding_days\":1.5,"), std::string::npos);
}

TEST_F(ChainApi, StakeProofOnlyForLocalCallers) {
  boot();
  const Address owner = account_of(12).address;
  const std::string path = "/api/node/stake-proof/" + to_hex(owner);
  // Refused cases: a remote peer, a loopback peer behind a proxy header, no peer address, a
  // foreign Host, a foreign Origin, and a wrong token of the right length.
  for (auto [remote, headers] : std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>{
           {"10.1.2.3", {}}, {"127.0.0.1", {{"x-forwarded-FOR", "8.8.8.8"}}}, {"", {}},
           {"127.0.0.1", {{"Host", "evil.example"}}}, {"127.0.0.1", {{"Origin", "http://evil.example"}}},
           {"::1", {{kNodeTokenHeader, std::string(64, '0')}}}}) {
    Answer a = request("GET", path, "", remote, headers);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.error(), "Only the person running this node can stake behind it");
  }
  // The same request from ::1 with no extra headers is accepted.
  Answer ok = request("GET", path, "", "::1");
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The proof is a hex list of signatures over the stake consent digest for this chain and owner,
  // checked against this node's validator policy. A digest for another owner fails, so one proof
  // serves one owner only.
  auto sigs = decode_exact<std::vector<IndexedSig>>(*from_hex(ok.json()["proof"].get<std::string>()));
  ASSERT_TRUE(sigs.ok());
  const Hash digest = stake_consent_digest(kTestChain, owner);
  EXPECT_TRUE(verify(account_of(1).policy, digest, sigs.value()));
  EXPECT_FALSE(verify(account_of(1).policy, stake_consent_digest(kTestChain, account_of(13).address), sigs.value()));
}

// ---------------------------------------------------------------- faucet

using Faucet = HttpNode;

// The faucet request body for an address.
std::string ask(const Address& a) { return "{\"address\":\"" + to_hex(a) + "\"}"; }

TEST_F(Faucet, GrantsWaitingTimeAndNonces) {
  boot();
  const Address x = account_of(20).address, y = account_of(21).address;
  // A body that is not an object with a string address gives "Bad request". A string that is not
  // 64 hex characters gets the address error.
  EXPECT_EQ(post("/api/faucet", "{}").error(), "Bad request");
  EXPECT_EQ(post("/api/faucet", "not json").error(), "Bad request");
  EXPECT_EQ(post("/api/faucet", "{\"address\":7}").error(), "Bad request");
  EXPECT_EQ(post("/api/faucet", "{\"address\":\"abc\"}").error(), "Address must be 64 hex characters");

  // On a node that holds the faucet key, both routes grant and relay the grant to peers.
  Answer first = post("/api/faucet", ask(x));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(relay.size(), 1u);
  Answer second = post("/api/faucet/direct", ask(y));
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(relay.size(), 2u);
  // The two grants sit in the pool with nonces 0 and 1, and only the first carries the faucet's
  // policy.
  ASSERT_EQ(node->pool.waiting().size(), 2u);
  const Transaction& t0 = node->pool.waiting()[0];
  const Transaction& t1 = node->pool.waiting()[1];
  EXPECT_EQ(t0.body.nonce, 0u);
  EXPECT_EQ(t1.body.nonce, 1u);
  EXPECT_TRUE(t0.witness.policy.has_value());  // the faucet's first transaction reveals its key
  EXPECT_FALSE(t1.witness.policy.has_value());
  // Each grant pays 100,000,000 units with a max fee of 100,000, and the answer's id is the
  // transaction's.
  EXPECT_EQ(t0.body.max_fee, 100'000u);
  const auto* transfer0 = t0.body.action.get<Action::Transfer>();
  ASSERT_TRUE(transfer0);
  EXPECT_EQ(transfer0->to, x);
  EXPECT_EQ(transfer0->amount, 100'000'000u);
  EXPECT_EQ(first.json()["id"], to_hex(t0.body.id()));

  // 10.5 s after the grant, 19.5 s remain, shown rounded up as 20.
  clock.advance(milliseconds(10'500));
  Answer soon = post("/api/faucet", ask(x));
  EXPECT_EQ(soon.status, 429);
  EXPECT_EQ(soon.error(), "This address just received test coins. Try again in 20 seconds.");
  clock.advance(milliseconds(19'500));  // exactly 30 s
  // At exactly 30 s the wait is not yet over and shows as 1 second. One millisecond later the
  // grant goes through with the next nonce, 2.
  EXPECT_EQ(post("/api/faucet", ask(x)).error(), "This address just received test coins. Try again in 1 seconds.");
  clock.advance(milliseconds(1));
  EXPECT_EQ(post("/api/faucet", ask(x)).status, 200);
  EXPECT_EQ(node->pool.waiting().back().body.nonce, 2u);

  // After a block the policy is on the chain: still not revealed again.
  tick_after(milliseconds(700));
  ASSERT_GE(node->chain.tip_height, 1u);
  clock.advance(std::chrono::seconds(31));
  // Past y's 30 s wait, the new grant has no policy in its witness.
  EXPECT_EQ(post("/api/faucet", ask(y)).status, 200);
  EXPECT_FALSE(node->pool.waiting().back().witness.policy.has_value());
  auto account = get("/api/account/" + to_hex(x)).json();
  // x received two grants, shown as a balance of 200.
  EXPECT_EQ(account["balance"], "200");
}

TEST_F(Faucet, WaitingTextCountsDown) {
  boot();
  const Address x = account_of(22).address;
  ASSERT_EQ(post("/api/faucet", ask(x)).status, 200);
  clock.advance(milliseconds(1));
  // 1 ms after a grant, 29.999 s remain, rounded up to 30.
  EXPECT_EQ(post("/api/faucet", ask(x)).error(), "This address just received test coins. Try again in 30 seconds.");
  clock.advance(milliseconds(29'000));  // 29.001 s: 0.999 s left
  EXPECT_EQ(post("/api/faucet", ask(x)).error(), "This address just received test coins. Try again in 1 seconds.");
}

TEST_F(Faucet, RefusedGrantStartsNoWaitingTime) {
  HttpPlan plan;
  plan.faucet_balance = 0;  // nothing to pay the fee with: the pool refuses
  boot(plan);
  const Address x = account_of(23).address;
  Answer a = post("/api/faucet", ask(x));
  // A grant the pool refuses gets 503 and leaves no trace: no waiting time for the address,
  // nothing pending, nothing relayed.
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.error(), "The faucet could not send right now. Try again shortly.");
  EXPECT_TRUE(node->faucet_last_grant.empty());
  EXPECT_EQ(node->pool.pending_count(), 0u);
  EXPECT_EQ(relay.size(), 0u);
}

TEST_F(Faucet, WithoutTheKey) {
  HttpPlan plan;
  plan.faucet_key_here = false;
  boot(plan);
  const Address x = account_of(20).address;
  // Without the key, the direct route refuses with 404. The general route tries peers instead and,
  // with none, answers 503.
  Answer direct = post("/api/faucet/direct", ask(x));
  EXPECT_EQ(direct.status, 404);
  EXPECT_EQ(direct.error(), "This node does not hold a faucet");
  Answer passed = post("/api/faucet", ask(x));  // no peers
  EXPECT_EQ(passed.status, 503);
  EXPECT_EQ(passed.error(), "No reachable node holds the faucet");
}

TEST_F(Faucet, NoFaucetInTheChain) {
  HttpPlan plan;
  plan.faucet_in_genesis = false;
  boot(plan);
  // With no faucet in the genesis, the status says so, and both routes give the 404 of a node
  // without one.
  EXPECT_EQ(get("/api/status").json()["faucet"], false);
  for (const char* p : {"/api/faucet", "/api/faucet/direct"}) {
    Answer a = post(p, ask(account_of(20).address));
    EXPECT_EQ(a.status, 404) << p;
    EXPECT_EQ(a.error(), "This node does not hold a faucet") << p;
  }
}

TEST_F(Faucet, OldGrantsAreForgotten) {
  boot();
  // Many old grants, then one new grant: the map is swept of entries whose
  // waiting time is over.
  for (uint32_t i = 0; i < 5000; ++i) {
    // 5000 distinct addresses built from the four bytes of i, each recorded as granted at the
    // current time.
    Address a{};
    for (int b = 0; b < 4; ++b) a[b] = static_cast<uint8_t>(i >> (8 * b));
    a[31] = 0xee;
    node->faucet_last_grant[a] = clock.now();
  }
  // Every old entry is now 31 s old, past the 30 s wait. The next grant sweeps them all, leaving
  // only its own entry.
  clock.advance(std::chrono::seconds(31));
  ASSERT_EQ(post("/api/faucet", ask(account_of(20).address)).status, 200);
  EXPECT_EQ(node->faucet_last_grant.size(), 1u);
}

// Peers on loopback that answer the two faucet routes as told.
struct FakePeer {
  // Declared before server, so it is constructed before the handler can run. It is atomic because
  // the test reads a count the handler writes.
  std::atomic<int> general_hits{0};
  test::TestHttpServer server;
  // The handler copies the four answers and reaches the counter through this. Only POSTs to the
  // two faucet paths get the given answers, and only the general path is counted; anything else
  // gets 404.
  FakePeer(int direct_status, std::string direct_body, int general_status, std::string general_body)
      : server([=, this](const test::TestRequest& req, test::TestResponse& res) {
          if (req.method == "POST" && req.path == "/api/faucet/direct") {
            res.status = direct_status;
            res.set(direct_body, "application/json");
          } else if (req.method == "POST" && req.path == "/api/faucet") {
            ++general_hits;
            res.status = general_status;
            res.set(general_body, "application/json");
          } else {
            res.status = 404;
          }
        }) {}
  std::string url() const { return server.url(); }
};

TEST(FaucetPassOn, AsksEachPeerInTurn) {
  // One peer's direct route says it holds no faucet; two answer "Unknown API path" there and
  // differ on the general route; one is busy.
  FakePeer without(404, "{\"error\":\"This node does not hold a faucet\"}", 200, "{\"id\":\"wrong\"}");
  FakePeer older(404, "{\"error\":\"Unknown API path\"}", 200, "{\"id\":\"older\"}");
  FakePeer busy(429, "{\"error\":\"wait\"}", 200, "{\"id\":\"never\"}");
  FakePeer older_without(404, "{\"error\":\"Unknown API path\"}", 404, "{\"error\":\"Unknown API path\"}");
  const std::string nobody = "http://127.0.0.1:" + std::to_string(free_port_for_test());

  // The unreachable address is skipped. "Holds no faucet" skips a peer without asking its general
  // route. "Unknown API path" leads to the general route, which gives 404 for older_without and
  // 200 for older. That 200 is returned, so busy is never reached.
  ApiResponse a = faucet_pass_on({nobody, without.url(), older_without.url(), older.url(), busy.url()}, "{}");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"id\":\"older\"}");
  EXPECT_EQ(a.content_type, "application/json");
  EXPECT_EQ(without.general_hits, 0);  // said it holds no faucet: not asked again
  EXPECT_EQ(older_without.general_hits, 1);

  // A direct answer other than those 404s, here 429, is returned as it stands. It ends the search
  // before the general route or the next peer is tried.
  ApiResponse b = faucet_pass_on({busy.url(), older.url()}, "{}");
  EXPECT_EQ(b.status, 429);  // the peer's answer, unchanged
  EXPECT_EQ(b.body, "{\"error\":\"wait\"}");
  EXPECT_EQ(busy.general_hits, 0);

  // When every peer is passed over, the answer is 503, and an empty list gives the same.
  ApiResponse none = faucet_pass_on({nobody, without.url(), older_without.url()}, "{}");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body, "{\"error\":\"No reachable node holds the faucet\"}");
  EXPECT_EQ(faucet_pass_on({}, "{}").status, 503);
}

TEST(FaucetPassOn, OneShortDeadlineForAllPeersAndNoWaitForAGoneClient) {
  // A peer that takes connections and never answers: a listener nothing
  // accepts from.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size), 0);
  const std::string silent = "http://127.0.0.1:" + std::to_string(ntohs(at.sin_port));
  FakePeer older(404, "{\"error\":\"Unknown API path\"}", 200, "{\"id\":\"older\"}");

  // Two silent peers share one deadline: the time is up before the third.
  const auto start = std::chrono::steady_clock::now();
  // Both silent addresses are the same listener, and the third peer would answer 200 if it were
  // reached.
  ApiResponse a = faucet_pass_on({silent, silent, older.url()}, "{}");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "{\"error\":\"No reachable node holds the faucet\"}");
  // The bounds keep the whole call near kFaucetPassOnTime, the time allowed for all peers
  // together.
  EXPECT_LT(took, kFaucetPassOnTime + std::chrono::seconds(2));
  EXPECT_GE(took, kFaucetPassOnTime - std::chrono::milliseconds(100));

  // Nobody waits for the answer: no peer is asked.
  ApiResponse b = faucet_pass_on({older.url()}, "{}", [] { return true; });
  EXPECT_EQ(b.status, 503);
  EXPECT_EQ(older.general_hits, 0);
  ApiResponse c = faucet_pass_on({older.url()}, "{}", [] { return false; });
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(older.general_hits, 1);
  ::close(fd);
}

}  // namespace
}  // namespace z1::testing
