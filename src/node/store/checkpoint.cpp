/*
 * Writes and reads state checkpoints, and derives the validator set that signed a checkpoint's
 * block. Both encoders build the fixed fields and the optional parent registry with `head`, then
 * hand the state to `seal`, which appends the entries and a trailing domain hash over every byte
 * before it. Decoding checks that hash before it parses anything, reads the head through Reader,
 * and then walks the entries directly over the body. A decoded checkpoint is passed to
 * `checkpoint_signing_set`, which ties its parent registry to the block's parent hash and to the
 * parent's state root.
 */
#include "node/store/checkpoint.h"

#include "core/staking.h"
#include "crypto/encoding.h"
#include "crypto/fault.h"
#include "crypto/hash.h"

namespace z1 {

namespace {

constexpr Domain kCheckpointDomain{"z1.checkpoint.v1"};
constexpr uint32_t kMagic = 0x6B63317A;  // "z1ck"
constexpr uint32_t kFormat = 2;

Bytes seal(Writer& w, const State& state) {
  w.u64(state.len());
  // Entries go out in `for_each` order, and the decoder refuses any key that is not strictly
  // greater than the one before it.
  state.for_each([&](const Hash& key, ByteView value) {
    w.fixed(key);
    w.u32(static_cast<uint32_t>(value.size()));
    w.raw(value);
  });
  Bytes body = w.take();
  // The hash covers the head as well as the entries, so a change to the height or the block hash
  // is also refused.
  const Hash check = hash(kCheckpointDomain, body);
  body.insert(body.end(), check.begin(), check.end());
  return body;
}

void head(Writer& w, uint64_t height, const Hash& block, const std::optional<ParentRegistry>& parent) {
  // At height 1 the signing set is the genesis set, so only heights above 1 need the parent's
  // registry.
  if (height > 1 && !parent) fault_stop("a checkpoint above height 1 carries its parent's registry");
  w.u32(kMagic);
  w.u32(kFormat);
  w.u64(height);
  w.fixed(block);
  w.optional(parent, [](Writer& w, const ParentRegistry& p) {
    encode_to(w, p.header);
    w.bytes(p.registry);
    encode_to(w, p.proof);
  });
}

}  // namespace

Bytes encode_checkpoint(const Chain& chain, const std::optional<ParentRegistry>& parent) {
  Writer w;
  head(w, chain.tip_height, chain.tip_hash, parent);
  return seal(w, chain.state);
}

Bytes encode_checkpoint(const RestoredCheckpoint& cp) {
  Writer w;
  head(w, cp.height, cp.hash, cp.parent);
  return seal(w, cp.state);
}

Result<RestoredCheckpoint, std::string> decode_checkpoint(ByteView body) {
  // A body shorter than 32 bytes cannot even hold the trailing hash.
  if (body.size() < 32) return Err{std::string("it is damaged")};
  const ByteView content = body.first(body.size() - 32);
  const Hash check = hash(kCheckpointDomain, content);
  if (!std::equal(check.begin(), check.end(), body.end() - 32)) return Err{std::string("it is damaged")};
  Reader r(content);
  // The format is checked only after the hash, so a damaged body reports "damaged" rather than
  // "unknown format".
  if (r.u32() != kMagic || r.u32() != kFormat) return Err{std::string("it has an unknown format")};
  RestoredCheckpoint out;
  out.height = r.u64();
  out.hash = r.fixed<32>();
  r.optional(out.parent, [](Reader& r, ParentRegistry& p) {
    decode_from(r, p.header);
    p.registry = r.bytes();
    decode_from(r, p.proof);
  });
  const uint64_t n = r.u64();
  if (!r.ok()) return Err{std::string("it cannot be read")};
  // The entries are read in place: a checkpoint holds the whole state.
  size_t pos = content.size() - r.remaining();
  std::optional<Hash> previous;
  for (uint64_t i = 0; i < n; ++i) {
    // Each entry needs at least 36 bytes: a 32-byte key and a 4-byte length.
    if (content.size() - pos < 36) return Err{std::string("it cannot be read")};
    Hash key;
    std::copy(content.begin() + static_cast<std::ptrdiff_t>(pos),
              content.begin() + static_cast<std::ptrdiff_t>(pos + 32), key.begin());
    uint32_t len = 0;
    // The length is little-endian. For example, bytes 05 01 00 00 give 0x105, which is 261.
    for (int k = 3; k >= 0; --k) len = len << 8 | content[pos + 32 + static_cast<size_t>(k)];
    pos += 36;
    if (content.size() - pos < len) return Err{std::string("it cannot be read")};
    // A duplicate key or a key out of order is refused, not merged.
    if (previous && !(*previous < key)) return Err{std::string("it cannot be read")};
    previous = key;
    out.state.insert(key, content.subspan(pos, len));
    pos += len;
  }
  // Bytes left after the last counted entry make the body unreadable.
  if (pos != content.size()) return Err{std::string("it cannot be read")};
  return out;
}

Result<ValidatorSet, std::string> checkpoint_signing_set(const RestoredCheckpoint& cp, const Header& block,
                                                         const ValidatorSet& first) {
  if (cp.height == 1) return first;
  if (!cp.parent) return Err{std::string("it does not carry its parent's registry")};
  const ParentRegistry& p = *cp.parent;
  // A checkpoint at height 10 needs a parent header at height 9 whose hash is the block's parent
  // hash.
  if (p.header.height + 1 != cp.height || block_hash(p.header) != block.parent) {
    return Err{std::string("its parent header is not that of its block's parent")};
  }
  // The registry bytes are trusted only once they are proved under the parent header's state root.
  if (!verify_proof(p.header.state_root, registry_key(), ByteView(p.registry), p.proof)) {
    return Err{std::string("its parent's registry is not the one under its parent's state root")};
  }
  auto registry = decode_exact<Registry>(p.registry);
  if (!registry.ok()) return Err{std::string("its parent's registry does not decode")};
  ValidatorSet set = validator_set(registry.value());
  if (!validate(set).ok()) return Err{std::string("its parent's registry gives no valid validator set")};
  return set;
}

}  // namespace z1
