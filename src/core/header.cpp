/*
 * Encodes and decodes the header's fields in one fixed order and names a block by hashing that
 * encoding under the header domain.
 */
#include "core/header.h"

#include "crypto/hash.h"

namespace z1 {

// This order and decode_from's order must match; reordering fields changes every block hash.
void encode_to(Writer& w, const Header& h) {
  w.u32(h.version);
  w.u32(h.chain_id);
  w.u64(h.height);
  w.fixed(h.parent);
  w.u64(h.time_ms);
  w.fixed(h.proposer);
  w.fixed(h.last_commit_hash);
  w.fixed(h.evidence_root);
  w.fixed(h.tx_root);
  w.fixed(h.witness_root);
  w.fixed(h.state_root);
}

void decode_from(Reader& r, Header& h) {
  h.version = r.u32();
  h.chain_id = r.u32();
  h.height = r.u64();
  h.parent = r.fixed<32>();
  h.time_ms = r.u64();
  h.proposer = r.fixed<32>();
  h.last_commit_hash = r.fixed<32>();
  h.evidence_root = r.fixed<32>();
  h.tx_root = r.fixed<32>();
  h.witness_root = r.fixed<32>();
  h.state_root = r.fixed<32>();
}

Hash block_hash(const Header& header) { return hash(domains::kBlockHeader, encode(header)); }

}  // namespace z1
