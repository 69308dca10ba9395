// A year's report from a real database file: 366 days, each with a window
// row every 60 s (classified, with changing applications, titles and tasks)
// and 5,000 rows of other sources, about 2.4 million rows. Measured: Load
// and Summarize of the whole year, beside the bare TimelineRows query of the
// same range (as a list and streamed) and the counting read Load makes in the
// same run, and the same report through the day cache: nothing kept, first
// after a restart, repeated, and its summary as the report route makes it.
// Last, each in a process of its own: the year's report as `qor serve`
// answers it and summarize_day over 153 days as `qor mcp` answers its first
// call, with the days kept, beside a bare read of the same rows through the
// SQLite C API (floor_ms, and ratio = report_ms / floor_ms), over a lighter
// year (Arg 0: 527,040 window rows, 500,000 others) and over the year above
// (Arg 1).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/tz/zone.hpp"

#include "bench/bench_util.hpp"
#include "internal/daycache/daycache.hpp"
#include "internal/http/server.hpp"
#include "internal/report/report.hpp"
#include "internal/store/queries.hpp"
#include "internal/store/store.hpp"

namespace {

using qor::Context;
using qor::Time;

constexpr int kDays = 366;
constexpr int64_t kWindowRowsPerDay = 1440;
constexpr int64_t kOtherRowsPerDay = 5000;
// A lighter year: the same minute rows, and 500,000 rows of other sources
// over the whole year instead of 5,000 a day.
constexpr int64_t kLightOtherRows = 500'000;
constexpr int64_t kDayMs = 24LL * 3600 * 1000;
constexpr const char* kZone = "Europe/Berlin";
constexpr const char* kFrom = "2024-01-01";
constexpr const char* kTo = "2024-12-31";
// 2024-01-01T00:00:00+01:00.
constexpr int64_t kStartMs = 1704063600000;

void Check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "setup %s: %s\n", what, sqlite3_errmsg(db));
    std::abort();
  }
}

void Exec(sqlite3* db, const char* sql) { Check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), sql); }

// A year's database, made once per run in a temporary folder: one
// transaction, prepared inserts, no syncing. other_rows of other sources
// are spread over the year's days.
struct YearDB {
  qor::bench::TempDir dir{"qor-report-bench"};
  std::unique_ptr<qor::store::Store> store;
  int64_t rows = 0;

  explicit YearDB(int64_t other_rows = kOtherRowsPerDay * kDays) {
    std::string path = dir.Join("qor.db");
    auto made = qor::store::Open(Context::Background(), path, false);
    if (!made) std::abort();
    (void)(*made)->Close();

    sqlite3* db = nullptr;
    Check(db, sqlite3_open(path.c_str(), &db), "open");
    Exec(db, "PRAGMA synchronous = OFF");
    Exec(db, "BEGIN");
    Exec(db,
         "INSERT INTO sources (id, created_at, updated_at) VALUES ('window', 0, 0), ('browser', 0, 0), "
         "('activitywatch', 0, 0), ('git', 0, 0), ('jira', 0, 0)");
    sqlite3_stmt* obs = nullptr;
    sqlite3_stmt* cls = nullptr;
    Check(db,
          sqlite3_prepare_v2(db,
                             "INSERT INTO observations (ts, host, source, kind, app, title, screenshot_ref, extra) "
                             "VALUES (?, 'host', ?, ?, ?, ?, ?, ?)",
                             -1, &obs, nullptr),
          "prepare observations");
    Check(db,
          sqlite3_prepare_v2(db,
                             "INSERT INTO classifications (observation_id, ts, provider, model, category, activity, "
                             "task_id, confidence) VALUES (?, ?, 'bundled', 'm', ?, ?, NULL, 0.8)",
                             -1, &cls, nullptr),
          "prepare classifications");
    static const char* const kApps[] = {"Editor", "Terminal", "Browser", "Mail", "Chat", "Calendar"};
    static const char* const kCategories[] = {"coding", "code_review", "meeting", "communication", "research",
                                              "docs"};
    static const char* const kOther[] = {"browser", "browser", "activitywatch", "git", "jira"};
    char title[96];
    char extra[96];
    char activity[64];
    char shot[48];
    for (int64_t day = 0; day < kDays; ++day) {
      // Local days are 23 to 25 hours long; spreading by 24 hours in UTC is
      // close enough for the density.
      int64_t day_ms = kStartMs + day * kDayMs;
      for (int64_t i = 0; i < kWindowRowsPerDay; ++i) {
        int64_t ts = day_ms + i * 60000;
        int64_t block = (day * kWindowRowsPerDay + i) / 7;  // a new window every seven minutes
        int app = static_cast<int>(block % 6);
        std::snprintf(title, sizeof title, "file_%lld.cpp — PROJ-%lld", static_cast<long long>(block % 97),
                      static_cast<long long>(block % 40 + 1));
        std::snprintf(extra, sizeof extra, "{\"pid\":%d,\"branch\":\"feature/PROJ-%lld\"}", 1000 + app,
                      static_cast<long long>(block % 40 + 1));
        std::snprintf(shot, sizeof shot, "shots/%lld.jpg", static_cast<long long>(ts));
        sqlite3_bind_int64(obs, 1, ts);
        sqlite3_bind_text(obs, 2, "window", -1, SQLITE_STATIC);
        sqlite3_bind_text(obs, 3, "focus", -1, SQLITE_STATIC);
        sqlite3_bind_text(obs, 4, kApps[app], -1, SQLITE_STATIC);
        sqlite3_bind_text(obs, 5, title, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(obs, 6, shot, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(obs, 7, extra, -1, SQLITE_TRANSIENT);
        Check(db, sqlite3_step(obs), "insert window");
        sqlite3_reset(obs);
        ++rows;
        // Most moments are classified.
        if (i % 10 != 9) {
          std::snprintf(activity, sizeof activity, "working on file_%lld", static_cast<long long>(block % 97));
          sqlite3_bind_int64(cls, 1, sqlite3_last_insert_rowid(db));
          sqlite3_bind_int64(cls, 2, ts + 5000);
          sqlite3_bind_text(cls, 3, kCategories[block % 6], -1, SQLITE_STATIC);
          sqlite3_bind_text(cls, 4, activity, -1, SQLITE_TRANSIENT);
          Check(db, sqlite3_step(cls), "insert classification");
          sqlite3_reset(cls);
        }
      }
      const int64_t others = other_rows * (day + 1) / kDays - other_rows * day / kDays;
      for (int64_t i = 0; i < others; ++i) {
        int64_t ts = day_ms + i * (kDayMs / std::max<int64_t>(others, 1));
        const char* source = kOther[i % 5];
        std::snprintf(title, sizeof title, i % 3 == 0 ? "commit %lld for ABC-%lld" : "page %lld about things",
                      static_cast<long long>(i), static_cast<long long>(i % 50 + 1));
        std::snprintf(extra, sizeof extra, "{\"url\":\"https://example.test/%lld\"}", static_cast<long long>(i));
        sqlite3_bind_int64(obs, 1, ts);
        sqlite3_bind_text(obs, 2, source, -1, SQLITE_STATIC);
        sqlite3_bind_text(obs, 3, "item", -1, SQLITE_STATIC);
        sqlite3_bind_text(obs, 4, "Browser", -1, SQLITE_STATIC);
        sqlite3_bind_text(obs, 5, title, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(obs, 6, "", -1, SQLITE_STATIC);
        sqlite3_bind_text(obs, 7, extra, -1, SQLITE_TRANSIENT);
        Check(db, sqlite3_step(obs), "insert other");
        sqlite3_reset(obs);
        ++rows;
      }
    }
    sqlite3_finalize(obs);
    sqlite3_finalize(cls);
    Exec(db, "COMMIT");
    Exec(db, "ANALYZE");
    sqlite3_close(db);

    auto s = qor::store::Open(Context::Background(), path, false);
    if (!s) std::abort();
    store = std::move(*s);
  }
};

YearDB& Year() {
  static YearDB db;
  return db;
}

qor::timeline::Options Opts() {
  return qor::timeline::Options{.Source = "window",
                                .Loc = qor::tz::Load(kZone).value(),
                                .Now = *Time::FromUnixMilli(kStartMs + 400 * kDayMs)};
}

std::pair<Time, Time> Range() {
  auto r = qor::report::ParseRange(kFrom, kTo, qor::tz::Load(kZone).value());
  if (!r) std::abort();
  return *r;
}

// The floor: the one query the report costs, over the same range.
void BM_YearTimelineRows(benchmark::State& state) {
  YearDB& y = Year();
  auto [from, to] = Range();
  auto [start, end] = std::pair{qor::timeline::DayBounds(from, qor::tz::Load(kZone).value()).first,
                                qor::timeline::DayBounds(to, qor::tz::Load(kZone).value()).second};
  size_t n = 0;
  for (auto _ : state) {
    auto rows = y.store->TimelineRows(Context::Background(), start, end);
    if (!rows) {
      state.SkipWithError(rows.error().Message().c_str());
      return;
    }
    n = rows->size();
    benchmark::DoNotOptimize(rows->data());
  }
  state.counters["rows"] = static_cast<double>(n);
  state.counters["db_rows"] = static_cast<double>(y.rows);
}

// The same query streamed, no row kept: what SQLite's stepping and the
// column reads cost without the list.
void BM_YearForEachTimelineRow(benchmark::State& state) {
  YearDB& y = Year();
  auto [from, to] = Range();
  auto zone = qor::tz::Load(kZone).value();
  Time start = qor::timeline::DayBounds(from, zone).first;
  Time end = qor::timeline::DayBounds(to, zone).second;
  size_t n = 0;
  for (auto _ : state) {
    n = 0;
    auto st = y.store->ForEachTimelineRow(Context::Background(), start, end, [&](qor::store::TimelineRow& r) {
      benchmark::DoNotOptimize(r.Title.data());
      ++n;
      return qor::OK();
    });
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
  }
  state.counters["rows"] = static_cast<double>(n);
}

// The read Load makes, streamed, no row kept: the rows of every source but
// the context ones in one snapshot, and those counted per day. The floor of
// an uncached report.
void BM_YearCountingRead(benchmark::State& state) {
  YearDB& y = Year();
  auto [from, to] = Range();
  auto zone = qor::tz::Load(kZone).value();
  std::vector<Time> bounds;
  for (Time d = qor::timeline::DayBounds(from, zone).first; !qor::timeline::DayBounds(to, zone).second.Before(d);
       d = qor::timeline::DayBounds(d, zone).second) {
    bounds.push_back(d);
  }
  size_t n = 0;
  int64_t counted = 0;
  for (auto _ : state) {
    n = 0;
    std::vector<std::vector<qor::store::RowCount>> counts;
    auto st = y.store->ForEachTimelineRowCounting(
        Context::Background(), bounds, {"activitywatch", "browser"},
        [&](qor::store::TimelineRow& r) {
          benchmark::DoNotOptimize(r.Title.data());
          ++n;
          return qor::OK();
        },
        counts);
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
    counted = 0;
    for (const auto& c : counts) {
      for (const auto& d : c) counted += d.Rows;
    }
  }
  state.counters["rows"] = static_cast<double>(n);
  state.counters["counted"] = static_cast<double>(counted);
}

void BM_YearLoadSummarize(benchmark::State& state) {
  YearDB& y = Year();
  qor::report::StoreRows rows(*y.store);
  size_t days = 0;
  int64_t minutes = 0;
  for (auto _ : state) {
    auto [from, to] = Range();
    auto loaded = qor::report::Load(Context::Background(), rows, from, to, Opts());
    if (!loaded) {
      state.SkipWithError(loaded.error().Message().c_str());
      return;
    }
    qor::report::Summary s = qor::report::Summarize(*loaded, kFrom, kTo);
    days = loaded->size();
    minutes = s.Minutes;
    benchmark::DoNotOptimize(s);
  }
  state.counters["days"] = static_cast<double>(days);
  state.counters["minutes"] = static_cast<double>(minutes);
}

// The same with the range cut into a given number of runs, each read and
// built on a thread of its own (1: the single read), as Load cuts it by the
// machine's hardware threads: what a machine of 1 or 2 cores gets.
void BM_YearLoadSummarizeParts(benchmark::State& state) {
  YearDB& y = Year();
  qor::report::StoreRows rows(*y.store);
  struct rusage ru0{}, ru1{};
  getrusage(RUSAGE_SELF, &ru0);
  for (auto _ : state) {
    auto [from, to] = Range();
    auto loaded = qor::report::internal::LoadInParts(Context::Background(), rows, from, to, Opts(),
                                                     static_cast<size_t>(state.range(0)));
    if (!loaded) {
      state.SkipWithError(loaded.error().Message().c_str());
      return;
    }
    qor::report::Summary s = qor::report::Summarize(*loaded, kFrom, kTo);
    benchmark::DoNotOptimize(s);
  }
  getrusage(RUSAGE_SELF, &ru1);
  auto sec = [](timeval t) { return t.tv_sec + t.tv_usec / 1e6; };
  state.counters["proc_user_s"] = (sec(ru1.ru_utime) - sec(ru0.ru_utime)) / state.iterations();
  state.counters["proc_sys_s"] = (sec(ru1.ru_stime) - sec(ru0.ru_stime)) / state.iterations();
  state.counters["minflt"] = static_cast<double>(ru1.ru_minflt - ru0.ru_minflt) / state.iterations();
}

// Rows read once and handed to Load again each time, so that only the work
// after the query is measured: the day timelines, the events and the summary.
class ReadRows final : public qor::report::Rows {
 public:
  std::vector<qor::store::TimelineRow> next;
  qor::Result<std::vector<qor::store::TimelineRow>> TimelineRows(const Context&, Time, Time) override {
    return std::move(next);
  }
};

void BM_YearLoadSummarizeAfterTheQuery(benchmark::State& state) {
  YearDB& y = Year();
  auto [from, to] = Range();
  auto all = y.store->TimelineRows(Context::Background(), qor::timeline::DayBounds(from, qor::tz::Load(kZone).value()).first,
                                   qor::timeline::DayBounds(to, qor::tz::Load(kZone).value()).second);
  if (!all) {
    state.SkipWithError(all.error().Message().c_str());
    return;
  }
  ReadRows rows;
  for (auto _ : state) {
    state.PauseTiming();
    rows.next = *all;
    state.ResumeTiming();
    auto loaded = qor::report::Load(Context::Background(), rows, from, to, Opts());
    if (!loaded) {
      state.SkipWithError(loaded.error().Message().c_str());
      return;
    }
    qor::report::Summary s = qor::report::Summarize(*loaded, kFrom, kTo);
    benchmark::DoNotOptimize(s);
  }
}

// The year through the day cache: with nothing kept (each day built and
// stored), the first report after a restart (a fresh store over the kept
// days) and a repeat on the same store.
std::string YearDBPath() { return Year().dir.Join("qor.db"); }

bool LoadThroughCache(benchmark::State& state, qor::store::Store& st) {
  auto [from, to] = Range();
  auto loaded = qor::daycache::Load(Context::Background(), st, from, to, Opts());
  if (!loaded) {
    state.SkipWithError(loaded.error().Message().c_str());
    return false;
  }
  qor::report::Summary s = qor::report::Summarize(*loaded, kFrom, kTo);
  benchmark::DoNotOptimize(s);
  state.counters["days"] = static_cast<double>(loaded->size());
  state.counters["minutes"] = static_cast<double>(s.Minutes);
  return true;
}

// Empties the persisted day cache behind the store's back, as a fresh install would have it.
void ForgetKeptDays() {
  sqlite3* db = nullptr;
  Check(db, sqlite3_open(YearDBPath().c_str(), &db), "open");
  Exec(db, "DELETE FROM report_days");
  sqlite3_close(db);
}

void BM_YearCachedNothingKept(benchmark::State& state) {
  YearDB& y = Year();
  for (auto _ : state) {
    state.PauseTiming();
    ForgetKeptDays();
    state.ResumeTiming();
    if (!LoadThroughCache(state, *y.store)) return;
  }
}

void BM_YearCachedFirstAfterRestart(benchmark::State& state) {
  YearDB& y = Year();
  if (!LoadThroughCache(state, *y.store)) return;  // the days are kept
  for (auto _ : state) {
    state.PauseTiming();
    (void)y.store->Close();
    y.store.reset();
    state.ResumeTiming();
    auto reopened = qor::store::Open(Context::Background(), YearDBPath(), false);
    if (!reopened) {
      state.SkipWithError(reopened.error().Message().c_str());
      return;
    }
    y.store = std::move(*reopened);
    if (!LoadThroughCache(state, *y.store)) return;
  }
}

void BM_YearCachedRepeat(benchmark::State& state) {
  YearDB& y = Year();
  if (!LoadThroughCache(state, *y.store)) return;
  for (auto _ : state) {
    if (!LoadThroughCache(state, *y.store)) return;
  }
  state.counters["kept_days"] = static_cast<double>(qor::daycache::ProcessMemory().Size());
  sqlite3* db = nullptr;
  Check(db, sqlite3_open(YearDBPath().c_str(), &db), "open");
  sqlite3_stmt* s = nullptr;
  Check(db, sqlite3_prepare_v2(db, "SELECT total(length(body)) FROM report_days", -1, &s, nullptr), "prepare");
  if (sqlite3_step(s) == SQLITE_ROW) state.counters["stored_MiB"] = sqlite3_column_double(s, 0) / (1 << 20);
  sqlite3_finalize(s);
  sqlite3_close(db);
}

// The report as the API route makes it, through the day cache's summary:
// with nothing kept, and repeated (the fold of the past days kept).
bool SummaryThroughCache(benchmark::State& state, qor::store::Store& st) {
  auto [from, to] = Range();
  auto s = qor::daycache::Summarize(Context::Background(), st, from, to, Opts(), kFrom, kTo);
  if (!s) {
    state.SkipWithError(s.error().Message().c_str());
    return false;
  }
  benchmark::DoNotOptimize(*s);
  state.counters["days"] = static_cast<double>(s->Days.size());
  state.counters["minutes"] = static_cast<double>(s->Minutes);
  return true;
}

void BM_YearSummaryNothingKept(benchmark::State& state) {
  YearDB& y = Year();
  for (auto _ : state) {
    state.PauseTiming();
    ForgetKeptDays();
    // A new store: nothing of the old one's is remembered for it.
    (void)y.store->Close();
    y.store.reset();
    auto reopened = qor::store::Open(Context::Background(), YearDBPath(), false);
    if (!reopened) {
      state.SkipWithError(reopened.error().Message().c_str());
      return;
    }
    y.store = std::move(*reopened);
    state.ResumeTiming();
    if (!SummaryThroughCache(state, *y.store)) return;
  }
}

void BM_YearSummaryRepeat(benchmark::State& state) {
  YearDB& y = Year();
  if (!SummaryThroughCache(state, *y.store)) return;
  for (auto _ : state) {
    if (!SummaryThroughCache(state, *y.store)) return;
  }
}

// Summarize alone over the year's days: what a repeat costs at the least.
void BM_YearSummarizeOnly(benchmark::State& state) {
  YearDB& y = Year();
  auto [from, to] = Range();
  auto loaded = qor::daycache::Load(Context::Background(), *y.store, from, to, Opts());
  if (!loaded) {
    state.SkipWithError(loaded.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    qor::report::Summary s = qor::report::Summarize(*loaded, kFrom, kTo);
    benchmark::DoNotOptimize(s);
  }
}

// What `qor mcp`'s summarize_day pays over 154 days once they are built:
// its read-only store over the kept days, with its own memory of the days.
void BM_McpSummarize154DaysCached(benchmark::State& state) {
  YearDB& y = Year();
  auto zone = qor::tz::Load(kZone).value();
  auto range = qor::report::ParseRange("2024-06-01", "2024-11-01", zone);
  if (!range) std::abort();
  if (!LoadThroughCache(state, *y.store)) return;  // the tracker built the year
  auto ro = qor::store::Open(Context::Background(), YearDBPath(), true);
  if (!ro) {
    state.SkipWithError(ro.error().Message().c_str());
    return;
  }
  qor::daycache::Memory memory;
  size_t days = 0;
  for (auto _ : state) {
    auto loaded = qor::daycache::Load(Context::Background(), **ro, range->first, range->second, Opts(), &memory);
    if (!loaded) {
      state.SkipWithError(loaded.error().Message().c_str());
      return;
    }
    qor::report::Summary s = qor::report::Summarize(*loaded, "2024-06-01", "2024-11-01");
    benchmark::DoNotOptimize(s);
    days = loaded->size();
    state.counters["minutes"] = static_cast<double>(s.Minutes);
  }
  state.counters["days"] = static_cast<double>(days);
}

// The same through the day cache's summary, as the summarize_day tool now
// makes it: the fold of the 154 days kept after the first call.
void BM_McpSummaryTool154DaysCached(benchmark::State& state) {
  YearDB& y = Year();
  auto zone = qor::tz::Load(kZone).value();
  auto range = qor::report::ParseRange("2024-06-01", "2024-11-01", zone);
  if (!range) std::abort();
  if (!LoadThroughCache(state, *y.store)) return;
  auto ro = qor::store::Open(Context::Background(), YearDBPath(), true);
  if (!ro) {
    state.SkipWithError(ro.error().Message().c_str());
    return;
  }
  qor::daycache::Memory memory;
  // The first call folds the days; the ones measured find the fold.
  if (!qor::daycache::Summarize(Context::Background(), **ro, range->first, range->second, Opts(), "2024-06-01",
                                "2024-11-01", &memory)) {
    state.SkipWithError("the first summary failed");
    return;
  }
  for (auto _ : state) {
    auto s = qor::daycache::Summarize(Context::Background(), **ro, range->first, range->second, Opts(), "2024-06-01",
                                      "2024-11-01", &memory);
    if (!s) {
      state.SkipWithError(s.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(*s);
    state.counters["days"] = static_cast<double>(s->Days.size());
    state.counters["minutes"] = static_cast<double>(s->Minutes);
  }
}


// After a restart: each measure runs in a process of its own, started for
// it, so the report meets a cold process heap and a fresh store (the OS page
// cache stays warm, for the report and its floor alike). The floor is a bare
// read of the same rows through the SQLite C API in a process of its own
// too. The kept days are those the tracker stored before.
//
// The child runs as `report_bench --restart <what> <database>` and prints the
// milliseconds its measure took and its peak resident memory in MB.
YearDB& LightYear() {
  static YearDB db(kLightOtherRows);
  return db;
}

struct Measured {
  double ms = 0;
  double max_rss_mb = 0;
};

// The child's peak resident memory (VmHWM), in MB. Its rusage would not do:
// a spawned child's peak starts from its parent's.
double PeakRSSMB() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  }
  std::fclose(f);
  return static_cast<double>(kb) / 1024;
}

std::optional<Measured> RunChild(const char* what, const std::string& db) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  const char* argv[] = {"report_bench", "--restart", what, db.c_str(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string text;
  if (rc == 0) {
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0 && text.size() < 4096;) text.append(buf, n);
  }
  ::close(out[0]);
  if (rc != 0) return std::nullopt;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  Measured m;
  if (std::sscanf(text.c_str(), "%lf %lf", &m.ms, &m.max_rss_mb) != 2) return std::nullopt;
  return m;
}

// The floor in the child: every column of the report's one query over
// [start, end), stepped through the C API, nothing kept.
int BareRead(const std::string& path, Time start, Time end) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 1;
  auto t0 = std::chrono::steady_clock::now();
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, qor::store::sql::kTimelineRows.c_str(), -1, &s, nullptr) != SQLITE_OK) return 1;
  sqlite3_bind_int64(s, 1, start.UnixMilli());
  sqlite3_bind_int64(s, 2, end.UnixMilli());
  int64_t sum = 0;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    const int n = sqlite3_column_count(s);
    for (int i = 0; i < n; ++i) {
      switch (sqlite3_column_type(s, i)) {
        case SQLITE_INTEGER: sum += sqlite3_column_int64(s, i); break;
        case SQLITE_FLOAT: sum += static_cast<int64_t>(sqlite3_column_double(s, i)); break;
        case SQLITE_NULL: break;
        default: {
          const unsigned char* t = sqlite3_column_text(s, i);
          const int len = sqlite3_column_bytes(s, i);
          if (len > 0) sum += t[0] + t[len - 1];
        }
      }
    }
  }
  sqlite3_finalize(s);
  auto t1 = std::chrono::steady_clock::now();
  sqlite3_close(db);
  if (rc != SQLITE_DONE) return 1;
  benchmark::DoNotOptimize(sum);
  std::printf("%.3f %.1f\n", std::chrono::duration<double, std::milli>(t1 - t0).count(), PeakRSSMB());
  return 0;
}

std::pair<Time, Time> Bounds(const char* from, const char* to) {
  auto zone = qor::tz::Load(kZone).value();
  auto r = qor::report::ParseRange(from, to, zone);
  if (!r) std::abort();
  return {qor::timeline::DayBounds(r->first, zone).first, qor::timeline::DayBounds(r->second, zone).second};
}

constexpr const char* kMcpFrom = "2024-06-01";
constexpr const char* kMcpTo = "2024-10-31";  // 153 days

// The report in the child, as its command makes it: the year's summary as
// `qor serve` answers /api/report (malloc bounded as serve bounds it, on a
// thread of its own as a server's worker), or summarize_day as `qor mcp`
// answers its first call (a read-only store, the session's memory of days,
// on its main thread).
int Report(const std::string& what, const std::string& path) {
  const bool mcp = what == "mcp";
  if (!mcp) qor::http::BoundMalloc();
  auto st = qor::store::Open(Context::Background(), path, mcp);
  if (!st) return 1;
  const char* from_text = mcp ? kMcpFrom : kFrom;
  const char* to_text = mcp ? kMcpTo : kTo;
  auto range = qor::report::ParseRange(from_text, to_text, qor::tz::Load(kZone).value());
  if (!range) return 1;
  qor::daycache::Memory memory;
  double ms = -1;
  int64_t minutes = 0;
  auto run = [&] {
    auto t0 = std::chrono::steady_clock::now();
    auto s = qor::daycache::Summarize(Context::Background(), **st, range->first, range->second, Opts(), from_text,
                                      to_text, mcp ? &memory : nullptr);
    auto t1 = std::chrono::steady_clock::now();
    if (!s) return;
    minutes = s->Minutes;
    ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  };
  if (mcp) {
    run();
  } else {
    std::jthread worker(run);
  }
  (void)(*st)->Close();
  if (ms < 0 || minutes == 0) return 1;
  std::printf("%.3f %.1f\n", ms, PeakRSSMB());
  return 0;
}

int RestartChild(const std::string& what, const std::string& path) {
  if (what == "floor-year") return BareRead(path, Bounds(kFrom, kTo).first, Bounds(kFrom, kTo).second);
  if (what == "floor-mcp") return BareRead(path, Bounds(kMcpFrom, kMcpTo).first, Bounds(kMcpFrom, kMcpTo).second);
  if (what == "year" || what == "mcp") return Report(what, path);
  return 2;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Each iteration runs the floor and the report once, one after the other;
// the time shown is the report's, with the floor and their ratio beside it.
void AfterRestart(benchmark::State& state, YearDB& y, const char* floor, const char* what) {
  if (!LoadThroughCache(state, *y.store)) return;  // the tracker keeps the year's days
  state.counters.clear();                           // what that loaded is not measured here
  const std::string path = y.dir.Join("qor.db");
  std::vector<double> floors, reports, rss, frss;
  for (auto _ : state) {
    auto f = RunChild(floor, path);
    auto r = RunChild(what, path);
    if (!f || !r) {
      state.SkipWithError("a measuring child failed");
      return;
    }
    floors.push_back(f->ms);
    reports.push_back(r->ms);
    rss.push_back(r->max_rss_mb);
    frss.push_back(f->max_rss_mb);
    state.SetIterationTime(r->ms / 1000);
  }
  state.counters["floor_ms"] = Median(floors);
  state.counters["report_ms"] = Median(reports);
  state.counters["ratio"] = Median(reports) / Median(floors);
  state.counters["floor_rss_MB"] = Median(frss);
  state.counters["peak_rss_MB"] = Median(rss);
  state.counters["db_rows"] = static_cast<double>(y.rows);
}

// The year's report, first after a restart, over the lighter year and over
// the heavier one of the benches above.
void BM_YearReportAfterRestart(benchmark::State& state) {
  AfterRestart(state, state.range(0) == 0 ? LightYear() : Year(), "floor-year", "year");
}

// summarize_day over 153 days, the first call of an MCP session.
void BM_McpSummarizeDayFirstCall(benchmark::State& state) {
  AfterRestart(state, state.range(0) == 0 ? LightYear() : Year(), "floor-mcp", "mcp");
}

BENCHMARK(BM_YearTimelineRows)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_YearForEachTimelineRow)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_YearCountingRead)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_YearLoadSummarize)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_YearLoadSummarizeParts)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_YearLoadSummarizeAfterTheQuery)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_YearCachedNothingKept)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_YearCachedFirstAfterRestart)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_YearCachedRepeat)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_YearSummaryNothingKept)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_YearSummaryRepeat)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_YearSummarizeOnly)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_McpSummarize154DaysCached)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_McpSummaryTool154DaysCached)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_YearReportAfterRestart)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_McpSummarizeDayFirstCall)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--restart") return RestartChild(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
