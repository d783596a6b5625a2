#include "node/store/sqlite.h"

#include <sqlite3.h>

#include <unordered_map>

#include "node/store/file_io.h"

namespace z1 {

void stop_on_database_failure(sqlite3* db) {
  store_io::stop_on_disk_failure(std::string("cannot write the derived database (") +
                                 (db ? sqlite3_errmsg(db) : "no connection") + "); is the disk full?");
}

SqlStatement::SqlStatement(SqlStatement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
  other.stmt_ = nullptr;
}

SqlStatement& SqlStatement::operator=(SqlStatement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

SqlStatement::~SqlStatement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

SqlStatement& SqlStatement::bind(int pos, uint64_t v) {
  if (sqlite3_bind_int64(stmt_, pos, static_cast<sqlite3_int64>(v)) != SQLITE_OK) stop_on_database_failure(db_);
  return *this;
}

SqlStatement& SqlStatement::bind(int pos, ByteView v) {
  // An empty blob is bound as a zero-length blob, not as NULL.
  static const uint8_t none = 0;
  const void* data = v.empty() ? &none : v.data();
  if (sqlite3_bind_blob(stmt_, pos, data, static_cast<int>(v.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    stop_on_database_failure(db_);
  }
  return *this;
}

SqlStatement& SqlStatement::bind_null(int pos) {
  if (sqlite3_bind_null(stmt_, pos) != SQLITE_OK) stop_on_database_failure(db_);
  return *this;
}

bool SqlStatement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  stop_on_database_failure(db_);
}

void SqlStatement::run() {
  while (step()) {
  }
}

void SqlStatement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

uint64_t SqlStatement::u64(int col) const { return static_cast<uint64_t>(sqlite3_column_int64(stmt_, col)); }

bool SqlStatement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

ByteView SqlStatement::blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  const int n = sqlite3_column_bytes(stmt_, col);
  if (!p || n <= 0) return {};
  return ByteView(static_cast<const uint8_t*>(p), static_cast<size_t>(n));
}

Bytes SqlStatement::bytes(int col) const {
  ByteView b = blob(col);
  return Bytes(b.begin(), b.end());
}

struct SqlDatabase::Cache {
  std::unordered_map<const char*, SqlStatement> statements;
};

SqlDatabase::SqlDatabase(SqlDatabase&& other) noexcept : db_(other.db_), cache_(std::move(other.cache_)) {
  other.db_ = nullptr;
}

SqlDatabase& SqlDatabase::operator=(SqlDatabase&& other) noexcept {
  if (this != &other) {
    cache_.reset();
    if (db_) sqlite3_close(db_);
    db_ = other.db_;
    cache_ = std::move(other.cache_);
    other.db_ = nullptr;
  }
  return *this;
}

SqlDatabase::~SqlDatabase() {
  cache_.reset();  // statements first: a connection with live statements does not close
  if (db_) sqlite3_close(db_);
}

Result<SqlDatabase, std::string> SqlDatabase::open(const std::string& path, bool create) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string e = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db) sqlite3_close(db);
    return Err{e};
  }
  // Readers wait briefly for the writer's checkpoint of the write-ahead log
  // rather than failing at once.
  sqlite3_busy_timeout(db, 5000);
  SqlDatabase out;
  out.db_ = db;
  out.cache_ = std::make_unique<Cache>();
  return out;
}

Result<Unit, std::string> SqlDatabase::exec(std::string_view sql) {
  const std::string text(sql);
  char* msg = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string e = msg ? msg : sqlite3_errmsg(db_);
    sqlite3_free(msg);
    return Err{e};
  }
  return Unit{};
}

void SqlDatabase::must(std::string_view sql) {
  if (!exec(sql).ok()) stop_on_database_failure(db_);
}

SqlStatement& SqlDatabase::prepare(const char* sql) {
  auto it = cache_->statements.find(sql);
  if (it != cache_->statements.end()) {
    it->second.reset();
    return it->second;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    stop_on_database_failure(db_);
  }
  return cache_->statements.emplace(sql, SqlStatement(db_, stmt)).first->second;
}

void SqlDatabase::reset_all() {
  for (auto& [sql, stmt] : cache_->statements) stmt.reset();
}

Result<SqlStatement, std::string> SqlDatabase::prepare_once(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    return Err{std::string(sqlite3_errmsg(db_))};
  }
  return SqlStatement(db_, stmt);
}

}  // namespace z1
