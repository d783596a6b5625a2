// Domain-separated hashing: BLAKE3 key derivation with a fixed ASCII domain
// string as the context and the data as key material. The context key of a
// fixed domain is computed at compile time, so a call only pays for the
// compressions of its data.
#pragma once

#include <initializer_list>
#include <span>
#include <string_view>

#include "crypto/blake3.h"
#include "crypto/bytes.h"

namespace z1 {

class Domain {
 public:
  constexpr explicit Domain(std::string_view name)
      : name_(name), key_(blake3::context_key(name)) {}
  constexpr std::string_view name() const { return name_; }
  constexpr const blake3::Words8& key() const { return key_; }

 private:
  std::string_view name_;
  blake3::Words8 key_;
};

Hash hash(const Domain& domain, ByteView data);
// The hash of the plain concatenation of `parts`, streamed into one hasher.
Hash hash_parts(const Domain& domain, std::initializer_list<ByteView> parts);
Hash hash_parts(const Domain& domain, std::span<const ByteView> parts);
// hash_parts of two hashes (one 64-byte block, a single compression): the
// inner nodes of Merkle lists and of the state tree.
Hash hash_pair(const Domain& domain, const Hash& left, const Hash& right);
// One input of hash_many.
struct HashInput {
  const Domain* domain;
  ByteView data;
};
// hash() of every input, out[i] for inputs[i]. The chunks of all the
// inputs go through the widest kernel together, so a few inputs of a few
// kilobytes each (a transaction's witness, a key with its signature) cost
// about what one input of their total size would: two to three times less
// than hashing them one by one.
void hash_many(std::span<const HashInput> inputs, Hash* out);
// For domain strings only known at run time (the key is derived per call).
Hash hash(std::string_view domain, ByteView data);

// An incremental hasher under a domain, for data produced piecewise.
class DomainHasher {
 public:
  explicit DomainHasher(const Domain& d) : h_(blake3::Hasher::derive_key_with(d.key())) {}
  void update(ByteView data) { h_.update(data); }
  Hash finalize() const { return h_.finalize(); }

 private:
  blake3::Hasher h_;
};

namespace domains {
inline constexpr Domain kTxId{"l1.tx.id.v1"};
inline constexpr Domain kTxSighash{"l1.tx.sighash.v1"};
inline constexpr Domain kTxWitness{"l1.tx.witness.v1"};
inline constexpr Domain kBlockHeader{"l1.block.header.v1"};
inline constexpr Domain kBlockLastCommit{"l1.block.last-commit.v1"};
inline constexpr Domain kListLeaf{"l1.list.leaf.v1"};
inline constexpr Domain kListNode{"l1.list.node.v1"};
inline constexpr Domain kAddress{"l1.address.v1"};
inline constexpr Domain kKeygenMlDsa65{"l1.keygen.ml-dsa-65.v1"};
inline constexpr Domain kKeygenSlhSkSeed{"l1.keygen.slh-128s.sk-seed.v1"};
inline constexpr Domain kKeygenSlhSkPrf{"l1.keygen.slh-128s.sk-prf.v1"};
inline constexpr Domain kKeygenSlhPkSeed{"l1.keygen.slh-128s.pk-seed.v1"};
inline constexpr Domain kStateAccount{"l1.state.account.v1"};
inline constexpr Domain kStateParams{"l1.state.params.v1"};
inline constexpr Domain kStateValidators{"l1.state.validators.v1"};
inline constexpr Domain kStateReceipts{"l1.state.receipts.v1"};
inline constexpr Domain kStateStorage{"l1.state.storage.v1"};
inline constexpr Domain kStateCode{"l1.state.code.v1"};
inline constexpr Domain kSmtValue{"l1.smt.value.v1"};
inline constexpr Domain kSmtLeaf{"l1.smt.leaf.v1"};
inline constexpr Domain kSmtNode{"l1.smt.node.v1"};
inline constexpr Domain kConsensusVote{"l1.consensus.vote.v1"};
inline constexpr Domain kConsensusProposal{"l1.consensus.proposal.v1"};
inline constexpr Domain kEvidence{"l1.evidence.v1"};
inline constexpr Domain kStakeProof{"l1.stake.proof.v1"};
inline constexpr Domain kReceipt{"l1.receipt.v1"};
inline constexpr Domain kContractAddress{"l1.contract.address.v1"};
inline constexpr Domain kContractCodeId{"l1.contract.code-id.v1"};
inline constexpr Domain kContractHash{"l1.contract.hash.v1"};
}  // namespace domains

// State key of an account: the hash of its address.
inline Hash account_key(const Address& address) {
  return hash(domains::kStateAccount, address);
}

}  // namespace z1
