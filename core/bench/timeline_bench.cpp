// One day's timeline from a real database file: the bare TimelineRows query
// of the day, Build over rows already read, and both together (what a day
// view costs), in one run. The day holds a window row every 60 s (every row
// classified, the application changing every few minutes, issue keys in
// some titles, a private stretch) and 5,000 rows of other sources; the days
// around it hold the same.
#include <benchmark/benchmark.h>
#include "internal/tz/zone.hpp"
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.hpp"
#include "internal/rules/rules.hpp"
#include "internal/store/store.hpp"
#include "internal/timeline/timeline.hpp"

namespace {

using qor::Context;
using qor::Time;

// There are 24 × 3600 × 1000 = 86,400,000 ms in a day. The surrounding days are filled at kDay
// plus whole multiples of this value.
constexpr int64_t kDayMs = 24LL * 3600 * 1000;
// 2024-05-06T00:00:00+02:00, the measured day in Europe/Berlin.
constexpr int64_t kDay = 1714946400000;
// There is one window row per minute. Row i is placed at kDay + i × 60000 plus a jitter of (i % 7)
// × 137 ms. For example, the last row (i = 1439, 1439 % 7 = 4) lands at 86,340,000 + 548 ms, still
// inside the day.
constexpr int kWindowRows = 1440;
// Other rows are spaced kDayMs / kOtherRows = 86,400,000 / 5000 = 17,280 ms apart. Row 4999
// therefore sits at 86,382,720 ms, also inside its day.
constexpr int kOtherRows = 5000;
// Days -3 to +3 are filled, so the database holds 7 × (1440 + 5000) = 45,080 observations. The
// query has to pick one day out of seven.
constexpr int kDaysAround = 3;  // on each side

// Runs SQL with no result callback. Any failure prints SQLite's message, or "?" when there is
// none, and aborts, so no benchmark ever runs on a partly built database.
void Exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "setup: %s\n", err ? err : "?");
    std::abort();
  }
}

// Generates each day's rows inside SQLite from a recursive counter n(i) rather than inserting one
// row at a time from C++. The app rotates every 7 rows through five names, and the title rotates
// through four shapes. Rows 700 to 760 (61 rows) are marked private in extra; the rest name a
// branch that changes every 200 rows.
void FillDay(sqlite3* db, int64_t day) {
  const std::string d = std::to_string(day);
  Exec(db, "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
               std::to_string(kWindowRows - 1) +
               ") INSERT INTO observations (ts, host, source, kind, app, title, screenshot_ref, extra) SELECT " + d +
               " + i * 60000 + (i % 7) * 137, 'host', 'window', 'focus', "
               "CASE (i / 7) % 5 WHEN 0 THEN 'Editor' WHEN 1 THEN 'Terminal' WHEN 2 THEN 'Browser' "
               "WHEN 3 THEN 'Chat' ELSE 'Mail' END, "
               "CASE (i / 7) % 4 WHEN 0 THEN 'Fix PROJ-' || (i / 50) || ' in parser.cpp — qor' "
               "WHEN 1 THEN 'see RFC-2616 notes' WHEN 2 THEN 'UTF-8 handling, branch view' "
               "ELSE 'inbox (' || (i % 13) || ')' END, 'shots/' || i || '.jpg', "
               "CASE WHEN i BETWEEN 700 AND 760 THEN '{\"private\":true}' "
               "ELSE '{\"pid\":42,\"branch\":\"feature/OPS-' || (i / 200) || '\"}' END FROM n");
  // These rows cycle through the sources browser, git and jira by i % 3. None of them uses
  // 'window', which is the source opt selects for Build.
  Exec(db, "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
               std::to_string(kOtherRows - 1) +
               ") INSERT INTO observations (ts, host, source, kind, app, title, extra) SELECT " + d + " + (i * " +
               std::to_string(kDayMs / kOtherRows) +
               "), 'host', CASE i % 3 WHEN 0 THEN 'browser' WHEN 1 THEN 'git' ELSE 'jira' END, 'visit', 'Browser', "
               "'page ' || i, '{\"url\":\"https://example.test/' || i || '\"}' FROM n");
}

// The database is built once and shared by every benchmark through Day(). It holds the open store,
// the Build options, and the bounds of the measured local day.
struct DayDB {
  qor::bench::TempDir dir{"qor-timeline-bench"};
  std::unique_ptr<qor::store::Store> store;
  qor::timeline::Options opt;
  Time from;
  Time to;

  DayDB() {
    const std::string path = dir.Join("qor.db");
    // Opening and closing the store here leaves a file whose tables the raw inserts below write
    // into.
    auto made = qor::store::Open(Context::Background(), path, false);
    if (!made) std::abort();
    (void)(*made)->Close();

    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
    // With synchronous off and a single transaction around every insert, the setup stays quick.
    // The file is a temporary one anyway.
    Exec(db, "PRAGMA synchronous = OFF");
    Exec(db, "BEGIN");
    Exec(db,
         "INSERT INTO sources (id, title, created_at, updated_at) VALUES "
         "('window', 'Window', 0, 0), ('browser', 'Browser', 0, 0), ('git', 'Git', 0, 0), ('jira', 'Jira', 0, 0)");
    // Fills seven days in total, k = -3 to 3.
    for (int k = -kDaysAround; k <= kDaysAround; ++k) FillDay(db, kDay + k * kDayMs);
    // Every window row gets one successful classification 1 s after it. The category follows the
    // app. task_id is set only where id % 11 = 0; otherwise the CASE has no ELSE and gives NULL.
    // Confidence runs from 0.5 to 0.9 by id % 5. For example, id 22 gives task 'PROJ-4' and
    // confidence 0.7.
    Exec(db,
         "INSERT INTO classifications (observation_id, ts, provider, model, category, activity, task_id, confidence) "
         "SELECT id, ts + 1000, 'builtin', 'm', CASE app WHEN 'Chat' THEN 'messaging' WHEN 'Mail' THEN 'messaging' "
         "WHEN 'Browser' THEN 'browsing_work' ELSE 'coding' END, 'working on ' || title, "
         "CASE WHEN id % 11 = 0 THEN 'PROJ-' || (id % 9) END, 0.5 + (id % 5) / 10.0 "
         "FROM observations WHERE source = 'window'");
    // A failed retry on every tenth window row.
    Exec(db,
         "INSERT INTO classifications (observation_id, ts, provider, error) "
         "SELECT id, ts + 2000, 'builtin', 'timeout' FROM observations WHERE source = 'window' AND id % 10 = 0");
    Exec(db, "COMMIT");
    // The raw connection is closed before the store reopens the file, after the commit above.
    sqlite3_close(db);

    auto s = qor::store::Open(Context::Background(), path, false);
    if (!s) std::abort();
    store = std::move(*s);

    // The second rule turns titles of FillDay's fourth shape, such as 'inbox (5)', into task
    // 'MAIL-5'. The doubled C++ backslash reaches the TOML literal as a single one, which escapes
    // the parentheses in the regex.
    auto set = qor::rules::Parse(
        "task_patterns = ['ticket #([0-9]+)']\n"
        "[[rule]]\nname = 'mail'\napp = 'mail'\ncategory = 'messaging'\n"
        "[[rule]]\ntitle = 'inbox \\(([0-9]+)\\)'\ntask = 'MAIL-$1'\n");
    if (!set) std::abort();
    // The interval matches the 60 s spacing of the window rows. Now is fixed at 30 days after
    // kDay, so the result never depends on the clock at run time.
    opt = {.Source = "window",
           .Interval = std::chrono::seconds(60),
           .Loc = qor::tz::Load("Europe/Berlin").value(),
           .Now = *Time::FromUnixMilli(kDay + 30 * kDayMs),
           .Rules = *set};
    // Noon of the measured day lies well inside the local day, so DayBounds returns that day's
    // start and end.
    auto bounds = qor::timeline::DayBounds(*Time::FromUnixMilli(kDay + 12 * 3600 * 1000), opt.Loc);
    from = bounds.first;
    to = bounds.second;
  }
};

// A function-local static is built on first use. Every benchmark calls Day() before its timed
// loop, so the setup is never timed.
DayDB& Day() {
  static DayDB db;
  return db;
}

// Times only TimelineRows. A failed read skips the run with the store's message, and the rows
// counter reports the last iteration's count.
void BM_DayQuery(benchmark::State& state) {
  DayDB& db = Day();
  Context ctx;
  size_t n = 0;
  for (auto _ : state) {
    auto rows = db.store->TimelineRows(ctx, db.from, db.to);
    if (!rows) {
      state.SkipWithError(rows.error().Message().c_str());
      return;
    }
    n = rows->size();
  }
  state.counters["rows"] = static_cast<double>(n);
}
BENCHMARK(BM_DayQuery)->Unit(benchmark::kMillisecond);

// The rows are read once, before the loop. Each iteration then times Build alone over the same
// vector.
void BM_DayBuildOnly(benchmark::State& state) {
  DayDB& db = Day();
  auto rows = db.store->TimelineRows(Context(), db.from, db.to);
  if (!rows) {
    state.SkipWithError(rows.error().Message().c_str());
    return;
  }
  size_t segments = 0;
  for (auto _ : state) {
    qor::timeline::Day d = qor::timeline::Build(db.from, *rows, db.opt);
    segments = d.Segments.size();
    // DoNotOptimize keeps the built Day from being dropped as an unused value.
    benchmark::DoNotOptimize(d);
  }
  state.counters["segments"] = static_cast<double>(segments);
}
BENCHMARK(BM_DayBuildOnly)->Unit(benchmark::kMillisecond);

// What a day costs: the query and Build.
void BM_Day(benchmark::State& state) {
  DayDB& db = Day();
  Context ctx;
  size_t segments = 0;
  // Each iteration both reads and builds, the cost the other two benchmarks split apart.
  for (auto _ : state) {
    auto rows = db.store->TimelineRows(ctx, db.from, db.to);
    if (!rows) {
      state.SkipWithError(rows.error().Message().c_str());
      return;
    }
    qor::timeline::Day d = qor::timeline::Build(db.from, *rows, db.opt);
    segments = d.Segments.size();
    benchmark::DoNotOptimize(d);
  }
  state.counters["segments"] = static_cast<double>(segments);
}
BENCHMARK(BM_Day)->Unit(benchmark::kMillisecond);

// The day view of the API: also the trackers' titles and the task names.
void BM_DayNamed(benchmark::State& state) {
  DayDB& db = Day();
  Context ctx;
  for (auto _ : state) {
    auto rows = db.store->TimelineRows(ctx, db.from, db.to);
    if (!rows) {
      state.SkipWithError(rows.error().Message().c_str());
      return;
    }
    qor::timeline::Day d = qor::timeline::Build(db.from, *rows, db.opt);
    // The task names are looked up for the IDs the built day collected, then applied with
    // NameTasks. A failed lookup skips the run just as a failed query does.
    auto titles = db.store->TaskSummaries(ctx, d.Tasks());
    if (!titles) {
      state.SkipWithError(titles.error().Message().c_str());
      return;
    }
    d.NameTasks(*titles);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DayNamed)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main(), which runs the four benchmarks registered above.
BENCHMARK_MAIN();
