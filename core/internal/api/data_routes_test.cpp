// The data and report routes over a real store with a seeded fortnight, a
// real pipeline for ingest and sealed screenshots on disk, served on
// 127.0.0.1.
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/api/api.hpp"
#include "internal/api/testutil_test.hpp"
#include "internal/base/file.hpp"
#include "internal/base/text.hpp"
#include "internal/doctor/doctor.hpp"
#include "internal/http/content.hpp"
#include "internal/api/data.hpp"
#include "internal/pipeline/pipeline.hpp"
#include "internal/report/billing.hpp"
#include "internal/report/csv.hpp"
#include "internal/report/report.hpp"
#include "internal/rules/rules.hpp"
#include "internal/screenshots/vault.hpp"
#include "internal/store/store.hpp"
#include "internal/timeline/timeline.hpp"
#include "testing/faultvfs/faultvfs.hpp"

namespace qor::api {
namespace {

using testing::ErrorOf;
using testing::LiveServer;

// Parses the response body as JSON; a body that does not parse records a non-fatal failure showing
// the raw body and yields an empty Json, so the calling test goes on to report its own mismatches.
Json BodyOf(const http::Response& res) {
  auto v = ParseJSON(res.body);
  EXPECT_TRUE(v.has_value()) << res.body;
  return v ? *v : Json();
}

// Local wall-clock time of a date, as the routes read days.
Time Local(int64_t y, int m, int d, int hour, int minute = 0) {
  // Seeds are built from local civil times because the routes group observations by local day;
  // seeding in UTC could put an observation on the wrong day on machines outside UTC.
  return timeline::LocalZone()->FromCivil(tz::Civil{.year = y, .month = m, .day = d, .hour = hour, .minute = minute});
}

// The fake with what these routes need for real: ingest through a pipeline
// over the fake's store, screenshots read through a vault that seals, and a
// rules watcher on a clock the test moves.
class DataService : public testing::FakeService {
 public:
  // The vault keeps its key in the fake's data directory, and the watcher reads rules.toml through
  // a clock lambda that reads clock_ each time it is called. pipe_ is built in the body because it
  // needs vault_, which the initializer list sets up first.
  DataService()
      : vault_(std::make_shared<screenshots::Vault>(DataDir() + "/screenshots.key", [] { return true; })),
        watcher_(DataDir() + "/rules.toml", [this] { return clock_; }) {
    pipeline::Options o;
    o.Store = &Store();
    o.ShotsDir = ShotsDir();
    o.Host = "test-host";
    o.Vault = vault_;
    pipe_ = std::make_unique<pipeline::Pipeline>(std::move(o));
  }

  // Ingest goes through the real pipeline rather than the fake, so the ingest tests see the
  // pipeline's own validation, pause skipping and id assignment.
  Result<pipeline::IngestResult> Ingest(const Context& ctx, model::Observation o) override {
    return pipe_->Ingest(ctx, std::move(o));
  }
  // Resolves the ref under ShotsDir, stats the file for its modification time (nanoseconds
  // included), then reads the bytes through the pipeline, which unseals them. Any error in one of
  // these steps is returned as it is, and the bytes are not read.
  Result<Screenshot> ReadScreenshot(const std::string& ref) override {
    QOR_ASSIGN_OR_RETURN(std::string path, pipeline::ScreenshotPath(ShotsDir(), ref));
    struct stat st{};
    // A missing file fails here with the stat errno; the screenshot test expects the route to
    // answer this case with 404 and the "file is gone" text.
    if (::stat(path.c_str(), &st) != 0) return Fail(SysError("stat", path, errno));
    QOR_ASSIGN_OR_RETURN(std::string bytes, pipe_->ReadScreenshot(ref));
    return Screenshot{std::move(bytes), *Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
  }
  rules::Watcher& Rules() override { return watcher_; }

  // Lets the watcher look at the file again.
  void Tick() { clock_ = clock_.Add(2s); }
  // Exposes the shared vault so a test can write sealed files that ReadScreenshot will later
  // unseal.
  screenshots::Vault& Vault() { return *vault_; }

  // Inserts straight into the store, skipping the pipeline, so seeded rows bypass pause checks and
  // ingest validation. The returned id is the ID held in o after the insert.
  int64_t Observe(std::string source, Time ts, std::string app, std::string title, std::string extra = "",
                  std::string shot = "") {
    model::Observation o{.TS = ts,
                         .Host = "host",
                         .Source = std::move(source),
                         .Kind = "focus",
                         .App = std::move(app),
                         .Title = std::move(title),
                         .ScreenshotRef = std::move(shot),
                         .Extra = std::move(extra)};
    auto st = Store().InsertObservation(Context::Background(), o);
    EXPECT_TRUE(st) << st.error().Message();
    return o.ID;
  }
  // Every classification gets the same provider, activity and confidence; a non-empty error makes
  // it a failed one, which the observations route still lists.
  void Classify(int64_t obs, Time at, std::string category, std::optional<std::string> task, std::string error = "") {
    model::Classification c{.ObservationID = obs,
                            .TS = at,
                            .Provider = "builtin",
                            .Category = std::move(category),
                            .Activity = "work",
                            .TaskID = std::move(task),
                            .Confidence = 0.9,
                            .Error = std::move(error)};
    auto st = Store().InsertClassification(Context::Background(), c);
    EXPECT_TRUE(st) << st.error().Message();
  }

 private:
  // Fixed start time. It changes only through Tick, so the watcher never sees time pass unless a
  // test asks for it. Declared before vault_ and watcher_, so it is set before either is built.
  Time clock_ = *Time::FromUnix(1'000'000);
  std::shared_ptr<screenshots::Vault> vault_;
  rules::Watcher watcher_;
  // Held by pointer so it can be built in the constructor body after vault_ exists.
  std::unique_ptr<pipeline::Pipeline> pipe_;
};

// Two days of work: 2025-03-03 holds 20 minutes in task ABC-123 (09:00 to
// 09:20, by the branch) whose title a Jira row gives, 2025-03-04 five
// minutes without a task (10:00 to 10:05).
class DataRoutes : public ::testing::Test {
 protected:
  // The seed is twenty window snapshots one minute apart on the 3rd (09:00 to 09:19), then one
  // jira row, then five snapshots on the 4th (10:00 to 10:04). Only the first snapshot of the 3rd
  // gets a classification.
  void SetUp() override {
    for (int i = 0; i < 20; ++i) {
      int64_t id = svc_.Observe("window", Local(2025, 3, 3, 9, i), "Editor", "parser.cpp",
                                R"({"branch":"feature/ABC-123"})");
      // Only the first snapshot carries the task, yet the day route expects one 20-minute segment
      // in ABC-123, so the other nineteen must get it from elsewhere and not from a classification
      // of their own.
      if (i == 0) svc_.Classify(id, Local(2025, 3, 3, 23), "coding", "ABC-123");
    }
    // Placed at 08:00 on the 3rd: it is counted among that day's 21 observations but forms no
    // segment of its own in the day route.
    svc_.Observe("jira", Local(2025, 3, 3, 8), "", "", R"({"key":"ABC-123","summary":"Parser rewrite"})");
    for (int i = 0; i < 5; ++i) svc_.Observe("window", Local(2025, 3, 4, 10, i), "Browser", "news");
  }

  // A wrong status is a non-fatal failure, so the body is still parsed and later checks still run.
  Json Get(std::string_view path, int want = 200) {
    http::Response res = srv_.Do("GET", path);
    EXPECT_EQ(res.status, want) << path << ": " << res.body;
    return BodyOf(res);
  }

  DataService svc_;
  // Declared after svc_, so the server starts after the service exists and is destroyed before it.
  LiveServer srv_{New(svc_)};
};

// Each case pins both the 400 status and the exact error text. /api/days and /api/report word
// their date errors differently: the report route names the bad bound and quotes its value.
TEST_F(DataRoutes, ParameterErrorsAnswer400WithTheirTexts) {
  struct Case {
    std::string path, want;
  };
  // Details the cases rely on: 2025-02-29 is refused because 2025 is no leap year.
  // 99999999999999999999 does not fit in int64 and is refused rather than wrapped. %2B decodes to
  // '+', so "+-1" and "++1" are refused while one leading plus is accepted elsewhere. 2024-01-01
  // to 2026-01-04 is 734 days apart, one more than the 733 the days test allows.
  const Case cases[] = {
      {"/api/observations?limit=0", "limit must be a positive integer"},
      {"/api/observations?limit=-3", "limit must be a positive integer"},
      {"/api/observations?limit=5x", "limit must be a positive integer"},
      {"/api/observations?before_id=0", "before_id must be a positive integer"},
      {"/api/observations?before_id=99999999999999999999", "before_id must be a positive integer"},
      {"/api/observations?since=yesterday", "since must be an RFC 3339 timestamp"},
      {"/api/observations/abc/screenshot", "bad observation id"},
      {"/api/day?date=2025-13-01", "date must be YYYY-MM-DD"},
      {"/api/day?date=2025-02-29", "date must be YYYY-MM-DD"},
      {"/api/day?date=2025-3-01", "date must be YYYY-MM-DD"},
      {"/api/report/standup?date=03/01/2025", "date must be YYYY-MM-DD"},
      // Dates no moment reaches are refused, not clamped into other days.
      {"/api/day?date=0000-01-01", "date must be YYYY-MM-DD"},
      {"/api/day?date=2262-06-01", "date must be YYYY-MM-DD"},
      {"/api/report/standup?date=1677-12-31", "date must be YYYY-MM-DD"},
      {"/api/days?from=0001-01-01&to=9999-12-31", "from and to must be YYYY-MM-DD"},
      {"/api/days?from=2261-01-01&to=2262-01-01", "from and to must be YYYY-MM-DD"},
      {"/api/report?from=0001-01-01&to=9999-12-31", "from must be YYYY-MM-DD, got \"0001-01-01\""},
      {"/api/report?from=2261-12-01&to=2262-01-01", "to must be YYYY-MM-DD, got \"2262-01-01\""},
      {"/api/days?from=2025-03-01", "from and to must be YYYY-MM-DD"},
      {"/api/days?from=2025-03-02&to=2025-03-01", "to must not be before from, and the range is at most two years"},
      {"/api/days?from=2024-01-01&to=2026-01-04", "to must not be before from, and the range is at most two years"},
      {"/api/report", "from must be YYYY-MM-DD, got \"\""},
      {"/api/report?from=2025-03-04&to=2025-03-03", "to must not be before from"},
      {"/api/report/billing?from=2025-03-03&round=0", "round must be a number of minutes, 1 to 1440"},
      {"/api/report/billing?from=2025-03-03&round=1441", "round must be a number of minutes, 1 to 1440"},
      {"/api/report/billing?from=2025-03-03&rate=-1", "rate must be a non-negative number"},
      {"/api/report/billing?from=2025-03-03&rate=abc", "rate must be a non-negative number"},
      {"/api/report/billing?from=2025-03-03&rate=nan", "rate must be a non-negative number"},
      {"/api/report/billing?from=2025-03-03&rate=%2B-1", "rate must be a non-negative number"},
      {"/api/report/billing?from=2025-03-03&rate=%2B%2B1", "rate must be a non-negative number"},
      {"/api/report/billing?from=2025-03-03&rate=1000000001", "rate must be at most 1000000000"},
      {"/api/report/billing?from=2025-03-03&rate=1e300", "rate must be at most 1000000000"},
      // The billing parameters are checked before the range, round before rate.
      {"/api/report/billing?from=bad&round=0&rate=-1", "round must be a number of minutes, 1 to 1440"},
      {"/api/report/billing?from=bad&rate=-1", "rate must be a non-negative number"},
      {"/api/report/billing?to=2025-03-03", "from must be YYYY-MM-DD, got \"\""},
      {"/api/report/export?what=pdf", "what must be segments or billing"},
      {"/api/report/export?what=segments&round=0", "round must be a number of minutes, 1 to 1440"},
      {"/api/report/export?from=2025-03-03&to=x", "to must be YYYY-MM-DD, got \"x\""},
  };
  // ErrorOf takes the error text out of the JSON error body.
  for (const Case& c : cases) {
    http::Response res = srv_.Do("GET", c.path);
    EXPECT_EQ(res.status, 400) << c.path;
    EXPECT_EQ(ErrorOf(res), c.want) << c.path;
  }
}

// Sixty git snapshots at 08:00 to 08:59 on the 5th. ids.back() is the newest and ids[0] the
// oldest.
TEST_F(DataRoutes, ObservationsNewestFirstWithClassificationsAndPaging) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 60; ++i) ids.push_back(svc_.Observe("git", Local(2025, 3, 5, 8, i), "", "commit"));
  // Failed ones too, oldest first.
  svc_.Classify(ids.back(), Local(2025, 3, 5, 12), "", std::nullopt, "model gave no answer");
  // Inserted after the failed one but dated an hour earlier. The route lists it first, so
  // classifications follow their time and not their insert order.
  svc_.Classify(ids.back(), Local(2025, 3, 5, 11), "coding", std::nullopt);

  Json all = Get("/api/observations");
  // No limit is given, so the page size is the store's default of 50, even though 86 rows exist.
  ASSERT_EQ(all["observations"].size(), 50u) << "the store's default page";
  const Json& newest = all["observations"][0];
  EXPECT_EQ(newest["id"], ids.back());
  EXPECT_EQ(newest["source"], "git");
  ASSERT_EQ(newest["classifications"].size(), 2u);
  EXPECT_EQ(newest["classifications"][0]["category"], "coding");
  EXPECT_EQ(newest["classifications"][1]["error"], "model gave no answer");
  // ids[58] has no classifications; the field must be an empty array, not null.
  EXPECT_EQ(all["observations"][1]["classifications"], Json::array()) << "never null";

  // before_id is exclusive and pages run newest first: before ids[10] with limit 5 gives ids[9]
  // down to ids[5].
  Json page = Get("/api/observations?source=git&limit=5&before_id=" + std::to_string(ids[10]));
  std::vector<int64_t> got;
  for (const Json& o : page["observations"]) got.push_back(o["id"]);
  EXPECT_EQ(got, (std::vector<int64_t>{ids[9], ids[8], ids[7], ids[6], ids[5]}));

  // since is inclusive. From 08:57 only ids[57..59] qualify, newest first, so ids[57] comes last.
  // limit=5000 is accepted.
  Json since = Get("/api/observations?limit=5000&since=" + Local(2025, 3, 5, 8, 57).Format());
  ASSERT_EQ(since["observations"].size(), 3u);
  EXPECT_EQ(since["observations"][2]["id"], ids[57]);

  // The newest window row is the Browser snapshot on the 4th. The git rows are newer, but the
  // source filter leaves them out.
  Json window = Get("/api/observations?source=window&limit=1");
  ASSERT_EQ(window["observations"].size(), 1u);
  EXPECT_EQ(window["observations"][0]["app"], "Browser");
}

TEST_F(DataRoutes, SourcesDayAndDays) {
  // Only sources seeded in SetUp appear, in name order; this test adds no git rows.
  Json sources = Get("/api/sources");
  std::vector<std::string> names;
  for (const Json& s : sources["sources"]) names.push_back(s["id"]);
  EXPECT_EQ(names, (std::vector<std::string>{"jira", "window"}));

  Json day = Get("/api/day?date=2025-03-03");
  EXPECT_EQ(day["day"], "2025-03-03");
  // Counts every observation of the day, the jira row included: 20 + 1 = 21.
  EXPECT_EQ(day["observations"], 21);
  ASSERT_EQ(day["segments"].size(), 1u) << day.dump();
  // Segment bounds are minutes from local midnight: 09:00 is 9 × 60 = 540, and twenty minutes
  // later is 560.
  EXPECT_EQ(day["segments"][0]["start"], 540);
  EXPECT_EQ(day["segments"][0]["end"], 560);
  EXPECT_EQ(day["segments"][0]["task"], "ABC-123");
  EXPECT_EQ(day["task_titles"], Json::parse(R"({"ABC-123": "Parser rewrite"})"));

  // Without a date the route uses today's local date, compared with a clock read after the
  // request.
  Json today = Get("/api/day");
  tz::Civil now = timeline::LocalZone()->ToCivil(Time::Now());
  char want[16];
  std::snprintf(want, sizeof want, "%04lld-%02d-%02d", static_cast<long long>(now.year), now.month, now.day);
  // Around midnight the route may have read the next day.
  if (today["day"] != want) {
    tz::Civil later = timeline::LocalZone()->ToCivil(Time::Now());
    std::snprintf(want, sizeof want, "%04lld-%02d-%02d", static_cast<long long>(later.year), later.month, later.day);
  }
  EXPECT_EQ(today["day"], want);

  // Both ends are inclusive, and a day with nothing on it is still listed, with 0 minutes.
  Json days = Get("/api/days?from=2025-03-02&to=2025-03-04");
  EXPECT_EQ(days["days"], Json::parse(R"([{"day": "2025-03-02", "minutes": 0}, {"day": "2025-03-03", "minutes": 20},
                                          {"day": "2025-03-04", "minutes": 5}])"));
  // 2024 has 366 days and 2025 has 365, so 2024-01-01 to 2026-01-01 is 731 days, and to 2026-01-03
  // is 733; an inclusive list of 734 entries.
  Json two_years = Get("/api/days?from=2024-01-01&to=2026-01-03");
  EXPECT_EQ(two_years["days"].size(), 734u) << "733 days apart is allowed";

  // The last snapshot of a stretch counts for the window connector's
  // interval.
  config::Config slower = config::Defaults();
  // Five snapshots 10:00 to 10:04: the first four count a minute each up to the next one, and the
  // last counts the connector's interval. With 300 s that is 4 + 5 = 9; the defaults give 5, so
  // there the last snapshot counts one minute.
  slower.Connectors["window"].IntervalSecs = 300;
  svc_.SetLive(slower);
  EXPECT_EQ(Get("/api/days?from=2025-03-04&to=2025-03-04")["days"][0]["minutes"], 9);
}

TEST_F(DataRoutes, ReportStandupAndBilling) {
  // minutes is 20 + 5 over both days, and in_tasks is only the 20 in ABC-123.
  Json summary = Get("/api/report?from=2025-03-03&to=2025-03-04");
  EXPECT_EQ(summary["from"], "2025-03-03");
  EXPECT_EQ(summary["to"], "2025-03-04");
  EXPECT_EQ(summary["minutes"], 25);
  EXPECT_EQ(summary["in_tasks"], 20);
  ASSERT_EQ(summary["tasks"].size(), 1u);
  EXPECT_EQ(summary["tasks"][0]["task"], "ABC-123");
  EXPECT_EQ(Get("/api/report?from=2025-03-04")["to"], "2025-03-04") << "an empty to is from";

  // previous is the nearest earlier day with activity; the 3rd for the 4th.
  Json standup = Get("/api/report/standup?date=2025-03-04");
  EXPECT_EQ(standup["date"], "2025-03-04");
  EXPECT_EQ(standup["previous"]["day"], "2025-03-03");
  EXPECT_EQ(standup["today"]["minutes"], 5);
  // The digest looks back seven calendar days: from the 11th the 4th is in
  // reach, from the 12th nothing is.
  EXPECT_EQ(Get("/api/report/standup?date=2025-03-11")["previous"]["day"], "2025-03-04");
  // Beyond reach the key is left out entirely rather than set to null.
  EXPECT_FALSE(Get("/api/report/standup?date=2025-03-12").contains("previous"));

  // 20 minutes rounded to 15: up gives 30 (0.5 h), nearest 15 (0.25 h).
  struct Case {
    std::string query;
    double hours, amount;
  };
  // With no round the result matches round=15, so 15 is the default. up is true for "1" and "true"
  // only; "TRUE" falls back to nearest rounding (0.25 h). With round=60 and up, 20 minutes become
  // 1 h, times 80.5 = 80.5. A task filter that misses gives 0 h. Repeated task parameters are
  // combined, so ABC-123 counts again, and with no rate the amount is absent, which value() reads
  // as 0.
  const Case cases[] = {
      {"up=1&rate=80", 0.5, 40},
      {"up=1&rate=%2B80", 0.5, 40},
      {"up=true&rate=80&round=15", 0.5, 40},
      {"up=TRUE&rate=80", 0.25, 20},
      {"rate=80", 0.25, 20},
      {"up=1&round=60&rate=80.5", 1, 80.5},
      {"up=1&task=OTHER-1", 0, 0},
      {"up=1&task=OTHER-1&task=ABC-123", 0.5, 0},
  };
  for (const Case& c : cases) {
    Json b = Get("/api/report/billing?from=2025-03-03&to=2025-03-04&" + c.query);
    EXPECT_DOUBLE_EQ(b["hours"].get<double>(), c.hours) << c.query;
    EXPECT_DOUBLE_EQ(b.value("amount", 0.0), c.amount) << c.query;
    // The five unassigned minutes on the 4th are reported whatever the task filter says.
    EXPECT_EQ(b["no_task_minutes"], 5) << c.query;
  }
}

TEST_F(DataRoutes, ExportNamesTheFileAndStartsWithTheByteOrderMark) {
  struct Case {
    std::string query, file;
    std::string first_line;
  };
  // what defaults to segments. A range with one day, or only a from, names the file after that
  // single date; a longer range joins from and to with an underscore.
  const Case cases[] = {
      {"what=billing&from=2025-03-03&up=1&rate=80", "qor-billing-2025-03-03.csv", ""},
      {"from=2025-03-03&to=2025-03-04", "qor-segments-2025-03-03_2025-03-04.csv", ""},
      {"what=segments&from=2025-03-04&to=2025-03-04", "qor-segments-2025-03-04.csv", ""},
  };
  for (const Case& c : cases) {
    http::Response res = srv_.Do("GET", "/api/report/export?" + c.query);
    ASSERT_EQ(res.status, 200) << c.query << ": " << res.body;
    EXPECT_EQ(res.ContentType(), "text/csv; charset=utf-8");
    EXPECT_EQ(res.headers.Get("Content-Disposition"), "attachment; filename=\"" + c.file + "\"");
    EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
    // The UTF-8 byte order mark, which every export begins with.
    EXPECT_EQ(res.body.substr(0, 3), "\xEF\xBB\xBF") << c.query;
  }
  http::Response billing = srv_.Do("GET", "/api/report/export?what=billing&from=2025-03-03&up=1&rate=80");
  // Row layout: date, task, minutes, hours with two decimals, then amount with two decimals; 20
  // minutes rounded up to 0.5 h at 80 gives 40.00.
  EXPECT_NE(billing.body.find("2025-03-03,ABC-123,20,0.50,40.00"), std::string::npos) << billing.body;
  // Only a from is given, so the export covers that one day and the Editor rows of the 3rd stay
  // out.
  http::Response segments = srv_.Do("GET", "/api/report/export?from=2025-03-04");
  EXPECT_NE(segments.body.find("Browser"), std::string::npos) << segments.body;
  EXPECT_EQ(segments.body.find("Editor"), std::string::npos) << "only the asked day";
}

// An export is written as its days are built, a part of the range at a
// time, in chunks: the file is the one written from all the days at once,
// for segments and for billing, and billing's own answer is the billing of
// all the days.
TEST_F(DataRoutes, ExportsAndBillingOverManyWeeksAgreeWithTheWholeRange) {
  // 23 days of nine snapshots each, at 08:00, 09:07, ... 16:56. Apps alternate with a name holding
  // a comma, and titles hold quotes, so CSV quoting is exercised. i % 3 == 0 is a meeting, and i %
  // 3 == 2 has no task; the others get T-(i % 4).
  for (int day = 5; day <= 27; ++day) {
    for (int i = 0; i < 9; ++i) {
      const int64_t id = svc_.Observe("window", Local(2025, 3, day, 8 + i, 7 * i), i % 2 ? "Editor" : "Shell, dark",
                                      "work \"" + std::to_string(day) + "\"");
      svc_.Classify(id, Local(2025, 3, day, 23), i % 3 ? "coding" : "meeting",
                    i % 3 == 2 ? std::nullopt : std::optional<std::string>("T-" + std::to_string(i % 4)));
    }
  }
  // The reference is built straight from the report library, with the same timeline options the
  // routes use, over the whole month at once.
  const timeline::Options opt = TimelineOptions(svc_);
  auto range = report::ParseRange("2025-03-01", "2025-03-31", opt.Loc);
  ASSERT_TRUE(range.has_value());
  report::StoreRows rows(svc_.Store());
  auto days = report::Load(Context::Background(), rows, range->first, range->second, opt);
  ASSERT_TRUE(days.has_value()) << ErrText(days);
  // Every calendar day of March is returned, including the empty 1st to 2nd and 28th to 31st.
  ASSERT_EQ(days->size(), 31u);

  report::StringWriter segments;
  ASSERT_TRUE(report::WriteSegmentsCSV(segments, *days).has_value());
  report::Billing billing =
      report::BuildBilling(*days, "2025-03-01", "2025-03-31", 10, true, 72.5, {"T-0", "T-1", "ABC-123"});
  report::StringWriter lines;
  ASSERT_TRUE(report::WriteBillingCSV(lines, billing).has_value());

  http::Response seg = srv_.Do("GET", "/api/report/export?from=2025-03-01&to=2025-03-31");
  ASSERT_EQ(seg.status, 200) << seg.body;
  // Streamed in chunks, so there is no Content-Length; the body must still match the one-shot
  // output byte for byte.
  EXPECT_EQ(seg.headers.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(seg.headers.Get("Content-Length"), "");
  EXPECT_EQ(seg.body, "\xEF\xBB\xBF" + segments.str());
  const std::string bill_query = "from=2025-03-01&to=2025-03-31&round=10&up=1&rate=72.5&task=T-0&task=T-1&task=ABC-123";
  http::Response bill = srv_.Do("GET", "/api/report/export?what=billing&" + bill_query);
  ASSERT_EQ(bill.status, 200) << bill.body;
  EXPECT_EQ(bill.body, "\xEF\xBB\xBF" + lines.str());
  // Both sides are parsed before comparing, so only values count and JSON formatting does not.
  EXPECT_EQ(Get("/api/report/billing?" + bill_query), Json::parse(DumpJSON(report::ToJSON(billing))));
}

TEST_F(DataRoutes, ScreenshotIsUnsealedAndServedAsContent) {
  const std::string jpeg = "\xFF\xD8\xFF\xE0 not much of an image \xFF\xD9";
  const std::string ref = "2025/03/05/shot.jpg";
  const std::string path = svc_.ShotsDir() + "/" + ref;
  // Written through the vault, so the file on disk is sealed and only ReadScreenshot's path gives
  // the plain bytes back.
  ASSERT_TRUE(svc_.Vault().WriteFile(path, jpeg));
  auto on_disk = ReadFile(path);
  ASSERT_TRUE(on_disk);
  ASSERT_TRUE(screenshots::Sealed(*on_disk)) << "the file at rest is sealed";
  // A modification time with a fraction the header cannot carry.
  const timespec times[2] = {{1741165200, 750'000'000}, {1741165200, 750'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const int64_t with = svc_.Observe("window", Local(2025, 3, 5, 9), "Editor", "x", "", ref);
  const int64_t without = svc_.Observe("window", Local(2025, 3, 5, 9, 1), "Editor", "x");
  const int64_t gone = svc_.Observe("window", Local(2025, 3, 5, 9, 2), "Editor", "x", "", "2025/03/05/gone.jpg");
  const std::string url = "/api/observations/" + std::to_string(with) + "/screenshot";

  http::Response res = srv_.Do("GET", url);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, jpeg);
  EXPECT_EQ(res.ContentType(), "image/jpeg");
  EXPECT_EQ(res.headers.Get("Cache-Control"), "private, max-age=3600");
  EXPECT_EQ(res.headers.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(res.headers.Get("Content-Length"), std::to_string(jpeg.size()));
  const std::string stamp = res.headers.Get("Last-Modified");
  EXPECT_EQ(stamp, http::FormatHTTPDate(*Time::FromUnix(1741165200)));

  // The same stamp sent back answers 304 with an empty body. Truncating gives an exact match;
  // rounding up or keeping the fraction would make the file look newer.
  http::Response again = srv_.Do("GET", url, {{"If-Modified-Since", stamp}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  http::Response older = srv_.Do("GET", url, {{"If-Modified-Since", http::FormatHTTPDate(*Time::FromUnix(1741165199))}});
  EXPECT_EQ(older.status, 200);
  EXPECT_EQ(older.body, jpeg);

  // Ranges are inclusive: 0-3 is four bytes. A start past the 30-odd bytes of content answers 416.
  http::Response part = srv_.Do("GET", url, {{"Range", "bytes=0-3"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, jpeg.substr(0, 4));
  EXPECT_EQ(part.headers.Get("Content-Range"), "bytes 0-3/" + std::to_string(jpeg.size()));
  EXPECT_EQ(srv_.Do("GET", url, {{"Range", "bytes=1000-"}}).status, 416);

  http::Response head = srv_.Do("HEAD", url);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(jpeg.size()));
  EXPECT_EQ(head.ContentType(), "image/jpeg");

  struct Case {
    std::string path;
    int status;
    std::string want;
  };
  // -5 parses as an id but matches no row, so it answers 404, while 1.5 is no integer and answers
  // 400. The gone ref points at a file never written, so the stat in ReadScreenshot fails.
  const Case cases[] = {
      {"/api/observations/999999/screenshot", 404, "no such observation"},
      {"/api/observations/-5/screenshot", 404, "no such observation"},
      {"/api/observations/" + std::to_string(without) + "/screenshot", 404, "this observation has no screenshot"},
      {"/api/observations/" + std::to_string(gone) + "/screenshot", 404,
       "the screenshot file is gone (retention cleanup?)"},
      {"/api/observations/1.5/screenshot", 400, "bad observation id"},
  };
  for (const Case& c : cases) {
    http::Response r = srv_.Do("GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(ErrorOf(r), c.want) << c.path;
  }
  EXPECT_EQ(srv_.Do("GET", "/api/observations/+" + std::to_string(with) + "/screenshot").status, 200)
      << "a sign is allowed";
}

TEST_F(DataRoutes, IngestStoresUnderANewIdOrSaysWhyItSkipped) {
  // The client's id and its screenshot_ref are both ignored: the row gets a new id and an empty
  // ref, and the answer leaves the ref out.
  http::Response stored = srv_.Do("POST", "/api/ingest", {},
                                  R"({"id": 99, "ts": "2025-03-05T12:00:00Z", "source": "script", "kind": "note",
                                      "title": "deploy", "screenshot_ref": "../../etc/passwd"})");
  ASSERT_EQ(stored.status, 201) << stored.body;
  Json got = BodyOf(stored);
  const int64_t id = got["observation"]["id"];
  EXPECT_NE(id, 99);
  EXPECT_FALSE(got["observation"].contains("screenshot_ref"));
  auto row = svc_.Store().GetObservation(Context::Background(), id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Title, "deploy");
  EXPECT_EQ(row->ScreenshotRef, "");
  EXPECT_FALSE(svc_.Store().GetObservation(Context::Background(), 99).has_value());

  // An unknown field fails JSON decoding as a whole, not just validation.
  http::Response unknown = srv_.Do("POST", "/api/ingest", {}, R"({"source": "script", "kind": "note", "colour": 1})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_TRUE(StartsWith(ErrorOf(unknown), "invalid JSON body: ")) << ErrorOf(unknown);
  http::Response invalid = srv_.Do("POST", "/api/ingest", {}, R"({"source": "Not Valid", "kind": "note"})");
  EXPECT_EQ(invalid.status, 400);
  EXPECT_TRUE(StartsWith(ErrorOf(invalid), "invalid source \"Not Valid\"")) << ErrorOf(invalid);

  // Paused from 09:00 to 11:00 that day.
  ASSERT_TRUE(svc_.Store().SyncPause(Context::Background(), *Time::Parse("2025-03-06T09:00:00Z"), true, std::nullopt));
  ASSERT_TRUE(svc_.Store().SyncPause(Context::Background(), *Time::Parse("2025-03-06T11:00:00Z"), false, std::nullopt));
  const int64_t count = *svc_.Store().CountObservations(Context::Background());
  http::Response paused =
      srv_.Do("POST", "/api/ingest", {}, R"({"ts": "2025-03-06T10:00:00Z", "source": "script", "kind": "note"})");
  // A skip answers 200 with the reason, not 201, and stores nothing.
  EXPECT_EQ(paused.status, 200) << paused.body;
  EXPECT_EQ(BodyOf(paused)["skipped"], "paused");
  EXPECT_EQ(*svc_.Store().CountObservations(Context::Background()), count) << "nothing stored";
  http::Response after =
      srv_.Do("POST", "/api/ingest", {}, R"({"ts": "2025-03-06T11:30:00Z", "source": "script", "kind": "note"})");
  EXPECT_EQ(after.status, 201) << after.body;
  EXPECT_GT(BodyOf(after)["observation"]["id"].get<int64_t>(), id);
}

// An ingest cut short by shutdown is not the client's fault: 503, so a
// script sends it again instead of dropping it as invalid.
TEST_F(DataRoutes, IngestCancelledMidwayAnswers503) {
  // Calls the handler directly, bypassing the live server, so the request can carry a context that
  // is already cancelled.
  http::Handler handler = New(svc_);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  http::Request req;
  req.method = "POST";
  req.target = req.path = "/api/ingest";
  req.context = ctx;
  req.body = R"({"ts": "2025-03-06T10:00:00Z", "source": "script", "kind": "note"})";
  const int64_t count = *svc_.Store().CountObservations(Context::Background());
  http::Response res;
  handler(req, res);
  EXPECT_EQ(res.status, 503) << res.body;
  EXPECT_NE(ErrorOf(res).find("context canceled"), std::string::npos) << ErrorOf(res);
  EXPECT_EQ(*svc_.Store().CountObservations(Context::Background()), count);
}

TEST_F(DataRoutes, RulesShowTheLastGoodSetAndTheError) {
  // With no file the route still reports the path and empty lists.
  const std::string file = svc_.DataDir() + "/rules.toml";
  Json none = Get("/api/rules");
  EXPECT_EQ(none, Json::parse(R"({"path": ")" + file + R"(", "rules": {"task_patterns": [], "rules": []}})"));

  // The ofstream temporary is flushed and closed at the end of its statement, before Tick lets the
  // watcher look at the file again.
  auto write = [&](const std::string& text) {
    std::ofstream(file, std::ios::trunc) << text;
    svc_.Tick();
  };
  write("task_patterns = ['[A-Z]+-[0-9]+']\n[[rule]]\nname = 'ed'\napp = 'Editor'\ncategory = 'coding'\n");
  Json good = Get("/api/rules");
  EXPECT_EQ(good["rules"], Json::parse(R"({"task_patterns": ["[A-Z]+-[0-9]+"],
                                           "rules": [{"name": "ed", "app": "Editor", "category": "coding"}]})"));
  EXPECT_FALSE(good.contains("error"));

  // Unparsable TOML keeps the previous rules and adds a non-empty error.
  write("[[rule]\nbroken");
  Json broken = Get("/api/rules");
  EXPECT_EQ(broken["rules"], good["rules"]) << "the last good set stays";
  ASSERT_TRUE(broken.contains("error"));
  EXPECT_FALSE(broken["error"].get<std::string>().empty());
}

TEST_F(DataRoutes, DoctorAnswers200WhateverItsChecksSay) {
  // A failed check is still served with 200; the failure is carried only in the body.
  svc_.doctor_report = doctor::Report{.Version = "1.2.3", .OS = "linux", .Arch = "amd64",
                                      .Checks = {{.Name = "database", .Status = "fail", .Detail = "broken"}}};
  Json got = Get("/api/doctor");
  EXPECT_EQ(got, Json::parse(R"({"version": "1.2.3", "os": "linux", "arch": "amd64",
                                 "checks": [{"name": "database", "status": "fail", "detail": "broken"}]})"));
}

TEST_F(DataRoutes, StoreFailuresAnswer500WithTheirText) {
  // Once the store is closed, each route's store call fails. The screenshot route answers 500 too,
  // so it reaches the store before any file lookup.
  ASSERT_TRUE(svc_.Store().Close());
  for (std::string path : {"/api/observations", "/api/observations/1/screenshot", "/api/sources",
                           "/api/day?date=2025-03-03", "/api/days?from=2025-03-03&to=2025-03-04",
                           "/api/report?from=2025-03-03", "/api/report/standup?date=2025-03-04",
                           "/api/report/billing?from=2025-03-03", "/api/report/export?from=2025-03-03"}) {
    http::Response res = srv_.Do("GET", path);
    EXPECT_EQ(res.status, 500) << path;
    EXPECT_NE(ErrorOf(res).find("clos"), std::string::npos) << path << ": " << ErrorOf(res);
  }
  http::Response ingest = srv_.Do("POST", "/api/ingest", {}, R"({"source": "script", "kind": "note"})");
  EXPECT_EQ(ingest.status, 500) << "a sound observation the store could not take is no bad request";
  EXPECT_NE(ErrorOf(ingest).find("clos"), std::string::npos) << ErrorOf(ingest);
}

// On a full disk a sound observation answers 500, so a script keeps it to
// send again; one refused for its own content still answers 400 there, and
// once there is room the same observation is stored.
TEST(IngestOnAFullDisk, StoreFailureAnswers500AndARefusalStays400) {
  // Installed before DataService is built, so the database opens through the fault disk.
  faultvfs::Disk& disk = faultvfs::Disk::Install();
  DataService svc;  // its database opened through the disk
  LiveServer srv{New(svc)};
  const std::string good = R"({"source": "script", "kind": "note", "title": "deploy"})";
  ASSERT_EQ(srv.Do("POST", "/api/ingest", {}, good).status, 201);
  const int64_t count = *svc.Store().CountObservations(Context::Background());
  // With no free space, store writes fail, while validation still refuses bad bodies with 400
  // before any write is tried.
  disk.SetFree(0);
  struct Case {
    std::string body;
    int status;
    std::string error;  // the start of the error text
  };
  const Case cases[] = {
      {good, 500, "store observation: database or disk is full"},
      {R"({"source": "Not Valid", "kind": "note"})", 400, "invalid source \"Not Valid\""},
      {R"({"source": "script", "kind": "note", "extra": [1]})", 400, "extra must be a JSON object"},
      {R"({"source": "script", "kind": "note", "colour": 1})", 400, "invalid JSON body: "},
  };
  for (const Case& c : cases) {
    http::Response r = srv.Do("POST", "/api/ingest", {}, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    EXPECT_TRUE(StartsWith(ErrorOf(r), c.error)) << c.body << ": " << ErrorOf(r);
  }
  // Space is restored. The count shows the failed ingests left no partial rows, and the same body
  // now stores.
  disk.Unlimited();
  EXPECT_EQ(*svc.Store().CountObservations(Context::Background()), count) << "nothing stored on the full disk";
  EXPECT_EQ(srv.Do("POST", "/api/ingest", {}, good).status, 201);
}

}  // namespace
}  // namespace qor::api
