// Validators with real ML-DSA-65 keys and small consistent blocks, for
// driving the consensus state machine in tests.
#pragma once

#include <memory>
#include <vector>

#include "core/block.h"
#include "core/consensus.h"
#include "crypto/hash.h"

namespace z1::testing_consensus {

// Gives consensus tests a reproducible validator set with real ML-DSA-65 keys, votes and proposals
// signed under chain id kChain, and empty blocks whose headers match their contents. Validators
// derives one key pair per listed power and keeps key i beside set position i, so signer, sign,
// vote and proposal all take that position as the validator index. The helpers at the end sift
// engine Outputs by variant.
inline constexpr uint32_t kChain = 7;

struct Validators {
  std::vector<std::shared_ptr<const Keypair>> keys;
  ValidatorSet set;

  explicit Validators(const std::vector<uint64_t>& powers) {
    for (size_t i = 0; i < powers.size(); ++i) {
      Seed seed{};
      // Byte 0 is i+1 and byte 1 is fixed, so every run gets the same keys and each position up to
      // 256 gets its own.
      seed[0] = static_cast<uint8_t>(i + 1);
      seed[1] = 0xC5;
      keys.push_back(std::make_shared<const Keypair>(Keypair::from_seed(SchemeId::MlDsa65, seed)));
      set.validators.push_back(Validator{single(keys.back()->public_key()), powers[i], 0});
    }
  }
  Signer signer(size_t i) const { return Signer{set.validators[i].policy, {keys[i]}}; }
  std::vector<IndexedSig> sign(size_t i, const Hash& digest) const {
    return sign_with(set.validators[i].policy, {keys[i].get()}, digest);
  }
  Message vote(size_t i, Step step, uint64_t height, uint32_t round,
               std::optional<Hash> block) const {
    Vote v{step, height, round, block, static_cast<uint16_t>(i), {}};
    v.sigs = sign(i, vote_digest(kChain, step, height, round, block));
    return Message{v};
  }
  Message proposal(size_t i, uint64_t height, uint32_t round, const Block& block,
                   std::optional<uint32_t> pol_round = std::nullopt) const {
    Proposal p{height, round, pol_round, block, static_cast<uint16_t>(i), {}};
    // Only the header hash is signed, so two blocks with different headers need separate
    // signatures, while the index field is taken from i.
    p.sigs = sign(i, proposal_digest(kChain, height, round, pol_round, block_hash(block.header)));
    return Message{p};
  }
};

// An empty block whose header commits to its (empty) contents; `salt`
// makes distinct blocks of one height.
inline Block make_block(uint64_t height, const Hash& parent, uint64_t salt) {
  Block b;
  b.header.version = 3;
  b.header.chain_id = kChain;
  b.header.height = height;
  b.header.parent = parent;
  // Height 2 with salt 7 gives 2007; a different salt changes the header and so the block hash.
  b.header.time_ms = height * 1000 + salt;
  // Each root is computed from the still-empty field, so the header agrees with what the block
  // carries.
  b.header.last_commit_hash = last_commit_hash(b.last_commit);
  b.header.evidence_root = evidence_root(b.evidence);
  b.header.tx_root = tx_root(b.bodies);
  b.header.witness_root = witness_root(b.witnesses);
  return b;
}

inline Hash hash_of(const Block& b) { return block_hash(b.header); }

template <class T>
std::vector<const T*> outputs_of(const Outputs& outs) {
  std::vector<const T*> found;
  for (const Output& o : outs)
    if (auto* p = std::get_if<T>(&o)) found.push_back(p);
  return found;
}

// The votes this node sent, in order.
inline std::vector<Vote> sent_votes(const Outputs& outs) {
  std::vector<Vote> votes;
  // Proposals are skipped; votes keep the order the engine emitted them.
  for (const auto* s : outputs_of<output::Send>(outs))
    if (s->message.is_vote()) votes.push_back(s->message.vote());
  return votes;
}

}  // namespace z1::testing_consensus
