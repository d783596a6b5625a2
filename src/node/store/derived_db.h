// The derived database "derived.db": everything the node derives from the
// block log and keeps on disk — the explorer and exchange indexes, every
// receipt, and the state checkpoints — in one SQLite file in write-ahead-log
// mode. The block log stays the one source of truth: this file can always
// be deleted, and start-up (or `run --reindex`) rebuilds it.
//
// The commit step hands each block's rows over (after the block itself is
// flushed to the block log) and goes on; a thread of the database's own
// writes them, so that a block's thousands of scattered index rows never
// hold up consensus. Handing over never waits: what waits is bounded by the
// node taking no new block while the writer is `backlogged`. Rows go in handing-over order, each transaction ending
// with the mark "indexed up to height h (whose hash is x)" of its newest
// block: the mark never runs ahead of the log, and a reader never sees half
// a block. When several blocks wait (a busy chain, a replay), they share
// one transaction. A crash loses at most the waiting blocks, which the next
// start writes again from the block log.
//
// Readers take a connection from a small pool and hold one read transaction
// for a whole answer. They first wait until the blocks handed over before
// they asked are written, so an answer is never older than the chain was
// when it was asked for; after that SQLite's write-ahead log lets readers
// and the writer go on without waiting for each other. They need no node
// lock.
//
// Damage is never a reason to stop the node. A file that fails its checks
// at start is rebuilt from the block log. Damage found while the node runs
// (by a reader, or by the writer) is said in one line and marked beside
// the file, and the next start rebuilds it; a writer that met damage
// writes nothing more. Only a full disk and a write-protected file or
// folder are not mended this way: they are the operator's to put right,
// and are said as what they are.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/bytes.h"
#include "crypto/result.h"
#include "node/store/block_log.h"
#include "node/store/sqlite.h"

namespace z1 {

inline constexpr const char* kDerivedFile = "derived.db";
// Beside the database when damage was found in it while the node ran: the
// next start rebuilds it.
inline constexpr const char* kDerivedDamagedFile = "derived.db-damaged";

// The most blocks that may wait for the writer before the node stops taking
// new ones. The shipped program allows a few dozen; a test build may link a
// definition of its own to reach the bound within a few blocks.
size_t writer_queue_blocks();

// The newest block whose derived rows are all written.
struct DerivedMark {
  uint64_t height = 0;
  Hash hash{};
};

struct StoredCheckpoint {
  uint64_t height = 0;
  Hash hash{};  // of that height's block
  Bytes body;
};

class DerivedDb {
 public:
  // Opens "<folder>/derived.db", creating it when missing. A file that does
  // not open, is not ours, belongs to another network (`genesis_hash`),
  // fails SQLite's checks of its pages and indexes (as far as a second
  // allows),
  // whose newest rows do not read back, or that was marked damaged while
  // the node ran is removed and made anew; `say` receives one line saying
  // so (and later the line of damage found while running). Errors: the
  // file or its folder is write-protected, the disk is full, or the file
  // cannot be made at all.
  static Result<std::shared_ptr<DerivedDb>, std::string> open(const std::string& folder, const Hash& genesis_hash,
                                                              const std::function<void(const std::string&)>& say);
  // Removes the database and its write-ahead files (`run --reindex`).
  static Result<Unit, std::string> remove(const std::string& folder);

  ~DerivedDb();
  DerivedDb(const DerivedDb&) = delete;
  DerivedDb& operator=(const DerivedDb&) = delete;

  // ---- Writing. ----
  // A block's rows, written by `write` inside the writer's transaction.
  using Rows = std::function<void(SqlDatabase&)>;
  // Hands over the rows of the block `mark` names; `rows` counts them (event
  // rows too) for the bound on what may wait. Returns at once, however far
  // behind the writer is: the caller holds the node lock.
  void write_block(const DerivedMark& mark, size_t rows, Rows write);
  // Whether as many blocks (or rows) wait as may: the node takes no new
  // block until this turns false again.
  bool backlogged();
  // Returns once the writer is not backlogged. Only for a caller that holds
  // no lock and has nothing else to do meanwhile (start-up replay).
  void wait_for_room();
  // Blocks handed over and not yet written.
  size_t waiting_blocks();
  // Hands over a checkpoint: written in a transaction of its own after
  // every block handed over before it, keeping only the two newest.
  void write_checkpoint(StoredCheckpoint cp);
  // Returns once everything handed over is written.
  void drain();
  // Whether everything handed over is written.
  bool caught_up();
  // Waits at most `bound` for everything handed over before the call to be
  // written; false when the time ran out first.
  bool wait_caught_up(std::chrono::milliseconds bound);
  // Waits at most `bound` for the rows of block `height` (and so of every
  // block before it) to be written; false when the time ran out first.
  // Checkpoints still waiting do not hold it up.
  bool wait_indexed(uint64_t height, std::chrono::milliseconds bound);
  // The newest mark written.
  DerivedMark mark();

  // ---- Stopping: nothing is handed over any more. ----
  // Waits at most `bound` for everything handed over to be written, then
  // ends the writer and closes the connections not in use (the last one
  // closed folds the write-ahead log back into the file). False when the
  // time ran out: nothing is closed, and the next start writes what was
  // waiting from the block log.
  bool close(std::chrono::milliseconds bound);

  // ---- Start-up: nothing is being handed over. Each drains first. ----
  // The writer's connection, for start-up's own reads.
  SqlDatabase& writer();
  // Newest first.
  std::vector<StoredCheckpoint> checkpoints();
  // Where the records of heights 1..`height` lie in the block log, with
  // their blocks' hash ids, as the rows say. A node that began from a
  // checkpoint has rows only from that checkpoint's height s on: heights
  // below s then get empty entries (its block log begins after them).
  // Nothing when a row is missing or the rows do not follow one another
  // from the first.
  std::optional<std::vector<BlockIndexEntry>> records(uint64_t height);
  // A node's start from a checkpoint it fetched: in one transaction, the
  // rows `write` puts in (its block's rows), the checkpoint, and the mark
  // at its block. Only into an empty database.
  void begin_at(const DerivedMark& mark, const Rows& write, const StoredCheckpoint& cp);
  // Ignores one checkpoint from now on (it failed its checks).
  void drop_checkpoint(uint64_t height);
  // After start-up's own reads through `writer()`: true when they went
  // well. A full disk or write protection stops the process; damage stops
  // the writer and is reported (`damaged()`).
  bool writer_sound();

  // ---- Damage found while running. ----
  // Whether damage was found since the file was opened; the next start
  // rebuilds it.
  bool damaged();
  // Whether the writer met damage and writes nothing more: the index then
  // falls behind the chain, and no answer from it is current.
  bool writer_stopped();
  // Damage a reader found (`what` says where): one line the first time,
  // and the mark beside the file.
  void report_damage(const std::string& what);

  // ---- Readers: no node lock. ----
  class Reader {
   public:
    Reader(DerivedDb* owner, std::unique_ptr<SqlDatabase> db, uint64_t height);
    Reader(Reader&&) noexcept = default;
    ~Reader();
    SqlDatabase& db() { return *db_; }
    // The mark's height as this reader sees it.
    uint64_t height() const { return height_; }
    // Whether a read failed or a row did not match its check; what was read
    // since is not to be used.
    bool failed() const { return db_->failed(); }

   private:
    DerivedDb* owner_;
    std::unique_ptr<SqlDatabase> db_;
    uint64_t height_;
  };
  // A read transaction on the newest block written, once every block handed
  // over before the call is written (or after two seconds of waiting).
  // Without `wait` it opens at once on what is written: the form for a
  // caller holding the node lock.
  Reader read(bool wait = true);

 private:
  DerivedDb(std::string path, SqlDatabase writer, const DerivedMark& mark,
            std::function<void(const std::string&)> say);
  void give_back(std::unique_ptr<SqlDatabase> db);
  void write_loop();
  // With jobs_lock_ held: drops what waits, as written.
  void stop_writing();

  struct Job {
    DerivedMark mark;  // of a block; for a checkpoint, its block's
    size_t rows = 0;
    Rows write;                                  // a block's rows
    std::optional<StoredCheckpoint> checkpoint;  // or a checkpoint
  };

  std::string path_;
  SqlDatabase writer_;  // the write thread's, or start-up's when drained

  // What waits to be written, and how far the writer is. `handed_` and
  // `done_` count jobs, so "caught up" needs no heights.
  std::mutex jobs_lock_;
  std::condition_variable jobs_changed_;
  std::deque<Job> jobs_;
  size_t waiting_blocks_ = 0;  // the block jobs of `jobs_`; checkpoints are not counted
  size_t waiting_rows_ = 0;
  bool writer_stopped_ = false;
  uint64_t handed_ = 0;
  uint64_t done_ = 0;
  bool stopping_ = false;
  bool closed_ = false;  // guarded by readers_lock_: readers given back are closed
  DerivedMark mark_;
  std::thread thread_;
  // Idle read connections. This small lock guards only the list; it is
  // never held while a query runs, nor together with the node lock's work.
  std::mutex readers_lock_;
  std::vector<std::unique_ptr<SqlDatabase>> idle_readers_;
  // Damage: said once. Its lock guards only these and the mark file.
  std::function<void(const std::string&)> say_;
  std::mutex damage_lock_;
  bool damaged_ = false;
};

}  // namespace z1
