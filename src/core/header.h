// The block header: the record that commits to a block's contents and to
// the state after it, and the hash that names the block. Kept apart from
// block.h so that light clients (the browser wallet module) can read and
// hash headers without the rest of the ledger.
#pragma once

#include <cstdint>

#include "crypto/bytes.h"
#include "crypto/encoding.h"

namespace z1 {

struct Header {
  uint32_t version = 0;
  uint32_t chain_id = 0;
  uint64_t height = 0;
  Hash parent{};            // hash of the previous header
  uint64_t time_ms = 0;     // strictly after the parent's
  Address proposer{};       // address of the proposing validator's policy
  Hash last_commit_hash{};  // of the carried commit
  Hash evidence_root{};     // list_root of the evidence hashes
  Hash tx_root{};           // list_root of the transaction ids
  Hash witness_root{};      // list_root of the witness hashes
  Hash state_root{};        // state root after the block
  bool operator==(const Header&) const = default;
};

// Header (248 bytes): the fields in declared order.
void encode_to(Writer& w, const Header& h);
void decode_from(Reader& r, Header& h);

// hash of the encoded header under "l1.block.header.v1": the block's name.
Hash block_hash(const Header& header);

}  // namespace z1
