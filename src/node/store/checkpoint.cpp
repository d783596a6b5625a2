#include "node/store/checkpoint.h"

#include "crypto/encoding.h"
#include "crypto/hash.h"

namespace z1 {

namespace {

constexpr Domain kCheckpointDomain{"z1.checkpoint.v1"};
constexpr uint32_t kMagic = 0x6B63317A;  // "z1ck"
constexpr uint32_t kFormat = 1;

}  // namespace

Bytes encode_checkpoint(const Chain& chain) {
  Writer w;
  w.u32(kMagic);
  w.u32(kFormat);
  w.u64(chain.tip_height);
  w.fixed(chain.tip_hash);
  encode_to(w, chain.previous_validators);
  w.u64(chain.state.len());
  chain.state.for_each([&](const Hash& key, ByteView value) {
    w.fixed(key);
    w.u32(static_cast<uint32_t>(value.size()));
    w.raw(value);
  });
  Bytes body = w.take();
  const Hash check = hash(kCheckpointDomain, body);
  body.insert(body.end(), check.begin(), check.end());
  return body;
}

Result<RestoredCheckpoint, std::string> decode_checkpoint(ByteView body) {
  if (body.size() < 32) return Err{std::string("it is damaged")};
  const ByteView content = body.first(body.size() - 32);
  const Hash check = hash(kCheckpointDomain, content);
  if (!std::equal(check.begin(), check.end(), body.end() - 32)) return Err{std::string("it is damaged")};
  Reader r(content);
  if (r.u32() != kMagic || r.u32() != kFormat) return Err{std::string("it has an unknown format")};
  RestoredCheckpoint out;
  out.height = r.u64();
  out.hash = r.fixed<32>();
  decode_from(r, out.signing_set);
  const uint64_t n = r.u64();
  if (!r.ok()) return Err{std::string("it cannot be read")};
  // The entries are read in place: a checkpoint holds the whole state.
  size_t pos = content.size() - r.remaining();
  std::optional<Hash> previous;
  for (uint64_t i = 0; i < n; ++i) {
    if (content.size() - pos < 36) return Err{std::string("it cannot be read")};
    Hash key;
    std::copy(content.begin() + static_cast<std::ptrdiff_t>(pos),
              content.begin() + static_cast<std::ptrdiff_t>(pos + 32), key.begin());
    uint32_t len = 0;
    for (int k = 3; k >= 0; --k) len = len << 8 | content[pos + 32 + static_cast<size_t>(k)];
    pos += 36;
    if (content.size() - pos < len) return Err{std::string("it cannot be read")};
    if (previous && !(*previous < key)) return Err{std::string("it cannot be read")};
    previous = key;
    out.state.insert(key, content.subspan(pos, len));
    pos += len;
  }
  if (pos != content.size()) return Err{std::string("it cannot be read")};
  return out;
}

}  // namespace z1
