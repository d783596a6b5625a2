#include "node/store/derived_db.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "node/memory_budget.h"
#include "node/store/crash_point.h"
#include "node/store/data_folder.h"
#include "node/store/file_io.h"

namespace z1 {

namespace {

// "z1oz": marks the file as ours, so a stranger's database is replaced,
// never written into.
constexpr int kApplicationId = 0x7A316F7A;
// Raised whenever a table changes; an older file is then rebuilt.
constexpr int kSchemaVersion = 4;

// Rows by table. Unsigned numbers are stored with their bits as SQLite's
// signed integers. Sequence numbers (seq) count from 1 in chain order and are
// the rowids, so appending is cheap and "newest first" is a backward walk.
// A `seal` column holds a check of its row's values (and of the values a
// reader joins to it), so that a changed byte SQLite cannot notice is
// noticed when the row is served (node/index/chain_index.cpp).
//   mark         the one row: indexed height, its block hash, the network
//   blocks       one per height, with where its transactions and events begin
//   txs          one per transaction: its explorer row and its receipt
//   address_txs  (address, seq) for sender and recipient
//   contracts    one per created contract
//   events       one per contract event, with its transaction and height
//   checkpoints  the two newest state checkpoints
//   records      one per height: where its record's payload lies in the block log
//   light        one per height: its header and the registry after it, proved
//   light_policies the key policies those registries name, each once
//                (both node/index/light_rows.h)
constexpr const char* kSchema = R"(
CREATE TABLE mark(id INTEGER PRIMARY KEY CHECK (id = 0), height INTEGER NOT NULL, hash BLOB NOT NULL,
                  genesis BLOB NOT NULL);
CREATE TABLE blocks(height INTEGER PRIMARY KEY, hash BLOB NOT NULL, time_ms INTEGER NOT NULL,
                    bytes INTEGER NOT NULL, tx_count INTEGER NOT NULL, proposer BLOB NOT NULL,
                    signers BLOB NOT NULL, validators INTEGER NOT NULL, round INTEGER NOT NULL,
                    gas_used INTEGER NOT NULL, first_tx INTEGER NOT NULL, first_event INTEGER NOT NULL,
                    seal INTEGER NOT NULL);
CREATE INDEX blocks_by_hash ON blocks(hash);
CREATE TABLE txs(seq INTEGER PRIMARY KEY, id BLOB NOT NULL, height INTEGER NOT NULL, position INTEGER NOT NULL,
                 sender BLOB NOT NULL, recipient BLOB, amount INTEGER NOT NULL, gas_used INTEGER NOT NULL,
                 size INTEGER NOT NULL, kind INTEGER NOT NULL, ok INTEGER NOT NULL, output BLOB NOT NULL,
                 created BLOB, first_event INTEGER NOT NULL, events INTEGER NOT NULL, seal INTEGER NOT NULL);
CREATE INDEX txs_by_id ON txs(id);
CREATE TABLE address_txs(address BLOB NOT NULL, seq INTEGER NOT NULL, PRIMARY KEY (address, seq)) WITHOUT ROWID;
CREATE TABLE contracts(seq INTEGER PRIMARY KEY, address BLOB NOT NULL, deployer BLOB NOT NULL,
                       height INTEGER NOT NULL, code_size INTEGER NOT NULL, seal INTEGER NOT NULL);
CREATE INDEX contracts_by_address ON contracts(address);
CREATE TABLE events(seq INTEGER PRIMARY KEY, contract BLOB NOT NULL, tx INTEGER NOT NULL, height INTEGER NOT NULL,
                    data BLOB NOT NULL, seal INTEGER NOT NULL);
CREATE INDEX events_by_contract ON events(contract);
CREATE TABLE checkpoints(height INTEGER PRIMARY KEY, hash BLOB NOT NULL, body BLOB NOT NULL);
CREATE TABLE records(height INTEGER PRIMARY KEY, offset INTEGER NOT NULL, length INTEGER NOT NULL);
CREATE TABLE light(height INTEGER PRIMARY KEY, header BLOB NOT NULL, registry BLOB NOT NULL,
                   policies BLOB NOT NULL, proof BLOB NOT NULL);
CREATE TABLE light_policies(hash BLOB PRIMARY KEY, policy BLOB NOT NULL) WITHOUT ROWID;
CREATE TABLE light_commits(height INTEGER PRIMARY KEY, body BLOB NOT NULL);
)";

std::string db_path(const std::string& folder) { return join_path(folder, kDerivedFile); }

// The file name of the mark left when damage was found while running.
std::string damaged_mark(const std::string& path) { return path + "-damaged"; }

Result<Unit, std::string> remove_files(const std::string& path) {
  // The mark goes last: a removal cut short is still rebuilt next time.
  for (const char* suffix : {"", "-wal", "-shm", "-damaged"}) {
    const std::string p = path + suffix;
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      return Err{"cannot remove " + p + ": " + store_io::error_text(errno)};
    }
  }
  return Unit{};
}

Result<Unit, std::string> set_up(SqlDatabase& db) {
  // WAL: readers keep their snapshot while the writer goes on. NORMAL sync:
  // a power cut may lose the newest transactions, never consistency, and
  // start-up rebuilds whatever the mark says is missing.
  //
  // A block's rows land at random places in the id and address indexes, so
  // each block touches thousands of pages: the page cache is the memory
  // budget's writer share. A longer write-ahead log lets several blocks'
  // changes to the same page be copied back once (and synced once) rather
  // than once a block.
  const std::string cache = "PRAGMA cache_size=-" + std::to_string(kWriterCacheBytes / 1024) + ";";
  if (auto r = db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; " + cache +
                       "PRAGMA wal_autocheckpoint=8192;");
      !r.ok()) {
    return r;
  }
  return Unit{};
}

// Reads the mark and checks that the file is ours, of this network, and
// that its newest block row reads back as the mark says. Nothing when the
// file must be rebuilt, with the reason.
Result<DerivedMark, std::string> check(SqlDatabase& db, const Hash& genesis_hash) {
  auto app = db.prepare_once("PRAGMA application_id");
  auto ver = db.prepare_once("PRAGMA user_version");
  if (!app.ok() || !ver.ok()) return Err{std::string("it cannot be read")};
  if (!app->step() || app->u64(0) != static_cast<uint64_t>(kApplicationId)) return Err{std::string("it is not ours")};
  if (!ver->step() || ver->u64(0) != static_cast<uint64_t>(kSchemaVersion)) {
    return Err{std::string("it has an older layout")};
  }
  auto mark = db.prepare_once("SELECT height, hash, genesis FROM mark WHERE id = 0");
  if (!mark.ok() || !mark->step()) return Err{std::string("its mark cannot be read")};
  DerivedMark m{mark->u64(0), mark->array<32>(1)};
  if (mark->array<32>(2) != genesis_hash) return Err{std::string("it belongs to another network")};
  auto top = db.prepare_once("SELECT max(height) FROM blocks");
  if (!top.ok() || !top->step() || top->u64(0) != m.height) return Err{std::string("its rows do not match its mark")};
  if (m.height > 0) {
    auto row = db.prepare_once("SELECT hash FROM blocks WHERE height = ?");
    if (!row.ok()) return Err{std::string("its rows cannot be read")};
    row->bind(1, m.height);
    if (!row->step() || row->array<32>(0) != m.hash) return Err{std::string("its rows do not match its mark")};
  }
  return m;
}

Result<SqlDatabase, SqlFailure> create(const std::string& path, const Hash& genesis_hash) {
  auto db = SqlDatabase::open(path, true);
  if (!db.ok()) return Err{db.error()};
  if (auto r = set_up(db.value()); !r.ok()) return Err{db->failure()};
  std::string sql = "BEGIN;";
  sql += kSchema;
  sql += "PRAGMA application_id=" + std::to_string(kApplicationId) + ";";
  sql += "PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
  if (auto r = db->exec(sql); !r.ok()) return Err{db->failure()};
  SqlStatement& put = db->prepare("INSERT INTO mark(id, height, hash, genesis) VALUES (0, 0, ?, ?)");
  put.bind(1, ByteView(Hash{})).bind(2, ByteView(genesis_hash)).run();
  if (auto r = db->exec("COMMIT"); !r.ok() || db->failed()) return Err{db->failure()};
  return std::move(db.value());
}

// Why the database cannot be used at all, when the operator must act: a
// full disk or a write-protected file or folder. Nothing for other
// failures, which a rebuild mends.
std::optional<std::string> operators_part(const std::string& path, const SqlFailure& f) {
  if (f.fault == SqlFault::WriteProtected) {
    return "cannot use the derived database " + path + " (" + f.text +
           "): the file or its folder is write-protected; let this node write them and start again";
  }
  if (f.fault == SqlFault::Full) return "cannot write the derived database " + path + " (" + f.text + "); is the disk full?";
  return std::nullopt;
}

// Write protection found before the first block would find it: the file,
// its write-ahead files and the folder they are made in.
std::optional<std::string> write_protection(const std::string& folder, const std::string& path) {
  auto refused = [](const std::string& p) {
    if (::access(p.c_str(), W_OK) == 0) return false;
    return errno == EACCES || errno == EPERM || errno == EROFS;
  };
  for (const std::string& p : {path, path + "-wal", path + "-shm"}) {
    std::error_code ec;
    if (std::filesystem::exists(p, ec) && refused(p)) {
      return "cannot use the derived database: " + p + " is write-protected; let this node write it and start again";
    }
  }
  if (refused(folder)) {
    return "cannot use the derived database: the folder " + folder +
           " is write-protected; let this node write in it and start again";
  }
  return std::nullopt;
}

}  // namespace

Result<std::shared_ptr<DerivedDb>, std::string> DerivedDb::open(const std::string& folder, const Hash& genesis_hash,
                                                                 const std::function<void(const std::string&)>& say) {
  const std::string path = db_path(folder);
  if (auto refused = write_protection(folder, path)) return Err{*refused};
  std::error_code ec;
  std::optional<SqlDatabase> db;
  DerivedMark mark;
  if (std::filesystem::exists(path, ec)) {
    std::string why;
    {
      auto opened = SqlDatabase::open(path, false);
      if (!opened.ok()) {
        if (auto own = operators_part(path, opened.error())) return Err{*own};
        why = "it cannot be opened (" + opened.error().text + ")";
      } else if (opened->read_only()) {
        return Err{"cannot use the derived database: " + path +
                   " is write-protected; let this node write it and start again"};
      } else if (std::filesystem::exists(damaged_mark(path), ec)) {
        why = "damage was found in it while the node ran";
      } else if (auto r = set_up(opened.value()); !r.ok()) {
        if (auto own = operators_part(path, opened->failure())) return Err{*own};
        why = "it cannot be opened (" + r.error() + ")";
      } else if (auto bad = opened->check_pages(std::chrono::seconds(1))) {
        why = "its pages do not check out: " + *bad;
      } else if (auto m = check(opened.value(), genesis_hash); !m.ok()) {
        if (auto own = operators_part(path, opened->failure())) return Err{*own};
        why = m.error();
      } else {
        mark = m.value();
        db = std::move(opened.value());
      }
    }  // a refused file is closed here, before it is removed
    if (!db) {
      say("the derived database " + path + " is not used (" + why + "); it is rebuilt from the block log");
      if (auto r = remove_files(path); !r.ok()) return Err{r.error()};
    }
  } else if (auto r = remove_files(path); !r.ok()) {  // stale write-ahead files of a deleted database
    return Err{r.error()};
  }
  if (!db) {
    auto made = create(path, genesis_hash);
    if (!made.ok()) {
      if (auto own = operators_part(path, made.error())) return Err{*own};
      return Err{"cannot create " + path + ": " + made.error().text};
    }
    db = std::move(made.value());
  }
  return std::shared_ptr<DerivedDb>(new DerivedDb(path, std::move(*db), mark, say));
}

Result<Unit, std::string> DerivedDb::remove(const std::string& folder) { return remove_files(db_path(folder)); }

namespace {

// What may wait for the writer before the node stops taking new blocks:
// enough for a replay to keep both going at once, little enough to bound
// memory.
constexpr size_t kMostWaitingBlocks = 32;
constexpr size_t kMostWaitingRows = 200'000;
// What one transaction takes at most when many blocks wait.
constexpr size_t kMostBatchRows = 100'000;

}  // namespace

__attribute__((weak)) size_t writer_queue_blocks() { return kMostWaitingBlocks; }

DerivedDb::DerivedDb(std::string path, SqlDatabase writer, const DerivedMark& mark,
                     std::function<void(const std::string&)> say)
    : path_(std::move(path)), writer_(std::move(writer)), mark_(mark), say_(std::move(say)) {
  thread_ = std::thread([this] { write_loop(); });
}

DerivedDb::~DerivedDb() {
  drain();
  {
    std::lock_guard<std::mutex> hold(jobs_lock_);
    stopping_ = true;
  }
  jobs_changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool DerivedDb::close(std::chrono::milliseconds bound) {
  if (!wait_caught_up(bound)) return false;
  {
    std::lock_guard<std::mutex> hold(jobs_lock_);
    stopping_ = true;
  }
  jobs_changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard<std::mutex> hold(readers_lock_);
    closed_ = true;
    idle_readers_.clear();
  }
  { SqlDatabase closing(std::move(writer_)); }
  return true;
}

void DerivedDb::write_block(const DerivedMark& mark, size_t rows, Rows write) {
  std::lock_guard<std::mutex> hold(jobs_lock_);
  ++handed_;
  if (writer_stopped_) {  // nothing more is written until the rebuild
    ++done_;
    return;
  }
  jobs_.push_back(Job{mark, rows, std::move(write), std::nullopt});
  ++waiting_blocks_;
  waiting_rows_ += rows;
  jobs_changed_.notify_all();
}

namespace {

bool at_bound(size_t blocks, size_t rows) {
  return blocks >= std::max<size_t>(writer_queue_blocks(), 1) || rows >= kMostWaitingRows;
}

}  // namespace

bool DerivedDb::backlogged() {
  std::lock_guard<std::mutex> hold(jobs_lock_);
  return at_bound(waiting_blocks_, waiting_rows_);
}

void DerivedDb::wait_for_room() {
  std::unique_lock<std::mutex> hold(jobs_lock_);
  jobs_changed_.wait(hold, [&] { return !at_bound(waiting_blocks_, waiting_rows_); });
}

size_t DerivedDb::waiting_blocks() {
  std::lock_guard<std::mutex> hold(jobs_lock_);
  return waiting_blocks_;
}

void DerivedDb::write_checkpoint(StoredCheckpoint cp) {
  std::lock_guard<std::mutex> hold(jobs_lock_);
  ++handed_;
  if (writer_stopped_) {
    ++done_;
    return;
  }
  jobs_.push_back(Job{DerivedMark{cp.height, cp.hash}, 0, nullptr, std::move(cp)});
  jobs_changed_.notify_all();
}

void DerivedDb::drain() {
  std::unique_lock<std::mutex> hold(jobs_lock_);
  jobs_changed_.wait(hold, [&] { return done_ == handed_; });
}

bool DerivedDb::caught_up() {
  std::lock_guard<std::mutex> hold(jobs_lock_);
  return done_ == handed_;
}

bool DerivedDb::wait_caught_up(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> hold(jobs_lock_);
  const uint64_t target = handed_;
  return jobs_changed_.wait_for(hold, bound, [&] { return done_ >= target; });
}

bool DerivedDb::wait_indexed(uint64_t height, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> hold(jobs_lock_);
  return jobs_changed_.wait_for(hold, bound, [&] { return mark_.height >= height; });
}

DerivedMark DerivedDb::mark() {
  std::lock_guard<std::mutex> hold(jobs_lock_);
  return mark_;
}

void DerivedDb::write_loop() {
  std::unique_lock<std::mutex> hold(jobs_lock_);
  for (;;) {
    jobs_changed_.wait(hold, [&] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and nothing left
    // The jobs stay queued while they are written: `drain` and the bound
    // on waiting count them until they are done.
    std::vector<Job*> batch;
    size_t rows = 0;
    if (jobs_.front().checkpoint) {
      batch.push_back(&jobs_.front());
    } else {
      for (Job& j : jobs_) {
        if (j.checkpoint || (!batch.empty() && rows + j.rows > kMostBatchRows)) break;
        batch.push_back(&j);
        rows += j.rows;
      }
    }
    hold.unlock();
    // Deque elements stay put while others are pushed at the back.
    writer_.must("BEGIN");
    if (const auto& cp = batch.front()->checkpoint) {
      writer_.prepare("INSERT OR REPLACE INTO checkpoints(height, hash, body) VALUES (?, ?, ?)")
          .bind(1, cp->height)
          .bind(2, ByteView(cp->hash))
          .bind(3, ByteView(cp->body))
          .run();
      writer_
          .prepare("DELETE FROM checkpoints WHERE height NOT IN "
                   "(SELECT height FROM checkpoints ORDER BY height DESC LIMIT 2)")
          .run();
      crash_point(CrashPoint::MidCheckpoint);
    } else {
      for (Job* j : batch) j->write(writer_);
      const DerivedMark& m = batch.back()->mark;
      writer_.prepare("UPDATE mark SET height = ?, hash = ? WHERE id = 0")
          .bind(1, m.height)
          .bind(2, ByteView(m.hash))
          .run();
    }
    // Nothing of a batch that failed part-way is kept.
    if (!writer_.failed()) writer_.must("COMMIT");
    if (!writer_sound()) {
      hold.lock();
      continue;  // the batch was dropped with everything else waiting
    }
    hold.lock();
    if (!batch.front()->checkpoint) mark_ = batch.back()->mark;
    for (size_t k = 0; k < batch.size(); ++k) {
      waiting_rows_ -= jobs_.front().rows;
      if (!jobs_.front().checkpoint) --waiting_blocks_;
      jobs_.pop_front();
    }
    done_ += batch.size();
    jobs_changed_.notify_all();
  }
}

bool DerivedDb::writer_sound() {
  if (!writer_.failed()) return true;
  const SqlFailure failure = writer_.failure();
  (void)writer_.exec("ROLLBACK");
  // A full disk or a file made write-protected: the block log is likely
  // next, and the operator has to act; the node stops as it would for the
  // block log.
  if (failure.fault == SqlFault::Full || failure.fault == SqlFault::WriteProtected) stop_on_database_failure(failure);
  // Said before anyone waiting is let go: whoever sees the writer caught
  // up also sees the damage.
  report_damage("a write failed: " + failure.text);
  {
    std::lock_guard<std::mutex> hold(jobs_lock_);
    stop_writing();
  }
  return false;
}

void DerivedDb::stop_writing() {
  writer_stopped_ = true;
  jobs_.clear();
  waiting_rows_ = 0;
  waiting_blocks_ = 0;
  done_ = handed_;
  jobs_changed_.notify_all();
}

bool DerivedDb::writer_stopped() {
  std::lock_guard<std::mutex> hold(jobs_lock_);
  return writer_stopped_;
}

bool DerivedDb::damaged() {
  std::lock_guard<std::mutex> hold(damage_lock_);
  return damaged_;
}

void DerivedDb::report_damage(const std::string& what) {
  {
    std::lock_guard<std::mutex> hold(damage_lock_);
    if (damaged_) return;
    damaged_ = true;
    // The mark outlives this process: a crash before the next start still
    // leads to the rebuild. Without it, the next start's own checks are
    // what is left.
    const std::string mark = damaged_mark(path_);
    int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      const std::string text = what + "\n";
      (void)store_io::write_all(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size());
      (void)::fsync(fd);
      ::close(fd);
    }
  }
  if (say_) {
    say_("the derived database " + path_ + " is damaged (" + what +
         "); the explorer's answers that need it are refused until the next start rebuilds it from the block log");
  }
}

SqlDatabase& DerivedDb::writer() {
  drain();
  return writer_;
}

std::vector<StoredCheckpoint> DerivedDb::checkpoints() {
  drain();
  std::vector<StoredCheckpoint> out;
  SqlStatement& q = writer_.prepare("SELECT height, hash, body FROM checkpoints ORDER BY height DESC");
  while (q.step()) out.push_back(StoredCheckpoint{q.u64(0), q.array<32>(1), q.bytes(2)});
  q.reset();
  if (!writer_sound()) return {};
  return out;
}

std::optional<std::vector<BlockIndexEntry>> DerivedDb::records(uint64_t height) {
  drain();
  std::vector<BlockIndexEntry> out;
  out.reserve(static_cast<size_t>(height));
  SqlStatement& q = writer_.prepare(
      "SELECT records.height, records.offset, records.length, blocks.hash FROM records JOIN blocks "
      "ON blocks.height = records.height WHERE records.height <= ? ORDER BY records.height");
  q.bind(1, height);
  uint64_t next_offset = 4;
  bool whole = true;
  while (whole && q.step()) {
    const BlockIndexEntry e{q.u64(1), static_cast<uint32_t>(q.u64(2)), hash_id(q.array<32>(3))};
    if (out.empty() && q.u64(0) > 1) {
      // Rows that begin above height 1 begin at a fetched checkpoint.
      out.resize(static_cast<size_t>(std::min(q.u64(0), height + 1) - 1));
      next_offset = e.offset;
    }
    // Each record follows the one before it.
    whole = q.u64(0) == out.size() + 1 && e.offset == next_offset && q.u64(2) <= kMaxLogRecord;
    next_offset = e.offset + e.length + 4;
    out.push_back(e);
  }
  q.reset();
  if (!writer_sound() || !whole || out.size() != height) return std::nullopt;
  return out;
}

void DerivedDb::begin_at(const DerivedMark& mark, const Rows& write, const StoredCheckpoint& cp) {
  drain();
  writer_.must("BEGIN");
  write(writer_);
  writer_.prepare("INSERT OR REPLACE INTO checkpoints(height, hash, body) VALUES (?, ?, ?)")
      .bind(1, cp.height)
      .bind(2, ByteView(cp.hash))
      .bind(3, ByteView(cp.body))
      .run();
  writer_.prepare("UPDATE mark SET height = ?, hash = ? WHERE id = 0").bind(1, mark.height).bind(2, ByteView(mark.hash)).run();
  crash_point(CrashPoint::MidSyncRows);
  writer_.must("COMMIT");
  std::lock_guard<std::mutex> hold(jobs_lock_);
  mark_ = mark;
}

void DerivedDb::drop_checkpoint(uint64_t height) {
  drain();
  writer_.prepare("DELETE FROM checkpoints WHERE height = ?").bind(1, height).run();
  (void)writer_sound();
}

DerivedDb::Reader::Reader(DerivedDb* owner, std::unique_ptr<SqlDatabase> db, uint64_t height)
    : owner_(owner), db_(std::move(db)), height_(height) {}

DerivedDb::Reader::~Reader() {
  if (!db_) return;
  if (db_->failed()) return;  // a connection that failed is not reused
  db_->reset_all();
  if (!db_->exec("COMMIT").ok()) return;  // a connection in an unknown state is not reused
  owner_->give_back(std::move(db_));
}

DerivedDb::Reader DerivedDb::read(bool wait) {
  // An answer reflects at least every block committed before it was asked
  // for, as if the rows were written in the commit step itself. The wait
  // is a block's write at most; a writer stuck for longer only makes the
  // answer older, never wrong.
  if (wait) (void)wait_caught_up(std::chrono::seconds(2));
  std::unique_ptr<SqlDatabase> db;
  {
    std::lock_guard<std::mutex> hold(readers_lock_);
    if (!idle_readers_.empty()) {
      db = std::move(idle_readers_.back());
      idle_readers_.pop_back();
    }
  }
  if (!db) {
    auto opened = SqlDatabase::open(path_, false);
    // One that does not open answers as failed: its reader says so.
    db = std::make_unique<SqlDatabase>(opened.ok() ? std::move(opened.value()) : SqlDatabase::broken(opened.error()));
    db->must("PRAGMA query_only=1; PRAGMA cache_size=-" + std::to_string(kReaderCacheBytes / 1024));
  }
  // The first read fixes the snapshot: the mark and every row agree.
  db->must("BEGIN");
  SqlStatement& q = db->prepare("SELECT height FROM mark WHERE id = 0");
  const uint64_t height = q.step() ? q.u64(0) : 0;
  q.reset();
  return Reader(this, std::move(db), height);
}

void DerivedDb::give_back(std::unique_ptr<SqlDatabase> db) {
  std::lock_guard<std::mutex> hold(readers_lock_);
  if (!closed_ && idle_readers_.size() < kIdleReaders) idle_readers_.push_back(std::move(db));
}

}  // namespace z1
