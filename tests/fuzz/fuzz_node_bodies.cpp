// The bodies nodes send each other. The first input byte picks the form,
// the rest is the body: byte list (consensus messages), transaction feed
// page, commit message, evidence list, block message, peer status JSON.
// Every form that decodes must encode back to the same bytes.
#include <algorithm>

#include "node/runtime/peers.h"
#include "node/store/block_log.h"
#include "fuzz_support.h"

using namespace z1;

namespace {

void same(const Bytes& again, ByteView body, const char* what) {
  fuzz::require(again.size() == body.size() && std::equal(again.begin(), again.end(), body.begin()), what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView body = fuzz::view(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      if (auto items = decode_byte_list(body)) same(encode_byte_list(*items), body, "byte list re-encodes");
      break;
    case 1:
      if (auto page = decode_feed_page(body)) same(encode_feed_page(*page), body, "feed page re-encodes");
      break;
    case 2:
      if (auto m = decode_commit_message(body))
        same(encode_commit_message(m->first, m->second), body, "commit message re-encodes");
      break;
    case 3:
      if (auto records = decode_evidence_list(body))
        same(encode_evidence_list(*records), body, "evidence list re-encodes");
      break;
    case 4:
      if (auto payload = decode_block_payload(body); payload.ok())
        same(encode_block_payload(payload->first, payload->second), body, "block message re-encodes");
      break;
    case 5: {
      auto status = parse_peer_status(fuzz::text(data + 1, size - 1));
      if (!status.ok()) fuzz::require(!status.error().empty(), "a refused status says why");
      break;
    }
  }
  return 0;
}
