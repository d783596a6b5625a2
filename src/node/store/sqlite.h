// A thin layer over SQLite for the derived database: a connection, and a
// prepared statement that binds values by position and reads columns. It
// only turns SQLite's C interface into RAII and values; what the tables
// mean lives with their users.
//
// Every value from outside reaches SQL through bind(), never through the
// statement text. Unsigned 64-bit numbers are stored as the signed integer
// with the same bits and read back the same way.
#pragma once

#include <algorithm>
#include <array>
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

class SqlStatement {
 public:
  SqlStatement() = default;
  SqlStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  SqlStatement(SqlStatement&& other) noexcept;
  SqlStatement& operator=(SqlStatement&& other) noexcept;
  SqlStatement(const SqlStatement&) = delete;
  SqlStatement& operator=(const SqlStatement&) = delete;
  ~SqlStatement();

  // Positions count from 1, as in SQL.
  SqlStatement& bind(int pos, uint64_t v);
  SqlStatement& bind(int pos, ByteView v);
  SqlStatement& bind_null(int pos);
  // True while a row is available; false when done. A failure stops the
  // process with `what` (the database is local and its errors are faults).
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
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class SqlDatabase {
 public:
  SqlDatabase() = default;
  SqlDatabase(SqlDatabase&& other) noexcept;
  SqlDatabase& operator=(SqlDatabase&& other) noexcept;
  SqlDatabase(const SqlDatabase&) = delete;
  SqlDatabase& operator=(const SqlDatabase&) = delete;
  ~SqlDatabase();

  // Opens (creating when `create`) the database file. The error is SQLite's
  // own text.
  static Result<SqlDatabase, std::string> open(const std::string& path, bool create);

  // Runs statements without results; the error is SQLite's text.
  Result<Unit, std::string> exec(std::string_view sql);
  // Like exec, for statements that cannot fail on a sound database: a
  // failure stops the process with `what` (a disk that no longer takes
  // writes).
  void must(std::string_view sql);
  // The prepared statement for `sql`, kept by this connection and reset
  // for reuse. Fixed statement texts only.
  SqlStatement& prepare(const char* sql);
  // Resets every cached statement (ends their reads).
  void reset_all();
  // A statement of its own, for the rare query outside the cached ones.
  Result<SqlStatement, std::string> prepare_once(std::string_view sql);

  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  struct Cache;
  std::unique_ptr<Cache> cache_;
};

// Fault text for a local database failure during a write: the process ends,
// as it does when the block log cannot be written.
[[noreturn]] void stop_on_database_failure(sqlite3* db);

}  // namespace z1
