// One node's consensus state machine for one height at a time: proposals,
// prevotes and precommits in rounds, locks, time-outs and double-vote
// detection. It is a pure function of the events it is given (start of a
// height, received messages, expired timers): it never reads a clock, never
// touches the network or the disk and never applies a block. Each operation
// returns the outputs the driver must carry out, in order.
//
// Single-threaded: the owner serialises every call. The two callbacks run
// synchronously inside the calls.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/block.h"
#include "core/staking.h"
#include "core/validators.h"
#include "crypto/encoding.h"
#include "crypto/keys.h"
#include "crypto/policy.h"

namespace z1 {

struct Vote {
  Step step = Step::Prevote;
  uint64_t height = 0;
  uint32_t round = 0;
  std::optional<Hash> block;  // absent: a nil vote
  uint16_t validator = 0;     // index in the height's set
  std::vector<IndexedSig> sigs;
  bool operator==(const Vote&) const = default;
};

struct Proposal {
  uint64_t height = 0;
  uint32_t round = 0;
  std::optional<uint32_t> pol_round;  // round of the earlier polka when re-proposing
  Block block;
  uint16_t proposer = 0;
  std::vector<IndexedSig> sigs;
  bool operator==(const Proposal&) const = default;
};

// Tag 0 = Proposal, 1 = Vote.
struct Message {
  std::variant<Proposal, Vote> value;
  bool operator==(const Message&) const = default;

  bool is_vote() const { return value.index() == 1; }
  const Vote& vote() const { return std::get<Vote>(value); }
  const Proposal& proposal() const { return std::get<Proposal>(value); }
  uint64_t height() const;
  uint32_t round() const;
};

void encode_to(Writer& w, const Vote& v);
void decode_from(Reader& r, Vote& v);
void encode_to(Writer& w, const Proposal& p);
void decode_from(Reader& r, Proposal& p);
void encode_to(Writer& w, const Message& m);
void decode_from(Reader& r, Message& m);

// Hash under "l1.consensus.proposal.v1" of chain id, height, round,
// optional pol_round and the block hash (49 or 53 bytes).
Hash proposal_digest(uint32_t chain_id, uint64_t height, uint32_t round,
                     const std::optional<uint32_t>& pol_round, const Hash& block_hash);

enum class Phase : uint8_t { Propose = 0, Prevote = 1, Precommit = 2 };

// How long the driver waits for a phase of a round, in milliseconds.
uint64_t timeout_ms(uint32_t round, Phase phase);

namespace output {
struct Send {
  Message message;
};
struct Timeout {
  uint64_t height;
  uint32_t round;
  Phase phase;
};
struct Decided {
  Block block;
  Commit commit;
};
struct Evidence {
  z1::Evidence evidence;
};
}  // namespace output

using Output = std::variant<output::Send, output::Timeout, output::Decided, output::Evidence>;
using Outputs = std::vector<Output>;

// This node's validator identity: its policy and the key pairs behind it.
struct Signer {
  AuthPolicy policy;
  std::vector<std::shared_ptr<const Keypair>> keys;
};

struct ConsensusCallbacks {
  // A fresh block for the current height from the node's pool.
  std::function<Block()> build_block;
  // Whether a block is valid on top of the node's chain.
  std::function<bool(const Block&)> check_block;
};

// Stateless check of a message for height `height` against `set`.
bool verify_message(uint32_t chain_id, const ValidatorSet& set, uint64_t height,
                    const Message& message, SignatureVerifier& verifier = plain_verifier());

class ConsensusState {
 public:
  // Inactive until start_height or resume.
  ConsensusState(uint32_t chain_id, std::optional<Signer> signer);

  // Signatures of received messages and commits go through `verifier` (the
  // plain one unless set); it must outlive this state.
  void use_verifier(SignatureVerifier& verifier) { verifier_ = &verifier; }

  Outputs start_height(uint64_t height, ValidatorSet set, ConsensusCallbacks callbacks);
  // Rebuilds the state of `height` after a restart from this node's own
  // logged messages, so it never signs against what it signed before.
  Outputs resume(uint64_t height, ValidatorSet set, const std::vector<Message>& logged,
                 ConsensusCallbacks callbacks);
  // (accepted, outputs). Messages of another height, or while inactive, are
  // dropped unread.
  std::pair<bool, Outputs> handle_message(const Message& message);
  Outputs on_timeout(uint64_t height, uint32_t round, Phase phase);

  // All recorded precommits for `block` in `round`, by validator index.
  std::vector<CommitSig> commit_signatures(uint32_t round, const Hash& block) const;
  // This node's precommit signatures for a commit learned from others, and
  // its index in `set`; nothing when it is not a member, the commit does not
  // verify, the height is not the one in progress, or signing would
  // contradict a precommit it already made in that round.
  std::optional<std::pair<std::vector<IndexedSig>, uint16_t>> sign_commit(uint64_t height,
                                                                          const ValidatorSet& set,
                                                                          const Commit& commit,
                                                                          const Hash& block);
  // Ends the height: inactive, pending outputs dropped. The height and what
  // was signed in it stay until the next start_height or resume.
  void stop();
  // The signer's signatures over the stake consent digest; empty without one.
  std::vector<IndexedSig> sign_stake_proof(uint32_t chain_id, const Address& owner) const;

  uint64_t height() const { return height_; }
  uint32_t round() const { return round_; }
  bool active() const { return active_; }
  int my_step() const { return my_step_; }
  const std::optional<std::pair<uint32_t, Hash>>& locked() const { return locked_; }
  const std::optional<std::pair<uint32_t, Hash>>& valid_block() const { return valid_; }
  bool in_set() const { return in_set_; }
  uint16_t my_index() const { return my_index_; }
  // The blocks received or built at the height in progress.
  std::vector<const Block*> known_blocks() const {
    std::vector<const Block*> out;
    for (const auto& [hash, known] : blocks_) out.push_back(&known.block);
    return out;
  }

 private:
  struct RecordedVote {
    std::optional<Hash> block;
    std::vector<IndexedSig> sigs;
  };
  struct RoundState {
    std::map<uint16_t, std::vector<RecordedVote>> prevotes, precommits;
    std::optional<std::pair<Hash, std::optional<uint32_t>>> proposal;
    bool prevote_timer_armed = false;
    bool precommit_timer_armed = false;
    bool polka_handled = false;
  };
  enum class Validity { Unchecked, Valid, Invalid };
  struct KnownBlock {
    Block block;
    Validity validity;
  };
  // What a tally counts: votes for one block, nil votes, or any vote.
  struct Target {
    enum Kind { ForBlock, Nil, Any } kind;
    Hash hash{};
  };

  void reset(uint64_t height, ValidatorSet set, ConsensusCallbacks callbacks);
  void enter_round(uint32_t round);
  bool receive(const Message& message);
  bool receive_vote(const Vote& vote);
  bool receive_proposal(const Proposal& proposal);
  void advance();
  bool is_valid(const Hash& hash);
  void cast_vote(Step step, const std::optional<Hash>& block);
  uint64_t power(const std::map<uint16_t, std::vector<RecordedVote>>& votes, Target t) const;
  uint64_t prevote_power(uint32_t round, Target t) const;
  RoundState& round_state(uint32_t round);
  std::vector<IndexedSig> sign(ByteView digest) const;
  uint32_t round_window() const;

  uint32_t chain_id_;
  SignatureVerifier* verifier_ = &plain_verifier();
  std::optional<Signer> signer_;
  ValidatorSet set_;
  ConsensusCallbacks callbacks_;
  bool in_set_ = false;
  uint16_t my_index_ = 0;
  uint64_t height_ = 0;
  uint32_t round_ = 0;
  int my_step_ = 0;
  bool active_ = false;
  std::optional<std::pair<uint32_t, Hash>> locked_;
  std::optional<std::pair<uint32_t, Hash>> valid_;
  std::map<Hash, KnownBlock> blocks_;
  std::map<uint32_t, RoundState> rounds_;
  Outputs outputs_;
};

}  // namespace z1
