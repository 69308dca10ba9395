// Opening, schema, migrations, read-only stores, busy waits and contexts.
#include "internal/store/store.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/defer.hpp"
#include "internal/base/file.hpp"
#include "internal/store/sqlite.hpp"
#include "internal/store/testutil_test.hpp"

namespace qor::store {
namespace {

using testing::MustOpen;
using testing::Obs;
using testing::RawDB;
using testing::TempDir;

// Collects the names of the schema objects of one type ("table" or "index") as a set, so order
// does not matter. Names with the sqlite_ prefix, which SQLite makes for itself, are left out so
// that the expected sets list only what the migrations create.
std::set<std::string> Names(RawDB& db, const std::string& type) {
  auto v = db.Texts("SELECT name FROM sqlite_master WHERE type = '" + type +
                    "' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  return {v.begin(), v.end()};
}

// Returns the permission bits of path (masked with 07777) so they compare directly with octal
// modes such as 0700. A failed stat is recorded as a test failure, and the zeroed struct then
// gives 0.
mode_t Mode(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A first open creates each missing folder on the way to the file, switches the file to
// write-ahead logging, and applies every carried migration.
TEST(OpenTest, FreshOpenMakesSchemaFoldersAndWAL) {
  TempDir dir;
  std::string path = dir.Join("a/b/qor.db");
  {
    auto store = MustOpen(path);
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->ReadOnly());
    std::string mode;
    ASSERT_TRUE(store->ReadTx(Context::Background(), [&](sqlite3* db) -> Status {
      QOR_ASSIGN_OR_RETURN(Stmt s, Stmt::Prepare(db, "PRAGMA journal_mode"));
      QOR_ASSIGN_OR_RETURN(bool row, s.Step());
      if (row) mode = s.Text(0);
      return OK();
    }));
    EXPECT_EQ(mode, "wal");
    ASSERT_TRUE(store->Close());
  }
  // Both folders the open created get 0700, the intermediate one as well as the last.
  EXPECT_EQ(Mode(dir.Join("a")), 0700u);
  EXPECT_EQ(Mode(dir.Join("a/b")), 0700u);

  RawDB db(path);
  // These sets are the whole schema after the carried migrations. A migration that adds or drops a
  // table or index has to be reflected here.
  EXPECT_EQ(Names(db, "table"),
            (std::set<std::string>{"classifications", "day_versions", "observations", "pauses", "report_days",
                                   "schema_migrations", "sources"}));
  EXPECT_EQ(Names(db, "index"), (std::set<std::string>{"classifications_observation", "classifications_usable",
                                                       "observations_key_aw_key", "observations_key_event_id",
                                                       "observations_key_sha", "observations_key_uid",
                                                       "observations_key_visit_key", "observations_private",
                                                       "observations_source_ts", "observations_task_key",
                                                       "observations_ts", "pauses_start"}));
  // One recorded version per carried file, read back as text.
  EXPECT_EQ(db.Texts("SELECT version FROM schema_migrations ORDER BY version"),
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7"}));
}

// A reopen applies only the versions not yet recorded. It leaves the applied_at of recorded rows
// alone and skips a version that another program recorded, even one whose file this program also
// carries.
TEST(OpenTest, ReopenKeepsAppliedAtAndHonoursRecordedVersions) {
  TempDir dir;
  std::string path = dir.Join("qor.db");
  // A database migrated by version 1 only, with a version 4 from a newer
  // program recorded.
  {
    // Only the first carried file is given, so the database is left at version 1. The busy wait {}
    // means the 5-second default.
    auto s = OpenWithMigrations(Context::Background(), path, false, {}, {Migrations()[0]});
    ASSERT_TRUE(s) << s.error().Message();
  }
  {
    RawDB db(path);
    EXPECT_EQ(Names(db, "table").count("pauses"), 0u);
    // applied_at = 1 is a marker that a rewrite would change. The row for version 4 stands for a
    // newer program having applied that file already.
    db.Exec("UPDATE schema_migrations SET applied_at = 1; INSERT INTO schema_migrations VALUES (4, 4)");
  }
  // This open must apply the versions between 1 and 4, and those after it, but not 4.
  ASSERT_TRUE(MustOpen(path));
  {
    RawDB db(path);
    EXPECT_EQ(Names(db, "table").count("pauses"), 1u);
    EXPECT_EQ(db.Int("SELECT applied_at FROM schema_migrations WHERE version = 1"), 1);
    // A second marker, for versions this process applied itself, so the next reopen can be seen
    // leaving them as they are.
    db.Exec("UPDATE schema_migrations SET applied_at = 2 WHERE version IN (2, 3)");
  }
  ASSERT_TRUE(MustOpen(path));
  RawDB db(path);
  // Only versions up to 4 are compared: the later ones were stamped with the real time of this
  // run.
  EXPECT_EQ(db.Texts("SELECT version || ':' || applied_at FROM schema_migrations WHERE version <= 4 ORDER BY version"),
            (std::vector<std::string>{"1:1", "2:2", "3:2", "4:4"}));
}

// Each migration file runs in its own transaction. A failure rolls back that file alone, keeps
// every earlier file applied, runs no later file, and leaves a note beside the database for a
// read-only reader.
TEST(OpenTest, FailingMigrationLeavesNothingOfItsFile) {
  struct Case {
    std::string name;
    std::vector<embed::File> extra;
    std::string want;  // after "migrate <path>: "
  };
  // In the first case the script's first statement succeeds before the second fails, so t3's
  // absence shows the whole file was undone; 0907 must not run after it. In the second case the
  // file name has no leading number to serve as its version.
  std::vector<Case> cases = {
      {"script fails half way",
       {{"0906_bad.sql", "CREATE TABLE t3 (a); INSERT INTO nope VALUES (1);"},
        {"0907_next.sql", "CREATE TABLE t4 (a);"}},
       "migration 0906_bad.sql: no such table: nope"},
      {"name without a number",
       {{"x_bad.sql", "CREATE TABLE t3 (a);"}},
       "migration x_bad.sql: name must start with a number: parsing \"x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.Join("qor.db");
    // auto makes a copy of the carried list, so the extra files can be appended after it without
    // touching Migrations().
    auto files = Migrations();
    files.insert(files.end(), c.extra.begin(), c.extra.end());
    auto s = OpenWithMigrations(Context::Background(), path, false, {}, files);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "migrate " + path + ": " + c.want);
    // Kept for a reader that cannot write (the doctor), until it applies.
    auto failed = LastMigrationFailure(path);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->File, c.extra[0].path);
    // The note keeps the file and the message apart; joined as the open joins them, they give back
    // the error text.
    EXPECT_EQ("migration " + failed->File + ": " + failed->Message, c.want);
    RawDB db(path);
    auto tables = Names(db, "table");
    EXPECT_EQ(tables.count("t3"), 0u);
    EXPECT_EQ(tables.count("t4"), 0u);
    EXPECT_EQ(tables.count("pauses"), 1u);  // earlier files stay applied
    // The failed file's version was never recorded.
    EXPECT_EQ(db.Texts("SELECT version FROM schema_migrations ORDER BY version"),
              (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7"}));
  }
  // Mended, the file applies and the note goes.
  TempDir dir;
  std::string path = dir.Join("qor.db");
  auto files = Migrations();
  // Only the failing file is appended, so it is the first and only one due.
  files.push_back({"0906_bad.sql", "INSERT INTO nope VALUES (1);"});
  ASSERT_FALSE(OpenWithMigrations(Context::Background(), path, false, {}, files));
  ASSERT_TRUE(LastMigrationFailure(path));
  // The same name with new content is the same version, still due, and now it applies.
  files.back().data = "CREATE TABLE nope (a);";
  ASSERT_TRUE(OpenWithMigrations(Context::Background(), path, false, {}, files));
  EXPECT_FALSE(LastMigrationFailure(path));
  // A successful apply removes the note file itself, not only its content.
  EXPECT_FALSE(FileExists(MigrationFailureFile(path)));
}

// The recursive CTE has no end condition, so only the 200 ms deadline can stop the migration. That
// deadline has to interrupt the running statement, not just the wait before it.
TEST(OpenTest, CallersContextEndsAMigration) {
  TempDir dir;
  std::string path = dir.Join("qor.db");
  auto files = Migrations();
  files.push_back({"0905_endless.sql",
                   "CREATE TABLE t3 (a); WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) "
                   "SELECT count(*) FROM r;"});
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  auto s = OpenWithMigrations(ctx, path, false, {}, files);
  ASSERT_FALSE(s);
  // Five seconds is far above the deadline, so the open returning in time shows the statement was
  // cut off.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(Is(s.error(), ErrDeadlineExceeded)) << s.error().Message();
  EXPECT_EQ(s.error().Message(), "migrate " + path + ": context deadline exceeded");
  RawDB db(path);
  // The table created by the same file went back with the interrupted statement.
  EXPECT_EQ(Names(db, "table").count("t3"), 0u);
  // A run cut short did not fail: it is due again, whole.
  EXPECT_FALSE(LastMigrationFailure(path));
}

// What an open told its hooks.
struct Told {
  // Records what each hook was told. The hooks capture this, so a Told must outlive the open that
  // calls them.
  std::vector<Upgrade> upgrading;
  std::vector<Duration> upgraded;
  int waiting = 0;
  UpgradeHooks Hooks() {
    return {.Upgrading = [this](const Upgrade& u) { upgrading.push_back(u); },
            .Upgraded = [this](const Upgrade&, Duration took) { upgraded.push_back(took); },
            .Waiting = [this] { ++waiting; }};
  }
};

// The open's own limit covers the settings and the ping: a migration that
// takes longer runs to its end, once, and says so before it starts.
TEST(OpenTest, MigrationOutlastsTheOpensLimitAndIsToldOnce) {
  using std::chrono::milliseconds;
  TempDir dir;
  std::string path = dir.Join("qor.db");
  const Duration limit = milliseconds(50);
  auto files = Migrations();
  Told fresh;
  {
    // Files points at the local list, which is extended below. The 50 ms limit applies to the
    // settings and the ping only.
    auto s = Open(Context::Background(), path, OpenOptions{.Hooks = fresh.Hooks(), .Files = &files, .Limit = limit});
    ASSERT_TRUE(s) << s.error().Message();
    // Three observations, so an upgrade of this database reports Rows as 3.
    for (int64_t ts : {1000, 2000, 3000}) {
      auto o = Obs(ts, "window");
      ASSERT_TRUE((*s)->InsertObservation(Context::Background(), o));
    }
  }
  EXPECT_TRUE(fresh.upgrading.empty()) << "a new database is made, not upgraded";
  // A deterministic script far slower than the limit: 200,000 rows made by
  // a recursive CTE and an index over them.
  files.push_back({"0905_slow.sql",
                   "CREATE TABLE t3 (a); WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r "
                   "WHERE i < 200000) INSERT INTO t3 SELECT i FROM r; CREATE INDEX t3_a ON t3(-a);"});
  {
    // A read-only store lists the due file without applying it.
    auto ro = MustOpen(path, true);
    ASSERT_TRUE(ro);
    EXPECT_EQ(*ro->DueMigrations(Context::Background(), files), std::vector<std::string>{"0905_slow.sql"});
  }
  Told told;
  auto s = Open(Context::Background(), path, OpenOptions{.Hooks = told.Hooks(), .Files = &files, .Limit = limit});
  ASSERT_TRUE(s) << s.error().Message();
  // Upgrading is told exactly once, with the single due file and the row count taken before it
  // runs.
  ASSERT_EQ(told.upgrading.size(), 1u);
  EXPECT_EQ(told.upgrading[0].Files, std::vector<std::string>{"0905_slow.sql"});
  EXPECT_EQ(told.upgrading[0].Rows, 3);
  EXPECT_EQ(UpgradeLine(told.upgrading[0]), "upgrading the database (3 rows), once");
  ASSERT_EQ(told.upgraded.size(), 1u);
  // The apply time has to exceed the 50 ms limit; otherwise the test could not tell that the limit
  // left the migration alone.
  EXPECT_GT(told.upgraded[0], limit) << "the script did not outlast the limit: the test shows nothing";
  EXPECT_EQ(told.waiting, 0);
  EXPECT_TRUE(*(*s)->DueMigrations(Context::Background(), files) == std::vector<std::string>{});
  ASSERT_TRUE((*s)->Close());
  {
    RawDB db(path);
    EXPECT_EQ(db.Int("SELECT count(*) FROM t3"), 200000);
    // The version is the number that leads the file name: "0905_slow.sql" is recorded as 905.
    EXPECT_EQ(db.Int("SELECT count(*) FROM schema_migrations WHERE version = 905"), 1);
  }
  // Nothing is due now: nothing is told.
  Told again;
  // No Limit is given here, so the default kOpenTimeout applies.
  ASSERT_TRUE(Open(Context::Background(), path, OpenOptions{.Hooks = again.Hooks(), .Files = &files}));
  EXPECT_TRUE(again.upgrading.empty());
  EXPECT_TRUE(again.upgraded.empty());
}

// Another process applies the due file while this open waits for its write
// lock: the short command gives up after the busy wait saying why, the
// tracker waits and then finds it applied.
TEST(OpenTest, DueMigrationBesideAnotherProcessApplyingIt) {
  using std::chrono::milliseconds;
  TempDir dir;
  std::string path = dir.Join("qor.db");
  ASSERT_TRUE(MustOpen(path));
  auto files = Migrations();
  files.push_back({"0905_more.sql", "CREATE TABLE t3 (a);"});
  RawDB other(path);
  // The raw connection takes the database's write lock and keeps it, standing in for another
  // process part way through the upgrade.
  other.Exec("BEGIN IMMEDIATE");
  {
    auto start = std::chrono::steady_clock::now();
    // A 300 ms busy wait without WaitForUpgrade: the open gives up with ErrUpgradeBusy. SQLite's
    // own text is appended in parentheses.
    auto s = OpenWithMigrations(Context::Background(), path, false, milliseconds(300), files);
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), ErrUpgradeBusy)) << s.error().Message();
    EXPECT_EQ(s.error().Message(), "migrate " + path +
                                       ": migration 0905_more.sql: another process is upgrading the database; try "
                                       "again when it is done (database is locked)");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(LastMigrationFailure(path)) << "finding another process at work is no failure";
  }
  std::mutex mu;
  std::condition_variable cv;
  bool waiting = false;
  Told told;
  UpgradeHooks hooks = told.Hooks();
  // Waiting is replaced so that the main thread learns when the open has started waiting. Only
  // then does the other connection commit.
  hooks.Waiting = [&] {
    std::lock_guard lock(mu);
    waiting = true;
    cv.notify_all();
  };
  // A placeholder error that the tracker thread overwrites with the open's result. The main thread
  // reads it only after join.
  Result<std::unique_ptr<Store>> opened = Fail(Error("not run"));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context is captured by copy, so that cancel, run from Defer on an early return, is what
  // ends an open that would otherwise wait indefinitely.
  std::jthread tracker([&, ctx = ctx] {
    opened = Open(ctx, path,
                  OpenOptions{.Busy = milliseconds(100), .Hooks = hooks, .WaitForUpgrade = true, .Files = &files});
  });
  // A failed wait below returns early: the open, which waits for as long
  // as its context lasts, must end before the thread is joined.
  Defer stop_tracker([&cancel] { cancel(); });
  {
    std::unique_lock lock(mu);
    // Twenty seconds is only a bound for a broken open. Waiting should be told shortly after the
    // 100 ms busy wait.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return waiting; }))
        << "the open never said it waits for the other process";
  }
  // The other connection applies the file itself, records version 905 with applied_at 5, and
  // commits, which releases the lock.
  other.Exec("CREATE TABLE t3 (a); INSERT INTO schema_migrations VALUES (905, 5); COMMIT");
  tracker.join();
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_TRUE(told.upgrading.empty()) << "this open applied nothing";
  // applied_at is still 5: the waiting open found version 905 recorded and did not run the file
  // again.
  EXPECT_EQ(other.Int("SELECT applied_at FROM schema_migrations WHERE version = 905"), 5);
}

// The limit still covers what comes before the migrations: a database in
// rollback-journal mode that another connection holds exclusively.
TEST(OpenTest, OwnLimitEndsTheWaitOfTheSettings) {
  TempDir dir;
  std::string path = dir.Join("qor.db");
  // An empty file is a valid database, so the open gets past the file checks and on to its
  // settings.
  ASSERT_TRUE(WriteFile(path, "", 0600));
  RawDB other(path);
  // The table is created while the file is still in rollback-journal mode. BEGIN EXCLUSIVE with a
  // pending insert then blocks the new connection's settings.
  other.Exec("CREATE TABLE x (a); BEGIN EXCLUSIVE; INSERT INTO x VALUES (1)");
  auto start = std::chrono::steady_clock::now();
  // The 10-second busy wait is longer than the 300 ms limit, so only the limit can end the open in
  // time. Its error carries the "open" prefix, not "migrate".
  auto s = OpenWithMigrations(Context::Background(), path, false, std::chrono::seconds(10), Migrations(),
                              std::chrono::milliseconds(300));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "open " + path + ": context deadline exceeded");
  EXPECT_LT(took, std::chrono::seconds(5));
  other.Exec("ROLLBACK");
}

// Every short command opens the store: the open's limit must not cost it a
// thread (the process-wide timer of context deadlines). Run in a fresh
// process, where no earlier test started that thread already.
TEST(OpenTest, OpenStartsNoThread) {
  // The threadsafe style runs the death-test block in a freshly executed child, so no thread
  // started by an earlier test is counted.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Counts the entries in /proc/self/task, one per thread of the process.
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator());
  };
  EXPECT_EXIT(
      {
        TempDir dir;
        auto before = threads();
        bool ok = true;
        for (bool read_only : {false, true}) {
          // The read-write open creates the file and the read-only one then opens it. Each store
          // is destroyed at the end of its iteration.
          auto s = Open(Context::Background(), dir.Join("qor.db"), read_only);
          ok = ok && s.has_value();
        }
        std::_Exit(!ok ? 2 : threads() == before ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(OpenTest, UpToDateOpenTakesNoWriteLock) {
  TempDir dir;
  std::string path = dir.Join("qor.db");
  ASSERT_TRUE(MustOpen(path));
  // Another program is in the middle of a write transaction.
  RawDB other(path);
  // An uncommitted write keeps the write lock. An open that tried to take it would wait up to the
  // 5-second busy timeout.
  other.Exec("BEGIN IMMEDIATE");
  other.Exec("INSERT INTO sources (id, created_at, updated_at) VALUES ('x', 1, 1)");
  auto start = std::chrono::steady_clock::now();
  auto s = OpenWithMigrations(Context::Background(), path, false, std::chrono::seconds(5), Migrations());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(s) << s.error().Message();
  // Well under the busy timeout: the open did not wait for the writer.
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  // After the commit the opened store sees the other connection's source row: it works normally
  // even though it never took the lock.
  other.Exec("COMMIT");
  auto sources = (*s)->ListSources(Context::Background());
  ASSERT_TRUE(sources);
  EXPECT_EQ(sources->size(), 1u);
}

// SQLite creates -wal and -shm with the database file's mode, and the file
// itself by the umask: in a folder others can enter, that would open the
// database to every local user.
TEST(OpenTest, DatabaseFilesArePrivateWhateverTheUmask) {
  struct Case {
    std::string name;
    std::optional<mode_t> existing;  // a file already there, with this mode
    mode_t want;
  };
  const std::vector<Case> cases = {
      {"new file", std::nullopt, 0600},
      {"existing file keeps its mode", 0640, 0640},
  };
  // Under umask 022 a file created by the process would get 0644. The store has to end at 0600
  // anyway.
  mode_t old_mask = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string data = dir.Join("data");
    // The folder exists before the open with 0755, which the open must keep.
    ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
    std::string path = data + "/qor.db";
    if (c.existing) {
      ASSERT_TRUE(WriteFile(path, "", *c.existing));
      // chmod sets the mode exactly, whatever the umask removed when the file was written.
      ASSERT_EQ(::chmod(path.c_str(), *c.existing), 0);
    }
    auto store = MustOpen(path);
    ASSERT_TRUE(store);
    auto o = Obs(1000, "window");
    // The insert makes sure the -wal and -shm files exist before their modes are checked.
    ASSERT_TRUE(store->InsertObservation(Context::Background(), o));
    EXPECT_EQ(Mode(data), 0755u);  // the folder was there: not ours to change
    // The empty suffix checks the database file itself.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      SCOPED_TRACE(suffix);
      EXPECT_EQ(Mode(path + suffix), c.want);
    }
  }
  ::umask(old_mask);
}

TEST(OpenTest, OpenFailures) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.Join("file"), "x", 0600));
  // 4096 bytes of one letter carry no SQLite header, so both kinds of open report "file is not a
  // database".
  ASSERT_TRUE(WriteFile(dir.Join("junk.db"), std::string(4096, 'j'), 0600));
  struct Case {
    std::string path;
    bool read_only;
    std::string want;
  };
  // A regular file standing where a folder should be: the read-only open fails at stat and the
  // read-write open at mkdir. A missing folder, read-only, gives ErrNoDatabase.
  std::vector<Case> cases = {
      {dir.Join("missing/qor.db"), true,
       "no database yet: start `qor serve` or record something with `qor emit` first"},
      {dir.Join("file/qor.db"), true, "stat " + dir.Join("file/qor.db") + ": not a directory"},
      {dir.Join("file/qor.db"), false, "mkdir " + dir.Join("file") + ": not a directory"},
      {dir.Join("junk.db"), false, "open " + dir.Join("junk.db") + ": file is not a database"},
      {dir.Join("junk.db"), true, "open " + dir.Join("junk.db") + ": file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto s = Open(Context::Background(), c.path, c.read_only);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.want);
  }
  // The missing-file case matches ErrNoDatabase by identity, not only by its text.
  EXPECT_TRUE(Is(Open(Context::Background(), dir.Join("missing/qor.db"), true), ErrNoDatabase));
  // The read-only open created nothing, not even the folder.
  EXPECT_FALSE(FileExists(dir.Join("missing")));
}

TEST(ReadOnlyTest, RefusesWritesAndReadsBesideAWriter) {
  TempDir dir;
  std::string path = dir.Join("qor.db");
  {
    auto rw = MustOpen(path);
    auto o = Obs(1000, "window", "committed");
    ASSERT_TRUE(rw->InsertObservation(Context::Background(), o));
  }
  auto ro = MustOpen(path, true);
  ASSERT_TRUE(ro);
  EXPECT_TRUE(ro->ReadOnly());

  auto o = Obs(2000, "window");
  // A refused insert leaves o.ID at 0, so a caller can tell nothing was stored.
  auto st = ro->InsertObservation(Context::Background(), o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "attempt to write a readonly database");
  EXPECT_EQ(o.ID, 0);
  EXPECT_FALSE(ro->UpsertSource(Context::Background(), model::Source{.ID = "git"}));
  EXPECT_FALSE(ro->SyncPause(Context::Background(), *Time::FromUnixMilli(1), true, std::nullopt));

  // Another connection holds the write lock with an uncommitted row.
  RawDB writer(path);
  // An uncommitted row at 3000 while another connection holds the write lock.
  writer.Exec("BEGIN IMMEDIATE; INSERT INTO observations (ts, source, kind) VALUES (3000, 'window', 'focus')");
  auto start = std::chrono::steady_clock::now();
  // The read sees only the committed row and does not wait for the writer.
  auto list = ro->ListObservations(Context::Background(), {});
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Title, "committed");
  EXPECT_TRUE(ro->ReadTx(Context::Background(), [](sqlite3*) { return OK(); }));
  // Under a second: neither the listing nor the empty ReadTx waited on the busy handler.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  writer.Exec("ROLLBACK");
}

// A child process that holds BEGIN IMMEDIATE on path until released or until
// hold has passed.
class LockHolder {
 public:
  // Forks so that the lock belongs to another process, not another connection in this one. The
  // parent returns only once the child reports whether it got the lock.
  LockHolder(const std::string& path, std::chrono::milliseconds hold) {
    // The child may be gone already when it is released.
    ::signal(SIGPIPE, SIG_IGN);
    // ready carries the child's one-byte result to the parent; closing or writing to release ends
    // the child's hold early.
    int ready[2], release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      sqlite3* db = nullptr;
      char ok = '0';
      // Opens read-write without create, so the database at path must already exist.
      if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
          sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {
        ok = '1';
      }
      (void)!::write(ready[1], &ok, 1);
      // Returns when the parent writes or closes release, or when hold has passed.
      pollfd p{release[0], POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(hold.count()));
      // COMMIT ends the transaction and frees the lock before the child exits.
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(db);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_fd_ = release[1];
    char ok = 0;
    // Blocks until the child has either taken the lock or failed to.
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, '1') << "the child could not take the lock";
    ::close(ready[0]);
  }
  ~LockHolder() { Release(); }
  // Writes, closes and reaps the child once. pid_ = -1 turns later calls, such as the
  // destructor's, into no-ops.
  void Release() {
    if (pid_ <= 0) return;
    (void)!::write(release_fd_, "x", 1);
    ::close(release_fd_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
};

TEST(BusyTest, WriterWaitsForAnotherProcess) {
  TempDir dir;
  std::string path = dir.Join("qor.db");
  auto store = MustOpen(path);
  ASSERT_TRUE(store);
  using std::chrono::milliseconds;

  {
    // A 2-second hold is shorter than the 5-second busy timeout, so the insert waits it out and
    // succeeds.
    LockHolder holder(path, milliseconds(2000));
    auto start = std::chrono::steady_clock::now();
    auto o = Obs(1000, "window");
    auto st = store->InsertObservation(Context::Background(), o);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_GT(o.ID, 0);
    EXPECT_GE(took, milliseconds(1500));
  }
  {
    // A 7-second hold outlasts the busy timeout, so the insert fails with SQLITE_BUSY after about
    // 5 seconds.
    LockHolder holder(path, milliseconds(7000));
    auto start = std::chrono::steady_clock::now();
    auto o = Obs(2000, "window");
    auto st = store->InsertObservation(Context::Background(), o);
    auto took = std::chrono::steady_clock::now() - start;
    holder.Release();  // no need to wait out the 7 s
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "database is locked");
    ASSERT_NE(As<SqliteError>(st.error()), nullptr);
    EXPECT_EQ(As<SqliteError>(st.error())->code, SQLITE_BUSY);
    EXPECT_EQ(o.ID, 0);
    // Given up at the busy timeout: the holder's seven seconds would have
    // let the insert through.
    EXPECT_GE(took, milliseconds(4800));
  }
  {
    // The caller's deadline ends the wait long before the busy timeout.
    LockHolder holder(path, milliseconds(7000));
    // A 300 ms deadline ends the busy wait, and the error is the context's, not SQLITE_BUSY.
    auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(300));
    auto start = std::chrono::steady_clock::now();
    auto o = Obs(3000, "window");
    auto st = store->InsertObservation(ctx, o);
    auto took = std::chrono::steady_clock::now() - start;
    holder.Release();
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded)) << st.error().Message();
    EXPECT_LT(took, milliseconds(4500));  // before the busy timeout
  }
  // Only the first of the three inserts was stored.
  EXPECT_EQ(*store->CountObservations(Context::Background()), 1);
}

TEST(ContextTest, EndedContextStoresNothing) {
  TempDir dir;
  auto store = MustOpen(dir.Join("qor.db"));
  ASSERT_TRUE(store);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context has ended before any call, so each call below fails with ErrCanceled and writes
  // nothing.
  cancel();

  auto o = Obs(1000, "window");
  auto st = store->InsertObservation(ctx, o);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled));
  EXPECT_EQ(o.ID, 0);
  // Observation 1 does not exist; the cancellation is reported instead of the foreign-key failure.
  model::Classification c{.ObservationID = 1, .Provider = "p", .Category = "coding"};
  EXPECT_TRUE(Is(store->InsertClassification(ctx, c), ErrCanceled));
  EXPECT_TRUE(Is(store->ListObservations(ctx, {}), ErrCanceled));
  EXPECT_TRUE(Is(store->SyncPause(ctx, *Time::FromUnixMilli(1), true, std::nullopt), ErrCanceled));

  EXPECT_EQ(*store->CountObservations(Context::Background()), 0);
  EXPECT_EQ(store->ListSources(Context::Background())->size(), 0u);
}

TEST(ContextTest, DeadlineInterruptsAReadTransaction) {
  TempDir dir;
  auto store = MustOpen(dir.Join("qor.db"));
  ASSERT_TRUE(store);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  // The endless CTE keeps stepping until the 200 ms deadline interrupts it inside ReadTx's fn.
  auto st = store->ReadTx(ctx, [](sqlite3* db) -> Status {
    QOR_ASSIGN_OR_RETURN(Stmt s, Stmt::Prepare(db, "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                                                   "FROM r) SELECT count(*) FROM r"));
    return s.Exec();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded)) << st.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // The connection is usable again, outside any transaction.
  EXPECT_TRUE(store->CountObservations(Context::Background()));
  // A write after the interrupted read succeeds: the rolled-back read transaction left no lock
  // behind.
  auto o = Obs(1, "window");
  EXPECT_TRUE(store->InsertObservation(Context::Background(), o));
}

TEST(ContextTest, WaitingForTheConnectionEndsWithTheContext) {
  TempDir dir;
  auto store = MustOpen(dir.Join("qor.db"));
  ASSERT_TRUE(store);
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false, release = false;
  // The thread holds the store's connection inside ReadTx's fn until release is set, so any other
  // call has to wait for it.
  std::jthread holder([&] {
    EXPECT_TRUE(store->ReadTx(Context::Background(), [&](sqlite3*) {
      std::unique_lock lock(mu);
      holding = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      return OK();
    }));
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return holding; }));
  }
  // The count waits for the connection; its 100 ms deadline ends the wait with
  // ErrDeadlineExceeded.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  auto n = store->CountObservations(ctx);
  EXPECT_TRUE(Is(n, ErrDeadlineExceeded));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  holder.join();
  // Once the holder lets go, the connection is handed out again.
  EXPECT_TRUE(store->CountObservations(Context::Background()));
}

TEST(ReadTxTest, WritesInsideAreRefusedAndNothingChanges) {
  TempDir dir;
  auto store = MustOpen(dir.Join("qor.db"));
  ASSERT_TRUE(store);
  // The insert inside ReadTx is refused, and the error reaches the caller.
  EXPECT_FALSE(store->ReadTx(Context::Background(), [](sqlite3* db) -> Status {
    QOR_ASSIGN_OR_RETURN(Stmt s, Stmt::Prepare(db, "INSERT INTO pauses (start_ms) VALUES (1)"));
    return s.Exec();
  }));
  // PausedAt finds no pause, so nothing written inside ReadTx remained.
  EXPECT_FALSE(*store->PausedAt(Context::Background(), *Time::FromUnixMilli(5)));
}

TEST(ConcurrencyTest, ThreadsShareOneStore) {
  TempDir dir;
  auto store = MustOpen(dir.Join("qor.db"));
  ASSERT_TRUE(store);
  // Four threads of 50 inserts each, with listings between them, compete for the one connection.
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::vector<model::Observation>> stored(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Each title is unique ("thread/index"), so looking up the returned ID shows it belongs
          // to this thread's own row.
          auto o = Obs(t * 1000 + i, "t" + std::to_string(t), std::to_string(t) + "/" + std::to_string(i));
          auto st = store->InsertObservation(Context::Background(), o);
          EXPECT_TRUE(st) << st.error().Message();
          stored[t].push_back(o);
          EXPECT_TRUE(store->ListObservations(Context::Background(), {.Limit = 5}));
        }
      });
    }
  }
  // Every thread got the id of its own row.
  std::set<int64_t> ids;
  for (const auto& list : stored) {
    for (const auto& o : list) {
      ids.insert(o.ID);
      auto got = store->GetObservation(Context::Background(), o.ID);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->Title, o.Title);
    }
  }
  // 200 distinct IDs: no two inserts were handed the same ID.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(CloseTest, LaterOperationsFail) {
  TempDir dir;
  auto store = MustOpen(dir.Join("qor.db"));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Close());
  // A second Close succeeds. Only the other operations fail, with "database is closed".
  EXPECT_TRUE(store->Close());
  auto n = store->CountObservations(Context::Background());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "database is closed");
}

TEST(ConstraintTest, DatabaseRefusesBadRows) {
  TempDir dir;
  auto store = MustOpen(dir.Join("qor.db"));
  ASSERT_TRUE(store);
  const auto& bg = Context::Background();

  // extra has to be a JSON object. An array, invalid text and a JSON string are each refused with
  // SQLITE_CONSTRAINT.
  for (std::string extra : {"[1]", "not json", "\"text\""}) {
    SCOPED_TRACE(extra);
    auto o = Obs(1000, "newsource", "", extra);
    auto st = store->InsertObservation(bg, o);
    ASSERT_FALSE(st);
    EXPECT_EQ(As<SqliteError>(st.error())->code, SQLITE_CONSTRAINT) << st.error().Message();
    EXPECT_EQ(o.ID, 0);
  }
  // The source registration went back with the refused observation.
  EXPECT_TRUE(Is(store->GetSource(bg, "newsource"), ErrNotFound));
  EXPECT_EQ(*store->CountObservations(bg), 0);

  // Observation 42 does not exist, so the foreign key refuses the classification.
  model::Classification c{.ObservationID = 42, .Provider = "p", .Category = "coding"};
  auto st = store->InsertClassification(bg, c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(c.ID, 0);

  auto o = Obs(1000, "window");
  ASSERT_TRUE(store->InsertObservation(bg, o));
  // A classification's extra is held to the same rule: "[1]" is refused.
  model::Classification bad{.ObservationID = o.ID, .Provider = "p", .Extra = "[1]"};
  st = store->InsertClassification(bg, bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(As<SqliteError>(st.error())->code, SQLITE_CONSTRAINT) << st.error().Message();
  // No classification row was stored by either attempt.
  EXPECT_EQ(store->MaxIDs(bg)->second, 0);
}

}  // namespace
}  // namespace qor::store

namespace qor::store {
namespace {

// A caller's own statements may only read: the MCP query tool runs SQL it
// did not write.
TEST(ReadTxGuard, RefusesEverythingButReading) {
  // mkdtemp replaces the XXXXXX in place, so the template has to be a writable array.
  char tmpl[] = "/tmp/qor-readtx-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  auto st = Open(Context::Background(), dir + "/qor.db", false);
  ASSERT_TRUE(st.has_value()) << ErrText(st);
  model::Observation o{.Source = "s", .Kind = "k"};
  o.TS = *Time::FromUnixMilli(1);
  o.Extra = "{}";
  ASSERT_TRUE((*st)->InsertObservation(Context::Background(), o).has_value());
  // Returns SQLite's code for the statement. ReadTx itself succeeds because fn always returns OK.
  auto run = [&](const char* sql) {
    int rc = SQLITE_OK;
    auto r = (*st)->ReadTx(Context::Background(), [&](sqlite3* db) -> Status {
      rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
      return OK();
    });
    EXPECT_TRUE(r.has_value());
    return rc;
  };
  EXPECT_EQ(run("SELECT count(*) FROM observations"), SQLITE_OK);
  EXPECT_EQ(run("PRAGMA journal_mode"), SQLITE_OK);
  EXPECT_EQ(run("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<3) SELECT * FROM n"), SQLITE_OK);
  for (const char* bad : {"DELETE FROM observations", "PRAGMA query_only=OFF", "ATTACH ':memory:' AS x",
                          "COMMIT", "CREATE TABLE t(x)", "UPDATE sources SET title='x'"}) {
    EXPECT_EQ(run(bad), SQLITE_AUTH) << bad;
  }
  // The store's own work is not affected afterwards.
  EXPECT_TRUE((*st)->InsertObservation(Context::Background(), o).has_value());
  EXPECT_EQ(*(*st)->CountObservations(Context::Background()), 2);
  (void)(*st)->Close();
  // The temporary folder from mkdtemp is removed by hand.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qor::store
