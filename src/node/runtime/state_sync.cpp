/*
 * Implements state sync from both ends. A serving node turns the derived database's newest
 * checkpoint into a manifest and hashed pieces, cached in `node.served_checkpoint`. A fetching
 * node picks the highest manifest its peers offer and checks that block's header from the genesis
 * with the light client. It then fetches the pieces in parallel from the peers offering that exact
 * manifest, checks the decoded state against the header's state root and fetches the block itself.
 * Finally it writes a pruned block log and seeds the derived database. The node lock guards only
 * `node.derived` and `node.served_checkpoint`; database reads, hashing and network calls run
 * without it.
 */
#include "node/runtime/state_sync.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/light_client.h"
#include "crypto/encoding.h"
#include "crypto/fault.h"
#include "node/http/routes.h"
#include "node/index/chain_index.h"
#include "node/index/light_rows.h"
#include "node/store/crash_point.h"
#include "node/store/derived_db.h"

namespace z1 {

// Field order must match `decode_manifest`; the list is written as its count followed by each
// 32-byte hash.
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
  // A zero piece size is refused here before the division on the next line could use it.
  if (!r.ok() || r.remaining() != 0 || m.chunk_size == 0) return std::nullopt;
  // Rounds up: a length of 2,500,000 with pieces of 1,048,576 needs (2,500,000 + 1,048,575) /
  // 1,048,576 = 3 hashes, and a length of 0 needs none.
  if (m.chunks.size() != (m.length + m.chunk_size - 1) / m.chunk_size) return std::nullopt;
  return m;
}

// `i` must be below the manifest's piece count; the last piece is shorter, e.g. piece 2 of a
// 2,500,000-byte body starts at 2,097,152 and holds 402,848 bytes.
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
  // The same rounded-up count that `decode_manifest` demands, so a served manifest decodes on the
  // other side.
  const size_t count = (served->body.size() + chunk_size - 1) / chunk_size;
  // `chunk` reads `manifest.chunk_size` and `body`, so both are set before the pieces are hashed.
  for (size_t i = 0; i < count; ++i) served->manifest.chunks.push_back(hash(kCheckpointChunkDomain, served->chunk(i)));
  return served;
}

std::shared_ptr<const ServedCheckpoint> newest_served_checkpoint(NodeState& node) {
  // The shared pointer is copied under the lock so the database stays alive while it is read
  // without the lock.
  std::shared_ptr<DerivedDb> derived;
  {
    std::lock_guard<std::mutex> hold(node.lock);
    derived = node.derived;
  }
  if (!derived) return nullptr;
  StoredCheckpoint newest;
  {
    DerivedDb::Reader reader = derived->read();
    // Only checkpoints at or below the reader's height are offered; the body column is not read
    // here, and is loaded by the second query only when the cache misses.
    SqlStatement& q = reader.db().prepare(
        "SELECT height, hash, body FROM checkpoints WHERE height <= ? ORDER BY height DESC LIMIT 1");
    q.bind(1, reader.height());
    const bool found = q.step();
    if (found) newest = StoredCheckpoint{q.u64(0), q.array<32>(1), {}};
    q.reset();
    if (!found) return nullptr;
    {
      std::lock_guard<std::mutex> hold(node.lock);
      // The cache is matched by height alone.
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
  // Two callers may race here; the higher checkpoint is kept so an older cut never replaces a
  // newer one.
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
  // `pieces`, `done`, `taken`, `tried` and `last_error` are shared by all worker threads and
  // touched only under `lock`.
  const size_t count = m.chunks.size();
  std::vector<Bytes> pieces(count);
  std::vector<bool> done(count, false), taken(count, false);
  // tried[i][p]: peer p was asked for piece i and failed it.
  std::vector<std::vector<bool>> tried(count, std::vector<bool>(urls.size(), false));
  std::mutex lock;
  std::condition_variable changed;
  // With no urls no thread runs, every piece stays undone and this text ends up in the error.
  std::string last_error = "no peer to ask";
  // A peer takes the first piece it has not failed that nobody holds; while
  // the only ones left to it are being fetched by others it waits, since
  // those may fail and come back to it.
  auto worker = [&](size_t p) {
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
      std::optional<size_t> next;
      bool others_hold = false;
      // Pieces are scanned from the lowest index, so peers spread over the pieces in order.
      for (size_t i = 0; i < count && !next; ++i) {
        if (done[i] || tried[i][p]) continue;
        if (taken[i]) {
          others_hold = true;
        } else {
          next = i;
        }
      }
      if (!next) {
        // Every piece is now done or failed by this peer, so its thread ends.
        if (!others_hold) return;
        changed.wait(hold);
        continue;
      }
      const size_t i = *next;
      // Marks the piece in flight so other peers pass it by; it is released after the request,
      // whether it worked or not.
      taken[i] = true;
      // The request runs without the lock so all peers fetch at once.
      hold.unlock();
      auto got = client.get(urls[p] + "/api/checkpoint/" + std::to_string(m.height) + "/" + std::to_string(i));
      hold.lock();
      taken[i] = false;
      if (got.ok() && hash(kCheckpointChunkDomain, as_bytes(got.value())) == m.chunks[i]) {
        pieces[i].assign(got.value().begin(), got.value().end());
        done[i] = true;
      } else {
        // A peer never retries a piece it failed; waiting peers may now take it.
        tried[i][p] = true;
        last_error = got.ok() ? "piece " + std::to_string(i) + " from " + urls[p] + " does not match the manifest"
                              : got.error();
      }
      // Wakes waiters both after a success, which may leave them nothing to do, and after a
      // failure, which may hand them the piece.
      changed.notify_all();
    }
  };
  std::vector<std::thread> threads;
  for (size_t p = 0; p < urls.size(); ++p) threads.emplace_back(worker, p);
  for (std::thread& t : threads) t.join();
  Bytes body;
  body.reserve(static_cast<size_t>(m.length));
  // An undone piece here means every peer failed it.
  for (size_t i = 0; i < count; ++i) {
    if (!done[i]) return Err{"no peer gave piece " + std::to_string(i) + " of the checkpoint at height " +
                             std::to_string(m.height) + " right (" + last_error + ")"};
    body.insert(body.end(), pieces[i].begin(), pieces[i].end());
  }
  // Each piece matched its hash, yet the total is checked against the manifest's length as well.
  if (body.size() != m.length) return Err{std::string("the checkpoint's pieces do not add up to its length")};
  return body;
}

Result<RestoredCheckpoint, std::string> checked_checkpoint(ByteView body, const CheckpointManifest& m,
                                                           const Header& block) {
  const std::string at = "the checkpoint at height " + std::to_string(m.height);
  // First the manifest against the trusted header, then the decoded body against the manifest,
  // then the state against the header's root.
  if (block.height != m.height || block_hash(block) != m.block_hash) {
    return Err{at + " names another block than the trusted header"};
  }
  auto cp = decode_checkpoint(body);
  if (!cp.ok()) return Err{at + " is not used: " + cp.error()};
  if (cp->height != m.height || cp->hash != m.block_hash) return Err{at + " holds another block's state"};
  if (cp->state.root() != block.state_root) return Err{at + " does not give the state root of its block's header"};
  return std::move(cp.value());
}

namespace {

// The light block of `height` from the first peer that gives one.
Result<LightBlock, std::string> fetch_light_block(const PeerClient& client, const std::vector<std::string>& urls,
                                                  uint64_t height) {
  std::string last = "no peer to ask";
  // Peers are tried in order; the first answer that parses and has the asked height wins.
  for (const std::string& url : urls) {
    auto got = client.get(url + "/api/light/" + std::to_string(height));
    if (!got.ok()) {
      last = got.error();
      continue;
    }
    // Parsing without exceptions: a malformed body gives a value that `parse_light_answer`
    // rejects.
    auto j = nlohmann::json::parse(got.value(), nullptr, false);
    if (auto b = parse_light_answer(j); b && b->header.height == height) return std::move(*b);
    last = url + " sent an unreadable light block for height " + std::to_string(height);
  }
  return Err{"no peer gave the header of height " + std::to_string(height) + " with what checks it (" + last + ")"};
}

// The block of the manifest's height as a peer holds it, when it is that block.
std::optional<Block> fetch_block(const PeerClient& client, const std::vector<std::string>& urls,
                                 const CheckpointManifest& m) {
  for (const std::string& url : urls) {
    // Failures are skipped silently; a block is accepted only when its header hash is the
    // manifest's and it is consistent in itself.
    auto got = client.get(url + "/api/block/" + std::to_string(m.height) + "/raw");
    if (!got.ok()) continue;
    auto decoded = decode_block_payload(as_bytes(got.value()));
    if (!decoded.ok()) continue;
    Block& block = decoded->first;
    if (block_hash(block.header) == m.block_hash && block_consistent(block)) return std::move(block);
  }
  return std::nullopt;
}

void say(const std::string& line) { std::cout << line << std::endl; }

}  // namespace

bool wants_state_sync(NodeState& node) {
  // Any stored checkpoint means the folder has a chain; without peers there is nothing to sync
  // from.
  if (node.peers.empty() || !node.derived->checkpoints().empty()) return false;
  // A log whose base is above 0 with no checkpoint is a state-synced start left unfinished, which
  // is begun again.
  return node.block_log.length() == 0 || node.block_log.base() > 0;
}

std::optional<std::string> start_from_checkpoint(NodeState& node, const Chain& genesis, const PeerClient& client,
                                                 bool asked) {
  if (!wants_state_sync(node)) return std::nullopt;
  const auto began = std::chrono::steady_clock::now();
  // The newest checkpoint any peer offers, and every peer that offers it.
  std::optional<CheckpointManifest> newest;
  std::vector<std::string> serving;
  for (const std::string& url : node.peers) {
    auto m = fetch_manifest(client, url);
    if (!m.ok()) continue;
    // A higher height replaces the choice and forgets its peers; at equal height the first
    // manifest seen stays chosen.
    if (!newest || m->height > newest->height) {
      newest = m.value();
      serving.clear();
    }
    // Only peers whose manifest is identical, piece hashes included, are asked for pieces.
    if (m.value() == *newest) serving.push_back(url);
  }
  if (!newest) {
    if (asked) say("state sync: no peer offers a checkpoint yet; the chain is fetched block by block");
    return std::nullopt;
  }
  const CheckpointManifest& m = *newest;
  const std::string at = "the checkpoint at height " + std::to_string(m.height);
  say("state sync: taking " + at + " from " + std::to_string(serving.size()) + " of " +
      std::to_string(node.peers.size()) + " peers");
  // Peers serving the checkpoint are asked first for headers too.
  std::vector<std::string> askers = serving;
  for (const std::string& url : node.peers) {
    if (std::find(askers.begin(), askers.end(), url) == askers.end()) askers.push_back(url);
  }
  auto target = fetch_light_block(client, askers, m.height);
  if (!target.ok()) return "state sync: " + target.error();
  // The header fetched by height must be the manifest's block, or the checked walk would prove the
  // wrong state.
  if (block_hash(target->header) != m.block_hash) return "state sync: the peers' header of " + at + " is not its block's";
  const LightParams params{genesis.chain_id, genesis.params.unbonding_ms};
  // Block 1 (the walk's first step, from the genesis) is kept, so that this
  // node can start others' walks even though it holds no early blocks.
  std::optional<LightBlock> first;
  // The walk asks for headers through this source, which keeps block 1 when the walk passes
  // through it.
  const LightSource source = [&](uint64_t h) {
    auto b = fetch_light_block(client, askers, h);
    if (b.ok() && h == 1) first = b.value();
    return b;
  };
  // The wall clock is passed along with the unbonding period from the genesis.
  auto walk = verify_to(genesis_point(node.genesis_hash), target.value(), params, node.clock->wall_ms(), source);
  if (!walk.ok()) return "state sync: the header of " + at + " does not check out from the genesis: " + walk.error();
  auto signing = signing_set(target.value());
  if (!signing.ok()) return "state sync: " + std::string(message(signing.error()));

  auto body = fetch_checkpoint_body(client, serving, m);
  if (!body.ok()) return "state sync: " + body.error();
  auto cp = checked_checkpoint(body.value(), m, target->header);
  if (!cp.ok()) return "state sync: " + cp.error();
  auto block = fetch_block(client, serving, m);
  if (!block) return "state sync: no peer gave the block of " + at;

  // The record keeps the commit the light client checked.
  const Bytes payload = encode_block_payload(*block, target->commit);
  // The log is written before the derived database; a crash in between leaves a log above the
  // genesis with no checkpoint, which `wants_state_sync` takes as a start to redo.
  if (auto r = begin_log_at(node.block_log, node.data_folder, m.height, payload); !r.ok()) {
    return "state sync: cannot write the block log: " + r.error();
  }
  crash_point(CrashPoint::AfterSyncLog);
  const BlockIndexEntry record{kPrunedLogHeader + 4, static_cast<uint32_t>(payload.size()), hash_id(m.block_hash)};
  // The light state before the checkpoint's block comes from the checkpoint when it has one,
  // otherwise from the genesis.
  const LightState parent = cp->parent ? LightState{cp->parent->header, ProvedRegistry{cp->parent->registry,
                                                                                      cp->parent->proof}}
                                       : node.light_genesis;
  const LightState own = light_state(cp->state, target->header);
  // Seeding must start from an empty derived database; anything else stops the node.
  if (node.derived->mark().height != 0) fault_stop("a state-synced start writes into an empty derived database");
  node.derived->begin_at(
      DerivedMark{m.height, m.block_hash},
      [&](SqlDatabase& w) {
        write_start_rows(w, *block, target->commit, signing.value(), record, parent, own);
        // Block 1's light rows are written only when the walk fetched it with its registry and the
        // checkpoint lies above height 1.
        if (first && first->registry && m.height > 1) {
          write_light_row(w, first->header, *first->registry);
          write_light_commit(w, 1, first->commit);
        }
      },
      StoredCheckpoint{m.height, m.block_hash, std::move(body.value())});
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  say("state sync: took " + at + " (" + std::to_string(walk->checked) + " headers checked from the genesis) in " +
      std::to_string(ms.count()) + " ms");
  return std::nullopt;
}

}  // namespace z1
