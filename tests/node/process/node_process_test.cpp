// The real program on loopback: `run` and its options, the launcher, a
// second process on the same folder, and kills at random moments and at the
// crash points between a flush to disk and what depends on it.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/block.h"
#include "core/consensus.h"
#include "core/transaction.h"
#include "crypto/keys.h"
#include "crypto/policy.h"
#include "node/runtime/state_sync.h"
#include "node/store/block_log.h"
#include "node/store/vote_log.h"
#include "node_process.h"
#include "process.h"

namespace z1::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Reads the whole file as raw bytes; a file that cannot be opened reads as an empty string, so
// later checks see an empty log rather than an exception.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The test build of the node, which has the crash hook linked in, so the Z1_CRASH_AT and
// Z1_PAUSE_AT variables passed to it take effect; z1_program() is the ordinary build.
std::string crash_program() { return std::string(Z1_BINARY_DIR) + "/tests/node/process/z1-ozer-crashtest"; }

// A one-validator network made by new-network; returns node1's folder.
std::string one_validator_network(const std::string& name) {
  // The root is a fresh temporary folder, and new-network writes the network under root/net with
  // one folder per validator beside the founder's seed file.
  std::string root = temp_dir(name);
  auto made = run_process(z1_program(), {"new-network", "--validators", "1", "--out", root + "/net"});
  // EXPECT rather than ASSERT: a failed new-network marks the test failed, but the folder path is
  // still returned and the later start reports what went wrong.
  EXPECT_EQ(made.status, 0) << made.err;
  return root + "/net/node1";
}

// The founder's signing key, the single-key policy made from it, and the address that policy
// hashes to; send_transfer needs all three to build and sign a transaction.
struct Founder {
  std::unique_ptr<Keypair> key;
  AuthPolicy policy;
  Address address{};
};

Founder founder_of(const std::string& node_folder) {
  // The seed file sits one level above the node folder, in the network root written by
  // new-network, and holds 32 bytes as hex.
  auto seed = from_hex_array<32>(slurp(node_folder + "/../founder-seed.txt"));
  EXPECT_TRUE(seed);
  Founder f;
  // value_or keeps the function returning after a bad seed file, which the EXPECT above has
  // already reported, so the caller's own checks fail instead of a crash here.
  f.key = std::make_unique<Keypair>(Keypair::from_seed(SchemeId::MlDsa65, seed.value_or(Seed{})));
  f.policy = single(f.key->public_key());
  f.address = address(f.policy);
  return f;
}

nlohmann::json get_json(uint16_t port, const std::string& path) {
  auto r = http_get(port, path);
  // Any answer but 200 gives a null JSON value, and parse is told not to throw, so an unparsable
  // body gives a discarded value; both fail is_object(), which is what callers test.
  if (r.status != 200) return nullptr;
  return nlohmann::json::parse(r.body, nullptr, false);
}

// Sends one transfer from the founder; true when the node took it.
bool send_transfer(uint16_t port, const Founder& f, uint32_t chain_id, uint8_t to) {
  // The account answer gives the next nonce to use and whether the founder's keys have been shown
  // yet; a null or error answer means nothing is sent.
  auto account = get_json(port, "/api/account/" + to_hex(f.address));
  if (!account.is_object()) return false;
  Transaction tx;
  tx.body.chain_id = chain_id;
  tx.body.from = f.address;
  tx.body.nonce = account["next_nonce"].get<uint64_t>();
  tx.body.max_fee = 10'000;
  Address dest{};
  dest.fill(to);
  tx.body.action = Action::Transfer{dest, 1'000'000};
  // When next_keys is 0 the witness carries the full policy, so the node can check it against the
  // sending address; later transactions send signatures only.
  if (account["next_keys"].get<uint64_t>() == 0) tx.witness.policy = f.policy;
  tx.witness.sigs = sign_with(f.policy, {f.key.get()}, tx.body.sighash());
  Bytes b = encode(tx);
  // Only a 200 counts as taken; callers in loops ignore a false result, since a transfer can be
  // refused while the node is between heights or about to be killed.
  return http_post(port, "/api/tx", std::string(b.begin(), b.end())).status == 200;
}

// blocks[h - 1] and commits[h - 1] both belong to height h, filled together by read_chain, so the
// two vectors always have the same length.
struct StoredChain {
  std::vector<Block> blocks;
  std::vector<Commit> commits;
};

// Reads blocks.bin the way a reader outside the node would.
StoredChain read_chain(const std::string& folder) {
  StoredChain c;
  std::string data = slurp(folder + "/blocks.bin");
  size_t p = 0;
  // p never passes data.size(), so the subtraction cannot wrap; fewer than 4 bytes left is a torn
  // length and ends the read quietly.
  while (data.size() - p >= 4) {
    uint32_t n = 0;
    // The length is little-endian: bytes 10 00 00 00 give n = 16, since the loop starts at the
    // highest byte p+3 and shifts each earlier byte in below it.
    for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<uint8_t>(data[p + i]);
    // A record whose payload runs past the end of the file is an unfinished write, so it is
    // dropped without a failure; only a complete record that does not decode fails the test.
    if (data.size() - p - 4 < n) break;
    auto decoded = decode_block_payload(ByteView(reinterpret_cast<const uint8_t*>(data.data()) + p + 4, n));
    EXPECT_TRUE(decoded.ok());
    if (!decoded.ok()) break;
    c.blocks.push_back(decoded->first);
    c.commits.push_back(decoded->second);
    p += 4 + n;
  }
  return c;
}

std::vector<Message> own_messages(const std::string& folder) {
  std::string data = slurp(folder + "/wal.bin");
  std::vector<Message> out;
  // Records that do not decode as a whole Message are skipped, so the result is every own vote or
  // proposal in the vote log that could still be read back.
  for (const Bytes& rec : parse_vote_records(ByteView(reinterpret_cast<const uint8_t*>(data.data()), data.size()))) {
    auto m = decode_exact<Message>(rec);
    if (m.ok()) out.push_back(m.value());
  }
  return out;
}

// Every own message of a height the chain now holds must agree with the
// block stored at that height when it was for the round that decided it.
void expect_no_contradiction(const std::vector<Message>& signed_before, const StoredChain& chain) {
  for (const Message& m : signed_before) {
    const uint64_t h = m.height();
    // Height 0 has no stored block, and heights past the log's end were never committed, so
    // nothing stored can contradict messages for them.
    if (h == 0 || h > chain.blocks.size()) continue;
    const Hash stored = block_hash(chain.blocks[h - 1].header);
    // Messages from other rounds of the same height may name other blocks legitimately; only the
    // round recorded in the commit must agree with the stored block.
    if (m.round() != chain.commits[h - 1].round) continue;
    if (m.is_vote()) {
      // A vote with no block names nothing, so it cannot contradict the stored one.
      if (m.vote().block) {
        EXPECT_EQ(*m.vote().block, stored) << "vote at height " << h;
      }
    } else {
      EXPECT_EQ(block_hash(m.proposal().block.header), stored) << "proposal at height " << h;
    }
  }
}

// Arguments in this order put the port string at index 4, which
// CrashesInTheDerivedWritesRestartToTheSameAnswers reads back.
std::vector<std::string> run_args(const std::string& folder, uint16_t port) {
  return {"run", "--data", folder, "--port", std::to_string(port)};
}

TEST(NodeProcess, RunServesAndRefusesASecondProcess) {
  const std::string folder = one_validator_network("run-serves");
  const uint16_t port = free_port();
  NodeProcess node(z1_program(), run_args(folder, port), {"L1_VALIDATOR_SECRET"});
  ASSERT_TRUE(node.wait_for_output("On this computer:  http://localhost:" + std::to_string(port) + "/#token=", seconds(20)))
      << node.out() << node.err();
  // rfind at 0 checks a prefix: the load line must be the very first thing the node prints.
  EXPECT_EQ(node.out().rfind("Chain loaded at block 0 (this node is a validator, 0 peers).\n", 0), 0u) << node.out();
  EXPECT_TRUE(node.wait_for_output("This node is now a validator.\n", seconds(5)));
  auto status = get_json(port, "/api/status");
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status["height"], 0);
  EXPECT_EQ(status["role"], "validator");

  // Run while the first node is still alive and holds the folder; it must fail at once with the
  // exact one-line error and leave the first node answering.
  auto second = run_process(z1_program(), run_args(folder, free_port()));
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "error: another node is already running on " + folder + "\n");
  EXPECT_TRUE(get_json(port, "/api/status").is_object());  // the first one is untouched
}

TEST(NodeProcess, RunOptionsAndStartFailures) {
  const std::string empty = temp_dir("run-empty");
  auto none = run_process(z1_program(), {"run", "--data", empty});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "error: this folder has no genesis.json and no peers to get one from\n");

  // Each of these must be refused with exit status 3: out of range, negative, trailing junk, and
  // empty.
  for (const char* bad : {"70000", "-1", "80x", ""}) {
    auto r = run_process(z1_program(), {"run", "--data", empty, "--port", bad});
    EXPECT_EQ(r.status, 3) << bad;
    EXPECT_EQ(r.err.rfind("port must be a number", 0), 0u) << bad << ": " << r.err;
  }
  // PORT is read only when --port gives no value; a bad PORT stops too.
  NodeProcess bad_env(z1_program(), {"run", "--data", empty}, {"PORT=eighty"});
  ASSERT_TRUE(bad_env.wait_exit(seconds(10)));
  EXPECT_EQ(bad_env.err().rfind("port must be a number", 0), 0u) << bad_env.err();

  const std::string folder = one_validator_network("run-port-env");
  const uint16_t port = free_port();
  // --port with no value falls back to the PORT variable, here set to a free port.
  NodeProcess from_env(z1_program(), {"run", "--data", folder, "--port"}, {"PORT=" + std::to_string(port)});
  EXPECT_TRUE(from_env.wait_for_output("http://localhost:" + std::to_string(port) + "/#token=", seconds(20)))
      << from_env.out() << from_env.err();
  from_env.kill();
  const uint16_t plus = free_port();
  // A leading plus sign is accepted as part of the number.
  NodeProcess with_plus(z1_program(), {"run", "--data", folder, "--port", "+" + std::to_string(plus)});
  EXPECT_TRUE(with_plus.wait_for_output("http://localhost:" + std::to_string(plus) + "/#token=", seconds(20)))
      << with_plus.out() << with_plus.err();
}

// The crash points: killed right after an own message reached the disk but
// before anyone saw it, and right after a block reached the disk but before
// the vote log was emptied. Either way the restarted node carries on without
// contradicting what it signed.
TEST(NodeProcess, CrashPointsResumeCorrectly) {
  // Each entry kills at the N-th pass of that crash point: the first, second or third own message
  // written, or the first block written.
  for (const std::string at : {"vote:1", "vote:2", "vote:3", "block:1"}) {
    SCOPED_TRACE(at);
    // A folder per case, named from the point and count, so "vote:2" gives crash-vote2 and cases
    // never share a folder.
    const std::string folder = one_validator_network("crash-" + at.substr(0, at.find(':')) + at.substr(at.find(':') + 1));
    const Founder f = founder_of(folder);
    uint16_t port = free_port();
    uint32_t chain_id = 0;
    {
      NodeProcess node(crash_program(), run_args(folder, port), {"Z1_CRASH_AT=" + at});
      ASSERT_TRUE(node.wait_for_output("On this computer:", seconds(20))) << node.err();
      chain_id = get_json(port, "/api/status")["chain_id"].get<uint32_t>();
      // One transfer is enough: the lone validator proposes and votes on it, passing the crash
      // point, so the process dies without further input.
      ASSERT_TRUE(send_transfer(port, f, chain_id, 7));
      auto status = node.wait_exit(seconds(20));
      ASSERT_TRUE(status);
      // 128 + SIGKILL is the status the process helper reports for a process killed by SIGKILL,
      // which shows the crash point fired rather than some other exit.
      EXPECT_EQ(*status, 128 + SIGKILL);
    }
    const std::vector<Message> signed_before = own_messages(folder);
    const StoredChain before = read_chain(folder);
    ASSERT_FALSE(signed_before.empty());
    // A vote kill happens before height 1 is committed, so the log is empty; block:1 kills after
    // the block was written, so it holds one block.
    EXPECT_EQ(before.blocks.size(), at == "block:1" ? 1u : 0u);

    port = free_port();
    NodeProcess again(z1_program(), run_args(folder, port));
    ASSERT_TRUE(again.wait_for_output("On this computer:", seconds(20))) << again.err();
    // A resumed height finishes by itself; a committed one stays committed.
    ASSERT_TRUE(eventually([&] { return get_json(port, "/api/status")["height"] == 1; }, seconds(20)));
    const StoredChain after = read_chain(folder);
    ASSERT_EQ(after.blocks.size(), 1u);
    if (at == "block:1") {
      // A block already on disk must be kept as it was, not replaced by a different block at the
      // same height after the restart.
      EXPECT_EQ(after.blocks[0], before.blocks[0]);
    }
    expect_no_contradiction(signed_before, after);
    // And the chain goes on.
    ASSERT_TRUE(send_transfer(port, f, chain_id, 8));
    EXPECT_TRUE(eventually([&] { return get_json(port, "/api/status")["height"] == 2; }, seconds(20)));
  }
}

// Every answer of the derived database that a wallet or explorer reads,
// for the chain in `folder`'s block log.
std::map<std::string, std::string> index_answers(uint16_t port, const StoredChain& chain) {
  // Each answer is kept as the status and body together, so a differing status also shows as a
  // difference between the two runs.
  std::map<std::string, std::string> out;
  std::vector<std::string> paths = {"/api/blocks?limit=100", "/api/transactions?limit=100", "/api/events?limit=100",
                                    "/api/contracts", "/api/dex/latest-block"};
  for (size_t h = 1; h <= chain.blocks.size(); ++h) {
    paths.push_back("/api/block/" + std::to_string(h));
    for (const TxBody& body : chain.blocks[h - 1].bodies) {
      paths.push_back("/api/tx/" + to_hex(body.id()));
      paths.push_back("/api/receipt/" + to_hex(body.id()));
      paths.push_back("/api/address/" + to_hex(body.from) + "/transactions?limit=100");
    }
  }
  for (const std::string& p : paths) {
    auto r = http_get(port, p);
    out[p] = std::to_string(r.status) + " " + r.body;
  }
  return out;
}

// Killed in the middle of writing a block's index rows, or of writing a
// checkpoint: the restart stands at the block log's tip with its state root,
// and every index answer is the one a --reindex of the same folder gives.
TEST(NodeProcess, CrashesInTheDerivedWritesRestartToTheSameAnswers) {
  // index:3 kills while the rows of a later block are being written; checkpoint:2 kills in the
  // second checkpoint write.
  for (const std::string at : {"index:3", "checkpoint:2"}) {
    SCOPED_TRACE(at);
    const std::string folder = one_validator_network("crash-" + at.substr(0, at.find(':')));
    const Founder f = founder_of(folder);
    std::vector<std::string> args = run_args(folder, free_port());
    // A checkpoint after every block and no minimum time between them, so checkpoint:2 is reached
    // within the first few blocks.
    for (std::string a : {"--checkpoint-blocks", "1", "--checkpoint-minutes", "0"}) args.push_back(a);
    {
      NodeProcess node(crash_program(), args, {"Z1_CRASH_AT=" + at});
      ASSERT_TRUE(node.wait_for_output("On this computer:", seconds(20))) << node.err();
      const uint16_t port = static_cast<uint16_t>(std::stoi(args[4]));
      const uint32_t chain_id = get_json(port, "/api/status")["chain_id"].get<uint32_t>();
      std::optional<int> status;
      // Up to 120 tries of 250 ms each: a transfer, then a short wait to see whether the crash
      // point has fired; refused transfers are ignored.
      for (int i = 0; i < 120 && !status; ++i) {
        send_transfer(port, f, chain_id, static_cast<uint8_t>(i));
        status = node.wait_exit(milliseconds(250));
      }
      ASSERT_TRUE(status);
      EXPECT_EQ(*status, 128 + SIGKILL);
    }
    const StoredChain stored = read_chain(folder);
    // At least two blocks must be stored, so the comparison covers more than a single block's
    // rows.
    ASSERT_GE(stored.blocks.size(), 2u);
    std::map<std::string, std::string> resumed, reindexed;
    // The plain restart runs first, on the derived database exactly as the kill left it, and the
    // --reindex run second rebuilds it; reversed, the first run would no longer see the crashed
    // state.
    for (bool reindex : {false, true}) {
      const uint16_t port = free_port();
      std::vector<std::string> again = run_args(folder, port);
      if (reindex) again.push_back("--reindex");
      NodeProcess node(z1_program(), again);
      ASSERT_TRUE(node.wait_for_output("On this computer:", seconds(30))) << node.err();
      auto status = get_json(port, "/api/status");
      ASSERT_TRUE(status.is_object());
      ASSERT_EQ(status["height"].get<uint64_t>(), stored.blocks.size());
      EXPECT_EQ(status["tip"], to_hex(block_hash(stored.blocks.back().header)));
      EXPECT_EQ(status["state_root"], to_hex(stored.blocks.back().header.state_root));
      (reindex ? reindexed : resumed) = index_answers(port, stored);
    }
    ASSERT_EQ(resumed.size(), reindexed.size());
    // Beyond matching, every reindexed answer must be a 200, so two identical errors cannot pass
    // as agreement.
    for (const auto& [path, answer] : reindexed) {
      EXPECT_EQ(resumed[path], answer) << path;
      EXPECT_EQ(answer.rfind("200 ", 0), 0u) << path;
    }
  }
}

// The height a pruned blocks.bin's header says its records begin after; 0
// for a full log.
uint64_t pruned_base(const std::string& folder) {
  const std::string data = slurp(folder + "/blocks.bin").substr(0, 32);
  // A pruned log opens with a 32-byte header whose first four bytes are all 0xff; a shorter file
  // or any other start is a full log and gives 0.
  if (data.size() < 32 || data.substr(0, 4) != std::string(4, '\xff')) return 0;
  uint64_t base = 0;
  // Bytes 8 to 15 are the base, little-endian: 03 followed by seven zero bytes gives base 3.
  for (int i = 15; i >= 8; --i) base = base << 8 | static_cast<uint8_t>(data[static_cast<size_t>(i)]);
  return base;
}

uint64_t height_of(uint16_t port) {
  auto status = get_json(port, "/api/status");
  // Returns 0 when the node does not answer, so polling loops keep trying instead of failing.
  return status.is_object() ? status["height"].get<uint64_t>() : 0;
}

// A node with --prune-blocks, killed after its second prune wrote the new
// file but before the rename, killed right after the rename, or not killed:
// it restarts from its checkpoint, pruned heights answer with a sentence
// (404 to explorers, 410 to peers, which tell their operator why), recent
// blocks are served, the log stays bounded as the chain grows, and a new
// node asking it for the chain from block 1 is told it must go elsewhere.
TEST(NodeProcess, PrunedNodeRestartsFromAnyMomentOfAPrune) {
  // The empty entry runs the ordinary build with no kill and is the only one that also tests a new
  // node following this one.
  for (const std::string at : {"prune-copied:2", "pruned:2", ""}) {
    SCOPED_TRACE(at);
    // Folder names come from the point's name alone: prune-prune-copied, prune-pruned, and
    // prune-none for the case without a kill.
    const std::string folder = one_validator_network("prune-" + (at.empty() ? "none" : at.substr(0, at.find(':'))));
    const Founder f = founder_of(folder);
    auto args_on = [&](uint16_t port) {
      std::vector<std::string> args = run_args(folder, port);
      // A checkpoint every 2 blocks, and --prune-blocks 3, so pruning starts after a few blocks
      // and the second prune is reached quickly.
      for (std::string a : {"--checkpoint-blocks", "2", "--checkpoint-minutes", "0", "--prune-blocks", "3"})
        args.push_back(a);
      return args;
    };
    uint32_t chain_id = 0;
    {
      const uint16_t port = free_port();
      NodeProcess node(at.empty() ? z1_program() : crash_program(), args_on(port),
                       at.empty() ? std::vector<std::string>{} : std::vector<std::string>{"Z1_CRASH_AT=" + at});
      ASSERT_TRUE(node.wait_for_output("On this computer:", seconds(20))) << node.err();
      chain_id = get_json(port, "/api/status")["chain_id"].get<uint32_t>();
      std::optional<int> status;
      for (int i = 0; i < 160 && !status; ++i) {
        send_transfer(port, f, chain_id, static_cast<uint8_t>(i));
        // Without a crash point the loop instead stops once height 12 is reached, enough for
        // several prunes.
        if (at.empty() && height_of(port) >= 12) break;
        status = node.wait_exit(milliseconds(250));
      }
      if (!at.empty()) {
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 128 + SIGKILL);
      }
    }
    const uint16_t port = free_port();
    NodeProcess node(z1_program(), args_on(port));
    ASSERT_TRUE(node.wait_for_output("On this computer:", seconds(30))) << node.err() << node.out();
    // Whichever moment the kill came at, the restart must leave no half-made prune file behind.
    EXPECT_FALSE(std::filesystem::exists(folder + "/blocks.bin.prune"));
    const uint64_t base = pruned_base(folder);
    // Killed after the second rename the log must already start above block 3; otherwise at least
    // the first prune must have taken effect.
    ASSERT_GE(base, at == "pruned:2" ? 3u : 1u);
    const uint64_t height = height_of(port);
    ASSERT_GT(height, base);
    auto pruned = http_get(port, "/api/block/1");
    EXPECT_EQ(pruned.status, 404);
    EXPECT_NE(pruned.body.find("Block 1 was pruned from this node"), std::string::npos) << pruned.body;
    auto raw = http_get(port, "/api/block/1/raw");
    // The raw block route used by peers answers 410 with a text naming the state checkpoint, while
    // the explorer route above answers 404.
    EXPECT_EQ(raw.status, 410);
    EXPECT_NE(raw.body.find("state checkpoint"), std::string::npos) << raw.body;
    EXPECT_EQ(http_get(port, "/api/block/" + std::to_string(height) + "/raw").status, 200);
    EXPECT_EQ(http_get(port, "/api/block/" + std::to_string(base + 1)).status, 200);
    // It still hands its newest checkpoint to nodes that start from one.
    auto manifest_answer = http_get(port, "/api/checkpoint");
    ASSERT_EQ(manifest_answer.status, 200);
    auto manifest = decode_manifest(as_bytes(manifest_answer.body));
    ASSERT_TRUE(manifest);
    EXPECT_GT(manifest->height, base);
    auto piece = http_get(port, "/api/checkpoint/" + std::to_string(manifest->height) + "/0");
    ASSERT_EQ(piece.status, 200);
    // The first piece must hash to the first chunk hash the manifest lists.
    EXPECT_EQ(hash(kCheckpointChunkDomain, as_bytes(piece.body)), manifest->chunks.at(0));
    // The chain goes on and the log keeps about the last few blocks.
    ASSERT_TRUE(eventually([&] {
      send_transfer(port, f, chain_id, 9);
      return height_of(port) >= height + 6;
    }, seconds(60)));
    const uint64_t later = height_of(port);
    // Checkpoints every 2 blocks, 3 kept below the newest.
    EXPECT_TRUE(eventually([&] { return pruned_base(folder) + 6 >= later; }, seconds(20)))
        << pruned_base(folder) << " " << later;
    // Only the case without a kill goes on to test a follower.
    if (!at.empty()) continue;
    const std::string fresh = temp_dir("prune-follower");
    // A new node with an empty folder and this node as its only peer must ask for block 1 and
    // print the reason it cannot get it here.
    NodeProcess follower(z1_program(), {"run", "--data", fresh, "--port", std::to_string(free_port()), "--peers",
                                        "http://127.0.0.1:" + std::to_string(port)});
    EXPECT_TRUE(follower.wait_for_output("no longer keeps block 1 (it prunes its block log)", seconds(40)))
        << follower.out();
  }
}

TEST(NodeProcess, KilledAtRandomMomentsReplaysTheSameChain) {
  const std::string folder = one_validator_network("random-kill");
  const Founder f = founder_of(folder);
  // A fixed seed makes the kill times and recipients the same on every run.
  std::mt19937 rng(20261213);
  std::vector<Message> signed_ever;
  uint64_t height = 0;
  // Six start and kill cycles on one folder; each restart must agree with everything stored and
  // signed in all earlier cycles.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const uint16_t port = free_port();
    NodeProcess node(z1_program(), run_args(folder, port));
    ASSERT_TRUE(node.wait_for_output("On this computer:", seconds(20))) << node.err();
    auto status = get_json(port, "/api/status");
    ASSERT_TRUE(status.is_object());
    const StoredChain stored = read_chain(folder);
    // The restarted node stands exactly where its block log ends.
    ASSERT_EQ(status["height"].get<uint64_t>(), stored.blocks.size());
    // The chain never shrinks across a kill: each start holds at least the height seen by the
    // previous one.
    ASSERT_GE(stored.blocks.size(), height);
    if (!stored.blocks.empty()) {
      EXPECT_EQ(status["tip"], to_hex(block_hash(stored.blocks.back().header)));
      EXPECT_EQ(status["state_root"], to_hex(stored.blocks.back().header.state_root));
    }
    expect_no_contradiction(signed_ever, stored);
    height = stored.blocks.size();
    const uint32_t chain_id = status["chain_id"].get<uint32_t>();
    // Each cycle runs for 300 to 1799 ms of transfers, with pauses of 0 to 149 ms, so the kill
    // falls at varied points of a height.
    const auto until = std::chrono::steady_clock::now() + milliseconds(300 + rng() % 1500);
    while (std::chrono::steady_clock::now() < until) {
      send_transfer(port, f, chain_id, static_cast<uint8_t>(rng()));
      struct timespec ts{0, static_cast<long>(rng() % 150) * 1'000'000};
      nanosleep(&ts, nullptr);
    }
    node.kill();
    // Read after the kill, since the messages signed during this cycle are what the next restart
    // must not contradict.
    for (Message& m : own_messages(folder)) signed_ever.push_back(std::move(m));
  }
  // At least one block must have been made in total, or the cycle checks above compared nothing.
  EXPECT_GT(height, 0u);
}

// A network started over with restart-genesis: its one validator runs the
// file on a fresh folder.
TEST(NodeProcess, RestartGenesisRunsOnAFreshFolder) {
  const std::string root = temp_dir("restart-genesis");
  const std::string seed_hex(64, 'a');
  std::ofstream(root + "/validator.hex") << seed_hex << "\n";
  const std::string owner(64, '3');
  auto made = run_process(z1_program(), {"restart-genesis", "--validator-secret", root + "/validator.hex", "--owner",
                                         owner, "--balance", owner + "=5", "--name", "Again", "--out",
                                         root + "/genesis.json"});
  ASSERT_EQ(made.status, 0) << made.err;
  const uint16_t port = free_port();
  NodeProcess node(z1_program(), {"run", "--data", root + "/fresh", "--genesis", root + "/genesis.json", "--port",
                                  std::to_string(port)},
                   {"L1_VALIDATOR_SECRET=" + seed_hex});
  ASSERT_TRUE(node.wait_for_output("On this computer:", seconds(20))) << node.err();
  EXPECT_EQ(node.out().rfind("Chain loaded at block 0 (this node is a validator, 0 peers).\n", 0), 0u) << node.out();
  // The secret came only from the environment, and the node must not write it into the data
  // folder.
  EXPECT_FALSE(std::filesystem::exists(root + "/fresh/validator-secret.hex"));
  // The fresh folder receives the given genesis file byte for byte.
  EXPECT_EQ(slurp(root + "/fresh/genesis.json"), slurp(root + "/genesis.json"));
  auto status = get_json(port, "/api/status");
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status["name"], "Again");
  EXPECT_EQ(status["supply"], "1000005");
  EXPECT_EQ(nlohmann::json::parse(http_get(port, "/api/genesis").body), nlohmann::json::parse(slurp(root + "/genesis.json")));
}

TEST(NodeProcess, LauncherJoinsTheNetworkNamedBesideIt) {
  const std::string folder = one_validator_network("launcher");
  const uint16_t port = free_port();
  NodeProcess validator(z1_program(), run_args(folder, port));
  ASSERT_TRUE(validator.wait_for_output("On this computer:", seconds(20))) << validator.err();

  const std::string root = temp_dir("launcher-home");
  // The program is copied under its own name into a folder of its own, so the launcher finds
  // network.txt beside it.
  const std::string program = root + "/z1-ozer";
  std::filesystem::copy_file(z1_program(), program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  // Blank and whitespace lines are skipped, the first line with text gives the comma-separated
  // peers with spaces trimmed, and the later line is ignored.
  std::ofstream(root + "/network.txt") << "\n   \n http://127.0.0.1:" << port << " , http://127.0.0.1:" << free_port()
                                       << "/ \nhttp://ignored\n";
  std::filesystem::create_directories(root + "/appdata/Belun Node");
  // A peers file in the folder under the older name; the checks below expect that folder to be
  // gone and its peers.txt to be found under the new name.
  std::ofstream(root + "/appdata/Belun Node/peers.txt") << "# kept\n";

  // Run with no arguments, as a user would double-click it; APPDATA points the data folder into
  // the test root, and L1_NO_BROWSER keeps a browser from opening.
  NodeProcess launcher(program, {}, {"APPDATA=" + root + "/appdata", "L1_NO_BROWSER="});
  ASSERT_TRUE(launcher.wait_for_output("On this computer:", seconds(30))) << launcher.out() << launcher.err();
  const std::string out = launcher.out();
  const std::string head = "Orvi node\nJoining http://127.0.0.1:" + std::to_string(port) + ", http://127.0.0.1:";
  EXPECT_EQ(out.rfind(head, 0), 0u) << out;
  // Two peers listed, the second keeping its trailing slash, and the node is not yet validating.
  EXPECT_NE(out.find("/\nKeep this window open. Closing it stops your node.\n\nChain loaded at block 0 (not validating yet, 2 peers).\n"),
            std::string::npos)
      << out;
  EXPECT_FALSE(std::filesystem::exists(root + "/appdata/Belun Node"));
  EXPECT_TRUE(std::filesystem::exists(root + "/appdata/Orvi Node/peers.txt"));
  EXPECT_EQ(slurp(root + "/appdata/Orvi Node/genesis.json"), slurp(folder + "/genesis.json"));
  // With L1_NO_BROWSER set, no line about opening the page in a browser is printed.
  EXPECT_EQ(out.find("in your browser"), std::string::npos);
}

}  // namespace
}  // namespace z1::test
