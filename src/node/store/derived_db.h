// The derived database "derived.db": everything the node derives from the
// block log and keeps on disk — the explorer and exchange indexes, every
// receipt, and the state checkpoints — in one SQLite file in write-ahead-log
// mode. The block log stays the one source of truth: this file can always
// be deleted, and start-up (or `run --reindex`) rebuilds it.
//
// The writer connection is used only by the commit step and start-up, under
// the node lock. Each block's rows and the mark "indexed up to height h
// (whose hash is x)" go in one transaction, written after the block itself
// is flushed to the block log; so the mark never runs ahead of the log, and
// a reader never sees half a block.
//
// Readers take a connection from a small pool and hold one read transaction
// for a whole answer: they see the database as of the last committed block
// and never wait for the writer, nor it for them. They need no node lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crypto/bytes.h"
#include "crypto/result.h"
#include "node/store/sqlite.h"

namespace z1 {

inline constexpr const char* kDerivedFile = "derived.db";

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
  // not open, is not ours, belongs to another network (`genesis_hash`) or
  // whose newest rows do not read back is removed and made anew; `say`
  // receives one line saying so. Errors: the file cannot be made at all.
  static Result<std::shared_ptr<DerivedDb>, std::string> open(const std::string& folder, const Hash& genesis_hash,
                                                              const std::function<void(const std::string&)>& say);
  // Removes the database and its write-ahead files (`run --reindex`).
  static Result<Unit, std::string> remove(const std::string& folder);

  ~DerivedDb();
  DerivedDb(const DerivedDb&) = delete;
  DerivedDb& operator=(const DerivedDb&) = delete;

  // ---- Writer side: node lock held. ----
  SqlDatabase& writer() { return writer_; }
  void begin();
  void commit();
  DerivedMark mark() const { return mark_; }
  // Inside a transaction.
  void set_mark(const DerivedMark& m);
  // Inside a transaction: stores a checkpoint and keeps only the two newest.
  void put_checkpoint(const StoredCheckpoint& cp);
  // Newest first.
  std::vector<StoredCheckpoint> checkpoints();
  // Ignores one checkpoint from now on (it failed its checks).
  void drop_checkpoint(uint64_t height);
  // Empties every derived table and sets the mark to 0 (a rebuild).
  void clear();

  // ---- Readers: no node lock. ----
  class Reader {
   public:
    Reader(DerivedDb* owner, std::unique_ptr<SqlDatabase> db, uint64_t height);
    Reader(Reader&&) noexcept = default;
    ~Reader();
    SqlDatabase& db() { return *db_; }
    // The mark's height as this reader sees it.
    uint64_t height() const { return height_; }

   private:
    DerivedDb* owner_;
    std::unique_ptr<SqlDatabase> db_;
    uint64_t height_;
  };
  // A read transaction on the last committed block.
  Reader read();

 private:
  DerivedDb(std::string path, SqlDatabase writer) : path_(std::move(path)), writer_(std::move(writer)) {}
  void give_back(std::unique_ptr<SqlDatabase> db);

  std::string path_;
  SqlDatabase writer_;
  DerivedMark mark_;
  // Idle read connections. This small lock guards only the list; it is
  // never held while a query runs, nor together with the node lock's work.
  std::mutex readers_lock_;
  std::vector<std::unique_ptr<SqlDatabase>> idle_readers_;
};

}  // namespace z1
