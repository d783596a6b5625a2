// Writes the committed seed corpus of every fuzz target: real records made
// by this code base (signed transactions, blocks and commits from a small
// node, proofs from a state tree, programs) so that the fuzzers start from
// inputs that get past the first checks.
//
//   fuzz_seeds <corpus-folder>     (normally tests/fuzz/corpus)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "../vm/elf_builder.h"
#include "core/consensus.h"
#include "fuzz_node.h"
#include "node/runtime/peers.h"
#include "state/proof.h"
#include "state/state.h"

using namespace z1;
using namespace z1::fuzz;

namespace {

// Folder that every seed goes under, as root/target/name. It is set from the command line in main
// before the first put.
std::filesystem::path root;

// Makes the target's folder if needed and replaces any file of the same name. So running the tool
// again rewrites the same corpus in place.
void put(const std::string& target, const std::string& name, ByteView bytes) {
  std::filesystem::create_directories(root / target);
  std::ofstream(root / target / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
// Text seeds go through as_bytes, so they are written exactly as given, with no terminator.
void put(const std::string& target, const std::string& name, std::string_view text) {
  put(target, name, as_bytes(text));
}
// Puts one selector byte before the body: tagged(2, {0xAA, 0xBB}) gives {2, 0xAA, 0xBB}. The
// node-body and ELF-code targets read that byte first.
Bytes tagged(uint8_t tag, ByteView body) {
  Bytes b{tag};
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
// One request on the wire as fuzz_http_api reads it: its flags byte (bit 0
// a remote client), then the request; flag bit 1 adds a forwarding header.
std::string http(uint8_t flags, const std::string& line, std::string_view body = {}) {
  // Only bit 0 reaches the leading byte, and only bit 1 adds the header. Higher bits are read
  // nowhere here, so flags 4 gives the same bytes as flags 0.
  std::string s(1, static_cast<char>(flags & 1));
  s += line + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (flags & 2) s += "X-Forwarded-For: 10.9.9.9\r\n";
  // A Content-Length header appears only when there is a body, so GET seeds carry none.
  if (!body.empty()) s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return s + "\r\n" + std::string(body);
}

// Fixed message whose byte i is i*7+1: byte 0 is 1 and byte 1 is 8. The stake proof and the policy
// seeds sign this exact value.
const Hash kPolicyMessage = [] {
  Hash h{};
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(i * 7 + 1);
  return h;
}();

// Signs the vote digest over the chain id, step, height, round and block with the validator's one
// key. The two fields after the block stay zero and empty.
Vote signed_vote(const TestAccount& v, Step step, uint64_t height, uint32_t round, std::optional<Hash> block) {
  Vote vote{step, height, round, block, 0, {}};
  vote.sigs = sign_with(v.policy, {v.key.get()}, vote_digest(kChainId, step, height, round, block));
  return vote;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_seeds <corpus-folder>\n";
    return 2;
  }
  // Must be set before any put, since every path is built from it.
  root = argv[1];
  // The checks below need the started node to already hold blocks 1 and 2 and a last commit.
  auto f = start_fuzz_node("z1-fuzz-seeds");
  NodeState& node = *f->node;
  const TestAccount a = account_of(10), b = account_of(11), validator = account_of(kValidatorSeed);

  // Records.
  const Transaction transfer = signed_tx(a, 2, Action::Transfer{b.address, 3 * kCoin}, false);
  // Account a uses nonces 2, 3 and 4, and b uses 0 and then 1 for set-policy. The last argument is
  // true only for this unstake.
  const Transaction reveal = signed_tx(b, 0, Action::Unstake{validator.address}, true);
  const Transaction call = signed_tx(a, 3, Action::Call{b.address, Bytes{1, 2, 3}, 7}, false);
  // The stake carries a signature by the validator's own policy over kPolicyMessage, added before
  // the transaction is signed.
  Action::Stake stake{validator.policy, 20'000 * kCoin, {}};
  stake.proof = sign_with(validator.policy, {validator.key.get()}, kPolicyMessage);
  const Transaction staking = signed_tx(a, 4, stake, false);
  put("fuzz_transaction", "transfer", encode(transfer));
  put("fuzz_transaction", "reveal-unstake", encode(reveal));
  put("fuzz_transaction", "call", encode(call));
  put("fuzz_transaction", "stake", encode(staking));
  put("fuzz_transaction", "set-policy", encode(signed_tx(b, 1, Action::SetPolicy{a.policy}, false)));

  // If either block fails to read or decode, require aborts the run. By then the transaction seeds
  // have already been written.
  BlockRead first = read_block(node.block_log, 1), second = read_block(node.block_log, 2);
  require(first.status == BlockRead::Status::Ok && second.status == BlockRead::Status::Ok, "blocks read");
  // Each payload decodes to a pair: the block is first and its commit is second.
  auto p1 = decode_block_payload(first.payload), p2 = decode_block_payload(second.payload);
  require(p1.ok() && p2.ok(), "blocks decode");
  put("fuzz_block", "block-1", encode(p1->first));
  put("fuzz_block", "block-2", encode(p2->first));
  put("fuzz_block", "empty", encode(Block{}));
  put("fuzz_commit", "commit-1", encode(p1->second));
  // The second commit seed comes from the node's last commit, not from block 2's payload.
  put("fuzz_commit", "commit-2", encode(node.last->commit));
  put("fuzz_commit", "empty", encode(Commit{}));

  // A prevote at height 3, round 0, for the hash of block 2's header.
  const Vote prevote = signed_vote(validator, Step::Prevote, 3, 0, block_hash(p2->first.header));
  const Vote nil = signed_vote(validator, Step::Precommit, 3, 1, std::nullopt);
  Evidence evidence;
  evidence.validator = validator.address;
  evidence.first = EvidenceVote{prevote.step, prevote.height, prevote.round, prevote.block, prevote.sigs};
  // Same validator, height, round and step, but for the zero hash. It reuses the first vote's
  // signatures, which were made over the other block hash.
  evidence.second = EvidenceVote{Step::Prevote, 3, 0, Hash{}, prevote.sigs};
  put("fuzz_evidence", "double-prevote", encode(evidence));
  put("fuzz_evidence", "empty", encode(Evidence{}));

  // The proposal reuses the prevote's signatures. The repropose copy moves to round 2 and sets
  // pol_round to 0, so the optional field is present.
  Proposal proposal{3, 0, std::nullopt, p2->first, 0, {}};
  proposal.sigs = prevote.sigs;
  Proposal repropose = proposal;
  repropose.pol_round = 0;
  repropose.round = 2;
  put("fuzz_consensus_message", "prevote", encode(Message{prevote}));
  put("fuzz_consensus_message", "nil-precommit", encode(Message{nil}));
  put("fuzz_consensus_message", "proposal", encode(Message{proposal}));
  put("fuzz_consensus_message", "repropose", encode(Message{repropose}));

  // Node-to-node bodies, each behind its form byte.
  const Bytes messages = encode_byte_list({encode(Message{prevote}), encode(Message{nil})});
  // Form bytes 0 to 5 each pick one body kind. Bodies 2 to 4 are reused below as POST bodies for
  // the HTTP target.
  put("fuzz_node_bodies", "byte-list", tagged(0, messages));
  put("fuzz_node_bodies", "feed-page", tagged(1, encode_feed_page(FeedPage{2, {encode(transfer), encode(call)}})));
  const Bytes commit_message = encode_commit_message(2, node.last->commit);
  put("fuzz_node_bodies", "commit-message", tagged(2, commit_message));
  const Bytes evidence_list = encode_evidence_list({evidence});
  put("fuzz_node_bodies", "evidence-list", tagged(3, evidence_list));
  put("fuzz_node_bodies", "block-message", tagged(4, second.payload));
  // The status body is JSON text, not a canonical record.
  put("fuzz_node_bodies", "status", tagged(5, as_bytes(R"({"height":2,"evidence":0,"commit_sigs":1})")));

  // Genesis files.
  Genesis g = fuzz_genesis();
  put("fuzz_genesis", "file", genesis_file_text(g));
  // The second genesis seed drops the faucet and uses a fractional unbonding period, so both
  // optional shapes are seeded.
  g.faucet_address.reset();
  g.rules.unbonding_days = 0.5;
  put("fuzz_genesis", "compact-no-faucet", genesis_json(g));

  // Covers surrounding whitespace, a bare leading or trailing dot, six decimals and a large
  // integer part.
  const char* amounts[] = {"1", "12.5", "0.000001", " 18446744073709.551615\n", ".5", "5."};
  for (size_t i = 0; i < std::size(amounts); ++i)
    put("fuzz_amount", "amount-" + std::to_string(i + 1), std::string_view(amounts[i]));

  put("fuzz_http_params", "address", to_hex(a.address));
  // Address wrapped in a leading space and a trailing tab.
  put("fuzz_http_params", "padded-address", " " + to_hex(b.address) + "\t");
  put("fuzz_http_params", "page", std::string_view("limit=5&before=+3"));
  // A name line, then a query that repeats one key.
  put("fuzz_http_params", "keyed", std::string_view("about\nid=1&about=x&about=y"));
  put("fuzz_http_params", "number", std::string_view("+18446744073709551615"));

  // Policies with signatures over the fixed message.
  auto policy_seed = [](const AuthPolicy& p, const std::vector<IndexedSig>& sigs) {
    Writer w;
    encode_to(w, p);
    encode_to(w, sigs);
    return w.take();
  };
  put("fuzz_policy", "single", policy_seed(a.policy, sign_with(a.policy, {a.key.get()}, kPolicyMessage)));
  // Fixed seed bytes, so the SLH-DSA key and its signature are the same on every run.
  Seed s{};
  s.fill(10);
  const Keypair slh = Keypair::from_seed(SchemeId::SlhDsaSha2_128s, s);
  const AuthPolicy two = two_key_policy(a.key->public_key(), slh.public_key());
  put("fuzz_policy", "two-key", policy_seed(two, sign_with(two, {a.key.get(), &slh}, kPolicyMessage)));
  // Two keys, signed only by b's key, the second in the list.
  AuthPolicy pair{1, {a.key->public_key(), b.key->public_key()}};
  put("fuzz_policy", "one-of-two", policy_seed(pair, sign_with(pair, {b.key.get()}, kPolicyMessage)));

  // State proofs: present, absent beside another leaf, absent in the empty tree.
  State state;
  // Only the first byte differs: k1 and k2 are 0x10 and 0x11, and k3 is 0x80.
  Hash k1{}, k2{}, k3{};
  k1[0] = 0x10;
  k2[0] = 0x11;
  k3[0] = 0x80;
  state.insert(k1, Bytes{1, 2, 3});
  state.insert(k2, Bytes{});
  state.insert(k3, Bytes{9});
  // Writes root, key, optional value and proof in the order fuzz_proof reads them. The proof
  // always comes from this state, while the root is passed separately.
  auto proof_seed = [&](const Hash& key, std::optional<Bytes> value, const Hash& r) {
    Writer w;
    w.fixed(r);
    w.fixed(key);
    w.optional(value, [](Writer& ww, const Bytes& v) { ww.bytes(v); });
    encode_to(w, state.prove(key));
    return w.take();
  };
  // Differs from k1 only in the last byte, giving a proof of absence for a key close to k1's leaf.
  Hash absent = k1;
  absent[31] = 1;
  put("fuzz_proof", "present", proof_seed(k1, Bytes{1, 2, 3}, state.root()));
  put("fuzz_proof", "present-empty", proof_seed(k2, Bytes{}, state.root()));
  put("fuzz_proof", "absent", proof_seed(absent, std::nullopt, state.root()));
  // First byte 0x40 matches none of the three inserted keys.
  Hash lone{};
  lone[0] = 0x40;
  put("fuzz_proof", "absent-empty-side", proof_seed(lone, std::nullopt, state.root()));

  // Programs: the token contract and hand-made ones. Words: addi a7,x0,n;
  // addi a0/a1; ecall; a store, a load, a backward branch, mul and div.
  const Bytes token = token_program();
  put("fuzz_elf", "token", token);
  // make_program wraps the words in a full ELF. The elf_code seeds carry the raw words behind a
  // tag byte.
  const std::vector<uint32_t> halt = {0x00000893, 0x00010537, 0x00400593, 0x00000073};
  const std::vector<uint32_t> busy = {0x00a00293, 0xfff28293, 0xfe029ee3, 0x02a28333, 0x0262c3b3,
                                      0x00612023, 0x00012e03, 0x00200893, 0x06400513, 0x00000073,
                                      0x00100893, 0x00000073};
  put("fuzz_elf", "halt", vm::test::make_program(halt));
  put("fuzz_elf", "busy", vm::test::make_program(busy));
  put("fuzz_elf_code", "halt", tagged(0x10, vm::test::words_to_bytes(halt)));
  put("fuzz_elf_code", "busy", tagged(0x20, vm::test::words_to_bytes(busy)));
  // Skips the token's first 84 bytes. The min keeps subspan in range, so a shorter token gives an
  // empty body.
  put("fuzz_elf_code", "token-code", tagged(0x30, ByteView(token).subspan(std::min<size_t>(token.size(), 84))));

  // HTTP requests on the fuzz node.
  const std::string ah = to_hex(a.address), id = to_hex(transfer.body.id());
  // at(0) throws if block 1 has no bodies, which stops the tool.
  const std::string first_id = to_hex(p1->first.bodies.at(0).id());
  const auto text = [](const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); };
  put("fuzz_http_api", "status", http(0, "GET /api/status"));
  put("fuzz_http_api", "account", http(1, "GET /api/account/" + ah));
  put("fuzz_http_api", "proof", http(0, "GET /api/proof/" + ah));
  put("fuzz_http_api", "receipt", http(0, "GET /api/receipt/" + first_id));
  put("fuzz_http_api", "blocks", http(0, "GET /api/blocks?limit=2&before=3"));
  put("fuzz_http_api", "block-detail", http(0, "GET /api/block/2"));
  put("fuzz_http_api", "address-txs", http(0, "GET /api/address/" + ah + "/transactions?limit=5"));
  put("fuzz_http_api", "search", http(0, "GET /api/search/" + first_id));
  put("fuzz_http_api", "raw-block", http(0, "GET /api/block/1/raw"));
  put("fuzz_http_api", "feed", http(0, "GET /api/txs/0"));
  put("fuzz_http_api", "consensus", http(0, "GET /api/consensus/3/0"));
  // Encoded records are copied byte for byte into the body string. Flags 4 adds nothing to the
  // request prefix.
  put("fuzz_http_api", "post-tx", http(4, "POST /api/tx", text(encode(transfer))));
  put("fuzz_http_api", "post-commit", http(0, "POST /api/commit", text(commit_message)));
  put("fuzz_http_api", "post-evidence", http(0, "POST /api/evidence", text(evidence_list)));
  put("fuzz_http_api", "post-consensus", http(0, "POST /api/consensus", text(messages)));
  put("fuzz_http_api", "post-block", http(0, "POST /api/block", text(second.payload)));
  // Flags 2 adds the forwarding header, so this faucet request carries it.
  put("fuzz_http_api", "faucet", http(2, "POST /api/faucet", R"({"address":")" + to_hex(b.address) + "\"}"));
  put("fuzz_http_api", "query", http(0, "POST /api/query", R"({"contract":")" + ah + R"(","input":"00"})"));
  put("fuzz_http_api", "static", http(0, "GET /token.elf"));
  put("fuzz_http_api", "options", http(0, "OPTIONS /api/status"));
  std::cout << "seeds written to " << root.string() << "\n";
  return 0;
}
