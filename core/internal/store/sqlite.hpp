// A small RAII layer over the sqlite3 C API: connections, prepared statements,
// binding, stepping, column readers and transactions that say how they begin.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"

namespace qor::store {

// Payload of every error the database reports, so callers can tell a busy
// database from a refused insert without reading the text.
struct SqliteError {
  int code = 0;           // primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...)
  int extended_code = 0;  // extended result code
};

// The database's own error text for rc on db, carrying SqliteError.
Error DBError(sqlite3* db, int rc);

// A stored Unix-milliseconds moment. Every one was written from a Time and
// so is in range; a value no Time could have written (a row of another
// program) reads as the zero moment, not as a wrapped-around one.
inline Time StoredMillis(int64_t ms) { return Time::FromUnixMilli(ms).value_or(Time()); }

// A prepared statement. Owned statements are finalized when destroyed; cached
// ones (from Conn::Cached) are only reset, so the next user gets them clean.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  static Result<Stmt> Prepare(sqlite3* db, std::string_view sql);

  // Binding never fails on its own: the first error is kept and reported by
  // the next Step. Indexes start at 1, as in SQLite.
  Stmt& Bind(int i, int64_t v);
  Stmt& Bind(int i, int v) { return Bind(i, static_cast<int64_t>(v)); }
  Stmt& Bind(int i, double v);
  Stmt& Bind(int i, std::string_view v);
  Stmt& Bind(int i, const char* v) { return Bind(i, std::string_view(v)); }
  Stmt& Bind(int i, const std::string& v) { return Bind(i, std::string_view(v)); }
  Stmt& Bind(int i, std::nullptr_t);
  Stmt& Bind(int i, const std::optional<std::string>& v);

  // Binds the arguments to parameters 1, 2, ... in order.
  template <class... Args>
  Stmt& BindAll(const Args&... args) {
    int i = 0;
    (Bind(++i, args), ...);
    return *this;
  }

  // Runs one step: true when a row is ready, false when the statement is done.
  Result<bool> Step();
  // Steps until done, ignoring rows.
  Status Exec();
  // Clears the bindings and rewinds, for another run.
  void Reset();

  int ColumnCount() const;
  std::string ColumnName(int col) const;
  int ColumnType(int col) const;  // SQLITE_INTEGER, SQLITE_TEXT, SQLITE_NULL, ...
  bool IsNull(int col) const;
  int64_t Int(int col) const;
  double Real(int col) const;
  std::string Text(int col) const;  // "" for NULL
  std::optional<std::string> OptText(int col) const;
  Time Millis(int col) const;  // a Unix-milliseconds column as a moment

  sqlite3_stmt* get() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  friend class Conn;
  Stmt(sqlite3_stmt* s, bool cached) : stmt_(s), cached_(cached) {}
  void Release();

  sqlite3_stmt* stmt_ = nullptr;
  bool cached_ = false;
  int bind_rc_ = SQLITE_OK;
};

enum class TxKind {
  kImmediate,  // takes the write lock when it begins
  kDeferred,   // a plain BEGIN: no lock until the first read or write
};

// One open connection with its statement cache and a busy handler that waits
// up to the busy timeout, in short sleeps that wake when the current
// operation's context ends (SQLite's progress handler does not run during
// busy sleeps, so its own timeout could not see a cancelled caller).
// A deadline, when set, ends busy waits and running statements without any
// timer thread: the busy handler and the progress handler look at the clock.
class Conn {
 public:
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Opens path with the given sqlite3_open_v2 flags. The busy handler is
  // installed at once with the given timeout.
  Status Open(const std::string& path, int flags, Duration busy_timeout);
  Status Close();
  bool IsOpen() const { return db_ != nullptr; }
  sqlite3* get() const { return db_; }

  // The context the busy handler honours while an operation runs; null
  // outside operations (then only the timeout bounds the wait).
  void SetContext(const Context* ctx) { ctx_ = ctx; }
  // Until cleared, a busy wait ends at the deadline and a statement running
  // past it is interrupted (SQLITE_INTERRUPT).
  void SetDeadline(std::optional<SteadyTime> deadline);
  bool PastDeadline() const;

  // A fresh statement, finalized after use.
  Result<Stmt> Prepare(std::string_view sql);
  // A statement kept prepared for the life of the connection; for texts that
  // do not vary.
  Result<Stmt> Cached(const std::string& sql);
  // Runs a script of one or more statements.
  Status ExecScript(const std::string& sql);

 private:
  static int BusyHandler(void* self, int count);
  static int ProgressHandler(void* self);

  sqlite3* db_ = nullptr;
  Duration busy_timeout_{};
  const Context* ctx_ = nullptr;
  SteadyTime busy_start_{};
  std::optional<SteadyTime> deadline_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// A transaction, rolled back when destroyed unless committed.
class Tx {
 public:
  Tx(Tx&& o) noexcept : conn_(o.conn_) { o.conn_ = nullptr; }
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  static Result<Tx> Begin(Conn& conn, TxKind kind);
  Status Commit();
  Status Rollback();

 private:
  explicit Tx(Conn* c) : conn_(c) {}
  Conn* conn_;
};

}  // namespace qor::store
