#include "node/runtime/peers.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "crypto/encoding.h"
#include "node/runtime/driver.h"
#include "node/runtime/relay.h"
#include "node/runtime/trace.h"
#include "node/store/block_log.h"

namespace z1 {

namespace {

constexpr const char* kOctets = "application/octet-stream";

std::string_view as_text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Decodes with `each` and insists on every byte being used.
template <class T, class F>
std::optional<T> decode_whole(ByteView data, F&& each) {
  Reader r(data);
  T value{};
  each(r, value);
  if (!r.ok() || r.remaining() != 0) return std::nullopt;
  return value;
}

void read_byte_list(Reader& r, std::vector<Bytes>& out) {
  r.list(out, [](Reader& rr, Bytes& item) { item = rr.bytes(); });
}

}  // namespace

Bytes encode_byte_list(const std::vector<Bytes>& items) {
  Writer w;
  w.list(items, [](Writer& ww, const Bytes& b) { ww.bytes(b); });
  return w.take();
}

std::optional<std::vector<Bytes>> decode_byte_list(ByteView data) {
  return decode_whole<std::vector<Bytes>>(data, read_byte_list);
}

Bytes encode_feed_page(const FeedPage& page) {
  Writer w;
  w.u64(page.next);
  w.list(page.entries, [](Writer& ww, const Bytes& b) { ww.bytes(b); });
  return w.take();
}

std::optional<FeedPage> decode_feed_page(ByteView data) {
  return decode_whole<FeedPage>(data, [](Reader& r, FeedPage& p) {
    p.next = r.u64();
    read_byte_list(r, p.entries);
  });
}

Bytes encode_commit_message(uint64_t height, const Commit& commit) {
  Writer w;
  w.u64(height);
  encode_to(w, commit);
  return w.take();
}

std::optional<std::pair<uint64_t, Commit>> decode_commit_message(ByteView data) {
  return decode_whole<std::pair<uint64_t, Commit>>(data, [](Reader& r, std::pair<uint64_t, Commit>& m) {
    m.first = r.u64();
    decode_from(r, m.second);
  });
}

Bytes encode_evidence_list(const std::vector<Evidence>& records) {
  Writer w;
  w.list(records, [](Writer& ww, const Evidence& e) { encode_to(ww, e); });
  return w.take();
}

std::optional<std::vector<Evidence>> decode_evidence_list(ByteView data) {
  return decode_whole<std::vector<Evidence>>(data, [](Reader& r, std::vector<Evidence>& out) {
    r.list(out, [](Reader& rr, Evidence& e) { decode_from(rr, e); });
  });
}

namespace {

// The JSON reader would turn a negative number or a fraction into some u64
// (and a float beyond 64 bits into undefined behaviour), so only whole
// numbers it read as unsigned are taken.
std::optional<std::string> read_count(const nlohmann::json& j, const char* name, uint64_t& out) {
  const nlohmann::json& v = j.at(name);
  if (!v.is_number_unsigned()) return std::string("member \"") + name + "\" must be an unsigned integer";
  out = v.get<uint64_t>();
  return std::nullopt;
}

}  // namespace

Result<PeerStatus, std::string> parse_peer_status(std::string_view body) {
  try {
    const nlohmann::json j = nlohmann::json::parse(body);
    PeerStatus s;
    for (auto [name, field] : {std::pair{"height", &s.height}, std::pair{"evidence", &s.evidence},
                               std::pair{"commit_sigs", &s.commit_sigs}}) {
      if (auto bad = read_count(j, name, *field)) return Err{*bad};
    }
    return s;
  } catch (const nlohmann::json::exception& e) {
    return Err{std::string(e.what())};
  }
}

// The shipped program always uses the node's client with its full limit. A
// test build of the program may link its own definition to show time-outs
// without waiting the whole limit.
__attribute__((weak)) PeerClient node_client() {
  return PeerClient{
      [](const std::string& url) { return http_get(url); },
      [](const std::string& url, const std::string& type, std::string_view body) {
        return http_post(url, type, body);
      }};
}

namespace {

// "?have=0,2": the rounds of the height in progress whose proposals this
// node holds, so the peer leaves their blocks out of its answer.
std::string held_query(const std::vector<uint32_t>& rounds, bool own_proposals) {
  std::string q = std::string("?") + kHeldProposalsParam + "=";
  for (size_t i = 0; i < rounds.size() && i < kMaxHeldRounds; ++i) q += (i ? "," : "") + std::to_string(rounds[i]);
  if (own_proposals) q += std::string("&") + kOwnProposalsParam + "=1";
  return q;
}

std::string own_id_query(const NodeState& node) {
  return std::string("?") + kRelayFromParam + "=" + to_hex(node.validator_address);
}

// A block height this thread fetches; no other peer thread fetches it
// meanwhile. Taken and released under the node lock.
class InFlight {
 public:
  InFlight(NodeState& node, uint64_t height) : node_(node), height_(height) {}
  ~InFlight() {
    std::lock_guard<std::mutex> hold(node_.lock);
    node_.blocks_in_flight.erase(height_);
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  NodeState& node_;
  uint64_t height_;
};

// Step 7, shared by the pass and the pusher: messages not yet sent to the
// peer, claimed under the lock before the request so that the pass and the
// pusher never send the same ones at once. The pusher claims only the
// node's own messages; the pass all the rest.
struct Claim {
  uint64_t height = 0;
  uint64_t before = 0;  // where the claim began
  std::vector<Bytes> list;
};

Claim claim_messages(NodeState& node, size_t index, PeerCursor& cursor, bool own_only) {
  Claim c;
  std::lock_guard<std::mutex> hold(node.lock);
  c.height = node.chain.tip_height + 1;
  if (cursor.height != c.height) cursor = PeerCursor{c.height, 0, 0, cursor.feed};
  uint64_t length = 0;
  if (own_only) {
    c.before = std::max(cursor.own_sent, cursor.sent);
    std::tie(c.list, length) = messages_to_push(node, c.height, c.before, index, true);
    cursor.own_sent = std::max(cursor.own_sent, length);
  } else {
    c.before = cursor.sent;
    std::tie(c.list, length) = messages_to_push(node, c.height, cursor.sent, index, false, cursor.own_sent);
    cursor.sent = std::max(cursor.sent, length);
  }
  return c;
}

// A failed push gives its positions back, the own ones too, so that they
// are offered again; the peer drops whatever arrives twice.
Result<Unit, std::string> post_claim(NodeState& node, const PeerClient& client, const std::string& url,
                                     size_t index, PeerCursor& cursor, const Claim& c) {
  if (c.list.empty()) return Unit{};
  if (tracing()) trace("push-out", c.height, "to" + std::to_string(index) + " n" + std::to_string(c.list.size()));
  const Bytes body = encode_byte_list(c.list);
  auto posted = client.post(url + "/api/consensus" + own_id_query(node), kOctets, as_text(body));
  if (!posted.ok()) {
    std::lock_guard<std::mutex> hold(node.lock);
    if (cursor.height == c.height) {
      cursor.sent = std::min(cursor.sent, c.before);
      cursor.own_sent = std::min(cursor.own_sent, c.before);
    }
    return Err{posted.error()};
  }
  return Unit{};
}

// The pusher's requests to one peer that have not answered yet.
struct PushesInFlight {
  std::mutex mu;
  std::condition_variable done;
  size_t count = 0;
  bool failed = false;  // one failed since the pusher last looked
};

// When the peer is one block ahead and this node received that block in a
// proposal, it takes the peer's commit for it instead of the whole block
// again: true when the block joined the chain so.
Result<bool, std::string> commit_held_block(NodeState& node, const PeerClient& client, const std::string& url,
                                            uint64_t height) {
  {
    std::lock_guard<std::mutex> hold(node.lock);
    if (node.chain.tip_height + 1 != height || node.engine.height() != height) return false;
    if (node.engine.known_blocks().empty()) return false;
    if (index_backlogged(node)) return false;
    if (!node.blocks_in_flight.insert(height).second) return false;
  }
  InFlight claim(node, height);
  auto body = client.get(url + "/api/commit");
  if (!body.ok()) return Err{body.error()};
  auto message = decode_commit_message(as_bytes(body.value()));
  if (!message || message->first != height) return false;
  std::lock_guard<std::mutex> hold(node.lock);
  if (node.chain.tip_height + 1 != height || node.engine.height() != height) return false;
  for (const Block* known : node.engine.known_blocks()) {
    if (known->header.height != height) continue;
    if (!verify_commit(node.chain.validators, node.chain.chain_id, height, block_hash(known->header),
                       message->second, node.signatures)) {
      continue;
    }
    const Block block = *known;  // the engine is reset by the commit step
    return commit_block(node, block, message->second).ok();
  }
  return false;
}

// One block being fetched: its claim is given back only after its request
// has ended (members go in reverse order), so no other peer thread asks for
// it meanwhile.
struct BlockFetch {
  uint64_t height = 0;
  std::unique_ptr<InFlight> claim;
  std::future<Result<std::string, std::string>> answer;
};

// Step 4 for a node behind: up to a batch of the peer's blocks, in order.
// Over a long link a block's round trip can cost as much as checking it, so
// several requests stay in flight while the earliest answer is checked and
// applied. A height another peer thread is bringing in ends the window
// there; this pass applies what it asked for and the next one sees.
Result<Unit, std::string> catch_up(NodeState& node, const PeerClient& client, const std::string& url,
                                   uint64_t own_height, uint64_t peer_height) {
  const uint64_t last = std::min(own_height + kCatchUpBatch, peer_height);
  uint64_t next = own_height + 1;
  bool open = true;
  std::deque<BlockFetch> window;
  auto fill = [&] {
    while (open && next <= last && window.size() < kFetchAhead) {
      const uint64_t h = next;
      {
        std::lock_guard<std::mutex> hold(node.lock);
        if (node.chain.tip_height >= h) {
          ++next;
          continue;
        }
        // The index's writer is at its bound: no new block until it has
        // caught up. This pass ends; a later one fetches the rest.
        if (index_backlogged(node)) {
          open = false;
          break;
        }
        if (!node.blocks_in_flight.insert(h).second) {
          open = false;
          break;
        }
      }
      BlockFetch f;
      f.height = h;
      f.claim = std::make_unique<InFlight>(node, h);
      f.answer = std::async(std::launch::async, [&client, target = url + "/api/block/" + std::to_string(h) + "/raw"] {
        return client.get(target);
      });
      window.push_back(std::move(f));
      ++next;
    }
  };
  fill();
  bool applied = false;
  while (!window.empty()) {
    BlockFetch f = std::move(window.front());
    window.pop_front();
    auto payload = f.answer.get();
    const std::string hs = std::to_string(f.height);
    if (!payload.ok() && payload.error().ends_with(" answered " + std::to_string(kPrunedStatus))) {
      // Blocks this old are gone from the peer; another peer may be an
      // archive, or the node must start from a checkpoint instead.
      return Err{url + " no longer keeps block " + hs + " (it prunes its block log); catching up needs an archive "
                 "node or a start from a state checkpoint"};
    }
    if (!payload.ok()) {
      // A peer that gave blocks this pass was reached; one that is busy
      // (its per-client share taken by the window) is asked again next
      // pass, after the short pause, for what is still missing.
      if (applied) return Unit{};
      return Err{payload.error()};
    }
    fill();  // the next requests travel while this block is checked
    std::lock_guard<std::mutex> hold(node.lock);
    // Another peer thread may have brought this height in meanwhile.
    if (node.chain.tip_height != f.height - 1) continue;
    auto taken = take_block_bytes(node, as_bytes(payload.value()));
    if (!taken.ok()) return Err{"block " + hs + " from " + url + " is invalid: " + taken.error()};
    applied = true;
  }
  return Unit{};
}

}  // namespace

Result<Unit, std::string> sync_with_peer(NodeState& node, const PeerClient& client, const std::string& url,
                                         size_t index, PeerCursor& cursor) {
  // The requests that do not depend on the peer's status go out together
  // with it: over a long link each costs a round trip, and waiting for one
  // before sending the next would add them up. Their answers count only if
  // the status shows both chains level at the height they were asked for.
  uint64_t asked_height = 0, asked_from = 0, asked_feed = 0;
  std::string held;
  {
    std::lock_guard<std::mutex> hold(node.lock);
    asked_height = node.chain.tip_height + 1;
    if (cursor.height != asked_height) cursor = PeerCursor{asked_height, 0, 0, cursor.feed};
    asked_from = cursor.received;
    asked_feed = cursor.feed;
    held = held_query(held_proposal_rounds(node), node.clock->now() - node.last_block_time < kOthersProposalsAfter);
  }
  auto messages_answer = std::async(std::launch::async, [&client, url, asked_height, asked_from, held] {
    return client.get(url + "/api/consensus/" + std::to_string(asked_height) + "/" + std::to_string(asked_from) +
                      held);
  });
  auto feed_answer = std::async(std::launch::async, [&client, url, asked_feed] {
    return client.get(url + "/api/txs/" + std::to_string(asked_feed));
  });

  // 1. Where the peer stands.
  auto status_body = client.get(url + "/api/status");
  if (!status_body.ok()) return Err{status_body.error()};
  auto parsed = parse_peer_status(status_body.value());
  if (!parsed.ok()) return Err{url + " sent an unreadable reply: " + parsed.error()};
  const PeerStatus peer = parsed.value();

  // 2. The peer's evidence, at most a bounded share of it per pass.
  if (peer.evidence != 0) {
    auto body = client.get(url + "/api/evidence");
    if (!body.ok()) return Err{body.error()};
    auto records = decode_evidence_list(as_bytes(body.value()));
    if (!records) return Err{url + " sent unreadable evidence"};
    std::lock_guard<std::mutex> hold(node.lock);
    const size_t n = std::min(records->size(), kEvidenceIntake);
    for (size_t i = 0; i < n; ++i) take_evidence(node, (*records)[i]);
  }

  // 3. Own evidence to a peer that holds none.
  uint64_t own_height = 0;
  bool own_evidence = false;
  Bytes evidence_list;
  {
    std::lock_guard<std::mutex> hold(node.lock);
    own_height = node.chain.tip_height;
    own_evidence = !node.evidence.empty();
    if (own_evidence) evidence_list = encode_evidence_list(node.evidence);
  }
  if (peer.evidence == 0 && own_evidence) {
    auto posted = client.post(url + "/api/evidence", kOctets, as_text(evidence_list));
    if (!posted.ok()) return Err{posted.error()};
  }

  // 4. Level the chains first: nothing else is comparable until then.
  if (own_height + 1 == peer.height) {
    // The peer decided the block in progress here; when this node holds
    // that block already, the peer's commit is all it lacks.
    auto done = commit_held_block(node, client, url, peer.height);
    if (!done.ok()) return Err{done.error()};
    if (done.value()) return Unit{};
  }
  if (own_height < peer.height) return catch_up(node, client, url, own_height, peer.height);
  if (own_height > peer.height) {
    const uint64_t last = std::min(peer.height + kPushBatch, own_height);
    for (uint64_t h = peer.height + 1; h <= last; ++h) {
      std::optional<BlockIndexEntry> entry;
      uint64_t base = 0;
      {
        std::lock_guard<std::mutex> hold(node.lock);
        entry = node.block_log.entry(h);
        base = node.block_log.base();
      }
      if (h <= base) {
        return Err{url + " is behind the blocks this node keeps (it pruned up to block " + std::to_string(base) +
                   "); it needs an archive node or a start from a state checkpoint"};
      }
      if (!entry) return Err{std::string("cannot read own block")};
      // Checked outside the lock, like every block this node serves: a
      // damaged one is not pushed, and the peer catches up elsewhere.
      BlockRead read = read_checked_block_at(node.block_log, h, *entry);
      if (read.status == BlockRead::Status::Damaged) report_block_damage(read);
      if (read.status != BlockRead::Status::Ok) return Err{std::string("cannot read own block")};
      auto posted = client.post(url + "/api/block", kOctets, as_text(read.payload));
      if (!posted.ok()) return Err{posted.error()};
      // The peer refused it; it will have to catch up from another side.
      if (posted.value().status != 200) break;
    }
    return Unit{};
  }

  // 5. Even out the last commit.
  uint64_t own_sigs = 0;
  {
    std::lock_guard<std::mutex> hold(node.lock);
    own_sigs = node.last ? node.last->commit.sigs.size() : 0;
  }
  if (own_sigs < peer.commit_sigs) {
    auto body = client.get(url + "/api/commit");
    if (!body.ok()) return Err{body.error()};
    if (auto message = decode_commit_message(as_bytes(body.value()))) {
      std::lock_guard<std::mutex> hold(node.lock);
      improve_last_commit(node, message->first, message->second);
    }
  } else if (own_sigs > peer.commit_sigs) {
    Bytes message;
    {
      std::lock_guard<std::mutex> hold(node.lock);
      if (node.last) message = encode_commit_message(node.last->header.height, node.last->commit);
    }
    if (!message.empty()) {
      auto posted = client.post(url + "/api/commit", kOctets, as_text(message));
      if (!posted.ok()) return Err{posted.error()};
    }
  }

  // 6. The peer's consensus messages of the height in progress, asked for
  // at the start of the pass; they count only for the height asked about.
  const uint64_t height = own_height + 1;
  {
    auto body = messages_answer.get();
    if (!body.ok()) return Err{body.error()};
    auto items = decode_byte_list(as_bytes(body.value()));
    if (!items) return Err{url + " sent unreadable messages"};
    if (height == asked_height) {
      std::lock_guard<std::mutex> hold(node.lock);
      if (cursor.height == asked_height && cursor.received == asked_from) {
        cursor.received += items->size();
        if (!items->empty()) {
          if (tracing()) trace("pulled-in", asked_height, "n" + std::to_string(items->size()));
          take_messages(node, *items, index);
        }
      }
    }
  }

  // 7. Own log to the peer, leaving out what came from it; the pusher has
  // usually sent the node's own messages already.
  if (auto pushed = post_claim(node, client, url, index, cursor, claim_messages(node, index, cursor, false));
      !pushed.ok()) {
    return pushed;
  }

  // 8. The peer's newly accepted transactions.
  {
    auto body = feed_answer.get();
    if (!body.ok()) return Err{body.error()};
    auto page = decode_feed_page(as_bytes(body.value()));
    if (!page) return Err{url + " sent unreadable transactions"};
    std::vector<Bytes> admitted;
    {
      std::lock_guard<std::mutex> hold(node.lock);
      if (height == asked_height && cursor.feed == asked_feed) {
        cursor.feed = page->next;
        for (Bytes& tx : page->entries) {
          if (relay_offer(node, tx).ok()) admitted.push_back(std::move(tx));
        }
      }
    }
    // What is new here goes on to the other peers, as a relayed one does.
    if (node.relay_intake) {
      for (Bytes& tx : admitted) node.relay_intake->put(std::move(tx), index);
    }
  }
  return Unit{};
}

void peer_pusher(NodeState* node, PeerClient client, std::string url, size_t index,
                 std::shared_ptr<PeerCursor> cursor) {
  auto flight = std::make_shared<PushesInFlight>();
  for (;;) {
    // Read before looking, so that news arriving while this pusher claims
    // wakes it again at once.
    const uint64_t seen = node->news.load();
    bool failed = false;
    {
      std::unique_lock<std::mutex> hold(flight->mu);
      flight->done.wait(hold, [&] { return flight->count < kPushesInFlight; });
      failed = std::exchange(flight->failed, false);
    }
    if (failed) {
      // The peer thread reports the trouble and its passes fill the gap.
      std::this_thread::sleep_for(kPeerRetryPause);
      continue;
    }
    Claim claim = claim_messages(*node, index, *cursor, true);
    if (!claim.list.empty()) {
      {
        std::lock_guard<std::mutex> hold(flight->mu);
        ++flight->count;
      }
      std::thread([node, client, url, index, cursor, flight, claim = std::move(claim)] {
        const bool ok = post_claim(*node, client, url, index, *cursor, claim).ok();
        {
          std::lock_guard<std::mutex> hold(flight->mu);
          --flight->count;
          if (!ok) flight->failed = true;
        }
        flight->done.notify_all();
      }).detach();
    }
    node->news.wait(seen);
  }
}

std::chrono::milliseconds peer_pause(NodeState& node) {
  std::lock_guard<std::mutex> hold(node.lock);
  const bool busy = node.engine.active() || node.pool.pending_count() != 0 || !node.evidence.empty();
  return busy ? kBusyPeerInterval : kIdlePeerInterval;
}

bool learn_peer_id(NodeState& node, const PeerClient& client, const std::string& url, size_t index) {
  auto body = client.get(url + "/api/node");
  if (!body.ok()) return false;
  std::optional<Address> id;
  try {
    const nlohmann::json j = nlohmann::json::parse(body.value());
    const nlohmann::json& v = j.at("validator_address");
    if (v.is_string()) id = from_hex_array<32>(v.get<std::string>());
  } catch (const nlohmann::json::exception&) {
  }
  if (!id) return false;
  std::lock_guard<std::mutex> hold(node.lock);
  if (index < node.peer_ids.size()) node.peer_ids[index] = *id;
  return true;
}

void peer_thread(NodeState* node, std::string url, size_t index) {
  const PeerClient client = node_client();
  const auto started = std::chrono::steady_clock::now();
  auto shared_cursor = std::make_shared<PeerCursor>();
  PeerCursor& cursor = *shared_cursor;
  std::thread(peer_pusher, node, client, url, index, shared_cursor).detach();
  bool reached = false;  // answered at least once since this node started
  bool problem = false;  // a "Peer problem" line is out
  PeerHealth health = PeerHealth::Unknown;
  auto note = [&](PeerHealth now) {
    if (now == health) return;
    health = now;
    std::lock_guard<std::mutex> hold(node->lock);
    node->metrics.set_peer(index, now);
  };
  // The peer's identity is asked after each pass until it is known, then
  // now and then again: the process behind a URL may be replaced.
  bool identified = false;
  auto next_id_check = std::chrono::steady_clock::now();
  for (;;) {
    for (;;) {
      auto pass = sync_with_peer(*node, client, url, index, cursor);
      if (pass.ok()) break;
      note(PeerHealth::Unreachable);
      if (!problem && (reached || std::chrono::steady_clock::now() - started >= kPeerStartGrace)) {
        std::cout << ("Peer problem: " + pass.error() + "\n") << std::flush;
        problem = true;
      }
      std::this_thread::sleep_for(kPeerRetryPause);
    }
    note(PeerHealth::Reachable);
    reached = true;
    if (problem) std::cout << ("Peer " + url + " is reachable again.\n") << std::flush;
    problem = false;
    if (!identified || std::chrono::steady_clock::now() >= next_id_check) {
      identified = learn_peer_id(*node, client, url, index);
      next_id_check = std::chrono::steady_clock::now() + kPeerIdCheck;
    }
    std::this_thread::sleep_for(peer_pause(*node));
  }
}

}  // namespace z1
