#include "node/runtime/startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "core/genesis.h"
#include "crypto/fault.h"
#include "crypto/policy.h"
#include "node/http/client.h"
#include "node/index/chain_index.h"
#include "node/runtime/driver.h"
#include "node/runtime/state_sync.h"
#include "node/store/checkpoint.h"
#include "node/store/data_folder.h"
#include "node/store/derived_db.h"
#include "node/store/folder_lock.h"
#include "node/store/secrets.h"
#include "node/text.h"

namespace z1 {

namespace {

Result<std::string, std::string> read_text(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err{std::string(std::strerror(errno))};
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string e = std::strerror(errno);
      ::close(fd);
      return Err{e};
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Writes the whole file through a temporary name, so a crash never leaves a
// half-written genesis behind.
Result<Unit, std::string> write_text(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  auto fail = [&](int err) -> Result<Unit, std::string> {
    ::unlink(tmp.c_str());
    return Err{"cannot write " + path + ": " + std::strerror(err)};
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(err);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(err);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  return Unit{};
}

bool same_network(const Genesis& a, const Genesis& b) {
  return a.chain_id == b.chain_id && a.rules == b.rules && a.validators == b.validators &&
         a.allocations == b.allocations && a.faucet_address == b.faucet_address;
}

// All peers are asked at once, so that one that never answers holds up
// nothing: the first genesis that arrives and parses, or, when none does,
// the failure of the last peer in the list. Peers still being asked when
// an answer is taken finish on their own, within the client's time limit.
Result<Genesis, std::string> fetch_genesis(const std::vector<std::string>& peers) {
  if (peers.empty()) return Err{std::string("no peers")};
  struct Asked {
    std::mutex mu;
    std::condition_variable changed;
    std::optional<Genesis> found;
    std::vector<std::string> failures;
    size_t finished = 0;
  };
  auto asked = std::make_shared<Asked>();
  asked->failures.resize(peers.size());
  for (size_t i = 0; i < peers.size(); ++i) {
    std::thread([asked, peer = peers[i], i] {
      auto body = http_get(peer + "/api/genesis");
      std::optional<Genesis> genesis;
      std::string failure;
      if (!body.ok()) {
        failure = body.error();
      } else if (auto parsed = parse_genesis(body.value()); parsed.ok()) {
        genesis = parsed.value();
      } else {
        failure = peer + " sent an unreadable reply: " + parsed.error();
      }
      std::lock_guard<std::mutex> hold(asked->mu);
      if (genesis && !asked->found) asked->found = std::move(genesis);
      asked->failures[i] = std::move(failure);
      ++asked->finished;
      asked->changed.notify_all();
    }).detach();
  }
  std::unique_lock<std::mutex> hold(asked->mu);
  asked->changed.wait(hold, [&] { return asked->found || asked->finished == peers.size(); });
  if (asked->found) return *asked->found;
  return Err{asked->failures.back()};
}

std::vector<std::string> peer_list(const NodeSettings& settings) {
  std::vector<std::string> all = read_peers_file(settings.data_folder);
  for (const std::string& raw : settings.peers) {
    if (auto p = peer_entry(raw)) all.push_back(*p);
  }
  std::vector<std::string> out;
  for (std::string& p : all) {
    if (!out.empty() && out.back() == p) continue;
    out.push_back(std::move(p));
  }
  return out;
}

// Steps 3-5: settles which genesis "genesis.json" holds.
std::optional<std::string> settle_genesis(const NodeSettings& settings, const std::vector<std::string>& peers,
                                          Clock& clock) {
  const std::string path = join_path(settings.data_folder, kGenesisFile);
  std::optional<Genesis> candidate;
  if (settings.genesis_file) {
    auto text = read_text(*settings.genesis_file);
    if (!text.ok()) return "cannot read " + *settings.genesis_file + ": " + text.error();
    auto parsed = parse_genesis(text.value());
    if (!parsed.ok()) return *settings.genesis_file + " is not a genesis file: " + parsed.error();
    candidate = parsed.value();
  } else if (settings.follow_network) {
    auto fetched = fetch_genesis(peers);
    if (fetched.ok()) candidate = fetched.value();
  }

  std::error_code ec;
  if (candidate) {
    std::optional<Genesis> local;
    if (auto text = read_text(path); text.ok()) {
      if (auto parsed = parse_genesis(text.value()); parsed.ok()) local = parsed.value();
    }
    if (local && same_network(*local, *candidate)) {
      if (local->name != candidate->name || local->ticker != candidate->ticker) {
        if (auto w = write_text(path, genesis_file_text(*candidate)); !w.ok()) return w.error();
      }
      return std::nullopt;
    }
    if (std::filesystem::exists(path, ec)) {
      auto aside = set_aside_chain(settings.data_folder, clock.wall_ms());
      if (!aside.ok()) return aside.error();
    }
    if (!std::filesystem::exists(path, ec)) {
      if (auto w = write_text(path, genesis_file_text(*candidate)); !w.ok()) return w.error();
    }
    return std::nullopt;
  }
  if (!std::filesystem::exists(path, ec)) {
    if (peers.empty()) return std::string("this folder has no genesis.json and no peers to get one from");
    auto fetched = fetch_genesis(peers);
    if (!fetched.ok()) return fetched.error();
    if (auto w = write_text(path, genesis_file_text(fetched.value())); !w.ok()) return w.error();
  }
  return std::nullopt;
}

// A long replay shows that it is moving: after the first couple of seconds,
// a line every few seconds with the blocks done of the blocks stored.
class ReplayProgress {
 public:
  explicit ReplayProgress(Clock& clock)
      : clock_(clock), pace_(replay_progress_pace()), next_(clock.now() + pace_.first) {}

  void step(uint64_t done, uint64_t total) {
    if (done >= total) return;  // the "Chain loaded" line comes next
    const Instant now = clock_.now();
    if (now < next_) return;
    next_ = now + pace_.every;
    std::cout << "Loading the chain: block " << done << " of " << total << " (" << done * 100 / total << "%)"
              << std::endl;
  }

 private:
  Clock& clock_;
  ProgressPace pace_;
  Instant next_;
};

void say(const std::string& line) { std::cout << line << std::endl; }

// Makes a verified checkpoint the chain. `block` and `commit` are its block
// as the block log holds it, already found to be the block that joined the
// chain at that height. The checkpoint's hash must be that block's, its
// state must give the state root in the block's header, and the set that
// signed the block is derived (from the genesis at height 1, otherwise from
// the earlier registry proved against the parent header) and must have
// signed the block's commit. Otherwise the reason, whether the checkpoint
// itself is at fault (`own_fault`), and nothing changes.
std::optional<std::string> take_checkpoint(NodeState& node, RestoredCheckpoint& cp, const Block& block,
                                           const Commit& commit, const Chain& genesis, bool& own_fault) {
  const uint64_t h = cp.height;
  const std::string at = " block " + std::to_string(h) + " of the block log";
  const Hash hash = block_hash(block.header);
  own_fault = true;
  if (hash != cp.hash) return "its block hash is not that of" + at;
  if (cp.state.root() != block.header.state_root) return "its state root is not the one in the header of" + at;
  auto signing = checkpoint_signing_set(cp, block.header, genesis.validators);
  if (!signing.ok()) return signing.error();
  own_fault = false;
  if (!block_consistent(block)) return "the body or carried commit of" + at + " does not match its header";
  if (!verify_commit(signing.value(), node.chain.chain_id, h, hash, commit, node.signatures)) {
    return "its validator set did not sign" + at;
  }
  own_fault = true;
  auto registry_bytes = cp.state.get(registry_key());
  auto params_bytes = cp.state.get(params_key());
  if (!registry_bytes || !params_bytes) return std::string("its state has no registry or parameters");
  auto registry = decode_exact<Registry>(*registry_bytes);
  auto params = decode_exact<ChainParams>(*params_bytes);
  if (!registry.ok() || !params.ok()) return std::string("its registry or parameters do not decode");
  Chain c;
  c.state = std::move(cp.state);
  c.registry = std::move(registry.value());
  c.validators = validator_set(c.registry);
  c.previous_validators = signing.value();
  c.params = params.value();
  c.tip_hash = hash;
  c.tip_height = h;
  c.tip_time = block.header.time_ms;
  c.chain_id = node.chain.chain_id;
  c.version = block.header.version;
  node.chain = std::move(c);
  node.last = LastBlock{block.header, commit, std::move(signing.value())};
  node.light_tip = light_state(node.chain.state, block.header);
  if (cp.parent) {
    node.light_parent = LightState{cp.parent->header, ProvedRegistry{cp.parent->registry, cp.parent->proof}};
  } else {
    node.light_parent = node.light_genesis;
  }
  const IndexedSummary summary = indexed_summary(*node.derived, h, kRecentBlockTimes);
  node.tx_count = summary.tx_count;
  node.recent_block_times.assign(summary.block_times.begin(), summary.block_times.end());
  node.last_checkpoint_height = h;
  node.last_checkpoint_time = block.header.time_ms;
  return std::nullopt;
}

std::optional<std::string> reopen_derived(NodeState& node, bool remove) {
  node.observers.clear();
  node.chain_index.reset();
  node.derived.reset();
  node.unindexed = UnindexedTxs{};
  if (remove) {
    if (auto r = DerivedDb::remove(node.data_folder); !r.ok()) return r.error();
  }
  auto db = DerivedDb::open(node.data_folder, node.genesis_hash, say);
  if (!db.ok()) return db.error();
  node.derived = std::move(db.value());
  return std::nullopt;
}

// Step 14: the chain from the block log, starting from the newest usable
// checkpoint and replaying only the blocks after it; the index fills in
// whatever its mark says is missing.
//
// A checkpointed start goes straight to the record of the checkpoint's
// block, where the derived database says it lies, and takes the records
// below it as the database knows them: no length field below is read, so
// none can put the reading out of step.
//
// A checkpoint that is itself wrong is dropped (one line says so); one whose
// block cannot be confirmed, or after which a block does not apply, is only
// not used at this start (one line), and the next older one or genesis is
// tried: a full replay then says truly what the block log holds. An index
// that does not match the log is rebuilt from genesis. An unfinished write
// at the end of the log is cut only by the round whose chain is kept.
// Counts the blocks replayed (those after the checkpoint) in
// `replayed_blocks`, and the bytes cut off the end of the log in `cut`.
std::optional<std::string> load_chain(NodeState& node, const Chain& genesis, bool reindex, ReplayProgress& shown,
                                      uint64_t& replayed_blocks, uint64_t& cut) {
  const auto began = std::chrono::steady_clock::now();
  std::vector<uint64_t> unused;  // checkpoints passed over at this start only
  auto not_used = [&](uint64_t height, const std::string& why, bool drop) {
    say("the state checkpoint at height " + std::to_string(height) + " is not used: " + why);
    if (drop) {
      node.derived->drop_checkpoint(height);
    } else {
      unused.push_back(height);
    }
  };
  // Each round passes over a checkpoint or rebuilds the index; two
  // checkpoints and one rebuild bound it.
  for (int round = 0; round < 6; ++round) {
    node.chain = genesis;
    node.last.reset();
    node.light_tip = node.light_genesis;
    node.light_parent.reset();
    node.tx_count = 0;
    node.recent_block_times.clear();
    node.last_checkpoint_height = 0;
    node.last_checkpoint_time = 0;
    node.observers.clear();
    node.chain_index.reset();  // the last round's rows are written before the next round reads the mark
    node.chain_index = std::make_shared<ChainIndex>(node.derived);
    node.observers.push_back(node.chain_index.get());
    // Damage met by start-up's own reads or by the writer (which then said
    // so in one line): the file is made anew and the round begins again.
    if (node.derived->damaged()) {
      if (auto failed = reopen_derived(node, true)) return failed;
      continue;
    }

    const DerivedMark mark = node.derived->mark();
    std::optional<RestoredCheckpoint> cp;
    LocatedRecords located;
    bool passed_over = false;
    if (!reindex) {
      for (StoredCheckpoint& stored : node.derived->checkpoints()) {
        if (stored.height > mark.height) continue;  // its index rows are not all there
        if (std::find(unused.begin(), unused.end(), stored.height) != unused.end()) continue;
        auto decoded = decode_checkpoint(stored.body);
        if (decoded.ok() && (decoded->height != stored.height || decoded->hash != stored.hash)) {
          decoded = Err{std::string("it names another block")};
        }
        if (!decoded.ok()) {
          not_used(stored.height, decoded.error(), true);
          continue;
        }
        auto records = node.derived->records(stored.height);
        // Records known only from a fetched checkpoint on need a log that
        // begins there.
        const uint64_t kept_from = node.block_log.base();
        const bool begins_later = records && kept_from < records->size() && (*records)[kept_from].length == 0;
        if (!records || begins_later) {
          not_used(stored.height, "the derived database does not say where its block lies in the block log", false);
          passed_over = true;
          break;
        }
        auto read = read_located(node.block_log, records->back());
        if (!read.ok()) {
          not_used(stored.height, "its block does not check out in the block log: " + read.error(), false);
          passed_over = true;
          break;
        }
        bool own_fault = false;
        if (auto bad = take_checkpoint(node, decoded.value(), read->first, read->second, genesis, own_fault)) {
          not_used(stored.height, *bad, own_fault);
          passed_over = true;
          break;
        }
        cp = std::move(decoded.value());
        located = std::move(records.value());
        break;
      }
    }
    if (passed_over || node.derived->damaged()) continue;  // the chain may hold a checkpoint's half-taken state
    enum class Stop { None, AfterCheckpoint, Index } stop = Stop::None;
    std::string why;
    replayed_blocks = 0;
    auto replayed = replay_block_log(node.block_log, [&](Block&& block, Commit&& commit) -> std::optional<std::string> {
      const uint64_t h = block.header.height;
      auto refused = replay_block(node, block, commit);
      if (refused) {
        if (cp) {
          stop = Stop::AfterCheckpoint;
          why = "block " + std::to_string(h) + " after it does not apply to it (" + *refused + ")";
        }
        return refused;
      }
      if (h == mark.height && node.chain.tip_hash != mark.hash) {
        stop = Stop::Index;
        why = "its block " + std::to_string(h) + " is not the block log's";
        return why;
      }
      ++replayed_blocks;
      if (reindex && replayed_blocks % 10'000 == 0) say("reindexing: block " + std::to_string(h));
      return std::nullopt;
    }, [&shown](uint64_t done, uint64_t total) { shown.step(done, total); }, located, /*cut_tail=*/false);
    if (stop == Stop::AfterCheckpoint) {
      not_used(cp->height, why, false);
      continue;
    }
    if (stop == Stop::None && replayed.ok() && replayed->cut != 0 && node.block_log.height() < mark.height) {
      // The log ends in what looks like an unfinished write where the
      // index says a block was committed: its record was flushed before
      // its rows were written, so this is damage to a committed block, not
      // a crash. Nothing is cut, and the index (with its checkpoints) stays
      // for the start after the log is put right.
      const std::vector<BlockIndexEntry>& held = node.block_log.index();
      const uint64_t at = held.empty() ? 0 : held.back().offset + held.back().length;
      return "block " + std::to_string(node.block_log.height() + 1) + " was committed, but its record in " +
             node.block_log.path() + " is cut short or damaged (byte " + std::to_string(at) +
             "); nothing was cut. To recover, move blocks.bin out of the folder and start again: the node then "
             "fetches the chain from its peers";
    }
    if (stop == Stop::Index || (replayed.ok() && node.block_log.height() < mark.height)) {
      if (stop != Stop::Index) why = "it is ahead of the block log";
      say("the derived database is rebuilt from the block log: " + why);
      if (auto failed = reopen_derived(node, true)) return failed;
      continue;
    }
    if (!replayed.ok()) return replayed.error();
    // Start-up ends with the index complete, as a node that never stopped
    // would have it; a writer that met damage on the way means a rebuild.
    node.chain_index->drain();
    if (node.derived->damaged()) continue;
    // This round's chain is kept: only now is an unfinished write cut.
    if (auto r = cut_block_log(node.block_log); !r.ok()) return r.error();
    cut = replayed->cut;
    if (reindex) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
      say("reindexed " + std::to_string(node.chain.tip_height) + " blocks in " + std::to_string(ms.count()) + " ms");
    }
    return std::nullopt;
  }
  return std::string("the chain could not be loaded from the block log and the derived database");
}

}  // namespace

// The shipped program keeps these; a test build may link its own definition
// to see the lines without a replay that takes seconds.
__attribute__((weak)) ProgressPace replay_progress_pace() {
  return ProgressPace{std::chrono::seconds(2), std::chrono::seconds(3)};
}

Result<std::unique_ptr<NodeState>, std::string> start_node(const NodeSettings& settings, Clock* clock,
                                                           WorkerPool* workers) {
  Clock& clk = clock ? *clock : system_clock();
  const std::string& folder = settings.data_folder;
  // 1.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Err{"cannot create " + folder + ": " + ec.message()};
  // The folder's lock comes before anything in it is read, written or
  // moved: a second process must not set aside the files of a running node.
  auto folder_lock = lock_data_folder(folder);
  if (!folder_lock.ok()) return Err{folder_lock.error()};
  // 2.
  std::vector<std::string> peers = peer_list(settings);
  // 3-5.
  if (auto failed = settle_genesis(settings, peers, clk)) return Err{*failed};
  // 6.
  const std::string genesis_path = join_path(folder, kGenesisFile);
  auto text = read_text(genesis_path);
  if (!text.ok()) return Err{text.error()};
  auto genesis = parse_genesis(text.value());
  if (!genesis.ok()) {
    return Err{genesis_path + " is not a genesis file this version understands: " + genesis.error()};
  }
  // 7.
  auto inputs = prepare_genesis(genesis.value());
  if (!inputs.ok()) return Err{inputs.error()};
  auto supply = genesis_supply(inputs->validators, inputs->allocations);
  Chain chain = genesis_chain(inputs->chain_id, inputs->params, inputs->validators, inputs->allocations);
  // 8.
  auto faucet = faucet_seed(folder, inputs->faucet);
  if (!faucet.ok()) return Err{faucet.error()};
  // 9.
  auto seed = validator_seed(folder);
  if (!seed.ok()) return Err{seed.error()};
  auto key = std::make_shared<const Keypair>(Keypair::from_seed(SchemeId::MlDsa65, seed.value()));
  Signer signer{single(key->public_key()), {key}};
  // 10.
  auto votes = open_vote_log(folder);
  if (!votes.ok()) return Err{votes.error()};
  if (votes->cut != 0) {
    std::cout << "The vote log ended in an unfinished write: cut " << votes->cut << " bytes." << std::endl;
  }
  // 11.
  auto blocks = open_block_log(folder);
  if (!blocks.ok()) return Err{blocks.error()};
  // 12-13.
  auto node = std::make_unique<NodeState>(inputs->chain_id, signer);
  node->folder_lock = std::move(folder_lock.value());
  node->data_folder = folder;
  node->genesis = genesis.value();
  node->genesis_supply = supply.value_or(0);
  node->peers = std::move(peers);
  node->peer_ids.resize(node->peers.size());
  node->validator_address = address(signer.policy);
  if (faucet.value()) {
    node->faucet_key = std::make_shared<const Keypair>(Keypair::from_seed(SchemeId::MlDsa65, *faucet.value()));
  }
  node->clock = &clk;
  if (workers) {
    node->workers = workers;
  } else {
    node->own_workers = make_thread_pool();
    node->workers = node->own_workers.get();
  }
  const Chain genesis_chain_state = chain;
  node->chain = std::move(chain);
  node->vote_log = std::move(votes->log);
  node->block_log = std::move(blocks.value());
  node->last_block_time = clk.now() - kStartDelay;
  node->genesis_hash = genesis_chain_state.tip_hash;
  node->light_genesis = light_state(genesis_chain_state.state,
                                    genesis_header(genesis_chain_state.chain_id, genesis_chain_state.state.root()));
  if (block_hash(node->light_genesis.header) != node->genesis_hash) fault_stop("the genesis header names the genesis");
  node->checkpoint_every = std::max<uint64_t>(1, settings.checkpoint_every);
  node->checkpoint_min_ms = settings.checkpoint_min_ms;
  node->prune_blocks = settings.prune_blocks;
  if (settings.reindex) say("reindexing: the derived database is deleted and rebuilt from the block log");
  if (auto failed = reopen_derived(*node, settings.reindex)) return Err{*failed};
  if (settings.state_sync && !settings.reindex && wants_state_sync(*node)) {
    // Rows of a chain whose block log is gone are no start to build on.
    if (node->derived->mark().height != 0) {
      if (auto failed = reopen_derived(*node, true)) return Err{*failed};
    }
    if (auto failed = start_from_checkpoint(*node, genesis_chain_state, node_client(),
                                                !settings.follow_network)) {
      // The launcher's follower (the only one that follows the network's
      // genesis) asks for state sync on its own: when it fails before
      // anything is written, the chain is fetched block by block.
      if (!settings.follow_network || node->block_log.length() != 0) return Err{*failed};
      say(*failed + "; the chain is fetched block by block instead");
    }
  }
  // 14.
  const auto replay_started = std::chrono::steady_clock::now();
  uint64_t replayed_blocks = 0;
  uint64_t cut = 0;
  ReplayProgress shown(clk);
  if (auto failed = load_chain(*node, genesis_chain_state, settings.reindex, shown, replayed_blocks, cut)) {
    return Err{*failed};
  }
  node->metrics.replay_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - replay_started).count();
  node->metrics.replayed_blocks = replayed_blocks;
  if (cut != 0) {
    std::cout << "The block log ended in an unfinished write: cut " << cut << " bytes after block "
              << node->block_log.height() << "." << std::endl;
  }
  // 15: this node's own messages for the height in progress.
  const uint64_t next = node->chain.tip_height + 1;
  std::vector<Message> own;
  for (const Bytes& record : parse_vote_records(votes->earlier)) {
    auto m = decode_exact<Message>(record);
    if (m.ok() && m->height() == next) own.push_back(std::move(m.value()));
  }
  if (!own.empty()) {
    Outputs outs = node->engine.resume(next, node->chain.validators, own, engine_callbacks(*node));
    process_outputs(*node, outs);
  }
  return node;
}

}  // namespace z1
