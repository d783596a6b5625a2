// The HTTP service in process, from the bytes a client sends: they go
// through the server's own request parser, limits and framing rules into
// `answer_request` on a small node, exactly as on a real connection that
// sends them and then stops. Input: one flags byte (bit 0: the client is
// remote rather than on loopback), then the bytes on the connection.
//
// Checked on what the server writes back: whole answers, each with the
// common headers and a length that matches its body, JSON where it says
// JSON, errors in the error shape, and nothing after an answer that closes
// the connection.
//
// The node lives for the whole run, so requests that change it (pushed
// consensus messages, faucet payouts, admitted transactions) shape later
// ones; no clock moves, so no new block is made.
#include <nlohmann/json.hpp>

#include "fuzz_node.h"
#include "node/http/api.h"
#include "node/http/server.h"

using namespace z1;

namespace {

fuzz::FuzzNode* node = nullptr;
ServerContext server;
RelayQueue relay;

void stop_node() {
  delete node;
  node = nullptr;
}

std::string_view header(std::string_view head, std::string_view name) {
  const std::string key = "\r\n" + std::string(name) + ": ";
  const size_t at = head.find(key);
  if (at == std::string_view::npos) return {};
  const size_t from = at + key.size();
  return head.substr(from, head.find("\r\n", from) - from);
}

void check_answer(std::string_view out, bool head_request) {
  fuzz::require(out.starts_with("HTTP/1.1 ") && out.size() >= 12, "answers start with a status line");
  const size_t end = out.find("\r\n\r\n");
  fuzz::require(end != std::string_view::npos, "answers have a whole head");
  const std::string_view head = out.substr(0, end + 2);
  const std::string_view body = out.substr(end + 4);
  const int status = std::stoi(std::string(out.substr(9, 3)));
  fuzz::require(status >= 200 && status < 600, "status in range");
  fuzz::require(header(head, "Access-Control-Allow-Origin") == "*", "common headers");
  fuzz::require(header(head, "Cache-Control") == "no-store", "common headers");
  const std::string_view type = header(head, "Content-Type");
  fuzz::require(!type.empty(), "every answer has a content type");
  if (status == 204) {
    fuzz::require(body.empty(), "204 has no body");
    return;
  }
  const std::string_view cl = header(head, "Content-Length");
  fuzz::require(!cl.empty(), "answers carry their length");
  if (head_request) {
    fuzz::require(body.empty(), "answers to HEAD carry no body");
    return;
  }
  fuzz::require(std::to_string(body.size()) == cl, "the length is the body's");
  if (type == "application/json" && header(head, "Content-Encoding").empty()) {
    auto j = nlohmann::json::parse(body, nullptr, false);
    fuzz::require(!j.is_discarded(), "JSON answers are JSON");
    if (status >= 400) {
      fuzz::require(j.is_object() && j.contains("error") && j["error"].is_string(), "errors are {error: text}");
    }
  }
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
  const std::string_view input = fuzz::text(data + 1, size - 1);
  const std::vector<ServedAnswer> out = serve_bytes(server, input, flags & 1 ? "10.1.2.3" : "127.0.0.1", 7000);
  for (size_t i = 0; i < out.size(); ++i) {
    check_answer(out[i].bytes, out[i].head_request);
    const bool closes = out[i].bytes.find("\r\nConnection: close\r\n") < out[i].bytes.find("\r\n\r\n");
    fuzz::require(!closes || i + 1 == out.size(), "nothing follows an answer that closes the connection");
  }
  // Relayed transactions only pile up here; nothing sends them on.
  while (relay.size() > 0) (void)relay.take();
  return 0;
}
