// A thin layer over SQLite for the derived database: a connection, and a
// prepared statement that binds values by position and reads columns. It
// only turns SQLite's C interface into RAII and values; what the tables
// mean lives with their users.
//
// Every value from outside reaches SQL through bind(), never through the
// statement text. Unsigned 64-bit numbers are stored as the signed integer
// with the same bits and read back the same way.
//
// A failing call does not end the process: the connection remembers its
// first failure (`failure()`), every statement of it then reads as done,
// and the owner decides what the failure means once its step is over. The
// database only holds what the block log can give again, so most failures
// (a damaged page, a file that is not a database) mean "rebuild it"; only a
// full disk and a write-protected file or folder are the operator's to mend.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.h"
#include "crypto/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace z1 {

// What a failure of the database means for the node.
enum class SqlFault {
  None,
  Full,            // no space left on the device
  WriteProtected,  // the file or its folder cannot be written
  Busy,            // another connection holds a lock past the wait
  Damaged,         // anything else: the file is not what was written
};

struct SqlFailure {
  SqlFault fault = SqlFault::None;
  std::string text;  // SQLite's message
  explicit operator bool() const { return fault != SqlFault::None; }
};

// The meaning of a failed call's result code `rc` on `db` (whose system
// error number tells a full disk or a refused write apart from the rest).
SqlFailure sql_failure(sqlite3* db, int rc);

class SqlStatement {
 public:
  SqlStatement() = default;
  SqlStatement(sqlite3* db, sqlite3_stmt* stmt, SqlFailure* failure) : db_(db), stmt_(stmt), failure_(failure) {}
  SqlStatement(SqlStatement&& other) noexcept;
  SqlStatement& operator=(SqlStatement&& other) noexcept;
  SqlStatement(const SqlStatement&) = delete;
  SqlStatement& operator=(const SqlStatement&) = delete;
  ~SqlStatement();

  // Positions count from 1, as in SQL.
  SqlStatement& bind(int pos, uint64_t v);
  SqlStatement& bind(int pos, ByteView v);
  SqlStatement& bind_null(int pos);
  // True while a row is available; false when done or failed (the
  // connection then holds the failure).
  bool step();
  // Steps to the end of a statement that returns no rows.
  void run();
  // Ready for new bindings.
  void reset();

  uint64_t u64(int col) const;
  bool is_null(int col) const;
  ByteView blob(int col) const;
  Bytes bytes(int col) const;
  template <size_t N>
  std::array<uint8_t, N> array(int col) const {
    std::array<uint8_t, N> out{};
    ByteView b = blob(col);
    if (b.size() == N) std::copy(b.begin(), b.end(), out.begin());
    return out;
  }

 private:
  void fail(int rc);
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  SqlFailure* failure_ = nullptr;
};

class SqlDatabase {
 public:
  SqlDatabase() = default;
  SqlDatabase(SqlDatabase&& other) noexcept;
  SqlDatabase& operator=(SqlDatabase&& other) noexcept;
  SqlDatabase(const SqlDatabase&) = delete;
  SqlDatabase& operator=(const SqlDatabase&) = delete;
  ~SqlDatabase();

  // Opens (creating when `create`) the database file.
  static Result<SqlDatabase, SqlFailure> open(const std::string& path, bool create);

  // Runs statements without results; the error is SQLite's text. A
  // failure is also remembered.
  Result<Unit, std::string> exec(std::string_view sql);
  // Like exec, for statements that cannot fail on a sound database; the
  // failure is only remembered.
  void must(std::string_view sql);
  // The prepared statement for `sql`, kept by this connection and reset
  // for reuse. Fixed statement texts only. One that cannot be prepared
  // (a damaged schema) is remembered as the failure and steps as done.
  SqlStatement& prepare(const char* sql);
  // Resets every cached statement (ends their reads).
  void reset_all();
  // A statement of its own, for the rare query outside the cached ones.
  Result<SqlStatement, std::string> prepare_once(std::string_view sql);

  sqlite3* handle() const { return db_; }
  // The first failure since the connection opened (or since `forget`).
  const SqlFailure& failure() const;
  bool failed() const { return static_cast<bool>(failure()); }
  // A failure found by the owner in what the rows say (a row that does not
  // match its check); kept like SQLite's own.
  void note_damage(const std::string& text);
  void forget_failure();
  // Whether SQLite opened the file for reading only (its file or folder
  // refused writing).
  bool read_only() const;
  // SQLite's checks of the file (the quick check of every page, then the
  // full check of indexes against rows), given at most `bound` together:
  // the first problem named, or nothing when none was found or time ran
  // out (a large file is then checked as it is read).
  std::optional<std::string> check_pages(std::chrono::milliseconds bound);
  // A connection that failed to open: every statement steps as done and
  // `failure()` says why.
  static SqlDatabase broken(SqlFailure failure);

 private:
  sqlite3* db_ = nullptr;
  struct Cache;
  std::unique_ptr<Cache> cache_;
};

// A failure to write that the node cannot mend (a full disk, a file that
// became write-protected): the process ends, as it does when the block log
// cannot be written. "is the disk full?" is asked only when it is.
[[noreturn]] void stop_on_database_failure(const SqlFailure& failure);

}  // namespace z1
