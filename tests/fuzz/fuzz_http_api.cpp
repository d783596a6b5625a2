// The HTTP service in process: requests with a fuzzer-chosen method, target
// (path and query) and body go through `handle_request` on a small node.
// Input: one flags byte, then "METHOD TARGET", a line end, and the body.
// Flags: bit 0 the request comes from a remote address, bit 1 it carries a
// forwarding header, bit 2 it announces its length, bit 3 the body cannot
// be read.
//
// The node lives for the whole run, so requests that change it (pushed
// consensus messages, faucet payouts, admitted transactions) shape later
// ones; no clock moves, so no new block is made.
#include <nlohmann/json.hpp>

#include "fuzz_node.h"
#include "node/http/api.h"

using namespace z1;

namespace {

fuzz::FuzzNode* node = nullptr;
ServerContext server;
RelayQueue relay;

void stop_node() {
  delete node;
  node = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  node = fuzz::start_fuzz_node("z1-fuzz-http").release();
  std::atexit(stop_node);
  server.node = node->node.get();
  server.relay = &relay;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string_view rest = fuzz::text(data + 1, size - 1);
  std::string_view line = rest;
  std::string body;
  if (size_t nl = rest.find('\n'); nl != std::string_view::npos) {
    line = rest.substr(0, nl);
    body = std::string(rest.substr(nl + 1));
  }
  HttpRequest request;
  const size_t space = line.find(' ');
  request.method = std::string(line.substr(0, space));
  request.target = space == std::string_view::npos ? "/" : std::string(line.substr(space + 1));
  request.remote_addr = flags & 1 ? "10.1.2.3" : "127.0.0.1";
  if (flags & 2) request.headers.emplace_back("X-Forwarded-For", "10.9.9.9");
  if (flags & 4) request.declared_length = body.size();
  const bool unreadable = flags & 8;
  request.read_body = [&](size_t limit, std::string& out) {
    if (unreadable) return false;
    out = body.substr(0, limit + 1);
    return true;
  };

  ApiResponse answer = handle_request(server, request);
  fuzz::require(!answer.content_type.empty(), "every answer has a content type");
  fuzz::require(answer.status >= 200 && answer.status < 600, "status in range");
  if (answer.content_type == "application/json") {
    auto j = nlohmann::json::parse(answer.body, nullptr, false);
    fuzz::require(!j.is_discarded(), "JSON answers are JSON");
    if (answer.status >= 400) {
      fuzz::require(j.is_object() && j.contains("error") && j["error"].is_string(), "errors are {error: text}");
    }
  }
  // Relayed transactions only pile up here; nothing sends them on.
  while (relay.size() > 0) (void)relay.take();
  return 0;
}
