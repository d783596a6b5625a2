// Networks of real z1-ozer processes on loopback. Each test makes its own
// network with new-network, drives it through the HTTP API and reads back
// what the nodes stored.
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/consensus.h"
#include "core/staking.h"
#include "crypto/encoding.h"
#include "http_test.h"
#include "network.h"
#include "node/runtime/driver.h"
#include "node/runtime/peers.h"
#include "node/runtime/startup.h"
#include "node/store/secrets.h"
#include "node/store/vote_log.h"
#include "process.h"

namespace z1::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1)) ++n;
  return n;
}

Address address_of_byte(uint8_t b) {
  Address a{};
  a.fill(b);
  return a;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(milliseconds(ms)); }

// Every pair of stored chains agrees on every height both hold: the same
// block hash and the same state root. Returns the shortest length.
size_t expect_one_chain(const std::vector<StoredChain>& chains) {
  size_t common = SIZE_MAX;
  for (const StoredChain& c : chains) common = std::min(common, c.blocks.size());
  for (size_t h = 0; h < common; ++h) {
    const Hash hash = block_hash(chains[0].blocks[h].header);
    for (size_t k = 1; k < chains.size(); ++k) {
      EXPECT_EQ(block_hash(chains[k].blocks[h].header), hash) << "node " << k << " height " << h + 1;
      EXPECT_EQ(chains[k].blocks[h].header.state_root, chains[0].blocks[h].header.state_root)
          << "node " << k << " height " << h + 1;
    }
  }
  return common;
}

std::vector<StoredChain> chains_of(const Network& net, const std::vector<size_t>& nodes) {
  std::vector<StoredChain> out;
  for (size_t i : nodes) out.push_back(read_chain(net.folder(i)));
  return out;
}

bool holds_tx(const StoredChain& c, const Hash& id) {
  for (const Block& b : c.blocks)
    for (const TxBody& body : b.bodies)
      if (body.id() == id) return true;
  return false;
}

bool receipt_found(const Network& net, size_t i, const Hash& id) {
  auto r = get_json(net.port(i), "/api/receipt/" + to_hex(id));
  return r.is_object() && r["found"] == true;
}

// Waits until every listed node stands at the same height, at least `min`.
std::optional<uint64_t> wait_level(const Network& net, const std::vector<size_t>& nodes, uint64_t min,
                                   milliseconds limit) {
  std::optional<uint64_t> level;
  eventually(
      [&] {
        std::optional<uint64_t> first;
        for (size_t i : nodes) {
          auto h = net.height(i);
          if (!h || *h < min) return false;
          if (!first) first = h;
          if (*h != *first) return false;
        }
        level = first;
        return true;
      },
      limit);
  return level;
}

uint16_t validator_index(const Network& net, size_t i) {
  auto s = net.status(i);
  return s.is_object() && s["validator_index"].is_number() ? s["validator_index"].get<uint16_t>() : 0xffff;
}

bool commit_has(const Commit& c, uint16_t index) {
  return std::any_of(c.sigs.begin(), c.sigs.end(), [&](const CommitSig& s) { return s.validator == index; });
}

TEST(Network, FourValidatorsAgreeOnEveryBlock) {
  Network net("net-four", 4);
  ASSERT_TRUE(net.start_all());
  // A steady trickle of transfers spread over the four nodes while blocks
  // are being made.
  std::vector<std::pair<size_t, Hash>> sent;
  for (int k = 0; k < 32; ++k) {
    const size_t to = static_cast<size_t>(k) % 4;
    auto id = net.transfer(to, 1'000'000 + static_cast<uint64_t>(k), address_of_byte(static_cast<uint8_t>(k + 1)));
    ASSERT_TRUE(id) << "transfer " << k << " to node " << to;
    sent.emplace_back(to, *id);
    sleep_ms(150);
  }
  // Every transfer ends up in a block that all four hold.
  ASSERT_TRUE(eventually(
      [&] {
        for (size_t i = 0; i < 4; ++i)
          for (const auto& [to, id] : sent)
            if (!receipt_found(net, i, id)) return false;
        return true;
      },
      seconds(120)));
  auto level = wait_level(net, {0, 1, 2, 3}, 2, seconds(60));
  ASSERT_TRUE(level);
  std::set<std::string> tips, roots;
  for (size_t i = 0; i < 4; ++i) {
    auto s = net.status(i);
    tips.insert(s["tip"].get<std::string>());
    roots.insert(s["state_root"].get<std::string>());
  }
  EXPECT_EQ(tips.size(), 1u);
  EXPECT_EQ(roots.size(), 1u);
  const auto chains = chains_of(net, {0, 1, 2, 3});
  EXPECT_GE(expect_one_chain(chains), *level);
  for (const auto& [to, id] : sent)
    for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(holds_tx(chains[i], id)) << "node " << i;
  // More than one validator proposed: the chain is really shared.
  std::set<Address> proposers;
  for (const Block& b : chains[0].blocks) proposers.insert(b.header.proposer);
  EXPECT_GE(proposers.size(), 2u);
  // Peers that were not up yet at start-up were reported once each, and
  // each of those episodes ended.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(count_of(net.log(i), "Peer problem: "), count_of(net.log(i), " is reachable again.")) << net.log(i);
  }
}

TEST(Network, OneOfFourDownTheRestGoOnAndItCatchesUp) {
  Network net("net-one-down", 4);
  ASSERT_TRUE(net.start_all());
  ASSERT_TRUE(net.transfer(0, 1'000'000, address_of_byte(1)));
  ASSERT_TRUE(net.wait_height(0, 1, seconds(60)));
  const uint16_t index3 = validator_index(net, 3);
  ASSERT_LT(index3, 4);
  net.kill(3);
  const uint64_t at_kill = *net.height(0);
  for (int k = 0; k < 6; ++k) {
    ASSERT_TRUE(net.transfer(static_cast<size_t>(k) % 3, 1'000'000, address_of_byte(2)));
    ASSERT_TRUE(net.wait_height(0, at_kill + 1 + static_cast<uint64_t>(k), seconds(60))) << k;
  }
  const uint64_t while_down = *net.height(0);
  EXPECT_GE(while_down, at_kill + 6);
  // Back again: it fetches what it missed, then signs new blocks again.
  ASSERT_TRUE(net.start(3));
  ASSERT_TRUE(net.wait_height(3, while_down, seconds(60)));
  const uint64_t rejoined = *net.height(3);
  // Each to another node; the next one follows it in the founder's nonces,
  // so it goes out only once this one has reached the node it goes to.
  for (size_t k = 0; k < 4; ++k) {
    const auto id = net.transfer(k, 1'000'000, address_of_byte(3));
    ASSERT_TRUE(id) << k;
    if (k == 3) break;
    ASSERT_TRUE(eventually(
        [&] {
          auto t = get_json(net.port(k + 1), "/api/tx/" + to_hex(*id));
          return t.is_object() && (t.value("found", false) || t.value("pending", false));
        },
        seconds(30)))
        << k;
  }
  ASSERT_TRUE(eventually(
      [&] {
        const StoredChain c = read_chain(net.folder(0));
        for (size_t h = rejoined; h < c.blocks.size(); ++h) {
          // Block h+1 carries the commit of block h as others first saw it.
          if (h + 1 < c.blocks.size() && commit_has(c.blocks[h + 1].last_commit, index3)) return true;
          if (commit_has(c.commits[h], index3)) return true;
        }
        // Keep blocks coming until its signature shows.
        net.transfer(0, 1'000'000, address_of_byte(4));
        sleep_ms(400);
        return false;
      },
      seconds(90)));
  expect_one_chain(chains_of(net, {0, 1, 2, 3}));
}

TEST(Network, TwoOfFourStoppedNothingIsFinalisedUntilOneReturns) {
  Network net("net-two-down", 4);
  ASSERT_TRUE(net.start_all());
  ASSERT_TRUE(net.transfer(0, 1'000'000, address_of_byte(1)));
  ASSERT_TRUE(wait_level(net, {0, 1, 2, 3}, 1, seconds(60)));
  // One killed, one frozen: its sockets stay open but nothing answers.
  net.kill(3);
  net.pause(2);
  const uint64_t stuck = *net.height(0);
  ASSERT_TRUE(net.transfer(0, 1'000'000, address_of_byte(2)));
  // Node 1 takes the founder's next nonce only once the one before it has
  // been relayed there (it stays pending: nothing can be finalised now).
  ASSERT_TRUE(eventually(
      [&] {
        auto s = net.status(1);
        return s.is_object() && s["pending"].get<uint64_t>() >= 1;
      },
      seconds(30)));
  ASSERT_TRUE(net.transfer(1, 1'000'000, address_of_byte(3)));
  sleep_ms(8000);
  EXPECT_EQ(net.height(0), stuck);
  EXPECT_EQ(net.height(1), stuck);
  // One returns: blocks resume.
  net.resume(2);
  ASSERT_TRUE(net.wait_height(0, stuck + 1, seconds(90)));
  ASSERT_TRUE(net.wait_height(2, stuck + 1, seconds(60)));
  ASSERT_TRUE(net.start(3));
  auto level = wait_level(net, {0, 1, 2, 3}, stuck + 1, seconds(90));
  ASSERT_TRUE(level);
  EXPECT_GE(expect_one_chain(chains_of(net, {0, 1, 2, 3})), stuck + 1);
}

// A clock for building a chain in-process: real wall time an hour back,
// moved by hand.
class BuildClock final : public Clock {
 public:
  Instant now() const override { return start_ + elapsed_; }
  uint64_t wall_ms() const override { return wall_ + static_cast<uint64_t>(elapsed_.count()); }
  void advance(milliseconds ms) { elapsed_ += ms; }

 private:
  Instant start_ = std::chrono::steady_clock::now();
  uint64_t wall_ = static_cast<uint64_t>(
                       std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                           .count()) -
                   3'600'000;
  milliseconds elapsed_{0};
};

// Makes `blocks` blocks on node 0 of a one-validator network in this
// process, each with `per_block` founder transfers.
void build_chain(Network& net, uint64_t blocks, size_t per_block) {
  BuildClock clock;
  NodeSettings settings;
  settings.data_folder = net.folder(0);
  auto started = start_node(settings, &clock, &inline_pool());
  ASSERT_TRUE(started.ok()) << started.error();
  NodeState& node = *started.value();
  Signer_& founder = net.founder();
  for (uint64_t b = 0; b < blocks; ++b) {
    for (size_t k = 0; k < per_block; ++k) {
      Transaction tx;
      tx.body.chain_id = node.chain.chain_id;
      tx.body.from = founder.address;
      tx.body.nonce = founder.next_nonce;
      tx.body.max_fee = 10'000;
      tx.body.action = Action::Transfer{address_of_byte(static_cast<uint8_t>(k + 1)), 1'000};
      if (!founder.revealed) tx.witness.policy = founder.policy;
      tx.witness.sigs = sign_with(founder.policy, {founder.key.get()}, tx.body.sighash());
      auto id = relay_offer(node, encode(tx));
      ASSERT_TRUE(id.ok()) << id.error();
      ++founder.next_nonce;
      founder.revealed = true;
    }
    clock.advance(milliseconds(600));
    tick(node);
    ASSERT_EQ(node.chain.tip_height, b + 1);
  }
}

// Writes the first `count` records of node `from`'s block log as node
// `to`'s block log, with the genesis beside it.
void copy_prefix(const Network& net, size_t from, size_t to, size_t count) {
  const StoredChain c = read_chain(net.folder(from));
  std::ofstream out(net.folder(to) + "/blocks.bin", std::ios::binary);
  for (size_t h = 0; h < count; ++h) {
    const uint32_t n = static_cast<uint32_t>(c.payloads[h].size());
    const char len[4] = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                         static_cast<char>(n >> 24)};
    out.write(len, 4);
    out.write(c.payloads[h].data(), static_cast<std::streamsize>(n));
  }
  std::filesystem::copy_file(net.folder(from) + "/genesis.json", net.folder(to) + "/genesis.json",
                             std::filesystem::copy_options::overwrite_existing);
}

// Heights a node held for at least `hold` while being watched.
std::set<uint64_t> plateaus(const std::vector<std::pair<std::chrono::steady_clock::time_point, uint64_t>>& seen,
                            milliseconds hold) {
  std::set<uint64_t> out;
  size_t start = 0;
  for (size_t k = 1; k <= seen.size(); ++k) {
    if (k == seen.size() || seen[k].second != seen[start].second) {
      if (seen[k - 1].first - seen[start].first >= hold) out.insert(seen[start].second);
      start = k;
    }
  }
  return out;
}

// 500 blocks are made in this process beforehand (a one-validator network,
// one transfer per block) and the validator then serves them. A follower
// that starts empty fetches them 200 per pass; a node holding 430 of them
// is brought up by the validator 50 per pass.
TEST(Network, FollowerCatchesUpInBatchesAndLaggingPeerIsPushedTo) {
  Network net("net-follow", 1);
  build_chain(net, 500, 1);
  if (HasFatalFailure()) return;
  const size_t behind = net.add_node("behind");  // no peers of its own: only pushed to
  copy_prefix(net, 0, behind, 430);
  const size_t follower = net.add_node("follower", {"--peers", net.url(0)});
  // The validator knows only the lagging node.
  std::ofstream(net.folder(0) + "/peers.txt") << net.url(behind) << "\n";
  ASSERT_TRUE(net.start(behind));
  ASSERT_EQ(net.height(behind), 430u);
  ASSERT_TRUE(net.start(0));
  ASSERT_TRUE(net.start(follower));
  using Sample = std::pair<std::chrono::steady_clock::time_point, uint64_t>;
  std::vector<Sample> seen_follower, seen_behind;
  ASSERT_TRUE(eventually(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        auto f = net.height(follower);
        auto b = net.height(behind);
        if (f) seen_follower.emplace_back(now, *f);
        if (b) seen_behind.emplace_back(now, *b);
        return f == 500u && b == 500u;
      },
      seconds(240)));
  const auto follower_held = plateaus(seen_follower, milliseconds(400));
  EXPECT_TRUE(follower_held.count(200)) << ::testing::PrintToString(follower_held);
  EXPECT_TRUE(follower_held.count(400)) << ::testing::PrintToString(follower_held);
  for (uint64_t h : plateaus(seen_follower, milliseconds(1500))) {
    EXPECT_TRUE(h == 0 || h == 200 || h == 400 || h == 500) << "follower rested at " << h;
  }
  const auto behind_held = plateaus(seen_behind, milliseconds(400));
  EXPECT_TRUE(behind_held.count(480)) << ::testing::PrintToString(behind_held);
  for (uint64_t h : plateaus(seen_behind, milliseconds(1500))) {
    EXPECT_TRUE(h == 430 || h == 480 || h == 500) << "lagging node rested at " << h;
  }
  // Level now: the follower follows the tip.
  auto id = net.transfer(0, 5'000, address_of_byte(9));
  ASSERT_TRUE(id);
  ASSERT_TRUE(net.wait_height(follower, 501, seconds(60)));
  ASSERT_TRUE(net.wait_height(behind, 501, seconds(60)));
  EXPECT_TRUE(receipt_found(net, follower, *id));
  EXPECT_EQ(expect_one_chain(chains_of(net, {0, follower, behind})), 501u);
  EXPECT_EQ(net.status(follower)["role"], "node");
  for (size_t i : {size_t{0}, follower, behind}) {
    EXPECT_EQ(count_of(net.log(i), "Peer problem: "), count_of(net.log(i), " is reachable again.")) << net.log(i);
  }
}

// A block damaged on one node's disk after it joined the chain is not
// served by that node: its raw route answers 500 with a sentence and the
// node says once what is damaged and what to do. A follower that knows this
// node and a healthy one catches up from the healthy one.
TEST(Network, ADamagedBlockIsNotServedAndThePeerCatchesUpElsewhere) {
  Network net("net-damaged", 1);
  build_chain(net, 12, 1);
  if (HasFatalFailure()) return;
  const size_t healthy = net.add_node("healthy");
  copy_prefix(net, 0, healthy, 12);
  ASSERT_TRUE(net.start(0)) << net.log(0);
  ASSERT_TRUE(net.start(healthy)) << net.log(healthy);
  ASSERT_EQ(net.height(healthy), 12u);
  // A byte of block 8's state root changes under the running validator.
  const StoredChain stored = read_chain(net.folder(0));
  uint64_t record = 0;
  for (size_t h = 1; h < 8; ++h) record += 4 + stored.payloads[h - 1].size();
  // Version, chain id, height, parent, time, proposer, four hashes, then the root.
  const uint64_t root_byte = record + 4 + 4 + 4 + 8 + 32 + 8 + 32 + 4 * 32 + 3;
  {
    std::fstream f(net.folder(0) + "/blocks.bin", std::ios::binary | std::ios::in | std::ios::out);
    f.seekg(static_cast<std::streamoff>(root_byte));
    char c = 0;
    f.read(&c, 1);
    f.seekp(static_cast<std::streamoff>(root_byte));
    c = static_cast<char>(c ^ 0x40);
    f.write(&c, 1);
    ASSERT_TRUE(f.good());
  }
  const HttpReply raw = http_get(net.port(0), "/api/block/8/raw");
  EXPECT_EQ(raw.status, 500);
  EXPECT_EQ(raw.body, R"({"error":"The block is damaged on this node's disk; ask another node"})");
  EXPECT_EQ(http_get(net.port(0), "/api/block/7/raw").status, 200);

  const size_t follower = net.add_node("follower", {"--peers", net.url(0) + "," + net.url(healthy)});
  ASSERT_TRUE(net.start(follower));
  ASSERT_TRUE(net.wait_height(follower, 12, seconds(120))) << net.log(follower);
  EXPECT_EQ(expect_one_chain(chains_of(net, {healthy, follower})), 12u);
  const std::string line = "block 8 in " + net.folder(0) + "/blocks.bin is damaged (its header is not the one "
                           "that joined the chain, byte " + std::to_string(record) + "). It is not served. "
                           "To recover, stop the node, move blocks.bin out of the folder and start again";
  EXPECT_TRUE(eventually([&] { return net.log(0).find(line) != std::string::npos; }, seconds(30))) << net.log(0);
  EXPECT_EQ(count_of(net.log(0), "block 8 in "), 1u) << net.log(0);
}

// A stand-in peer on loopback whose answers the test switches: a healthy
// peer at height 0, a 404, something that is not a status, or silence.
class FakePeer {
 public:
  enum class Mode { Healthy, NotFound, Garbage, Silent };
  FakePeer() : server_([this](const TestRequest& req, TestResponse& res) { answer(req, res); }) {}
  ~FakePeer() { mode_ = Mode::Healthy; }
  bool started() const { return server_.started(); }
  void set(Mode m) { mode_ = m; }
  std::string url() const { return server_.url(); }

 private:
  void answer(const TestRequest& req, TestResponse& res) {
    if (req.method == "POST") {
      res.set("{}", "application/json");
      return;
    }
    const Mode mode = mode_.load();
    if (mode == Mode::Silent) {
      for (int k = 0; k < 30 && mode_.load() == Mode::Silent; ++k) sleep_ms(100);
      res.status = 503;
      return;
    }
    if (mode == Mode::NotFound) {
      res.status = 404;
      res.set("{\"error\":\"Unknown API path\"}", "application/json");
      return;
    }
    if (req.path == "/api/status") {
      if (mode == Mode::Garbage) {
        res.set("<html>not a node</html>", "text/html");
      } else {
        res.set("{\"height\":0,\"evidence\":0,\"commit_sigs\":0}", "application/json");
      }
      return;
    }
    if (req.path.rfind("/api/consensus/", 0) == 0) {
      res.set(std::string(4, '\0'), "application/octet-stream");
      return;
    }
    if (req.path.rfind("/api/txs/", 0) == 0) {
      res.set(std::string(12, '\0'), "application/octet-stream");
      return;
    }
    res.status = 404;
  }

  std::atomic<Mode> mode_{Mode::Healthy};
  TestHttpServer server_;
};

// One problem episode: exactly one "Peer problem" line with `text` while
// the peer keeps failing, and one "reachable again" line once it recovers.
void expect_episode(Network& net, size_t node, FakePeer& peer, FakePeer::Mode mode, const std::string& text,
                    size_t episode) {
  SCOPED_TRACE(text);
  const std::string again = "Peer " + peer.url() + " is reachable again.\n";
  peer.set(mode);
  ASSERT_TRUE(eventually([&] { return count_of(net.log(node), "Peer problem: ") == episode; }, seconds(30)))
      << net.log(node);
  // Retries every 2 s go on without further lines.
  sleep_ms(6500);
  const std::string log = net.log(node);
  EXPECT_EQ(count_of(log, "Peer problem: "), episode) << log;
  EXPECT_EQ(count_of(log, "Peer problem: " + text), 1u) << log;
  EXPECT_EQ(count_of(log, again), episode - 1) << log;
  peer.set(FakePeer::Mode::Healthy);
  ASSERT_TRUE(eventually([&] { return count_of(net.log(node), again) == episode; }, seconds(30))) << net.log(node);
  sleep_ms(1500);
  EXPECT_EQ(count_of(net.log(node), again), episode);
  EXPECT_EQ(count_of(net.log(node), "Peer problem: "), episode);
}

TEST(Network, PeerProblemsAreReportedOncePerEpisode) {
  FakePeer peer;
  ASSERT_TRUE(peer.started());
  {
    Network net("net-problems", 1);
    const size_t node = 0;
    std::ofstream(net.folder(0) + "/peers.txt") << peer.url() << "\n";
    ASSERT_TRUE(net.start(node));
    sleep_ms(1500);
    EXPECT_EQ(count_of(net.log(node), "Peer "), 0u) << net.log(node);
    expect_episode(net, node, peer, FakePeer::Mode::NotFound, peer.url() + "/api/status answered 404\n", 1);
    expect_episode(net, node, peer, FakePeer::Mode::Garbage, peer.url() + " sent an unreadable reply: ", 2);
  }
  {
    // Silence: the test build of the program with a one-second limit.
    Network net("net-silent", 1, std::string(Z1_BINARY_DIR) + "/tests/node/process/z1-ozer-crashtest");
    std::ofstream(net.folder(0) + "/peers.txt") << peer.url() << "\n";
    ASSERT_TRUE(net.start(0, {"Z1_PEER_LIMIT_MS=1000"}));
    sleep_ms(1500);
    expect_episode(net, 0, peer, FakePeer::Mode::Silent, "cannot reach " + peer.url() + "/api/status (timed out)\n", 1);
  }
}

// Every consensus message seen anywhere, grouped so that two different
// signed contents for one slot stand out.
class SignedLedger {
 public:
  void add(const Bytes& bytes) {
    auto m = decode_exact<Message>(bytes);
    if (!m.ok()) return;
    ++seen_;
    if (m->is_vote()) {
      const Vote& v = m->vote();
      votes_[{v.validator, v.height, v.round, static_cast<int>(v.step)}].insert(v.block ? to_hex(*v.block) : "nil");
    } else {
      const Proposal& p = m->proposal();
      proposals_[{p.proposer, p.height, p.round, -1}].insert(to_hex(block_hash(p.block.header)));
    }
  }
  void add_wal(const std::string& folder) {
    const std::string data = read_file(folder + "/wal.bin");
    for (const Bytes& rec : parse_vote_records(as_bytes(data))) add(rec);
  }
  // Messages of the height in progress as node `i` serves them.
  void poll(const Network& net, size_t i) {
    auto h = net.height(i);
    if (!h) return;
    auto r = http_get(net.port(i), "/api/consensus/" + std::to_string(*h + 1) + "/0");
    if (r.status != 200) return;
    auto items = decode_byte_list(as_bytes(r.body));
    if (!items) return;
    for (const Bytes& b : *items) add(b);
  }
  void expect_no_double_signing() const {
    for (const auto& [slot, contents] : votes_) {
      EXPECT_EQ(contents.size(), 1u) << "validator " << std::get<0>(slot) << " height " << std::get<1>(slot)
                                     << " round " << std::get<2>(slot) << " step " << std::get<3>(slot);
    }
    for (const auto& [slot, contents] : proposals_) {
      EXPECT_EQ(contents.size(), 1u) << "proposer " << std::get<0>(slot) << " height " << std::get<1>(slot)
                                     << " round " << std::get<2>(slot);
    }
  }
  size_t seen() const { return seen_; }
  size_t slots() const { return votes_.size() + proposals_.size(); }

 private:
  using Slot = std::tuple<uint32_t, uint64_t, uint32_t, int>;
  std::map<Slot, std::set<std::string>> votes_, proposals_;
  size_t seen_ = 0;
};

// A peer that takes the node's pushed consensus messages but does not
// answer the first push until a second one arrives (or 15 s pass): over a
// long link every answer is a round trip late, and what the node says
// meanwhile must not wait for it.
class SlowToAnswerPeer {
 public:
  SlowToAnswerPeer() : server_([this](const TestRequest& req, TestResponse& res) { answer(req, res); }) {}
  ~SlowToAnswerPeer() {
    {
      std::lock_guard<std::mutex> hold(mu_);
      closing_ = true;
    }
    arrived_.notify_all();
  }
  bool started() const { return server_.started(); }
  std::string url() const { return server_.url(); }
  int pushes() {
    std::lock_guard<std::mutex> hold(mu_);
    return pushes_;
  }
  // Whether a later push arrived while the first still waited for its answer.
  bool overlapped() {
    std::lock_guard<std::mutex> hold(mu_);
    return overlapped_;
  }

 private:
  void answer(const TestRequest& req, TestResponse& res) {
    if (req.method != "POST") {  // the node's passes fail here; only its pushes get through
      res.status = 404;
      return;
    }
    res.set("{}", "application/json");
    if (req.path != "/api/consensus") return;
    std::unique_lock<std::mutex> hold(mu_);
    if (++pushes_ > 1) {
      arrived_.notify_all();
      return;
    }
    arrived_.wait_for(hold, seconds(15), [&] { return pushes_ > 1 || closing_; });
    overlapped_ = pushes_ > 1;
  }

  std::mutex mu_;
  std::condition_variable arrived_;
  int pushes_ = 0;
  bool overlapped_ = false;
  bool closing_ = false;
  TestHttpServer server_;
};

TEST(Network, OwnMessagesArePushedWithoutWaitingForAnEarlierAnswer) {
  SlowToAnswerPeer slow;
  ASSERT_TRUE(slow.started());
  Network net("net-slow-answer", 2);
  std::ofstream(net.folder(0) + "/peers.txt", std::ios::app) << slow.url() << "\n";
  ASSERT_TRUE(net.start_all());
  // Transfers until the slow peer has seen two pushes; the two validators
  // decide without it.
  const auto end = std::chrono::steady_clock::now() + seconds(60);
  for (uint64_t k = 1; slow.pushes() < 2 && std::chrono::steady_clock::now() < end; ++k) {
    auto id = net.transfer(0, 1'000 + k, address_of_byte(0x31));
    ASSERT_TRUE(id);
    ASSERT_TRUE(eventually([&] { return receipt_found(net, 0, *id); }, seconds(30))) << net.log(0);
  }
  ASSERT_GE(slow.pushes(), 2) << net.log(0);
  EXPECT_TRUE(slow.overlapped()) << "the second push waited for the answer to the first";
}


TEST(Network, ValidatorKilledAtRandomNeverSignsTwoWays) {
  const uint32_t seed = 20261213;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  Network net("net-random-kill", 4);
  ASSERT_TRUE(net.start_all());
  SignedLedger ledger;
  const int kills = 20;
  for (int k = 0; k < kills; ++k) {
    const size_t victim = rng() % 4;
    const size_t entry = (victim + 1 + rng() % 3) % 4;
    const auto until = std::chrono::steady_clock::now() + milliseconds(300 + rng() % 1700);
    while (std::chrono::steady_clock::now() < until) {
      net.transfer(entry, 1'000 + rng() % 1'000, address_of_byte(static_cast<uint8_t>(rng())));
      for (size_t i = 0; i < 4; ++i) ledger.poll(net, i);
      sleep_ms(static_cast<int>(rng() % 120));
    }
    net.kill(victim);
    // What it signed and flushed before dying, before a restart can touch it.
    ledger.add_wal(net.folder(victim));
    ASSERT_TRUE(net.start(victim)) << "restart " << k << " of node " << victim;
  }
  // Settle: everybody level, then compare everything.
  net.transfer(0, 1'000, address_of_byte(1));
  auto level = wait_level(net, {0, 1, 2, 3}, 1, seconds(120));
  ASSERT_TRUE(level);
  for (size_t i = 0; i < 4; ++i) ledger.add_wal(net.folder(i));
  const auto chains = chains_of(net, {0, 1, 2, 3});
  EXPECT_GE(expect_one_chain(chains), *level);
  // Commits carry every validator's precommit: gather those too.
  for (const StoredChain& c : chains) {
    for (size_t h = 0; h < c.blocks.size(); ++h) {
      for (const CommitSig& sig : c.commits[h].sigs) {
        Vote v{Step::Precommit, h + 1, c.commits[h].round, block_hash(c.blocks[h].header), sig.validator, sig.sigs};
        ledger.add(encode(Message{v}));
      }
    }
  }
  ledger.expect_no_double_signing();
  EXPECT_GE(*level, 10u) << "the network hardly moved";
  EXPECT_GT(ledger.seen(), 100u);
  std::cout << "kills " << kills << ", height " << *level << ", messages checked " << ledger.seen() << " in "
            << ledger.slots() << " slots\n";
}

// Two conflicting prevotes signed with a validator's own key (read from
// its folder here, in the test) and offered to one node: the evidence is
// recorded, goes into a block, and every node removes the validator and
// burns its share.
TEST(Network, DoubleSignerIsRemovedAndSlashedEverywhere) {
  Network net("net-double-sign", 4);
  ASSERT_TRUE(net.start_all());
  ASSERT_TRUE(net.transfer(0, 1'000, address_of_byte(1)));
  ASSERT_TRUE(wait_level(net, {0, 1, 2, 3}, 1, seconds(60)));
  auto secret = load_secret(net.folder(3) + "/validator-secret.hex");
  ASSERT_TRUE(secret.ok() && secret.value());
  const Signer_ cheat = signer_from_seed(*secret.value());
  const uint16_t index = validator_index(net, 3);
  ASSERT_LT(index, 4);
  const std::string line =
      "Validator " + to_hex(cheat.address) + " signed two ways; proof recorded for the next block.\n";
  bool recorded = false;
  for (int attempt = 0; attempt < 10 && !recorded; ++attempt) {
    const uint64_t h = *net.height(0) + 1;
    std::vector<Bytes> pair;
    for (uint8_t fill : {uint8_t{0xa1}, uint8_t{0xb2}}) {
      Hash target{};
      target.fill(fill);
      Vote v{Step::Prevote, h, 0, target, index, {}};
      v.sigs = sign_with(cheat.policy, {cheat.key.get()}, vote_digest(net.chain_id(), Step::Prevote, h, 0, target));
      pair.push_back(encode(Message{v}));
    }
    const Bytes body = encode_byte_list(pair);
    auto r = http_post(net.port(0), "/api/consensus", std::string(body.begin(), body.end()));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{}");
    recorded = eventually([&] { return net.log(0).find(line) != std::string::npos; }, seconds(3));
  }
  ASSERT_TRUE(recorded) << net.log(0);
  // Into a block, then out of the set on every node, stake cut by 5%.
  ASSERT_TRUE(eventually(
      [&] {
        for (size_t i = 0; i < 4; ++i) {
          auto s = net.status(i);
          if (!s.is_object() || s["validators"] != 3) return false;
        }
        return true;
      },
      seconds(90)));
  for (size_t i = 0; i < 4; ++i) {
    auto s = net.status(i);
    EXPECT_EQ(s["burned"], "50000") << i;  // 5% of a 1,000,000-coin stake
    EXPECT_EQ(s["staked"], "3000000") << i;
  }
  EXPECT_EQ(net.status(3)["role"], "node");
  EXPECT_TRUE(net.process(3)->wait_for_output("This node is no longer a validator.\n", seconds(10)));
  const StoredChain c = read_chain(net.folder(1));
  size_t with_evidence = 0;
  for (const Block& b : c.blocks)
    for (const Evidence& e : b.evidence)
      if (e.validator == cheat.address) ++with_evidence;
  EXPECT_EQ(with_evidence, 1u);
  // The other three go on.
  const uint64_t before = *net.height(0);
  ASSERT_TRUE(net.transfer(1, 1'000, address_of_byte(2)));
  EXPECT_TRUE(wait_level(net, {0, 1, 2, 3}, before + 1, seconds(60)));
  expect_one_chain(chains_of(net, {0, 1, 2, 3}));
}

// A fifth node's operator stakes behind it with a transaction sent through
// the API, carrying the consent the node itself signs on its own loopback.
TEST(Network, StakedNodeBecomesAValidator) {
  Network net("net-stake", 4);
  ASSERT_TRUE(net.start_all());
  std::string peers;
  for (size_t i = 0; i < 4; ++i) peers += (i ? "," : "") + net.url(i);
  const size_t fifth = net.add_node("node5", {"--peers", peers});
  Seed seed{};
  seed.fill(0x55);
  ASSERT_TRUE(write_secret(net.folder(fifth) + "/validator-secret.hex", seed).ok());
  const Signer_ key5 = signer_from_seed(seed);
  ASSERT_TRUE(net.start(fifth));
  ASSERT_TRUE(net.transfer(0, 1'000, address_of_byte(1)));
  ASSERT_TRUE(wait_level(net, {0, 1, 2, 3, fifth}, 1, seconds(60)));
  EXPECT_EQ(net.status(fifth)["role"], "node");

  Signer_& owner = net.founder();
  Action::Stake stake;
  stake.validator = key5.policy;
  stake.amount = 1'000'000ull * 1'000'000;
  // The consent is only for whoever holds the token the node printed.
  std::string token = read_file(net.folder(fifth) + "/node-token.hex");
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  TestHttpClient client(net.port(fifth));
  const HttpResult asked =
      client.get("/api/node/stake-proof/" + to_hex(owner.address), {{"X-Node-Token", token}});
  ASSERT_EQ(asked.status, 200) << asked.body;
  auto consent = nlohmann::json::parse(asked.body, nullptr, false);
  ASSERT_TRUE(consent.is_object() && consent["proof"].is_string()) << consent.dump();
  auto proof_bytes = from_hex(consent["proof"].get<std::string>());
  ASSERT_TRUE(proof_bytes);
  auto proof = decode_exact<std::vector<IndexedSig>>(*proof_bytes);
  ASSERT_TRUE(proof.ok());
  // The consent is the node's own key signing for this owner, and no other.
  const Hash digest = stake_consent_digest(net.chain_id(), owner.address);
  EXPECT_TRUE(verify(key5.policy, digest, *proof));
  EXPECT_FALSE(verify(key5.policy, stake_consent_digest(net.chain_id(), address_of_byte(9)), *proof));
  stake.proof = *proof;
  sleep_ms(500);  // the transfer above reached every pool
  auto account = get_json(net.port(0), "/api/account/" + to_hex(owner.address));
  owner.next_nonce = account["next_nonce"].get<uint64_t>();
  owner.revealed = true;
  auto id = net.submit(0, net.signed_tx(owner, Action{stake}));
  ASSERT_TRUE(id);
  ASSERT_TRUE(net.process(fifth)->wait_for_output("This node is now a validator.\n", seconds(90))) << net.log(fifth);
  // The fifth node can be the first to apply the block; the others follow.
  EXPECT_TRUE(eventually(
      [&] {
        for (size_t i : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, fifth})
          if (net.status(i)["validators"] != 5) return false;
        return true;
      },
      seconds(30)));
  for (size_t i : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, fifth}) {
    auto s = net.status(i);
    EXPECT_EQ(s["validators"], 5) << i;
    EXPECT_EQ(s["staked"], "5000000") << i;
  }
  EXPECT_EQ(net.status(fifth)["role"], "validator");
  const uint16_t index5 = validator_index(net, fifth);
  ASSERT_LT(index5, 5);
  // Indices before the change name the old set; look only past it.
  const uint64_t joined = *net.height(0);
  // It signs the blocks that follow.
  ASSERT_TRUE(eventually(
      [&] {
        net.transfer(1, 1'000, address_of_byte(2));
        sleep_ms(500);
        const StoredChain c = read_chain(net.folder(0));
        for (size_t h = joined; h < c.blocks.size(); ++h)
          if (commit_has(c.commits[h], index5)) return true;
        return false;
      },
      seconds(90)));
  expect_one_chain(chains_of(net, {0, 1, 2, 3, fifth}));
}

// The node-to-node routes with their byte forms and refusals, on one real
// node.
TEST(Network, NodeToNodeRoutes) {
  Network net("net-routes", 1);
  ASSERT_TRUE(net.start(0));
  auto txs = http_get(net.port(0), "/api/txs/0");
  EXPECT_EQ(txs.status, 200);
  EXPECT_EQ(txs.body, std::string(12, '\0'));
  EXPECT_EQ(http_get(net.port(0), "/api/txs/x").body, "{\"error\":\"Bad request\"}");
  EXPECT_EQ(http_get(net.port(0), "/api/commit").status, 404);
  EXPECT_EQ(http_get(net.port(0), "/api/commit").body, "{\"error\":\"No blocks yet\"}");
  EXPECT_EQ(http_get(net.port(0), "/api/evidence").body, std::string(4, '\0'));

  auto id = net.transfer(0, 1'000, address_of_byte(1));
  ASSERT_TRUE(id);
  ASSERT_TRUE(net.wait_height(0, 1, seconds(30)));
  // The feed holds the one transaction; asked from its end, nothing.
  auto page = decode_feed_page(as_bytes(http_get(net.port(0), "/api/txs/0").body));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->next, 1u);
  ASSERT_EQ(page->entries.size(), 1u);
  EXPECT_EQ(decode_exact<Transaction>(page->entries[0])->body.id(), *id);
  page = decode_feed_page(as_bytes(http_get(net.port(0), "/api/txs/1").body));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->next, 1u);
  EXPECT_TRUE(page->entries.empty());

  // The raw block is the stored payload, byte for byte.
  const StoredChain c = read_chain(net.folder(0));
  ASSERT_EQ(c.blocks.size(), 1u);
  auto raw = http_get(net.port(0), "/api/block/1/raw");
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.body, c.payloads[0]);
  EXPECT_EQ(http_get(net.port(0), "/api/block/0/raw").body, "{\"error\":\"No such block\"}");
  EXPECT_EQ(http_get(net.port(0), "/api/block/2/raw").status, 404);
  EXPECT_EQ(http_get(net.port(0), "/api/block/abc/raw").body, "{\"error\":\"Block height must be a number\"}");
  EXPECT_EQ(http_get(net.port(0), "/api/block/18446744073709551616/raw").status, 400);

  auto commit = http_get(net.port(0), "/api/commit");
  ASSERT_EQ(commit.status, 200);
  auto message = decode_commit_message(as_bytes(commit.body));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->first, 1u);
  EXPECT_EQ(message->second.sigs.size(), 1u);
  EXPECT_EQ(http_post(net.port(0), "/api/commit", commit.body).body, "{}");
  EXPECT_EQ(http_post(net.port(0), "/api/commit", commit.body + "x").body, "{\"error\":\"Commit is not readable\"}");

  // A block it already holds is refused with the commit step's text; bytes
  // that are not a block message are not readable.
  auto again = http_post(net.port(0), "/api/block", raw.body);
  EXPECT_EQ(again.status, 400);
  EXPECT_NE(again.body.find("\"error\""), std::string::npos);
  EXPECT_EQ(http_post(net.port(0), "/api/block", raw.body + "x").body, "{\"error\":\"block is not readable\"}");

  EXPECT_EQ(http_get(net.port(0), "/api/consensus/2/0").body, std::string(4, '\0'));
  EXPECT_EQ(http_get(net.port(0), "/api/consensus/1/0").body, std::string(4, '\0'));
  EXPECT_EQ(http_get(net.port(0), "/api/consensus/2/x").body, "{\"error\":\"Bad consensus request\"}");
  EXPECT_EQ(http_post(net.port(0), "/api/consensus", std::string(4, '\0')).body, "{}");
  EXPECT_EQ(http_post(net.port(0), "/api/consensus", std::string(5, '\0')).body,
            "{\"error\":\"Messages are not readable\"}");
  EXPECT_EQ(http_post(net.port(0), "/api/evidence", std::string(4, '\0')).body, "{}");
  EXPECT_EQ(http_post(net.port(0), "/api/evidence", std::string(3, '\0')).body,
            "{\"error\":\"Evidence is not readable\"}");
}

}  // namespace
}  // namespace z1::test
