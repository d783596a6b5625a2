/*
 * Wraps SQLite's C interface for the derived database. SqlDatabase owns the connection and a
 * heap-held Cache of prepared statements together with the first failure seen. Each SqlStatement
 * points at that shared failure, so bind, step, exec and prepare record only the first one. Once
 * it is set, every step returns false, so a batch of work runs to its end without touching the
 * file, and the owner reads failure() afterwards. sql_failure turns result codes and system errors
 * into a SqlFault. Statements are finalized before the connection closes.
 */
#include "node/store/sqlite.h"

#include <sqlite3.h>

#include <cerrno>
#include <unordered_map>

#include "node/store/file_io.h"

namespace z1 {

// Classifies by the primary code, the low 8 bits of the extended code that open enables, plus the
// system error for file-touching codes. A full disk is tested first, so SQLITE_IOERR with ENOSPC
// counts as Full, not Damaged. Example: SQLITE_IOERR_WRITE with errno EROFS gives primary
// SQLITE_IOERR and err EROFS, so WriteProtected. With a null db the text comes from sqlite3_errstr
// and err stays 0.
SqlFailure sql_failure(sqlite3* db, int rc) {
  SqlFailure out;
  out.text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int primary = rc & 0xff;
  // The system's error number only speaks for the calls that touched a file.
  const int err = db && (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN || primary == SQLITE_FULL)
                      ? sqlite3_system_errno(db)
                      : 0;
  if (primary == SQLITE_FULL || err == ENOSPC || err == EDQUOT) {
    out.fault = SqlFault::Full;
  } else if (primary == SQLITE_READONLY || primary == SQLITE_PERM || primary == SQLITE_AUTH || err == EACCES ||
             err == EPERM || err == EROFS) {
    out.fault = SqlFault::WriteProtected;
  } else if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
    out.fault = SqlFault::Busy;
  } else {
    out.fault = SqlFault::Damaged;
  }
  return out;
}

// A write-protected fault gets its own text; every other fault, Busy and Damaged included, reaches
// the message that asks about a full disk.
void stop_on_database_failure(const SqlFailure& failure) {
  if (failure.fault == SqlFault::WriteProtected) {
    store_io::stop_on_disk_failure("cannot write the derived database (" + failure.text +
                                   "): the file or its folder is write-protected");
  }
  store_io::stop_on_disk_failure("cannot write the derived database (" + failure.text + "); is the disk full?");
}

// Only stmt_ is owned. Clearing it in the source keeps the statement from being finalized twice;
// db_ and failure_ are shared pointers and are just copied.
SqlStatement::SqlStatement(SqlStatement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), failure_(other.failure_) {
  other.stmt_ = nullptr;
}

SqlStatement& SqlStatement::operator=(SqlStatement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    failure_ = other.failure_;
    other.stmt_ = nullptr;
  }
  return *this;
}

SqlStatement::~SqlStatement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

void SqlStatement::fail(int rc) {
  if (failure_ && !*failure_) *failure_ = sql_failure(db_, rc);
}

SqlStatement& SqlStatement::bind(int pos, uint64_t v) {
  if (!stmt_) return *this;
  if (int rc = sqlite3_bind_int64(stmt_, pos, static_cast<sqlite3_int64>(v)); rc != SQLITE_OK) fail(rc);
  return *this;
}

SqlStatement& SqlStatement::bind(int pos, ByteView v) {
  if (!stmt_) return *this;
  // An empty blob is bound as a zero-length blob, not as NULL.
  static const uint8_t none = 0;
  const void* data = v.empty() ? &none : v.data();
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's view may end right after bind.
  if (int rc = sqlite3_bind_blob(stmt_, pos, data, static_cast<int>(v.size()), SQLITE_TRANSIENT); rc != SQLITE_OK) {
    fail(rc);
  }
  return *this;
}

SqlStatement& SqlStatement::bind_null(int pos) {
  if (!stmt_) return *this;
  if (int rc = sqlite3_bind_null(stmt_, pos); rc != SQLITE_OK) fail(rc);
  return *this;
}

bool SqlStatement::step() {
  // After a failure nothing more is read or written on the connection:
  // its owner throws the step's work away.
  if (!stmt_ || (failure_ && *failure_)) return false;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(rc);
  return false;
}

void SqlStatement::run() {
  while (step()) {
  }
}

// Clearing the bindings sets every parameter back to NULL, so a value from an earlier use never
// carries over into a position the caller leaves unbound.
void SqlStatement::reset() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// Casting back gives the same bits that bind stored: a column holding -1 reads as 2^64-1. With no
// statement the result is 0.
uint64_t SqlStatement::u64(int col) const {
  return stmt_ ? static_cast<uint64_t>(sqlite3_column_int64(stmt_, col)) : 0;
}

bool SqlStatement::is_null(int col) const { return !stmt_ || sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

ByteView SqlStatement::blob(int col) const {
  if (!stmt_) return {};
  const void* p = sqlite3_column_blob(stmt_, col);
  const int n = sqlite3_column_bytes(stmt_, col);
  // A NULL or zero-length column reads as an empty view. Otherwise the view points into SQLite's
  // row and lasts only until the next step or reset.
  if (!p || n <= 0) return {};
  return ByteView(static_cast<const uint8_t*>(p), static_cast<size_t>(n));
}

Bytes SqlStatement::bytes(int col) const {
  ByteView b = blob(col);
  return Bytes(b.begin(), b.end());
}

// The map is keyed by the address of the SQL text, not its content, which is why prepare takes
// fixed texts only. Keeping the Cache on the heap keeps &failure at the same address when the
// SqlDatabase moves, so statements still point at it.
struct SqlDatabase::Cache {
  std::unordered_map<const char*, SqlStatement> statements;
  SqlFailure failure;
  // What a statement that could not be prepared stands in for: it steps
  // as done.
  SqlStatement none;
};

SqlDatabase::SqlDatabase(SqlDatabase&& other) noexcept : db_(other.db_), cache_(std::move(other.cache_)) {
  other.db_ = nullptr;
}

SqlDatabase& SqlDatabase::operator=(SqlDatabase&& other) noexcept {
  if (this != &other) {
    // The cached statements are finalized before the old connection closes, for the same reason as
    // in the destructor.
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

Result<SqlDatabase, SqlFailure> SqlDatabase::open(const std::string& path, bool create) {
  sqlite3* db = nullptr;
  // NOMUTEX leaves SQLite's own locking off, so one connection must not be used from two threads
  // at once.
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    SqlFailure e = sql_failure(db, rc);
    // sqlite3_open_v2 can return a handle even on failure; its message is taken before it is
    // closed.
    if (db) sqlite3_close(db);
    return Err{e};
  }
  sqlite3_extended_result_codes(db, 1);
  // Readers wait briefly for the writer's checkpoint of the write-ahead log
  // rather than failing at once.
  sqlite3_busy_timeout(db, 5000);
  SqlDatabase out;
  out.db_ = db;
  out.cache_ = std::make_unique<Cache>();
  return out;
}

Result<Unit, std::string> SqlDatabase::exec(std::string_view sql) {
  // A broken connection has no handle and answers with the failure it was made with.
  if (!db_) return Err{failure().text};
  const std::string text(sql);
  char* msg = nullptr;
  if (int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg); rc != SQLITE_OK) {
    SqlFailure f = sql_failure(db_, rc);
    if (msg) f.text = msg;
    sqlite3_free(msg);
    if (!cache_->failure) cache_->failure = f;
    return Err{f.text};
  }
  return Unit{};
}

void SqlDatabase::must(std::string_view sql) { (void)exec(sql); }

// A cached statement is reset before it is returned, so the caller binds afresh. The reference
// stays valid because unordered_map nodes do not move on rehash.
SqlStatement& SqlDatabase::prepare(const char* sql) {
  if (!db_) return cache_->none;
  auto it = cache_->statements.find(sql);
  if (it != cache_->statements.end()) {
    it->second.reset();
    return it->second;
  }
  sqlite3_stmt* stmt = nullptr;
  if (int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr); rc != SQLITE_OK) {
    if (!cache_->failure) cache_->failure = sql_failure(db_, rc);
    return cache_->none;  // not kept: a later try may prepare it
  }
  return cache_->statements.emplace(sql, SqlStatement(db_, stmt, &cache_->failure)).first->second;
}

const SqlFailure& SqlDatabase::failure() const {
  static const SqlFailure none;
  return cache_ ? cache_->failure : none;
}

void SqlDatabase::note_damage(const std::string& text) {
  if (cache_ && !cache_->failure) cache_->failure = SqlFailure{SqlFault::Damaged, text};
}

void SqlDatabase::forget_failure() {
  if (cache_) cache_->failure = SqlFailure{};
}

bool SqlDatabase::read_only() const { return db_ && sqlite3_db_readonly(db_, "main") == 1; }

namespace {

// A nonzero return from the progress handler interrupts the running statement with
// SQLITE_INTERRUPT.
int past_deadline(void* deadline) {
  return std::chrono::steady_clock::now() > *static_cast<std::chrono::steady_clock::time_point*>(deadline) ? 1 : 0;
}

}  // namespace

std::optional<std::string> SqlDatabase::check_pages(std::chrono::milliseconds bound) {
  if (!db_) return failure().text;
  auto deadline = std::chrono::steady_clock::now() + bound;
  // The handler runs every 1000 virtual-machine steps. It reads the local deadline, so it is
  // removed before the function returns.
  sqlite3_progress_handler(db_, 1000, past_deadline, &deadline);
  // The quick check first (every page's structure); when it is done in
  // time, the full check, which also holds every index against its rows,
  // with what is left.
  std::optional<std::string> problem;
  bool finished = true;
  // The argument 1 limits each check to its first problem. If the quick check is interrupted, the
  // loop ends, finished stays false, and nothing is reported.
  for (const char* pragma : {"PRAGMA quick_check(1)", "PRAGMA integrity_check(1)"}) {
    if (problem || !finished) break;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, pragma, -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        std::string said = text ? reinterpret_cast<const char*>(text) : "";
        if (said != "ok") problem = said;
        // A row was read, so the check ran to its answer and is not taken as a failed step.
        rc = SQLITE_DONE;
      }
    }
    // The mask is needed because extended codes are on.
    if ((rc & 0xff) == SQLITE_INTERRUPT) {
      finished = false;
    } else if (rc != SQLITE_DONE) {
      problem = sql_failure(db_, rc).text;
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  return problem;
}

SqlDatabase SqlDatabase::broken(SqlFailure failure) {
  SqlDatabase out;
  out.cache_ = std::make_unique<Cache>();
  out.cache_->failure = std::move(failure);
  return out;
}

void SqlDatabase::reset_all() {
  for (auto& [sql, stmt] : cache_->statements) stmt.reset();
}

// Passing the size lets sql be a view that is not null-terminated. The statement belongs to the
// caller and must be gone before the connection closes.
Result<SqlStatement, std::string> SqlDatabase::prepare_once(std::string_view sql) {
  if (!db_) return Err{failure().text};
  sqlite3_stmt* stmt = nullptr;
  if (int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr); rc != SQLITE_OK) {
    SqlFailure f = sql_failure(db_, rc);
    if (!cache_->failure) cache_->failure = f;
    return Err{f.text};
  }
  return SqlStatement(db_, stmt, &cache_->failure);
}

}  // namespace z1
