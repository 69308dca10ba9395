// The store's hot paths over a database of 1,000,000 observations: single
// inserts in their own transactions (the emit and ingest path), listings
// with and without a search, one day's timeline rows and the source list;
// and an importer's dedupe check over 200,000 rows of its source.
#include "bench/bench_util.hpp"
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/store/store.hpp"

namespace {

using qor::Context;
using qor::Time;
using qor::store::Store;

constexpr int64_t kDayMs = 24LL * 3600 * 1000;
// 2024-05-01T00:00:00Z: the day the timeline reads.
constexpr int64_t kDay = 1714521600000;
constexpr int64_t kRows = 1000000;
constexpr int64_t kDayWindowRows = 1440;
constexpr int64_t kDayOtherRows = 5000;

using qor::bench::TempDir;

void Exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "setup: %s\n", err ? err : "?");
    std::abort();
  }
}

// A store at path with its schema, filled by fill over a plain connection
// in one transaction without syncing (far faster than the store's own
// inserts), then opened again as the benchmarks use it.
std::unique_ptr<Store> FilledStore(const std::string& path, const std::function<void(sqlite3*)>& fill) {
  auto made = qor::store::Open(Context::Background(), path, false);
  if (!made) std::abort();
  (void)(*made)->Close();
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
  Exec(db, "PRAGMA synchronous = OFF");
  Exec(db, "BEGIN");
  fill(db);
  Exec(db, "COMMIT");
  sqlite3_close(db);
  auto s = qor::store::Open(Context::Background(), path, false);
  if (!s) std::abort();
  return std::move(*s);
}

// The big database, made once per process: a year of background rows, then
// the measured day with a window row every minute and 5,000 rows of other
// sources; every fifth window row and every row of the day classified.
struct BigDB {
  TempDir dir;
  std::unique_ptr<Store> store;

  BigDB() { store = FilledStore(dir.Join("qor.db"), Fill); }

  static void Fill(sqlite3* db) {
    Exec(db,
         "INSERT INTO sources (id, title, created_at, updated_at) VALUES "
         "('window', 'Window', 0, 0), ('browser', 'Browser', 0, 0), ('git', 'Git', 0, 0), "
         "('jira', 'Jira', 0, 0), ('idle', 'Idle', 0, 0)");
    const int64_t background = kRows - kDayWindowRows - kDayOtherRows;
    // Background: spread over the 365 days before the measured day.
    Exec(db, "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                 std::to_string(background - 1) +
                 ") INSERT INTO observations (ts, host, source, kind, app, title, extra) SELECT " +
                 std::to_string(kDay) + " - 1 - (i * " + std::to_string(365 * kDayMs / background) +
                 "), 'host', CASE i % 10 WHEN 0 THEN 'browser' WHEN 1 THEN 'git' WHEN 2 THEN 'jira' ELSE 'window' END, "
                 "'focus', CASE i % 4 WHEN 0 THEN 'Editor' WHEN 1 THEN 'Terminal' WHEN 2 THEN 'Browser' ELSE 'Mail' END, "
                 "CASE WHEN i % 100 = 0 THEN 'weekly report draft' ELSE 'file_' || (i % 977) || '.cpp — project' END, "
                 "'{\"pid\":' || (i % 5000) || ',\"key\":\"ABC-' || (i % 300) || '\",\"summary\":\"Task ' || (i % 300) || "
                 "'\"}' FROM n");
    // The measured day.
    Exec(db, "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                 std::to_string(kDayWindowRows - 1) +
                 ") INSERT INTO observations (ts, host, source, kind, app, title, screenshot_ref, extra) SELECT " +
                 std::to_string(kDay) +
                 " + i * 60000, 'host', 'window', 'focus', 'Editor', 'store.cpp — qor', 'shots/' || i || '.jpg', "
                 "'{\"pid\":42,\"branch\":\"main\"}' FROM n");
    Exec(db, "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                 std::to_string(kDayOtherRows - 1) +
                 ") INSERT INTO observations (ts, host, source, kind, app, title, extra) SELECT " +
                 std::to_string(kDay) + " + (i * " + std::to_string(kDayMs / kDayOtherRows) +
                 "), 'host', CASE i % 3 WHEN 0 THEN 'browser' WHEN 1 THEN 'git' ELSE 'jira' END, 'visit', 'Browser', "
                 "'page ' || i, '{\"url\":\"https://example.test/' || i || '\"}' FROM n");
    Exec(db,
         "INSERT INTO classifications (observation_id, ts, provider, model, category, activity, confidence) "
         "SELECT id, ts + 1000, 'builtin', 'm', 'coding', 'editing ' || title, 0.8 FROM observations "
         "WHERE source = 'window' AND (ts >= " +
             std::to_string(kDay) + " OR id % 5 = 0)");
    // A failed retry on every tenth row of the day.
    Exec(db,
         "INSERT INTO classifications (observation_id, ts, provider, error) "
         "SELECT id, ts + 2000, 'builtin', 'timeout' FROM observations WHERE ts >= " +
             std::to_string(kDay) + " AND id % 10 = 0");
  }
};

BigDB& Big() {
  static BigDB db;
  return db;
}

void BM_InsertObservation(benchmark::State& state) {
  TempDir dir;
  auto s = qor::store::Open(Context::Background(), dir.Join("qor.db"), false);
  if (!s) {
    state.SkipWithError(s.error().Message().c_str());
    return;
  }
  Context ctx;
  int64_t ts = kDay;
  for (auto _ : state) {
    qor::model::Observation o;
    o.TS = *Time::FromUnixMilli(ts += 1000);
    o.Host = "host";
    o.Source = "window";
    o.Kind = "focus";
    o.App = "Editor";
    o.Title = "store.cpp — qor";
    o.Extra = R"({"pid":42,"branch":"main"})";
    auto st = (*s)->InsertObservation(ctx, o);
    if (!st) state.SkipWithError(st.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertObservation);

void ListBench(benchmark::State& state, qor::store::ObservationQuery q) {
  auto& db = Big();
  Context ctx;
  size_t n = 0;
  for (auto _ : state) {
    auto list = db.store->ListObservations(ctx, q);
    if (!list) {
      state.SkipWithError(list.error().Message().c_str());
      return;
    }
    n = list->size();
  }
  state.counters["rows"] = static_cast<double>(n);
}

void BM_ListObservations(benchmark::State& state) { ListBench(state, {}); }
BENCHMARK(BM_ListObservations)->Unit(benchmark::kMicrosecond);

void BM_ListObservationsPage(benchmark::State& state) { ListBench(state, {.BeforeID = 500000}); }
BENCHMARK(BM_ListObservationsPage)->Unit(benchmark::kMicrosecond);

// A word in 1% of the titles: the first 50 matches lie within ~5,000 rows.
void BM_ListObservationsSearch(benchmark::State& state) { ListBench(state, {.Search = "Weekly"}); }
BENCHMARK(BM_ListObservationsSearch)->Unit(benchmark::kMillisecond);

// A text found nowhere, within one day.
void BM_ListObservationsSearchDayMiss(benchmark::State& state) {
  ListBench(state, {.From = *Time::FromUnixMilli(kDay), .To = *Time::FromUnixMilli(kDay + kDayMs),
                    .Search = "Отчёт"});
}
BENCHMARK(BM_ListObservationsSearchDayMiss)->Unit(benchmark::kMillisecond);

// The worst case: a text found nowhere, over the whole database.
void BM_ListObservationsSearchAllMiss(benchmark::State& state) { ListBench(state, {.Search = "Отчёт"}); }
BENCHMARK(BM_ListObservationsSearchAllMiss)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TimelineRowsDay(benchmark::State& state) {
  auto& db = Big();
  Context ctx;
  size_t n = 0;
  for (auto _ : state) {
    auto rows = db.store->TimelineRows(ctx, *Time::FromUnixMilli(kDay), *Time::FromUnixMilli(kDay + kDayMs));
    if (!rows) {
      state.SkipWithError(rows.error().Message().c_str());
      return;
    }
    n = rows->size();
  }
  state.counters["rows"] = static_cast<double>(n);
}
BENCHMARK(BM_TimelineRowsDay)->Unit(benchmark::kMillisecond);

void BM_ListSources(benchmark::State& state) {
  auto& db = Big();
  Context ctx;
  for (auto _ : state) {
    auto list = db.store->ListSources(ctx);
    if (!list) {
      state.SkipWithError(list.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(list->size());
  }
}
BENCHMARK(BM_ListSources)->Unit(benchmark::kMillisecond);

// A year of ActivityWatch rows (200,000) beside as many window rows: one
// pass's dedupe check of a bucket, by aw_key, of one key and of 100 (half of
// them stored), beside the floor of one row read by its id.
constexpr int64_t kKeyedRows = 200000;

struct KeyedDB {
  TempDir dir;
  std::unique_ptr<Store> store;

  KeyedDB() { store = FilledStore(dir.Join("qor.db"), Fill); }

  static void Fill(sqlite3* db) {
    Exec(db,
         "INSERT INTO sources (id, title, created_at, updated_at) VALUES "
         "('window', 'Window', 0, 0), ('activitywatch', 'ActivityWatch', 0, 0)");
    Exec(db, "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                 std::to_string(kKeyedRows - 1) +
                 ") INSERT INTO observations (ts, host, source, kind, app, title, extra) "
                 "SELECT " + std::to_string(kDay) + " - i * 150000, 'host', 'activitywatch', 'window', 'Editor', "
                 "'file_' || (i % 977) || '.cpp', json_object('aw_key', 'aw-watcher-window_host/' || i, "
                 "'bucket', 'aw-watcher-window_host', 'bucket_type', 'currentwindow', 'duration_secs', 12.5) FROM n");
    Exec(db, "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                 std::to_string(kKeyedRows - 1) +
                 ") INSERT INTO observations (ts, host, source, kind, app, title, extra) "
                 "SELECT " + std::to_string(kDay) + " - i * 150000 - 7, 'host', 'window', 'focus', 'Editor', "
                 "'store.cpp', '{\"pid\":42,\"branch\":\"main\"}' FROM n");
  }
};

KeyedDB& Keyed() {
  static KeyedDB db;
  return db;
}

void BM_KnownExtraValues(benchmark::State& state) {
  auto& db = Keyed();
  Context ctx;
  std::vector<std::string> keys;
  for (int64_t i = 0; i < state.range(0); ++i) {
    // Every other key is stored, spread over the year.
    keys.push_back("aw-watcher-window_host/" + std::to_string(i % 2 == 0 ? i * 1999 : kKeyedRows + i));
  }
  size_t found = 0;
  for (auto _ : state) {
    auto got = db.store->KnownExtraValues(ctx, "activitywatch", "aw_key", keys);
    if (!got) {
      state.SkipWithError(got.error().Message().c_str());
      return;
    }
    found = got->size();
  }
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_KnownExtraValues)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

// The floor: one row read by its primary key.
void BM_KnownFloorGetObservation(benchmark::State& state) {
  auto& db = Keyed();
  Context ctx;
  int64_t id = kKeyedRows / 2;
  for (auto _ : state) {
    auto got = db.store->GetObservation(ctx, id);
    if (!got) {
      state.SkipWithError(got.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(got->ID);
  }
}
BENCHMARK(BM_KnownFloorGetObservation)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
