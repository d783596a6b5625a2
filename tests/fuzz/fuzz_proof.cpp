// A state proof as wallets check it: root, key, an optional value, then
// the proof, all in the canonical encoding.
#include "state/proof.h"
#include "fuzz_support.h"

using namespace z1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r(fuzz::view(data, size));
  const Hash root = r.fixed<32>();
  const Hash key = r.fixed<32>();
  std::optional<Bytes> value;
  r.optional(value, [](Reader& rr, Bytes& b) { b = rr.bytes(); });
  Proof proof;
  decode_from(r, proof);
  if (!r.ok() || r.remaining() != 0) return 0;
  fuzz::round_trip<Proof>(encode(proof), "proof re-encodes");

  const bool holds = verify_proof(root, key, value ? std::optional<ByteView>(*value) : std::nullopt, proof);
  if (!holds) return 0;
  // One proof can never show two different answers for the same key.
  if (value) {
    fuzz::require(!verify_proof(root, key, std::nullopt, proof), "a proof of a value is not one of absence");
    Bytes other = *value;
    other.push_back(0);
    fuzz::require(!verify_proof(root, key, ByteView(other), proof), "a proof names one value");
  } else {
    const Bytes empty;
    fuzz::require(!verify_proof(root, key, ByteView(empty), proof), "a proof of absence shows no value");
  }
  return 0;
}
