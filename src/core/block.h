// Blocks: the header that commits to everything, the block record, the
// structural check used on proposals, and the three ways a block meets the
// chain: checked against the tip without a trace (`check_block`), applied
// to move the tip (`apply_block`), or built from pool transactions
// (`build_block`).
//
// Validation runs a fixed sequence of rules, first failure wins, each with
// its own `BlockError`. Transactions are executed by core/execution.h, the
// per-block staking work is core/staking.h's, commits are core/validators.h's.
// Nothing reaches the state tree until the very last step (the state root),
// and a refused block leaves the `Chain` exactly as it was.
//
// The signatures of a block's transactions are checked once, up front, on
// the `WorkerPool` the caller passes; the rest runs on the calling thread.
// Every signature goes through the `SignatureVerifier` the caller passes (by
// default the plain one), so a node can make a signature it already checked
// at admission, or in the proposal, a lookup; the verdicts are the same.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/chain.h"
#include "core/contracts.h"
#include "core/execution.h"
#include "core/header.h"
#include "core/staking.h"
#include "core/transaction.h"
#include "core/validators.h"
#include "crypto/bytes.h"
#include "crypto/encoding.h"
#include "crypto/result.h"

namespace z1 {

// Most evidence records one block may carry.
inline constexpr size_t kMaxBlockEvidence = 16;

struct Block {
  Header header;
  Commit last_commit;              // finalised the previous block; empty in block 1
  std::vector<Evidence> evidence;  // at most 16
  std::vector<TxBody> bodies;      // at most the chain's max_block_txs
  std::vector<Witness> witnesses;  // one per body, same order
  bool operator==(const Block&) const = default;
};

// Block: header, last_commit, evidence, bodies, witnesses.
void encode_to(Writer& w, const Block& b);
void decode_from(Reader& r, Block& b);

// hash of the encoded commit under "l1.block.last-commit.v1".
Hash last_commit_hash(const Commit& commit);
// The three list roots a header carries (32 zero bytes for empty lists).
Hash evidence_root(std::span<const Evidence> evidence);
Hash tx_root(std::span<const TxBody> bodies, WorkerPool& pool = inline_pool());
Hash witness_root(std::span<const Witness> witnesses, WorkerPool& pool = inline_pool());

// Structural check of a proposal: equal numbers of bodies and witnesses and
// the last-commit hash and three roots match the contents. Nothing else.
bool block_consistent(const Block& block);

// Why a block is refused. Only the fields of its kind are meaningful.
struct BlockError {
  enum class Kind : uint8_t {
    Version,
    ChainId,
    Height,
    Parent,
    Timestamp,
    Proposer,
    Commit,
    LastCommit,
    Evidence,
    TooLarge,
    Shape,
    TxRoot,
    WitnessRoot,
    Tx,
    StateRoot,
  };

  Kind kind = Kind::Version;
  uint32_t version = 0;  // Version: the block's
  uint64_t tip = 0;      // Height
  uint64_t got = 0;      // Height
  uint64_t index = 0;    // Evidence, Tx: position from 0
  std::string reason;    // Evidence
  uint64_t bodies = 0;   // Shape
  uint64_t witnesses = 0;
  TxError tx_error;      // Tx

  BlockError() = default;
  BlockError(Kind k) : kind(k) {}
  static BlockError bad_version(uint32_t version);
  static BlockError height(uint64_t tip, uint64_t got);
  static BlockError evidence(uint64_t index, std::string reason);
  static BlockError shape(uint64_t bodies, uint64_t witnesses);
  static BlockError tx(uint64_t index, TxError error);

  // The fixed sentence shown in logs, peer answers and the API.
  std::string message() const;
  bool operator==(const BlockError&) const = default;
};

// Validates and executes `block` on the tip, then undoes every state write.
// The chain is only borrowed: on return it is exactly as it was.
Result<Unit, BlockError> check_block(Chain& chain, const Block& block, WorkerPool& pool = inline_pool(),
                                     SignatureVerifier& verifier = plain_verifier());

// Verifies `commit` for `block`, validates and executes it, and moves the
// tip to it. On failure the chain is unchanged. Given `replaced`, it
// receives what the block's writes replaced in the state: each written key
// with its value before the block (nothing when it had none), in key order.
Result<Unit, BlockError> apply_block(Chain& chain, const Block& block, const Commit& commit,
                                     WorkerPool& pool = inline_pool(),
                                     SignatureVerifier& verifier = plain_verifier(),
                                     StateWrites* replaced = nullptr);

// A candidate `build_block` left out, and why.
struct LeftOut {
  Hash id{};
  TxError error;
  bool operator==(const LeftOut&) const = default;
};

struct BuiltBlock {
  Block block;
  std::vector<Receipt> receipts;  // of the block's transactions, in order
  std::vector<LeftOut> left_out;  // in candidate order
};

// Builds the next block (version 3) from `candidates` in order: each one
// that executes is kept, each one that fails is reported and skipped, and
// no more than the chain's max_block_txs are kept. Evidence that applies is
// carried, at most 16 records (the first 16 that apply). The block's time
// is max(now_ms, tip time + 1). The chain is unchanged on return. A built
// block passes `check_block` provided `proposer` is a validator of the
// current set and `last_commit` proves the tip block.
BuiltBlock build_block(Chain& chain, std::span<const Transaction> candidates,
                       std::span<const Evidence> evidence, const Commit& last_commit,
                       const Address& proposer, uint64_t now_ms, WorkerPool& pool = inline_pool(),
                       SignatureVerifier& verifier = plain_verifier());

}  // namespace z1
