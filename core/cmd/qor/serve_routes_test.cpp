// qor serve's data, report and control routes from the built binary, over
// observations stored by qor emit and a rules file: the answers a client of
// the HTTP API sees, with the AI off.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/qor/serve_fixture_test.hpp"
#include "internal/base/file.hpp"
#include "internal/base/json.hpp"

namespace qor::cmd {
namespace {

namespace fs = std::filesystem;

// A past day, so that the whole of it counts; the server's clock is UTC.
constexpr const char* kDay = "2025-03-03";

// serve runs in the test's folder with its data folder named relative to
// it, is stopped with SIGINT, and its zone is the test's (UTC unless set).
class ServeRoutes : public ServeFixture {
 protected:
  void SetUp() override {
    ServeFixture::SetUp();
    options_ = {.relative_data = "qor/data", .tz = "UTC", .interrupt_at_teardown = true};
  }

  // The answer's JSON; a test failure (and null) when it is none.
  static Json Body(const http::Response& r) {
    auto j = ParseJSON(r.body);
    EXPECT_TRUE(j.has_value()) << r.body;
    return j ? *j : Json();
  }
};

TEST_F(ServeRoutes, AnswersOverEmittedObservationsAndRules) {
  // Two tasks: one found in the editor's title by a task pattern, one given
  // by a rule; the first has a title from the tracker, the second is named
  // after its activity.
  ASSERT_TRUE(WriteFile(cfg_ + "/rules.toml",
                        "task_patterns = [\"ABC-[0-9]+\"]\n"
                        "[[rule]]\nname = \"planning\"\ntitle = \"planning\"\ncategory = \"meeting\"\n"
                        "activity = \"Sprint planning\"\ntask = \"ABC-2\"\n"
                        "[[rule]]\nname = \"editor\"\napp = \"code\"\ncategory = \"coding\"\n"
                        "activity = \"Edits the parser\"\n",
                        0600)
                  .has_value());
  const std::string day = kDay;
  Emit({"--source", "jira", "--kind", "issue-update", "--title", "ABC-1 Fix the parser", "--ts",
        day + "T08:00:00Z", "--extra", R"({"key":"ABC-1","summary":"Fix the parser"})"});
  for (const char* t : {"09:00", "09:01", "09:02"}) {
    Emit({"--source", "window", "--kind", "snapshot", "--app", "Code", "--title", "ABC-1 parser.cpp", "--ts",
          day + "T" + t + ":00Z"});
  }
  for (const char* t : {"09:03", "09:04"}) {
    Emit({"--source", "window", "--kind", "snapshot", "--app", "Firefox", "--title", "Sprint planning call",
          "--ts", day + "T" + t + ":00Z"});
  }
  if (HasFatalFailure()) return;
  StartServe();
  if (HasFatalFailure()) return;

  {
    SCOPED_TRACE("day");
    auto r = Api("GET", "/api/day?date=" + day);
    ASSERT_EQ(r.status, 200) << r.body;
    Json j = Body(r);
    EXPECT_EQ(j["day"], day);
    EXPECT_EQ(j["observations"], 6);
    EXPECT_EQ(j["segments"], Json::parse(R"([
      {"start":540,"end":543,"category":"coding","app":"Code","task":"ABC-1"},
      {"start":543,"end":545,"category":"meeting","app":"Firefox","task":"ABC-2"}])"))
        << r.body;
    EXPECT_EQ(j["task_titles"], Json::parse(R"({"ABC-1":"Fix the parser","ABC-2":"Sprint planning"})"))
        << r.body;
  }
  {
    SCOPED_TRACE("report");
    auto r = Api("GET", "/api/report?from=" + day + "&to=" + day);
    ASSERT_EQ(r.status, 200) << r.body;
    Json j = Body(r);
    EXPECT_EQ(j["minutes"], 5) << r.body;
    EXPECT_EQ(j["in_tasks"], 5);
    std::vector<std::pair<std::string, int64_t>> tasks;
    for (auto& t : j["tasks"]) tasks.emplace_back(t["task"], t["minutes"]);
    EXPECT_EQ(tasks, (std::vector<std::pair<std::string, int64_t>>{{"ABC-1", 3}, {"ABC-2", 2}})) << r.body;
  }
  {
    SCOPED_TRACE("billing");
    // Rounded up to the quarter hour at 80 an hour.
    auto r = Api("GET", "/api/report/billing?from=" + day + "&to=" + day + "&up=1&rate=80");
    ASSERT_EQ(r.status, 200) << r.body;
    Json j = Body(r);
    EXPECT_EQ(j["lines"], Json::parse(R"([
      {"day":")" + day + R"(","task":"ABC-1","minutes":3,"hours":0.25,"amount":20.0},
      {"day":")" + day + R"(","task":"ABC-2","minutes":2,"hours":0.25,"amount":20.0}])"))
        << r.body;
  }
  {
    SCOPED_TRACE("export");
    auto r = Api("GET", "/api/report/export?what=billing&from=" + day + "&to=" + day + "&up=1&rate=80");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.rfind("\xEF\xBB\xBF", 0), 0u) << r.body;
    EXPECT_EQ(r.headers.Get("Content-Disposition"), "attachment; filename=\"qor-billing-" + day + ".csv\"");
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_NE(r.body.find("ABC-1"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("ABC-2"), std::string::npos) << r.body;
  }

  // Refusals, each with its exact text.
  struct Refusal {
    std::string method, path, body;
    int status;
    std::string error;
  };
  for (const Refusal& c : std::vector<Refusal>{
           {"GET", "/api/observations?limit=0", "", 400, "limit must be a positive integer"},
           {"POST", "/api/recording/pause", R"({"minutes":10081})", 400,
            "minutes must be between 0 (until resumed) and 10080 (a week)"},
           {"PUT", "/api/autostart", "{}", 400, "\"enabled\" is required"},
       }) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto r = Api(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Body(r), Json({{"error", c.error}}));
  }

  // Ingest is skipped while paused and stored again after the resume.
  const std::string note = R"({"source":"cli","kind":"note","title":"by hand","id":99})";
  {
    SCOPED_TRACE("paused");
    auto p = Api("POST", "/api/recording/pause", R"({"minutes":0})");
    ASSERT_EQ(p.status, 200) << p.body;
    auto r = Api("POST", "/api/ingest", note);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Body(r)["skipped"], "paused") << r.body;
  }
  {
    SCOPED_TRACE("resumed");
    auto p = Api("POST", "/api/recording/resume");
    ASSERT_EQ(p.status, 200) << p.body;
    auto r = Api("POST", "/api/ingest", note);
    ASSERT_EQ(r.status, 201) << r.body;
    Json j = Body(r);
    EXPECT_FALSE(j.contains("skipped")) << r.body;
    // A new id after the six emitted, not the one the client asked for.
    ASSERT_TRUE(j["observation"]["id"].is_number_integer()) << r.body;
    EXPECT_GT(j["observation"]["id"].get<int64_t>(), 6) << r.body;
    EXPECT_NE(j["observation"]["id"], 99) << r.body;
    EXPECT_EQ(j["observation"]["title"], "by hand");
  }
  {
    SCOPED_TRACE("mcp");
    auto r = Api("GET", "/api/mcp");
    ASSERT_EQ(r.status, 200) << r.body;
    Json j = Body(r);
    EXPECT_EQ(j["args"], Json::array({"mcp"}));
    EXPECT_EQ(j["env"]["QOR_DATA_DIR"], fs::canonical(data_).string()) << r.body;
    EXPECT_EQ(j["env"]["QOR_CONFIG_DIR"], cfg_) << r.body;
  }
}

// Days on which the clocks change count the time that passed: no minute for
// the hour that was skipped, every minute of the hour that repeated.
TEST_F(ServeRoutes, DaylightSavingDaysCountRealTime) {
  options_.tz = "Europe/Berlin";
  StartServe();
  if (HasFatalFailure()) return;
  auto window = [&](const std::string& ts) {
    auto r = Api("POST", "/api/ingest",
                 Json{{"source", "window"}, {"kind", "snapshot"}, {"app", "Code"}, {"title", "ABC-7 main.cpp"},
                      {"ts", ts}}
                     .dump());
    ASSERT_EQ(r.status, 201) << r.body;
  };
  // 01:58 and 01:59 before the change, 03:00 and 03:01 after it.
  for (const char* ts : {"2026-03-29T01:58:00+01:00", "2026-03-29T01:59:00+01:00", "2026-03-29T03:00:00+02:00",
                         "2026-03-29T03:01:00+02:00"}) {
    window(ts);
  }
  // 02:10 to 02:14 in both passes of the repeated hour.
  for (int m = 10; m < 15; ++m) {
    window(fmt::format("2026-10-25T02:{}:00+02:00", m));
    window(fmt::format("2026-10-25T02:{}:00+01:00", m));
  }
  if (HasFatalFailure()) return;

  Json spring = Body(Api("GET", "/api/day?date=2026-03-29"));
  EXPECT_EQ(spring["segments"], Json::parse(R"([
    {"start":118,"end":120,"category":"","app":"Code","task":"ABC-7"},
    {"start":180,"end":182,"category":"","app":"Code","task":"ABC-7"}])"))
      << spring.dump();
  EXPECT_EQ(spring["pauses"], Json::array());
  Json report = Body(Api("GET", "/api/report?from=2026-03-29"));
  EXPECT_EQ(report["minutes"], 4) << report.dump();
  Json bill = Body(Api("GET", "/api/report/billing?from=2026-03-29&round=1"));
  EXPECT_EQ(bill["lines"][0]["minutes"], 4) << bill.dump();
  EXPECT_EQ(bill["hours"], 0.07) << bill.dump();

  Json autumn = Body(Api("GET", "/api/day?date=2026-10-25"));
  EXPECT_EQ(autumn["segments"], Json::parse(R"([
    {"start":130,"end":135,"category":"","app":"Code","task":"ABC-7"},
    {"start":130,"end":135,"category":"","app":"Code","task":"ABC-7"}])"))
      << autumn.dump();
  Json both = Body(Api("GET", "/api/report?from=2026-10-25"));
  EXPECT_EQ(both["minutes"], 10) << both.dump();
  Json days = Body(Api("GET", "/api/days?from=2026-03-29&to=2026-03-29"));
  EXPECT_EQ(days["days"][0]["minutes"], 4) << days.dump();
}

// Observations imported after newer ones have ids out of time order; paging
// with before_id still walks every one of them once, newest first.
TEST_F(ServeRoutes, PagingByBeforeIDSeesEveryObservation) {
  StartServe();
  if (HasFatalFailure()) return;
  constexpr int kCount = 128;
  for (int i = 0; i < kCount; ++i) {
    // A time order that the id order (the order of storing) scrambles.
    const int minute = (i * 37) % kCount;
    auto r = Api("POST", "/api/ingest",
                 Json{{"source", "cli"},
                      {"kind", "note"},
                      {"title", std::to_string(i)},
                      {"ts", fmt::format("2025-03-03T{:02d}:{:02d}:00Z", minute / 60, minute % 60)}}
                     .dump());
    ASSERT_EQ(r.status, 201) << r.body;
  }
  std::vector<int64_t> seen;
  std::string cursor;
  for (int page = 0; page < 2 * kCount; ++page) {
    Json j = Body(Api("GET", "/api/observations?limit=10" + cursor));
    if (j["observations"].empty()) break;
    for (const Json& o : j["observations"]) seen.push_back(o["id"]);
    cursor = "&before_id=" + std::to_string(seen.back());
  }
  std::vector<int64_t> all;
  const Json listing = Body(Api("GET", "/api/observations?limit=1000"));
  for (const Json& o : listing["observations"]) all.push_back(o["id"]);
  EXPECT_EQ(all.size(), static_cast<size_t>(kCount));
  EXPECT_EQ(seen, all);
}

}  // namespace
}  // namespace qor::cmd
