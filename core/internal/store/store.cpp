#include "internal/store/store.hpp"

#include <set>
#include <string_view>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "internal/base/file.hpp"
#include "internal/base/text.hpp"
#include "internal/store/sqlite.hpp"

namespace qor::embed {
const std::vector<File>& store_migrations();
}

namespace qor::store {

const std::vector<embed::File>& Migrations() { return embed::store_migrations(); }

Store::Store(std::unique_ptr<Conn> conn, bool read_only) : conn_(std::move(conn)), read_only_(read_only) {}

Store::~Store() { (void)Close(); }

Status Store::Close() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !busy_; });
  if (!conn_ || !conn_->IsOpen()) return OK();
  return conn_->Close();
}

Status Store::Use(const Context& ctx, const std::function<Status(Conn&)>& fn) {
  {
    std::unique_lock lock(mu_);
    // WaitUntil drops the lock briefly before it returns, so its answer may
    // be stale: look again under the lock.
    while (busy_) {
      WaitUntil(ctx, lock, cv_, std::nullopt, [&] { return !busy_; });
      if (ctx.Done()) return ctx.Err();
    }
    busy_ = true;
  }
  Status st = [&]() -> Status {
    if (!conn_ || !conn_->IsOpen()) return Fail(Error("database is closed"));
    QOR_RETURN_IF_ERROR(ctx.Err());
    sqlite3* db = conn_->get();
    conn_->SetContext(&ctx);
    Status r;
    {
      // A long statement stops when the caller gives up; the busy handler
      // sees the same context between its sleeps.
      auto reg = ctx.OnCancel([db] { sqlite3_interrupt(db); });
      r = fn(*conn_);
    }
    conn_->SetContext(nullptr);
    // Never hand the connection on inside a transaction a failure left open.
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (!r && ctx.Done()) return ctx.Err();
    return r;
  }();
  {
    std::lock_guard lock(mu_);
    busy_ = false;
  }
  // Every waiter looks: one that was woken alone might be leaving because its
  // context ended, and Close waits here too.
  cv_.notify_all();
  return st;
}

namespace {

// While a caller's own statements run, only reading is allowed: no write, no
// pragma (query_only could be switched off), no attach, no transaction
// control. The store's own statements run without it.
int ReadOnlyAuthorizer(void*, int action, const char* arg1, const char* arg2, const char*, const char*) {
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_PRAGMA: {
      // Pragmas that only report, asked without a value.
      static const std::set<std::string_view> kReadOnly{
          "journal_mode", "table_info",   "table_xinfo",  "table_list",   "index_list",
          "index_info",   "index_xinfo",  "foreign_key_list", "user_version", "page_count",
          "page_size",    "query_only",   "synchronous",  "foreign_keys", "busy_timeout",
          "database_list", "compile_options"};
      if (arg2 == nullptr && arg1 != nullptr && kReadOnly.contains(arg1)) return SQLITE_OK;
      return SQLITE_DENY;
    }
    default:
      return SQLITE_DENY;
  }
}

}  // namespace

Status Store::ReadTx(const Context& ctx, const std::function<Status(sqlite3* db)>& fn) {
  return Use(ctx, [&](Conn& c) -> Status {
    QOR_ASSIGN_OR_RETURN(Tx tx, Tx::Begin(c, TxKind::kDeferred));
    sqlite3_set_authorizer(c.get(), ReadOnlyAuthorizer, nullptr);
    Status st = fn(c.get());
    sqlite3_set_authorizer(c.get(), nullptr, nullptr);
    Status rb = tx.Rollback();
    if (!st) return st;
    return rb;
  });
}

namespace {

// The version of a migration file: the decimal number before the first "_".
Result<int64_t> MigrationVersion(std::string_view name) {
  std::string_view head = name.substr(0, name.find('_'));
  int64_t v = 0;
  auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), v);
  if (ec == std::errc::result_out_of_range) return Fail(Errorf("parsing {}: value out of range", Quote(head)));
  if (head.empty() || ec != std::errc() || end != head.data() + head.size()) {
    return Fail(Errorf("parsing {}: invalid syntax", Quote(head)));
  }
  return v;
}

Status ApplyMigration(Conn& c, int64_t version, const std::string& script) {
  QOR_ASSIGN_OR_RETURN(Tx tx, Tx::Begin(c, TxKind::kImmediate));
  {
    QOR_ASSIGN_OR_RETURN(Stmt s, c.Prepare("SELECT COUNT(*) FROM schema_migrations WHERE version = ?"));
    s.Bind(1, version);
    QOR_ASSIGN_OR_RETURN(bool row, s.Step());
    if (row && s.Int(0) > 0) return tx.Rollback();
  }
  QOR_RETURN_IF_ERROR(c.ExecScript(script));
  {
    QOR_ASSIGN_OR_RETURN(Stmt s, c.Prepare("INSERT INTO schema_migrations (version, applied_at) VALUES (?, ?)"));
    s.BindAll(version, Time::Now().UnixMilli());
    QOR_RETURN_IF_ERROR(s.Exec());
  }
  return tx.Commit();
}

Status RunMigrations(Conn& c, const std::vector<embed::File>& files) {
  QOR_RETURN_IF_ERROR(
      c.ExecScript("CREATE TABLE IF NOT EXISTS schema_migrations ("
                   "version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL)"));
  std::vector<const embed::File*> sorted;
  for (const auto& f : files) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->path < b->path; });
  for (const auto* f : sorted) {
    auto version = MigrationVersion(f->path);
    if (!version) return Fail(Wrap(version.error(), "migration {}: name must start with a number", f->path));
    if (auto st = ApplyMigration(c, *version, std::string(f->data)); !st) {
      return Fail(Wrap(st.error(), "migration {}", f->path));
    }
  }
  return OK();
}

}  // namespace

Result<std::unique_ptr<Store>> OpenWithMigrations(const Context& ctx, const std::string& path, bool read_only,
                                                  Duration busy, const std::vector<embed::File>& migrations) {
  // 1. Read-only needs the file; read-write makes its folder.
  if (read_only) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
      int e = errno;
      if (e == ENOENT) return Fail(ErrNoDatabase);
      return Fail(SysError("stat", path, e));
    }
  } else {
    QOR_RETURN_IF_ERROR(MakeDirs(DirName(path), 0700));
  }

  // 2. The busy wait, in whole milliseconds.
  if (busy <= Duration::zero()) busy = kDefaultBusyTimeout;
  busy = std::chrono::duration_cast<std::chrono::milliseconds>(busy);

  // 3-4. One connection. Without SQLITE_OPEN_CREATE a read-only open can never
  // make the file, even if it vanished since the look-up above.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX;
  if (!read_only) flags |= SQLITE_OPEN_CREATE;
  auto conn = std::make_unique<Conn>();
  if (auto st = conn->Open(path, flags, busy); !st) return Fail(Wrap(st.error(), "open {}", path));
  std::unique_ptr<Store> store(new Store(std::move(conn), read_only));

  // 5. Settings, ping and migrations within one 30-second limit.
  auto [limit, cancel] = WithTimeout(ctx, kOpenTimeout);
  auto st = store->Use(limit, [&](Conn& c) -> Status {
    std::string settings = "PRAGMA foreign_keys = ON;";
    settings += read_only ? "PRAGMA query_only = ON;" : "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;";
    QOR_RETURN_IF_ERROR(c.ExecScript(settings));
    // The ping: a read of the schema, which fails on a file that is not a
    // database.
    return c.ExecScript("SELECT 1 FROM sqlite_master LIMIT 1");
  });
  if (!st) {
    (void)store->Close();
    cancel();
    return Fail(Wrap(st.error(), "open {}", path));
  }
  if (!read_only) {
    st = store->Use(limit, [&](Conn& c) { return RunMigrations(c, migrations); });
    if (!st) {
      (void)store->Close();
      cancel();
      return Fail(Wrap(st.error(), "migrate {}", path));
    }
  }
  cancel();
  return store;
}

Result<std::unique_ptr<Store>> Open(const Context& ctx, const std::string& path, bool read_only, Duration busy) {
  return OpenWithMigrations(ctx, path, read_only, busy, Migrations());
}

}  // namespace qor::store
