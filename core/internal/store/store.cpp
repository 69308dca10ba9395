#include "internal/store/store.hpp"

#include <set>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>

#include "internal/base/file.hpp"
#include "internal/base/text.hpp"
#include "internal/store/checkpointer.hpp"
#include "internal/store/sqlite.hpp"

namespace qor::embed {
const std::vector<File>& store_migrations();
}

namespace qor::store {

const std::vector<embed::File>& Migrations() { return embed::store_migrations(); }

Store::Store(std::unique_ptr<Conn> conn, bool read_only) : conn_(std::move(conn)), read_only_(read_only) {
  static std::atomic<uint64_t> next{1};
  instance_ = next.fetch_add(1, std::memory_order_relaxed);
}

Store::~Store() { (void)Close(); }

Status Store::Close() {
  // Joined before the connection is waited for: a pass that holds it ends
  // on its own, and one waiting for it ends with the cancel.
  if (checkpointer_ && checkpointer_->thread.joinable()) {
    checkpointer_->cancel();
    checkpointer_->thread.join();
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !busy_; });
  if (!conn_ || !conn_->IsOpen()) return OK();
  if (checkpointer_) {
    sqlite3_wal_hook(conn_->get(), nullptr, nullptr);
    (void)checkpointer_->conn.Close();
  }
  return conn_->Close();
}

Status Store::Use(const Context& ctx, const std::function<Status(Conn&)>& fn) { return Use(ctx, ctx, fn); }

Status Store::Use(const Context& wait, const Context& ctx, const std::function<Status(Conn&)>& fn) {
  {
    std::unique_lock lock(mu_);
    // WaitUntil drops the lock briefly before it returns, so its answer may
    // be stale: look again under the lock.
    while (busy_) {
      WaitUntil(wait, lock, cv_, std::nullopt, [&] { return !busy_; });
      if (wait.Done()) return wait.Err();
    }
    busy_ = true;
  }
  Status st = [&]() -> Status {
    if (!conn_ || !conn_->IsOpen()) return Fail(Error("database is closed"));
    QOR_RETURN_IF_ERROR(wait.Err());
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
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_FUNCTION:
      // fts3_tokenizer hands out and takes raw tokenizer pointers: an
      // address leak, and with two arguments code of the caller's choosing.
      return arg2 != nullptr && sqlite3_stricmp(arg2, "fts3_tokenizer") == 0 ? SQLITE_DENY : SQLITE_OK;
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

// The observations an upgrade runs over. The store never deletes one and
// AUTOINCREMENT never hands an id out twice, so the highest id is their
// number: one step down the table's b-tree, where count(*) reads a whole
// index (0.1 s over 8,000,000 rows in the page cache, a file of that size
// read from disk when not). 0 before the table is made.
int64_t UpgradeRows(Conn& c) {
  auto s = c.Prepare("SELECT coalesce(max(id), 0) FROM observations");
  if (!s) return 0;
  auto row = s->Step();
  return row && *row ? s->Int(0) : 0;
}

bool IsBusy(const Error& e) {
  const auto* p = As<SqliteError>(e);
  return p != nullptr && p->code == SQLITE_BUSY;
}

// Applies one file with its record in one immediate transaction, unless
// another process applied it meanwhile (looked at again under the write
// lock). due runs under that lock, right before the script.
Status ApplyMigration(Conn& c, int64_t version, const std::string& script, const std::function<void()>& due) {
  auto begun = Tx::Begin(c, TxKind::kImmediate);
  if (!begun) {
    if (IsBusy(begun.error())) return Fail(Wrap2(ErrUpgradeBusy, begun.error(), "{} ({})"));
    return Fail(begun.error());
  }
  Tx tx = std::move(*begun);
  {
    QOR_ASSIGN_OR_RETURN(Stmt s, c.Prepare("SELECT COUNT(*) FROM schema_migrations WHERE version = ?"));
    s.Bind(1, version);
    QOR_ASSIGN_OR_RETURN(bool row, s.Step());
    if (row && s.Int(0) > 0) return tx.Rollback();
  }
  due();
  QOR_RETURN_IF_ERROR(c.ExecScript(script));
  {
    QOR_ASSIGN_OR_RETURN(Stmt s, c.Prepare("INSERT INTO schema_migrations (version, applied_at) VALUES (?, ?)"));
    s.BindAll(version, Time::Now().UnixMilli());
    QOR_RETURN_IF_ERROR(s.Exec());
  }
  return tx.Commit();
}

// The versions recorded as applied, read without any write lock; none when
// the table is not there yet.
Result<std::set<int64_t>> AppliedVersions(Conn& c) {
  std::set<int64_t> out;
  QOR_ASSIGN_OR_RETURN(Tx tx, Tx::Begin(c, TxKind::kDeferred));
  QOR_ASSIGN_OR_RETURN(Stmt t, c.Prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = "
                                         "'schema_migrations'"));
  QOR_ASSIGN_OR_RETURN(bool exists, t.Step());
  if (exists) {
    QOR_ASSIGN_OR_RETURN(Stmt s, c.Prepare("SELECT version FROM schema_migrations"));
    for (;;) {
      QOR_ASSIGN_OR_RETURN(bool row, s.Step());
      if (!row) break;
      out.insert(s.Int(0));
    }
  }
  QOR_RETURN_IF_ERROR(tx.Rollback());
  return out;
}

std::vector<const embed::File*> SortedByName(const std::vector<embed::File>& files) {
  std::vector<const embed::File*> sorted;
  for (const auto& f : files) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->path < b->path; });
  return sorted;
}

// The files not recorded in applied, in order. A file whose name gives no
// version counts as due, so that the files before it are applied and the
// error names it.
std::vector<const embed::File*> Due(const std::vector<const embed::File*>& sorted, const std::set<int64_t>& applied) {
  std::vector<const embed::File*> due;
  for (const auto* f : sorted) {
    auto v = MigrationVersion(f->path);
    if (!v || !applied.contains(*v)) due.push_back(f);
  }
  return due;
}

// The failure note is for the doctor, which cannot write: losing it loses
// a hint, never data, so its own errors are dropped.
void NoteFailure(const std::string& db_path, const std::string& file, const Error& err) {
  (void)WriteFileAtomic(MigrationFailureFile(db_path), file + "\n" + err.Message(), 0600);
}

Status RunMigrations(const Context& ctx, Conn& c, const std::string& db_path, const OpenOptions& o) {
  auto sorted = SortedByName(o.Files != nullptr ? *o.Files : Migrations());
  // Most opens find nothing to do: they read the versions and take no write
  // lock, so a writer elsewhere does not hold them up. Each due file still
  // looks again under its own write lock, as another process may have
  // applied it in between.
  QOR_ASSIGN_OR_RETURN(std::set<int64_t> applied, AppliedVersions(c));
  auto due = Due(sorted, applied);
  if (due.empty()) return OK();
  // Only an existing database is upgraded; a new one is made in no time.
  const bool upgrade = !applied.empty();
  Upgrade u;
  for (const auto* f : due) u.Files.push_back(f->path);
  std::optional<SteadyTime> started;
  bool waited = false;
  auto told = [&] {
    if (started || !upgrade) return;
    u.Rows = UpgradeRows(c);
    if (o.Hooks.Upgrading) o.Hooks.Upgrading(u);
    started = std::chrono::steady_clock::now();
  };
  // Only where it may be missing: beside another process's write it would
  // wait for that, outside the files' own handling of a busy database.
  if (applied.empty()) {
    QOR_RETURN_IF_ERROR(
        c.ExecScript("CREATE TABLE IF NOT EXISTS schema_migrations ("
                     "version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL)"));
  }
  for (const auto* f : due) {
    Status st = [&]() -> Status {
      auto version = MigrationVersion(f->path);
      if (!version) return Fail(Wrap(version.error(), "name must start with a number"));
      for (;;) {
        Status r = ApplyMigration(c, *version, std::string(f->data), told);
        if (r || !Is(r.error(), ErrUpgradeBusy) || !o.WaitForUpgrade || ctx.Done()) return r;
        if (!waited && o.Hooks.Waiting) o.Hooks.Waiting();
        waited = true;
      }
    }();
    if (!st) {
      Error err = Wrap(st.error(), "migration {}", f->path);
      // Neither a cut run nor one that found another process at work failed.
      if (!ctx.Done() && !Is(err, ErrUpgradeBusy)) NoteFailure(db_path, f->path, st.error());
      return Fail(std::move(err));
    }
  }
  (void)::unlink(MigrationFailureFile(db_path).c_str());
  if (started && o.Hooks.Upgraded) o.Hooks.Upgraded(u, std::chrono::steady_clock::now() - *started);
  return OK();
}

// Makes the database file 0600 before SQLite opens it: SQLite gives the
// -wal and -shm files the database file's mode, and would otherwise create
// it by the umask. A file that is there keeps its mode.
Status CreatePrivate(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return OK();
    return Fail(SysError("create", path, errno));
  }
  ::close(fd);
  return OK();
}

}  // namespace

Result<std::unique_ptr<Store>> Open(const Context& ctx, const std::string& path, const OpenOptions& o) {
  const bool read_only = o.ReadOnly;
  // 1. Read-only needs the file; read-write makes its folder and the file.
  if (read_only) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
      int e = errno;
      if (e == ENOENT) return Fail(ErrNoDatabase);
      return Fail(SysError("stat", path, e));
    }
  } else {
    QOR_RETURN_IF_ERROR(MakeDirs(DirName(path), 0700));
    QOR_RETURN_IF_ERROR(CreatePrivate(path));
  }

  // 2. The busy wait, in whole milliseconds.
  Duration busy = o.Busy;
  if (busy <= Duration::zero()) busy = kDefaultBusyTimeout;
  busy = std::chrono::duration_cast<std::chrono::milliseconds>(busy);

  // 3-4. One connection. Without SQLITE_OPEN_CREATE a read-only open can never
  // make the file, even if it vanished since the look-up above. Use hands the
  // connection to one caller at a time, so SQLite's own per-call mutex would
  // only add a lock to every step and column read (sqlite3_interrupt needs
  // none).
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (!read_only) flags |= SQLITE_OPEN_CREATE;
  auto conn = std::make_unique<Conn>();
  if (auto st = conn->Open(path, flags, busy); !st) return Fail(Wrap(st.error(), "open {}", path));
  std::unique_ptr<Store> store(new Store(std::move(conn), read_only));

  // 5. Settings and ping within one limit (30 s), which the connection's own
  // handlers watch: a context deadline would start the process's timer
  // thread in every short command.
  Conn& conn_ref = *store->conn_;
  conn_ref.SetDeadline(std::chrono::steady_clock::now() + o.Limit);
  auto st = store->Use(ctx, [&](Conn& c) -> Status {
    std::string settings = "PRAGMA foreign_keys = ON;";
    settings += read_only ? "PRAGMA query_only = ON;" : "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;";
    QOR_RETURN_IF_ERROR(c.ExecScript(settings));
    // The ping: a read of the schema, which fails on a file that is not a
    // database.
    return c.ExecScript("SELECT 1 FROM sqlite_master LIMIT 1");
  });
  // A failure at or past the limit is the limit's.
  if (!st && conn_ref.PastDeadline()) st = Fail(ErrDeadlineExceeded);
  conn_ref.SetDeadline(std::nullopt);
  if (!st) {
    (void)store->Close();
    return Fail(Wrap(st.error(), "open {}", path));
  }
  // 6. The migrations have no limit: one cut short is rolled back and tried
  // again, whole, by the next open, which would be cut the same way and
  // never finish on a database large enough. Only ctx ends them.
  if (!read_only) {
    st = store->Use(ctx, [&](Conn& c) { return RunMigrations(ctx, c, path, o); });
    if (!st) {
      (void)store->Close();
      return Fail(Wrap(st.error(), "migrate {}", path));
    }
  }
  return store;
}

Result<std::unique_ptr<Store>> OpenWithMigrations(const Context& ctx, const std::string& path, bool read_only,
                                                  Duration busy, const std::vector<embed::File>& migrations,
                                                  Duration limit) {
  return Open(ctx, path, OpenOptions{.ReadOnly = read_only, .Busy = busy, .Files = &migrations, .Limit = limit});
}

Result<std::unique_ptr<Store>> Open(const Context& ctx, const std::string& path, bool read_only, Duration busy) {
  return Open(ctx, path, OpenOptions{.ReadOnly = read_only, .Busy = busy});
}

std::string UpgradeLine(const Upgrade& u) {
  return fmt::format("upgrading the database ({} rows), once", GroupDigits(u.Rows));
}

std::string MigrationFailureFile(const std::string& db_path) { return db_path + "-upgrade-failed"; }

std::optional<MigrationFailure> LastMigrationFailure(const std::string& db_path) {
  auto text = ReadFileLimited(MigrationFailureFile(db_path), 64 * 1024);
  if (!text) return std::nullopt;
  size_t nl = text->find('\n');
  if (nl == std::string::npos || nl == 0) return std::nullopt;
  return MigrationFailure{text->substr(0, nl), text->substr(nl + 1)};
}

Result<std::vector<std::string>> Store::DueMigrations(const Context& ctx, const std::vector<embed::File>& files) {
  std::vector<std::string> out;
  QOR_RETURN_IF_ERROR(Use(ctx, [&](Conn& c) -> Status {
    QOR_ASSIGN_OR_RETURN(std::set<int64_t> applied, AppliedVersions(c));
    for (const auto* f : Due(SortedByName(files), applied)) out.push_back(f->path);
    return OK();
  }));
  return out;
}

}  // namespace qor::store
