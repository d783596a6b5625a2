#include "node/runtime/peers.h"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "crypto/encoding.h"
#include "node/runtime/driver.h"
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

Result<Unit, std::string> sync_with_peer(NodeState& node, const PeerClient& client, const std::string& url,
                                         size_t index, PeerCursor& cursor) {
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
  if (own_height < peer.height) {
    const uint64_t last = std::min(own_height + kCatchUpBatch, peer.height);
    for (uint64_t h = own_height + 1; h <= last; ++h) {
      const std::string hs = std::to_string(h);
      auto payload = client.get(url + "/api/block/" + hs + "/raw");
      if (!payload.ok()) return Err{payload.error()};
      std::lock_guard<std::mutex> hold(node.lock);
      // Another peer thread may have brought this height in meanwhile.
      if (node.chain.tip_height != h - 1) continue;
      auto taken = take_block_bytes(node, as_bytes(payload.value()));
      if (!taken.ok()) return Err{"block " + hs + " from " + url + " is invalid: " + taken.error()};
    }
    return Unit{};
  }
  if (own_height > peer.height) {
    const uint64_t last = std::min(peer.height + kPushBatch, own_height);
    for (uint64_t h = peer.height + 1; h <= last; ++h) {
      std::optional<BlockIndexEntry> entry;
      {
        std::lock_guard<std::mutex> hold(node.lock);
        if (h <= node.block_log.height()) entry = node.block_log.index()[h - 1];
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

  // 6. The peer's consensus messages of the height in progress.
  const uint64_t height = own_height + 1;
  if (cursor.height != height) {
    cursor.height = height;
    cursor.received = 0;
    cursor.sent = 0;
  }
  {
    auto body = client.get(url + "/api/consensus/" + std::to_string(height) + "/" + std::to_string(cursor.received));
    if (!body.ok()) return Err{body.error()};
    auto items = decode_byte_list(as_bytes(body.value()));
    if (!items) return Err{url + " sent unreadable messages"};
    cursor.received += items->size();
    if (!items->empty()) {
      std::lock_guard<std::mutex> hold(node.lock);
      take_messages(node, *items, index);
    }
  }

  // 7. Own log to the peer, leaving out what came from it.
  {
    std::vector<Bytes> list;
    uint64_t length = 0;
    {
      std::lock_guard<std::mutex> hold(node.lock);
      std::tie(list, length) = messages_for(node, height, cursor.sent, index);
    }
    if (!list.empty()) {
      const Bytes body = encode_byte_list(list);
      auto posted = client.post(url + "/api/consensus", kOctets, as_text(body));
      // Not confirmed: offered again on the next pass.
      if (!posted.ok()) return Err{posted.error()};
    }
    cursor.sent = std::max(cursor.sent, length);
  }

  // 8. The peer's newly accepted transactions.
  {
    auto body = client.get(url + "/api/txs/" + std::to_string(cursor.feed));
    if (!body.ok()) return Err{body.error()};
    auto page = decode_feed_page(as_bytes(body.value()));
    if (!page) return Err{url + " sent unreadable transactions"};
    cursor.feed = page->next;
    std::vector<Bytes> admitted;
    if (!page->entries.empty()) {
      std::lock_guard<std::mutex> hold(node.lock);
      for (Bytes& tx : page->entries) {
        if (relay_offer(node, tx).ok()) admitted.push_back(std::move(tx));
      }
    }
    // What is new here goes on to the other peers, as a relayed one does.
    if (node.relay_intake) {
      for (Bytes& tx : admitted) node.relay_intake->put(std::move(tx), index);
    }
  }
  return Unit{};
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
  PeerCursor cursor;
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
