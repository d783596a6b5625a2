#include "node/runtime/state_sync.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "crypto/encoding.h"
#include "node/store/derived_db.h"

namespace z1 {

Bytes encode_manifest(const CheckpointManifest& m) {
  Writer w;
  w.u64(m.height);
  w.fixed(m.block_hash);
  w.u64(m.length);
  w.u32(m.chunk_size);
  w.list(m.chunks, [](Writer& ww, const Hash& h) { ww.fixed(h); });
  return w.take();
}

std::optional<CheckpointManifest> decode_manifest(ByteView data) {
  Reader r(data);
  CheckpointManifest m;
  m.height = r.u64();
  m.block_hash = r.fixed<32>();
  m.length = r.u64();
  m.chunk_size = r.u32();
  r.list(m.chunks, [](Reader& rr, Hash& h) { h = rr.fixed<32>(); });
  if (!r.ok() || r.remaining() != 0 || m.chunk_size == 0) return std::nullopt;
  if (m.chunks.size() != (m.length + m.chunk_size - 1) / m.chunk_size) return std::nullopt;
  return m;
}

ByteView ServedCheckpoint::chunk(size_t i) const {
  const size_t from = i * manifest.chunk_size;
  const size_t n = std::min<size_t>(manifest.chunk_size, body.size() - from);
  return ByteView(body.data() + from, n);
}

std::shared_ptr<const ServedCheckpoint> serve_checkpoint(uint64_t height, const Hash& block_hash, Bytes body,
                                                         uint32_t chunk_size) {
  auto served = std::make_shared<ServedCheckpoint>();
  served->manifest.height = height;
  served->manifest.block_hash = block_hash;
  served->manifest.length = body.size();
  served->manifest.chunk_size = chunk_size;
  served->body = std::move(body);
  const size_t count = (served->body.size() + chunk_size - 1) / chunk_size;
  for (size_t i = 0; i < count; ++i) served->manifest.chunks.push_back(hash(kCheckpointChunkDomain, served->chunk(i)));
  return served;
}

std::shared_ptr<const ServedCheckpoint> newest_served_checkpoint(NodeState& node) {
  std::shared_ptr<DerivedDb> derived;
  {
    std::lock_guard<std::mutex> hold(node.lock);
    derived = node.derived;
  }
  if (!derived) return nullptr;
  StoredCheckpoint newest;
  {
    DerivedDb::Reader reader = derived->read();
    SqlStatement& q = reader.db().prepare(
        "SELECT height, hash, body FROM checkpoints WHERE height <= ? ORDER BY height DESC LIMIT 1");
    q.bind(1, reader.height());
    const bool found = q.step();
    if (found) newest = StoredCheckpoint{q.u64(0), q.array<32>(1), {}};
    q.reset();
    if (!found) return nullptr;
    {
      std::lock_guard<std::mutex> hold(node.lock);
      if (node.served_checkpoint && node.served_checkpoint->manifest.height == newest.height) {
        return node.served_checkpoint;
      }
    }
    SqlStatement& body = reader.db().prepare("SELECT body FROM checkpoints WHERE height = ?");
    body.bind(1, newest.height);
    if (body.step()) newest.body = body.bytes(0);
    body.reset();
  }
  // Cut and hashed without the node lock: a body can be many megabytes.
  auto served = serve_checkpoint(newest.height, newest.hash, std::move(newest.body));
  std::lock_guard<std::mutex> hold(node.lock);
  if (!node.served_checkpoint || node.served_checkpoint->manifest.height < served->manifest.height) {
    node.served_checkpoint = served;
  }
  return served;
}

Result<CheckpointManifest, std::string> fetch_manifest(const PeerClient& client, const std::string& url) {
  auto body = client.get(url + "/api/checkpoint");
  if (!body.ok()) return Err{body.error()};
  auto m = decode_manifest(as_bytes(body.value()));
  if (!m) return Err{url + " sent an unreadable checkpoint manifest"};
  return *m;
}

Result<Bytes, std::string> fetch_checkpoint_body(const PeerClient& client, const std::vector<std::string>& urls,
                                                 const CheckpointManifest& m) {
  const size_t count = m.chunks.size();
  std::vector<Bytes> pieces(count);
  std::vector<bool> done(count, false), taken(count, false);
  // tried[i][p]: peer p was asked for piece i and failed it.
  std::vector<std::vector<bool>> tried(count, std::vector<bool>(urls.size(), false));
  std::mutex lock;
  std::string last_error = "no peer to ask";
  auto worker = [&](size_t p) {
    for (;;) {
      std::optional<size_t> next;
      {
        std::lock_guard<std::mutex> hold(lock);
        for (size_t i = 0; i < count && !next; ++i) {
          if (!done[i] && !taken[i] && !tried[i][p]) next = i;
        }
        if (!next) return;
        taken[*next] = true;
      }
      const size_t i = *next;
      auto got = client.get(urls[p] + "/api/checkpoint/" + std::to_string(m.height) + "/" + std::to_string(i));
      std::lock_guard<std::mutex> hold(lock);
      taken[i] = false;
      if (got.ok() && hash(kCheckpointChunkDomain, as_bytes(got.value())) == m.chunks[i]) {
        pieces[i].assign(got.value().begin(), got.value().end());
        done[i] = true;
      } else {
        tried[i][p] = true;
        last_error = got.ok() ? "piece " + std::to_string(i) + " from " + urls[p] + " does not match the manifest"
                              : got.error();
      }
    }
  };
  std::vector<std::thread> threads;
  for (size_t p = 0; p < urls.size(); ++p) threads.emplace_back(worker, p);
  for (std::thread& t : threads) t.join();
  Bytes body;
  body.reserve(static_cast<size_t>(m.length));
  for (size_t i = 0; i < count; ++i) {
    if (!done[i]) return Err{"no peer gave piece " + std::to_string(i) + " of the checkpoint at height " +
                             std::to_string(m.height) + " right (" + last_error + ")"};
    body.insert(body.end(), pieces[i].begin(), pieces[i].end());
  }
  if (body.size() != m.length) return Err{std::string("the checkpoint's pieces do not add up to its length")};
  return body;
}

Result<RestoredCheckpoint, std::string> checked_checkpoint(ByteView body, const CheckpointManifest& m,
                                                           const Header& block) {
  const std::string at = "the checkpoint at height " + std::to_string(m.height);
  if (block.height != m.height || block_hash(block) != m.block_hash) {
    return Err{at + " names another block than the trusted header"};
  }
  auto cp = decode_checkpoint(body);
  if (!cp.ok()) return Err{at + " is not used: " + cp.error()};
  if (cp->height != m.height || cp->hash != m.block_hash) return Err{at + " holds another block's state"};
  if (cp->state.root() != block.state_root) return Err{at + " does not give the state root of its block's header"};
  return std::move(cp.value());
}

}  // namespace z1
