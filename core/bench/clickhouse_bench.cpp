// The ClickHouse export of 100,000 observations (and 50,000
// classifications) from a real database to a fake server on 127.0.0.1 that
// answers 200 to every statement, run in a child process so that only the
// exporter's memory is this process's. Measured: rows per second and the
// peak resident size before and after (batches stream; nothing holds the
// whole table), beside the floor: reading the same batches from the store.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_util.hpp"
#include "internal/http/server.hpp"
#include "internal/sink/clickhouse/clickhouse.hpp"
#include "internal/store/store.hpp"

namespace {

using qor::Context;

constexpr int kObservations = 100'000;

int g_fake_port = 0;

void Exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "setup: %s\n", err ? err : "?");
    std::abort();
  }
}

long PeakKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// The database, made once: window rows a minute apart with titles and
// extras of a usual size, every second one classified.
struct ExportDB {
  qor::bench::TempDir dir{"qor-clickhouse-bench"};
  std::unique_ptr<qor::store::Store> store;

  ExportDB() {
    const std::string path = dir.Join("qor.db");
    {
      auto made = qor::store::Open(Context::Background(), path, false);
      if (!made) std::abort();
      (void)(*made)->Close();
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
    Exec(db, "PRAGMA synchronous = OFF");
    Exec(db, "BEGIN");
    Exec(db, "INSERT INTO sources (id, title, created_at, updated_at) VALUES ('window', 'Window', 0, 0)");
    Exec(db, "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                 std::to_string(kObservations - 1) +
                 ") INSERT INTO observations (ts, host, source, kind, app, title, screenshot_ref, extra) SELECT "
                 "1718409600000 + i * 60000, 'host', 'window', 'focus', "
                 "CASE i % 4 WHEN 0 THEN 'Editor' WHEN 1 THEN 'Terminal' WHEN 2 THEN 'Browser' ELSE 'Mail' END, "
                 "'Fix PROJ-' || (i / 50) || ' in parser_' || (i % 97) || '.cpp — qor', 'shots/' || i || '.jpg', "
                 "'{\"pid\":' || (1000 + i % 7) || ',\"branch\":\"feature/PROJ-' || (i / 50) || '\"}' FROM n");
    Exec(db,
         "INSERT INTO classifications (observation_id, ts, provider, model, category, activity, task_id, confidence) "
         "SELECT id, ts + 1000, 'builtin', 'm', 'coding', 'working on ' || title, 'PROJ-' || (id / 50), 0.8 "
         "FROM observations WHERE id % 2 = 0");
    Exec(db, "COMMIT");
    sqlite3_close(db);
    auto s = qor::store::Open(Context::Background(), path, false);
    if (!s) std::abort();
    store = std::move(*s);
  }
};

ExportDB& DB() {
  static ExportDB db;
  return db;
}

void BM_ExportToFake(benchmark::State& state) {
  ExportDB& db = DB();
  qor::config::ClickHouse settings{.Enabled = true,
                                   .URL = "http://127.0.0.1:" + std::to_string(g_fake_port),
                                   .Database = "qor"};
  long before = PeakKiB();
  int64_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string state_path = db.dir.Join("sinks/clickhouse.json");
    std::filesystem::remove(state_path);
    auto exporter = qor::clickhouse::New(
        *db.store, [&] { return settings; }, state_path, "bench-host", qor::log::Logger::Discard());
    state.ResumeTiming();
    qor::Status st = exporter->Export(Context::Background());
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
    auto status = exporter->Status();
    if (status.Observations != kObservations) {
      state.SkipWithError(("sent " + std::to_string(status.Observations) + " observations").c_str());
      return;
    }
    rows += status.Observations;
    state.counters["classifications"] = static_cast<double>(status.Classifications);
  }
  state.counters["obs_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.counters["peak_before_MB"] = before / 1024.0;
  state.counters["peak_after_MB"] = PeakKiB() / 1024.0;
}
BENCHMARK(BM_ExportToFake)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The floor: the same batches read from the store, nothing sent.
void BM_ReadBatches(benchmark::State& state) {
  ExportDB& db = DB();
  Context ctx;
  int64_t rows = 0;
  for (auto _ : state) {
    int64_t mark = 0;
    for (;;) {
      auto batch = db.store->ObservationsAfter(ctx, mark, qor::clickhouse::kBatchRows);
      if (!batch) {
        state.SkipWithError(batch.error().Message().c_str());
        return;
      }
      if (batch->empty()) break;
      mark = batch->back().ID;
      rows += static_cast<int64_t>(batch->size());
      benchmark::DoNotOptimize(*batch);
    }
    mark = 0;
    for (;;) {
      auto batch = db.store->ClassificationsAfter(ctx, mark, qor::clickhouse::kBatchRows);
      if (!batch || batch->empty()) break;
      mark = batch->back().ID;
      benchmark::DoNotOptimize(*batch);
    }
  }
  state.counters["obs_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadBatches)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The fake: 200 and an empty body for every request, in a process of its
// own; it sends the port down the pipe and ends with SIGTERM.
[[noreturn]] void ServeFake(int out) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  qor::http::ServerOptions o;
  o.max_body_bytes = 64 * 1024 * 1024;
  qor::http::Server server([](qor::http::Request&, qor::http::Response& res) { res.status = 200; }, o);
  auto l = qor::http::ListenTCP("127.0.0.1", 0);
  if (!l) std::_Exit(1);
  int port = l->Port();
  if (!server.Serve(std::move(*l))) std::_Exit(1);
  if (::write(out, &port, sizeof port) != sizeof port) std::_Exit(1);
  int sig = 0;
  sigwait(&set, &sig);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  int p[2];
  if (::pipe(p) != 0) return 1;
  // Forked before this process has threads.
  pid_t child = ::fork();
  if (child == 0) {
    ::close(p[0]);
    ServeFake(p[1]);
  }
  ::close(p[1]);
  if (::read(p[0], &g_fake_port, sizeof g_fake_port) != sizeof g_fake_port) return 1;
  ::close(p[0]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  return 0;
}
