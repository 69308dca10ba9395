// The API handler over a real store, served on 127.0.0.1:
// - BM_IngestEightClients: POST /api/ingest from 8 keep-alive connections
//   at once through a real pipeline, beside BM_IngestRawSQLite: single-row
//   transactions straight into the same schema (WAL, synchronous NORMAL).
//   Its requests' p50, p90 and p99 are shown with p99/p50 beside the limit
//   of 5: a tail is measured against the median of the same run.
//   Beside them, the two halves of that path alone: the same requests
//   answered without storing (BM_IngestEightClientsNoStore, what HTTP
//   allows), and the store's inserts from 8 threads without HTTP
//   (BM_StoreEightCallers, what the store allows), and 8 threads that only
//   compute, each step as long as the store's median (BM_CPUEightLoops,
//   what the machine allows any work of that length). After the runs the
//   four are printed side by side with the store's goal: p99 within 5
//   times p50 on a quiet machine, and on a loaded one within twice the
//   ratio of HTTP alone.
// - BM_DayRoute: GET /api/day of a full day (1,440 window rows and 5,000
//   others) in a 1,000,000-row database, beside BM_DayTimelineRows: the
//   bare TimelineRows query of that day.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/bench_util.hpp"
#include "internal/api/api.hpp"
#include "internal/doctor/doctor.hpp"
#include "internal/http/server.hpp"
#include "internal/pipeline/pipeline.hpp"
#include "internal/rules/rules.hpp"
#include "internal/sink/clickhouse/clickhouse.hpp"
#include "internal/store/store.hpp"
#include "testing/loopback_socket.hpp"

namespace {

using qor::Context;
using qor::Result;
using qor::Time;

// The tracker as the routes measured here need it: a real store and
// pipeline; everything else fails or is empty.
class BenchService : public qor::api::Service {
 public:
  // store_rows false answers each ingest as stored without storing it.
  explicit BenchService(const std::string& dir, bool store_rows = true)
      : dir_(dir), store_rows_(store_rows), rules_(dir + "/rules.toml") {
    auto s = qor::store::Open(Context::Background(), dir + "/qor.db", false);
    if (!s) {
      std::fprintf(stderr, "open: %s\n", s.error().Message().c_str());
      std::abort();
    }
    store_ = std::move(*s);
    // As serve's runtime does.
    if (!store_->StartCheckpointer()) std::abort();
    live_ = qor::config::Defaults();
    exporter_ = qor::clickhouse::New(
        *store_, [] { return qor::config::ClickHouse{}; }, dir + "/sinks/clickhouse.json", "bench-host",
        qor::log::Logger::Discard());
    qor::pipeline::Options o;
    o.Store = store_.get();
    o.ShotsDir = ShotsDir();
    o.Host = "bench-host";
    pipe_ = std::make_unique<qor::pipeline::Pipeline>(std::move(o));
  }

  qor::ai::Manager& AI() override { std::abort(); }
  Result<qor::pipeline::IngestResult> Capture(const Context&, bool) override { return qor::Fail("not here"); }
  qor::clickhouse::Exporter& ClickHouse() override { return *exporter_; }
  qor::config::Config Config() override {
    std::lock_guard g(mu_);
    return live_.Clone();
  }
  std::vector<qor::api::ConnectorInfo> Connectors() override { return {}; }
  std::string DataDir() override { return dir_; }
  qor::doctor::Report Doctor(const Context&) override { std::abort(); }
  Result<qor::pipeline::IngestResult> Ingest(const Context& ctx, qor::model::Observation obs) override {
    if (!store_rows_) {
      obs.ID = ++unstored_;
      qor::pipeline::IngestResult r;
      r.Observation = std::move(obs);
      return r;
    }
    return pipe_->Ingest(ctx, std::move(obs));
  }
  qor::ocr::Status OCRStatus(const Context&) override { return {}; }
  Result<qor::recording::RecordingState> Pause(qor::Duration) override { return qor::Fail("not here"); }
  Result<qor::api::Screenshot> ReadScreenshot(const std::string&) override { return qor::Fail("not here"); }
  qor::recording::RecordingState RecordingStatus(const Context&) override { return {}; }
  Result<qor::recording::RecordingState> Resume() override { return qor::Fail("not here"); }
  qor::rules::Watcher& Rules() override { return rules_; }
  Result<qor::config::Config> SetTracking(bool) override { return qor::Fail("not here"); }
  std::string ShotsDir() override { return dir_ + "/shots"; }
  qor::store::Store& Store() override { return *store_; }
  bool TrackingEnabled() override { return true; }
  Result<qor::config::Config> UpdateConfig(const qor::api::ConfigChange&) override { return qor::Fail("not here"); }
  std::string Version() override { return "bench"; }

 private:
  std::string dir_;
  const bool store_rows_;
  std::atomic<int64_t> unstored_{0};
  qor::rules::Watcher rules_;
  std::unique_ptr<qor::store::Store> store_;
  std::unique_ptr<qor::clickhouse::Exporter> exporter_;
  std::unique_ptr<qor::pipeline::Pipeline> pipe_;
  std::mutex mu_;
  qor::config::Config live_;
};

// The API handler served on a free loopback port.
struct Served {
  explicit Served(BenchService& svc) : handler(qor::api::New(svc)), server(handler) {
    auto l = qor::http::ListenTCP("127.0.0.1", 0);
    if (!l) std::abort();
    port = l->Port();
    if (!server.Serve(std::move(*l))) std::abort();
  }
  ~Served() { server.Close(); }
  qor::http::Handler handler;
  qor::http::Server server;
  int port = 0;
};

using qor::testutil::Dial;
using qor::testutil::SendAll;

// Reads one answer with a Content-Length body into *answer (head and body);
// false on a close or error.
bool ReadAnswer(int fd, std::string* buf, std::string* answer) {
  char chunk[65536];
  for (;;) {
    size_t end = buf->find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t cl = buf->find("Content-Length: ");
      size_t len = cl == std::string::npos || cl > end ? 0 : std::stoul(buf->substr(cl + 16));
      if (buf->size() >= end + 4 + len) {
        answer->assign(*buf, 0, end + 4 + len);
        buf->erase(0, end + 4 + len);
        return true;
      }
    }
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf->append(chunk, static_cast<size_t>(n));
  }
}

constexpr int kClients = 8;
constexpr int kPerClient = 500;

// Row i of a client, the same in every bench of ingest: its title and its
// extra (a JSON object).
std::string RowTitle(int client, int i) { return fmt::format("deploy {} of client {}", i, client); }
std::string RowExtra(int client, int i) {
  return fmt::format(R"({{"branch":"feature/PROJ-{}","host":"build-{}"}})", i % 40, client);
}

std::string IngestBody(int client, int i) {
  return fmt::format(R"({{"source":"script","kind":"note","app":"Terminal","title":"{}","extra":{}}})",
                     RowTitle(client, i), RowExtra(client, i));
}

// Runs the 8 callers at once, each with its kPerClient rows; false when one
// of them failed.
bool RunEight(const std::function<bool(int client)>& run) {
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      if (!run(c)) ++failed;
    });
  }
  for (auto& t : threads) t.join();
  return failed == 0;
}

void CountRates(benchmark::State& state, int64_t stored, std::optional<qor::store::Store::GroupCounts> groups) {
  state.counters["obs_per_s"] = benchmark::Counter(static_cast<double>(stored), benchmark::Counter::kIsRate);
  // Rows per committed transaction: near the 8 callers when group commit works.
  if (groups) {
    state.counters["rows_per_tx"] = groups->groups > 0 ? static_cast<double>(groups->rows) / groups->groups : 0;
  }
}

// The checkpointer's passes, those that held the store's connection, and
// its wake-ups.
void CountCheckpoints(benchmark::State& state, qor::store::Store& store) {
  qor::store::Store::CheckpointCounts n = store.Checkpoints();
  state.counters["ckpt"] = static_cast<double>(n.passes);
  state.counters["ckpt_held"] = static_cast<double>(n.held);
  state.counters["ckpt_wakeups"] = static_cast<double>(n.wakeups);
}

// The latency limit of ingest: one request in a hundred may take up to this
// many times the median of the same run, no more.
constexpr double kTailLimit = 5;

// The median and the tail of one way of ingesting, in milliseconds.
struct Tail {
  double p50 = 0;
  double p99 = 0;
  double Ratio() const { return p50 > 0 ? p99 / p50 : 0; }
};

// What the ingest benches of this run measured, for the summary after them:
// the store's tail means something only beside the HTTP path's of the same
// run, on a machine as loaded as it was then.
struct IngestFigures {
  std::optional<Tail> store;        // BM_StoreEightCallers
  std::optional<Tail> http;         // BM_IngestEightClientsNoStore
  std::optional<Tail> both;         // BM_IngestEightClients
  std::optional<Tail> cpu;          // BM_CPUEightLoops
  std::optional<double> both_rate;  // observations a second
  std::optional<double> floor_rate;  // BM_IngestRawSQLite
  double load = -1;                  // the highest load average seen at their starts
};
IngestFigures& Figures() {
  static IngestFigures f;
  return f;
}

// Notes the machine's 1-minute load average as one of the benches above
// starts.
void NoteLoad() {
  double load[1];
  if (::getloadavg(load, 1) == 1) Figures().load = std::max(Figures().load, load[0]);
}

// p50, p90 and p99 of the requests' times in milliseconds, with the ratio
// of p99 to p50 beside its limit, so that a tail shows in the same run as
// the median it is measured against.
std::optional<Tail> CountLatencies(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return std::nullopt;
  auto at = [&](double q) {
    auto nth = ms.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(ms.size() - 1));
    std::nth_element(ms.begin(), nth, ms.end());
    return *nth;
  };
  const double p50 = at(0.50), p90 = at(0.90), p99 = at(0.99);
  state.counters["p50_ms"] = p50;
  state.counters["p90_ms"] = p90;
  state.counters["p99_ms"] = p99;
  state.counters["p99/p50"] = p50 > 0 ? p99 / p50 : 0;
  state.counters["limit"] = kTailLimit;
  return Tail{p50, p99};
}

// Observations a second over the run's real time.
double Rate(int64_t stored, const std::chrono::steady_clock::time_point& began) {
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  return s > 0 ? static_cast<double>(stored) / s : 0;
}

void IngestEightClients(benchmark::State& state, bool store_rows) {
  NoteLoad();
  qor::bench::TempDir dir{"qor-api-bench"};
  BenchService svc(dir.path(), store_rows);
  Served srv(svc);
  int64_t stored = 0;
  // Each client's request times, in milliseconds.
  std::vector<std::vector<double>> latencies(kClients);
  const auto began = std::chrono::steady_clock::now();
  for (auto _ : state) {
    bool ok = RunEight([&](int c) {
      // Named, so that a profile tells the clients' share from the server's.
      ::pthread_setname_np(::pthread_self(), "bench-client");
      int fd = Dial(srv.port);
      if (fd < 0) return false;
      std::string buf;
      std::string answer;
      bool answered = true;
      for (int i = 0; i < kPerClient && answered; ++i) {
        std::string body = IngestBody(c, i);
        std::string req = fmt::format(
            "POST /api/ingest HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: {}\r\n\r\n{}",
            body.size(), body);
        auto sent = std::chrono::steady_clock::now();
        answered = SendAll(fd, req) && ReadAnswer(fd, &buf, &answer) && answer.rfind("HTTP/1.1 201", 0) == 0;
        latencies[c].push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
      }
      ::close(fd);
      return answered;
    });
    if (!ok) {
      state.SkipWithError("a request failed");
      return;
    }
    stored += kClients * kPerClient;
  }
  CountRates(state, stored, store_rows ? std::optional(svc.Store().GroupCommits()) : std::nullopt);
  if (store_rows) CountCheckpoints(state, svc.Store());
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::optional<Tail> tail = CountLatencies(state, std::move(all));
  if (store_rows) {
    Figures().both = tail;
    Figures().both_rate = Rate(stored, began);
  } else {
    Figures().http = tail;
  }
}

void BM_IngestEightClients(benchmark::State& state) { IngestEightClients(state, true); }
BENCHMARK(BM_IngestEightClients)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

void BM_IngestEightClientsNoStore(benchmark::State& state) { IngestEightClients(state, false); }
BENCHMARK(BM_IngestEightClientsNoStore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// The store's part alone: the same rows from 8 threads that each insert
// their next row as soon as the last is stored, as the clients above do.
void BM_StoreEightCallers(benchmark::State& state) {
  NoteLoad();
  qor::bench::TempDir dir{"qor-api-bench"};
  auto opened = qor::store::Open(Context::Background(), dir.Join("qor.db"), false);
  if (!opened) {
    state.SkipWithError(opened.error().Message().c_str());
    return;
  }
  qor::store::Store& store = **opened;
  if (!store.StartCheckpointer()) std::abort();
  int64_t stored = 0;
  std::vector<std::vector<double>> latencies(kClients);
  for (auto _ : state) {
    bool ok = RunEight([&](int c) {
      Context ctx;
      for (int i = 0; i < kPerClient; ++i) {
        auto began = std::chrono::steady_clock::now();
        qor::model::Observation o;
        o.TS = Time::Now();
        o.Host = "bench-host";
        o.Source = "script";
        o.Kind = "note";
        o.App = "Terminal";
        o.Title = RowTitle(c, i);
        o.Extra = RowExtra(c, i);
        auto inserted = store.InsertObservationUnlessPaused(ctx, o);
        if (!inserted || !*inserted) return false;
        latencies[c].push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
      }
      return true;
    });
    if (!ok) {
      state.SkipWithError("an insert failed");
      return;
    }
    stored += kClients * kPerClient;
  }
  CountRates(state, stored, store.GroupCommits());
  CountCheckpoints(state, store);
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  Figures().store = CountLatencies(state, std::move(all));
}
BENCHMARK(BM_StoreEightCallers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// No store, no I/O: 8 threads that each compute for as long as the store's
// median insert took, step after step. On a loaded machine a thread that
// keeps computing waits for the processor now and then, and the store's
// callers are such threads: this is the tail the machine gives any work of
// that length, beside which the store's own shows.
void BM_CPUEightLoops(benchmark::State& state) {
  NoteLoad();
  const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double, std::milli>(Figures().store ? Figures().store->p50 : 0.1));
  std::vector<std::vector<double>> latencies(kClients);
  for (auto _ : state) {
    RunEight([&](int c) {
      for (int i = 0; i < kPerClient; ++i) {
        const auto began = std::chrono::steady_clock::now();
        uint64_t x = 0;
        while (std::chrono::steady_clock::now() - began < step) benchmark::DoNotOptimize(x = x * 31 + 7);
        latencies[c].push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
      }
      return true;
    });
  }
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  Figures().cpu = CountLatencies(state, std::move(all));
}
BENCHMARK(BM_CPUEightLoops)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

void Check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::abort();
  }
}

void Exec(sqlite3* db, const std::string& sql) {
  Check(db, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), sql.c_str());
}

// The floor: the same rows, one autocommitted INSERT each, from one
// connection (SQLite has one writer at a time whatever the clients).
void BM_IngestRawSQLite(benchmark::State& state) {
  NoteLoad();
  qor::bench::TempDir dir{"qor-api-bench"};
  const std::string path = dir.Join("qor.db");
  {
    auto made = qor::store::Open(Context::Background(), path, false);
    if (!made) std::abort();
    (void)(*made)->Close();
  }
  sqlite3* db = nullptr;
  Check(db, sqlite3_open(path.c_str(), &db), "open");
  Exec(db, "PRAGMA journal_mode = WAL");
  Exec(db, "PRAGMA synchronous = NORMAL");
  Exec(db, "INSERT OR IGNORE INTO sources (id, created_at, updated_at) VALUES ('script', 0, 0)");
  sqlite3_stmt* ins = nullptr;
  Check(db,
        sqlite3_prepare_v2(db,
                           "INSERT INTO observations (ts, host, source, kind, app, title, extra) "
                           "VALUES (?, 'bench-host', 'script', 'note', 'Terminal', ?, ?)",
                           -1, &ins, nullptr),
        "prepare");
  int64_t stored = 0;
  const auto began = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int c = 0; c < kClients; ++c) {
      for (int i = 0; i < kPerClient; ++i) {
        std::string title = RowTitle(c, i);
        std::string extra = RowExtra(c, i);
        sqlite3_bind_int64(ins, 1, Time::Now().UnixMilli());
        sqlite3_bind_text(ins, 2, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 3, extra.c_str(), -1, SQLITE_TRANSIENT);
        Check(db, sqlite3_step(ins), "insert");
        sqlite3_reset(ins);
      }
    }
    stored += kClients * kPerClient;
  }
  Figures().floor_rate = Rate(stored, began);
  sqlite3_finalize(ins);
  sqlite3_close(db);
  state.counters["obs_per_s"] = benchmark::Counter(static_cast<double>(stored), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IngestRawSQLite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

constexpr int64_t kDayMs = 24LL * 3600 * 1000;
// 2024-06-15T00:00:00Z, the day asked for.
constexpr int64_t kDay = 1718409600000;
constexpr const char* kDate = "2024-06-15";
constexpr int kWindowRows = 1440;
constexpr int kOtherRows = 5000;
// The days before it with the same density: 156 days of 6,440 rows make
// the database's 1,004,640 rows.
constexpr int kDaysBefore = 155;

void FillDay(sqlite3* db, int64_t day) {
  const std::string d = std::to_string(day);
  Exec(db, "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
               std::to_string(kWindowRows - 1) +
               ") INSERT INTO observations (ts, host, source, kind, app, title, screenshot_ref, extra) SELECT " + d +
               " + i * 60000 + (i % 7) * 137, 'host', 'window', 'focus', "
               "CASE (i / 7) % 5 WHEN 0 THEN 'Editor' WHEN 1 THEN 'Terminal' WHEN 2 THEN 'Browser' "
               "WHEN 3 THEN 'Chat' ELSE 'Mail' END, "
               "CASE (i / 7) % 4 WHEN 0 THEN 'Fix PROJ-' || (i / 50) || ' in parser.cpp — qor' "
               "WHEN 1 THEN 'release notes' WHEN 2 THEN 'UTF-8 handling, branch view' "
               "ELSE 'inbox (' || (i % 13) || ')' END, 'shots/' || i || '.jpg', "
               "'{\"pid\":42,\"branch\":\"feature/OPS-' || (i / 200) || '\"}' FROM n");
  Exec(db, "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
               std::to_string(kOtherRows - 1) +
               ") INSERT INTO observations (ts, host, source, kind, app, title, extra) SELECT " + d + " + (i * " +
               std::to_string(kDayMs / kOtherRows) +
               "), 'host', CASE i % 3 WHEN 0 THEN 'browser' WHEN 1 THEN 'git' ELSE 'jira' END, 'visit', 'Browser', "
               "'page ' || i, '{\"url\":\"https://example.test/' || i || '\"}' FROM n");
}

// The database, made once per run: one transaction, no syncing; then the
// service opens it as the tracker would.
struct DayDB {
  qor::bench::TempDir dir{"qor-api-day-bench"};
  std::unique_ptr<BenchService> svc;
  std::unique_ptr<Served> srv;

  DayDB() {
    const std::string path = dir.Join("qor.db");
    {
      auto made = qor::store::Open(Context::Background(), path, false);
      if (!made) std::abort();
      (void)(*made)->Close();
    }
    sqlite3* db = nullptr;
    Check(db, sqlite3_open(path.c_str(), &db), "open");
    Exec(db, "PRAGMA synchronous = OFF");
    Exec(db, "BEGIN");
    Exec(db,
         "INSERT INTO sources (id, title, created_at, updated_at) VALUES "
         "('window', 'Window', 0, 0), ('browser', 'Browser', 0, 0), ('git', 'Git', 0, 0), ('jira', 'Jira', 0, 0)");
    for (int k = kDaysBefore; k >= 0; --k) FillDay(db, kDay - k * kDayMs);
    Exec(db,
         "INSERT INTO classifications (observation_id, ts, provider, model, category, activity, task_id, confidence) "
         "SELECT id, ts + 1000, 'builtin', 'm', CASE app WHEN 'Chat' THEN 'messaging' WHEN 'Mail' THEN 'messaging' "
         "WHEN 'Browser' THEN 'browsing_work' ELSE 'coding' END, 'working on ' || title, "
         "CASE WHEN id % 11 = 0 THEN 'PROJ-' || (id % 9) END, 0.5 + (id % 5) / 10.0 "
         "FROM observations WHERE source = 'window'");
    Exec(db, "COMMIT");
    sqlite3_close(db);
    svc = std::make_unique<BenchService>(dir.path());
    srv = std::make_unique<Served>(*svc);
  }
};

DayDB& Day() {
  static DayDB db;
  return db;
}

void BM_DayRoute(benchmark::State& state) {
  DayDB& d = Day();
  int fd = Dial(d.srv->port);
  const std::string req = fmt::format("GET /api/day?date={} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", kDate);
  std::string buf;
  std::string answer;
  for (auto _ : state) {
    if (!SendAll(fd, req) || !ReadAnswer(fd, &buf, &answer) || answer.rfind("HTTP/1.1 200", 0) != 0) {
      state.SkipWithError(("no answer: " + answer.substr(0, 300)).c_str());
      break;
    }
  }
  ::close(fd);
  state.counters["answer_KB"] = static_cast<double>(answer.size()) / 1024;
}
BENCHMARK(BM_DayRoute)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the store's query of the same day.
void BM_DayTimelineRows(benchmark::State& state) {
  DayDB& d = Day();
  Context ctx;
  size_t n = 0;
  for (auto _ : state) {
    auto rows = d.svc->Store().TimelineRows(ctx, *Time::FromUnixMilli(kDay), *Time::FromUnixMilli(kDay + kDayMs));
    if (!rows) {
      state.SkipWithError(rows.error().Message().c_str());
      return;
    }
    n = rows->size();
  }
  state.counters["rows"] = static_cast<double>(n);
}
BENCHMARK(BM_DayTimelineRows)->Unit(benchmark::kMillisecond)->UseRealTime();

// Where the route's time beyond the floor goes: the titles of the day's
// tasks (the PROJ and OPS keys its rows carry), looked up among the rows of
// the task sources of the whole database.
void BM_DayTaskSummaries(benchmark::State& state) {
  DayDB& d = Day();
  Context ctx;
  std::vector<std::string> keys;
  for (int i = 0; i < 9; ++i) keys.push_back("PROJ-" + std::to_string(i));
  for (int i = 0; i < 8; ++i) keys.push_back("OPS-" + std::to_string(i));
  for (auto _ : state) {
    auto got = d.svc->Store().TaskSummaries(ctx, keys);
    if (!got) {
      state.SkipWithError(got.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(*got);
  }
}
BENCHMARK(BM_DayTaskSummaries)->Unit(benchmark::kMillisecond)->UseRealTime();

// The ingest benches side by side: the store's tail beside the HTTP path's
// of the same run, against the goal that the machine's load sets, and
// ingest's rate beside its floor. A machine is loaded once its load average
// reaches half its processors: the 8 callers no longer find one each.
void PrintIngestFigures() {
  const IngestFigures& f = Figures();
  if (!f.store || !f.http) return;
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  const bool loaded = f.load >= cpus / 2.0;
  std::printf("\nIngest at %d callers in this run, load average up to %.1f on %u processors: %s\n", kClients,
              f.load, cpus, loaded ? "loaded" : "quiet");
  std::printf("  %-22s %9s %9s %9s\n", "", "p50 ms", "p99 ms", "p99/p50");
  auto row = [](const char* name, const std::optional<Tail>& t) {
    if (t) std::printf("  %-22s %9.3f %9.3f %9.1f\n", name, t->p50, t->p99, t->Ratio());
  };
  row("store alone", f.store);
  row("HTTP alone (no store)", f.http);
  row("HTTP and store", f.both);
  row("CPU alone (no store)", f.cpu);
  const double goal = loaded ? 2 * f.http->Ratio() : kTailLimit;
  std::printf("  goal, store alone: p99/p50 <= %.1f (%s): %s\n", goal,
              loaded ? "loaded: twice HTTP alone's" : "quiet", f.store->Ratio() <= goal ? "met" : "NOT MET");
  if (f.both_rate && f.floor_rate && *f.floor_rate > 0) {
    std::printf("  rate: HTTP and store %.0f obs/s beside the floor, single-row SQLite, %.0f obs/s (%.2fx)\n",
                *f.both_rate, *f.floor_rate, *f.both_rate / *f.floor_rate);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Days are read in the local zone: fix it so the seeded day is the asked one.
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  PrintIngestFigures();
  benchmark::Shutdown();
  return 0;
}
