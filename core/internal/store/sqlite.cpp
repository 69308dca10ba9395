/*
 * Wraps the sqlite3 C API in three owning types that errors from any of them pass through DBError.
 * Stmt holds one prepared statement: it finalizes statements it prepared itself, and only resets
 * ones borrowed from a Conn's cache. Conn owns the handle and the cache, and installs busy and
 * progress handlers that read its context, busy timeout and deadline fields. Tx runs BEGIN, COMMIT
 * and ROLLBACK through Conn::Cached, and rolls back from its destructor unless Commit succeeded.
 */
#include "internal/store/sqlite.hpp"

#include <algorithm>
#include <array>
#include <thread>
#include <utility>

namespace qor::store {

Error DBError(sqlite3* db, int rc) {
  std::string msg;
  int extended = rc;
  // The handle's message is used only when its last code is rc; a code saved earlier, like a bind
  // result, may no longer be the handle's latest.
  if (db != nullptr && sqlite3_errcode(db) == rc) {
    msg = sqlite3_errmsg(db);
    extended = sqlite3_extended_errcode(db);
  } else {
    msg = sqlite3_errstr(rc);
  }
  // With extended codes on, the low byte gives the primary code: SQLITE_CONSTRAINT_UNIQUE (2067) &
  // 0xff is 19, SQLITE_CONSTRAINT.
  return Error::WithPayload(std::move(msg), SqliteError{rc & 0xff, extended});
}

// ---- Stmt ----

Stmt::Stmt(Stmt&& o) noexcept
    : stmt_(std::exchange(o.stmt_, nullptr)), cached_(o.cached_), bind_rc_(o.bind_rc_) {}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    // The statement held before the move is finalized or reset now, before it is overwritten.
    Release();
    stmt_ = std::exchange(o.stmt_, nullptr);
    cached_ = o.cached_;
    bind_rc_ = o.bind_rc_;
  }
  return *this;
}

Stmt::~Stmt() { Release(); }

void Stmt::Release() {
  if (stmt_ == nullptr) return;
  // A cached statement is still owned by Conn::cache_, so it is only rewound and cleared for the
  // next borrower.
  if (cached_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

Result<Stmt> Stmt::Prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  // The explicit length means sql need not be NUL-terminated.
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) {
    Error e = DBError(db, rc);
    sqlite3_finalize(s);
    return Fail(std::move(e));
  }
  // SQL that is only whitespace or comments prepares with SQLITE_OK but gives no statement.
  if (s == nullptr) return Fail(Error("empty statement"));
  return Stmt(s, false);
}

Stmt& Stmt::Bind(int i, int64_t v) {
  int rc = sqlite3_bind_int64(stmt_, i, v);
  // Only the first failing bind is kept; later binds still run but cannot hide it.
  if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Stmt& Stmt::Bind(int i, double v) {
  int rc = sqlite3_bind_double(stmt_, i, v);
  if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Stmt& Stmt::Bind(int i, std::string_view v) {
  // SQLITE_TRANSIENT: the statement keeps its own copy, so callers may bind
  // temporaries.
  int rc = sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Stmt& Stmt::Bind(int i, std::nullptr_t) {
  int rc = sqlite3_bind_null(stmt_, i);
  if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Stmt& Stmt::Bind(int i, const std::optional<std::string>& v) {
  return v ? Bind(i, std::string_view(*v)) : Bind(i, nullptr);
}

Result<bool> Stmt::Step() {
  // A failed bind is reported without stepping, with that bind's code.
  if (bind_rc_ != SQLITE_OK) return Fail(DBError(sqlite3_db_handle(stmt_), bind_rc_));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(DBError(sqlite3_db_handle(stmt_), rc));
}

Status Stmt::Exec() {
  for (;;) {
    QOR_ASSIGN_OR_RETURN(bool row, Step());
    if (!row) return OK();
  }
}

// Clearing bind_rc_ keeps an earlier run's bind error from failing the next one.
void Stmt::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_rc_ = SQLITE_OK;
}

int Stmt::ColumnCount() const { return sqlite3_column_count(stmt_); }
std::string Stmt::ColumnName(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? n : "";
}
int Stmt::ColumnType(int col) const { return sqlite3_column_type(stmt_, col); }
bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int64_t Stmt::Int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Stmt::Real(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Stmt::Text(int col) const {
  const auto* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  // The length comes from column_bytes after column_text, so text with embedded NULs is kept
  // whole.
  return std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt_, col));
}

std::optional<std::string> Stmt::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

Time Stmt::Millis(int col) const { return StoredMillis(Int(col)); }

// ---- Conn ----

Conn::~Conn() { (void)Close(); }

Status Conn::Open(const std::string& path, int flags, Duration busy_timeout) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // sqlite3_open_v2 can return a handle even when it fails, and that handle is closed here.
    Error e = db ? DBError(db, rc) : DBError(nullptr, rc);
    sqlite3_close(db);
    return Fail(std::move(e));
  }
  // Extended codes are needed for SqliteError's extended_code.
  sqlite3_extended_result_codes(db, 1);
  // Callers' read-only SQL runs on these connections too: no tokenizer
  // pointers through fts3_tokenizer, and no statement may corrupt the file
  // (writable_schema, shadow tables of virtual tables).
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  db_ = db;
  busy_timeout_ = busy_timeout;
  // The handlers receive this, so the Conn must stay at its address while open; it has no copy or
  // move.
  sqlite3_busy_handler(db_, &Conn::BusyHandler, this);
  return OK();
}

Status Conn::Close() {
  if (db_ == nullptr) return OK();
  // Cached statements are finalized first, since unfinalized statements make sqlite3_close fail
  // with SQLITE_BUSY.
  for (auto& [sql, s] : cache_) sqlite3_finalize(s);
  cache_.clear();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    Error e = DBError(db_, rc);
    // Unfinalized statements keep it open; close_v2 frees it once they go.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return Fail(std::move(e));
  }
  db_ = nullptr;
  return OK();
}

// Returns 1 to retry and 0 to give up, so the caller gets SQLITE_BUSY. count is how many times
// this wait has already called it, so 0 starts the clock. Example: count 3 sleeps 10 ms, count 20
// sleeps 100 ms, and with 4 ms left it sleeps only 4 ms.
int Conn::BusyHandler(void* self, int count) {
  // SQLite's own back-off steps, in milliseconds; the last one repeats.
  static constexpr std::array<int, 12> kDelaysMs{1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  auto* c = static_cast<Conn*>(self);
  auto now = std::chrono::steady_clock::now();
  if (count == 0) c->busy_start_ = now;
  if (c->ctx_ != nullptr && c->ctx_->Done()) return 0;
  auto end = c->busy_start_ + c->busy_timeout_;
  // The earlier of the timeout's end and the deadline is used.
  if (c->deadline_ && *c->deadline_ < end) end = *c->deadline_;
  auto left = end - now;
  if (left <= Duration::zero()) return 0;
  Duration delay = std::chrono::milliseconds(kDelaysMs[std::min<size_t>(count, kDelaysMs.size() - 1)]);
  delay = std::min<Duration>(delay, left);
  if (c->ctx_ != nullptr) {
    // A false return from SleepFor ends the wait.
    if (!c->ctx_->SleepFor(delay)) return 0;
  } else {
    std::this_thread::sleep_for(delay);
  }
  return 1;
}

// Uses db_, so call only after Open.
void Conn::SetDeadline(std::optional<SteadyTime> deadline) {
  deadline_ = deadline;
  // Every 1000 virtual machine steps: a clock read costs far less than that.
  if (deadline_) {
    sqlite3_progress_handler(db_, 1000, &Conn::ProgressHandler, this);
  } else {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  }
}

bool Conn::PastDeadline() const { return deadline_ && std::chrono::steady_clock::now() >= *deadline_; }

// A nonzero return interrupts the running statement with SQLITE_INTERRUPT.
int Conn::ProgressHandler(void* self) { return static_cast<Conn*>(self)->PastDeadline() ? 1 : 0; }

Result<Stmt> Conn::Prepare(std::string_view sql) { return Stmt::Prepare(db_, sql); }

Result<Stmt> Conn::Cached(const std::string& sql) {
  // The same text always gives back the same sqlite3_stmt, so only one Stmt for a given text
  // should be in use at a time.
  if (auto it = cache_.find(sql); it != cache_.end()) return Stmt(it->second, true);
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                              &s, nullptr);
  if (rc != SQLITE_OK) {
    Error e = DBError(db_, rc);
    sqlite3_finalize(s);
    return Fail(std::move(e));
  }
  cache_.emplace(sql, s);
  return Stmt(s, true);
}

Status Conn::ExecScript(const std::string& sql) {
  // sqlite3_exec runs the statements in order and stops at the first error.
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Fail(DBError(db_, rc));
  return OK();
}

// ---- Tx ----

Result<Tx> Tx::Begin(Conn& conn, TxKind kind) {
  // Both BEGIN texts are fixed, so they come from the cache.
  QOR_ASSIGN_OR_RETURN(Stmt s,
                       conn.Cached(kind == TxKind::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
  QOR_RETURN_IF_ERROR(s.Exec());
  return Tx(&conn);
}

Status Tx::Commit() {
  if (conn_ == nullptr) return Fail(Error("transaction has already been committed or rolled back"));
  QOR_ASSIGN_OR_RETURN(Stmt s, conn_->Cached("COMMIT"));
  auto st = s.Exec();
  if (!st) return st;  // still open: the destructor rolls it back
  conn_ = nullptr;
  return OK();
}

Status Tx::Rollback() {
  if (conn_ == nullptr) return OK();
  // conn_ is cleared first, so a failed rollback is not tried again by the destructor.
  Conn* c = std::exchange(conn_, nullptr);
  // An error (such as an interrupt) may already have ended the transaction.
  if (sqlite3_get_autocommit(c->get())) return OK();
  QOR_ASSIGN_OR_RETURN(Stmt s, c->Cached("ROLLBACK"));
  return s.Exec();
}

// Errors are dropped, as a destructor cannot return them.
Tx::~Tx() { (void)Rollback(); }

}  // namespace qor::store
