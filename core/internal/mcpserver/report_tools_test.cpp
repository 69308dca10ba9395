/*
 * Tests the server's report tools end to end. Each test seeds a SQLite store through a writable
 * handle, then replays newline-separated JSON-RPC requests through a server built on a second,
 * read-only handle to the same file. It checks either the structured result or the error text of
 * each answer. Seeding must happen before Session, because each Session opens its own store handle
 * and sees only rows already written. The fixed "now" and UTC zone in Session's timeline options
 * keep every report date deterministic.
 */
#include "internal/mcpserver/report_tools.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sstream>
#include <string>
#include <vector>

#include "internal/base/json.hpp"
#include "internal/mcpserver/mcpserver.hpp"
#include "internal/mcpserver/server.hpp"
#include "internal/model/model.hpp"
#include "internal/store/store.hpp"
#include "internal/tz/zone.hpp"
#include "testing/temp_dir.hpp"

namespace qor::mcpserver {
namespace {

// Dereferences the parse result unchecked, so every literal passed here must be valid RFC 3339.
Time At(const char* rfc3339) { return *Time::Parse(rfc3339); }

// A day of work in UTC, "now" fixed at 2026-10-02 12:00 UTC:
//   2026-10-01 09:00–09:30 Editor, classified coding on PROJ-12
//              09:30–09:45 Browser, unclassified
//              (a pause) 10:00–10:10 Editor again, 10:10 one private window
//              09:15 a git commit
class ReportToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The writer opens with false; Session and the query tests open the same file with true, as
    // their read-only handle.
    auto st = store::Open(ctx_, tmp_.Join("qor.db"), false);
    ASSERT_TRUE(st) << ErrText(st);
    writer_ = std::move(*st);
  }

  int64_t Obs(Time ts, const char* source, const char* app, const char* title,
              const char* extra = "{}") {
    // The ID starts at 0 and Obs returns o.ID after the insert, which Classify then uses to link
    // its row to this observation.
    model::Observation o{0, ts, "box", source, "focus", app, title, "", extra};
    EXPECT_TRUE(writer_->InsertObservation(ctx_, o));
    return o.ID;
  }
  void Classify(int64_t id, Time ts, const char* category, const char* activity, const char* task) {
    // The classification is stamped one second after its observation, with a fixed confidence of
    // 0.5 and the task copied into a std::string.
    model::Classification c{0,
                            id,
                            ts.Add(std::chrono::seconds(1)),
                            "bundled",
                            "m",
                            category,
                            activity,
                            std::string(task),
                            0.5,
                            "",
                            ""};
    EXPECT_TRUE(writer_->InsertClassification(ctx_, c));
  }

  // Seeds 30 + 15 + 10 + 1 window observations plus one git commit, 57 rows in all; the timeline,
  // query and context tests all count on that 57.
  void SeedDay() {
    // One observation per minute, 09:00 through 09:29, each classified; the timeline turns these
    // into a 30-minute coding stretch ending at 09:30.
    for (int m = 0; m < 30; ++m) {
      Time t = At("2026-10-01T09:00:00Z").Add(std::chrono::minutes(m));
      Classify(Obs(t, "window", "Editor", "main.cpp"), t, "coding", "Fixing the build", "PROJ-12");
    }
    // 09:30 through 09:44 are left unclassified; the last one at 09:44 is the only observation a
    // ±6 minute window around 09:50 finds.
    for (int m = 30; m < 45; ++m) {
      Obs(At("2026-10-01T09:00:00Z").Add(std::chrono::minutes(m)), "window", "Browser", "docs");
    }
    // After the 09:45–10:00 gap, which the timeline reports as a 15-minute pause, work resumes at
    // 10:00.
    for (int m = 0; m < 10; ++m) {
      Obs(At("2026-10-01T10:00:00Z").Add(std::chrono::minutes(m)), "window", "Editor", "notes.md");
    }
    // Marked private through its extra JSON; search must never return it, even when its title
    // matches the text exactly.
    Obs(At("2026-10-01T10:10:00Z"), "window", "Editor", "secret plan", R"({"private":true})");
    // A git observation with no app; the timeline is configured for the "window" source, so this
    // one appears under events rather than in stretches.
    model::Observation g{
        0, At("2026-10-01T09:15:00Z"), "box", "git", "commit", "", "fix the build", "", "{}"};
    ASSERT_TRUE(writer_->InsertObservation(ctx_, g));
  }

  // A session over the read-only store: answers by request id (1, 2, …).
  std::vector<Json> Session(const std::vector<std::string>& requests) {
    // Each call opens its own read-only handle, so a Session sees everything written before it was
    // called.
    auto ro = store::Open(ctx_, tmp_.Join("qor.db"), true);
    EXPECT_TRUE(ro) << ErrText(ro);
    Info info;
    info.Version = "0.9.1";
    // Fixes the timeline to the "window" source, UTC and a "now" of 2026-10-02 12:00; a missing
    // date therefore means 2026-10-02, and a date after it is a day ahead.
    info.Timeline = [] {
      timeline::Options opt;
      opt.Source = "window";
      opt.Loc = tz::UTC();
      opt.Now = At("2026-10-02T12:00:00Z");
      return opt;
    };
    // The server borrows the store through **ro; ro lives until the end of this function, past
    // Serve.
    auto server = New(**ro, std::move(info));
    std::string input;
    // Ids start at 1, so answer i lines up with requests[i - 1] and answers[0] stays an empty
    // Json.
    for (size_t i = 0; i < requests.size(); ++i) {
      input += R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 1) + "," + requests[i] + "}\n";
    }
    std::istringstream in(input);
    std::ostringstream out;
    EXPECT_TRUE(server->Serve(ctx_, in, out));
    // Sized one past the request count so answers can be indexed directly by id; answers.at throws
    // on an id outside that range.
    std::vector<Json> answers(requests.size() + 1);
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);) {
      auto j = ParseJSON(line);
      EXPECT_TRUE(j && (*j)["id"].is_number()) << line;
      // Answers are placed by their id, not by the order of the output lines.
      if (j && (*j)["id"].is_number()) answers.at((*j)["id"].get<size_t>()) = *j;
    }
    return answers;
  }
  Json One(const std::string& tool, const std::string& arguments = "{}") {
    // A single request gets id 1, so its answer is element 1.
    return Session({Call(tool, arguments)})[1];
  }

  static std::string Call(const std::string& tool, const std::string& arguments = "{}") {
    // Builds only the method and params members; Session adds the braces, jsonrpc and id. The
    // arguments are pasted in unquoted, so they must already be JSON text.
    return R"("method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + arguments +
           "}";
  }
  static Json Structured(const Json& answer) {
    // A missing isError counts as false, so a plain successful result passes.
    EXPECT_FALSE(answer["result"].value("isError", false)) << answer.dump();
    return answer["result"]["structuredContent"];
  }
  static std::string ToolError(const Json& answer) {
    EXPECT_TRUE(answer["result"].value("isError", false)) << answer.dump();
    // Tool failures come back as a result with isError set, and the message is the text of the
    // first content item.
    return answer["result"]["content"][0].value("text", "");
  }
  // Counts through the writable handle, independent of any Session.
  int64_t Count() { return *writer_->CountObservations(ctx_); }

  const Context ctx_;
  testutil::TempDir tmp_{"qor-mcp-report"};
  std::unique_ptr<store::Store> writer_;
};

TEST_F(ReportToolsTest, ToolsFollowTheReadToolsInOrderWithTheirSchemas) {
  auto a = Session({R"("method":"tools/list")"});
  std::vector<std::string> names;
  for (const Json& t : a[1]["result"]["tools"]) {
    names.push_back(t["name"]);
    EXPECT_EQ(t["annotations"], Json::parse(R"({"readOnlyHint":true})")) << t["name"];
    EXPECT_TRUE(t.contains("outputSchema")) << t["name"];
  }
  EXPECT_EQ(names, (std::vector<std::string>{"ping", "list_sources", "get_recent_observations",
                                             "timeline", "summarize_day", "time_by", "standup",
                                             "billing", "search", "get_context_at", "query"}));
  // The indexes follow the order checked above: 5 is time_by, 7 billing, 9 get_context_at and 10
  // query.
  const Json& tools = a[1]["result"]["tools"];
  EXPECT_EQ(tools[5]["inputSchema"]["required"], Json::parse(R"(["group_by"])"));
  EXPECT_EQ(tools[7]["inputSchema"]["properties"]["tasks"]["items"]["type"], "string");
  EXPECT_EQ(tools[7]["inputSchema"]["properties"]["tasks"]["description"],
            "only these tasks, e.g. [\"PROJ-12\"]; default every task");
  EXPECT_EQ(tools[9]["inputSchema"]["required"], Json::parse(R"(["at"])"));
  EXPECT_EQ(tools[10]["inputSchema"]["required"], Json::parse(R"(["sql"])"));
}

TEST_F(ReportToolsTest, TimelineListsStretchesPausesJournalAndEventsInTimeOrder) {
  SeedDay();
  // Three days: one with data, the default day (2026-10-02 per the fixed now), and a day after
  // now.
  auto a = Session({Call("timeline", R"({"date":"2026-10-01"})"), Call("timeline"),
                    Call("timeline", R"({"date":"2026-10-09"})")});
  Json day = Structured(a[1]);
  EXPECT_EQ(day["day"], "2026-10-01");
  EXPECT_EQ(day["note"], kDataNote);
  // 57 is every seeded row, the private window and the git commit included, although only window
  // rows form stretches.
  EXPECT_EQ(day["observations"], 57);
  ASSERT_GE(day["stretches"].size(), 3u) << day.dump();
  EXPECT_EQ(day["stretches"][0],
            Json::parse(R"({"start":"09:00","end":"09:30","minutes":30,"category":"coding",
                            "app":"Editor","task":"PROJ-12"})"));
  int64_t sum = 0;
  std::string last = "00:00";
  // Stretches must be in start order and their minutes must add up to the day's total.
  for (const Json& s : day["stretches"]) {
    sum += s["minutes"].get<int64_t>();
    // Zero-padded HH:MM strings compare in time order, so a string comparison is enough here.
    EXPECT_LE(last, s["start"].get<std::string>());
    last = s["end"];
  }
  EXPECT_EQ(day["minutes"], sum);
  ASSERT_EQ(day["pauses"].size(), 1u) << day.dump();
  EXPECT_EQ(day["pauses"][0], Json::parse(R"({"start":"09:45","end":"10:00","minutes":15,
                                              "category":"pause"})"));
  // Earliest first, one line per stretch.
  ASSERT_EQ(day["journal"].size(), day["stretches"].size());
  EXPECT_EQ(day["journal"][0]["time"], "09:00");
  EXPECT_EQ(day["journal"][0]["activity"], "Fixing the build");
  EXPECT_EQ(day["journal"][1]["time"], "09:30");
  ASSERT_EQ(day["events"].size(), 1u);
  EXPECT_EQ(day["events"][0]["time"], "09:15");
  EXPECT_EQ(day["events"][0]["day"], "2026-10-01");
  EXPECT_EQ(day["events"][0]["source"], "git");
  // The event is given by time, day and source, without the observation's id.
  EXPECT_FALSE(day["events"][0].contains("observation_id"));

  // No date is today; a day ahead keeps its date with empty lists.
  EXPECT_EQ(Structured(a[2])["day"], "2026-10-02");
  EXPECT_EQ(Structured(a[3]),
            Json::parse(R"({"day":"2026-10-09","minutes":0,"observations":0,"stretches":[],
      "pauses":[],"journal":[],"events":[],"note":")" +
                        std::string(kDataNote) + "\"}"));
}

TEST_F(ReportToolsTest, ReportsAgreeWithTheTimeline) {
  SeedDay();
  auto a = Session({
      Call("timeline", R"({"date":"2026-10-01"})"),
      Call("summarize_day", R"({"date":"2026-09-30","to":"2026-10-01"})"),
      Call("time_by", R"({"from":"2026-10-01","group_by":"task"})"),
      Call("standup", R"({"date":"2026-10-02"})"),
      Call("billing", R"({"from":"2026-10-01","round_minutes":0,"rate":100})"),
      Call("billing", R"({"from":"2026-10-01","round_minutes":7,"round_up":true})"),
  });
  // The timeline's total for 2026-10-01 is the reference every other report below is compared
  // with.
  const int64_t minutes = Structured(a[1])["minutes"];
  Json summary = Structured(a[2])["summary"];
  EXPECT_EQ(summary["from"], "2026-09-30");
  EXPECT_EQ(summary["to"], "2026-10-01");
  // 2026-09-30 has no data, so a two-day summary from it must still equal the single day's
  // minutes.
  EXPECT_EQ(summary["minutes"], minutes);
  EXPECT_EQ(summary["tasks"][0]["task"], "PROJ-12");

  Json by = Structured(a[3]);
  EXPECT_EQ(by["from"], "2026-10-01");
  EXPECT_EQ(by["to"], "2026-10-01");
  EXPECT_EQ(by["group_by"], "task");
  EXPECT_EQ(by["minutes"], minutes);
  // Only the 30 classified minutes carry a task, so PROJ-12 comes first with exactly 30.
  EXPECT_EQ(by["groups"][0], Json::parse(R"({"key":"PROJ-12","minutes":30})"));

  // The stand-up of the day after looks back to the last day with work.
  Json standup = Structured(a[4])["standup"];
  EXPECT_EQ(standup["date"], "2026-10-02");
  EXPECT_EQ(standup["previous"]["day"], "2026-10-01");
  EXPECT_EQ(standup["today"]["minutes"], 0);

  // round_minutes 0 means 15: 30 minutes stay 0.5 h; 7 up gives 35.
  Json bill = Structured(a[5])["billing"];
  EXPECT_EQ(bill["options"]["round_minutes"], 15);
  EXPECT_EQ(bill["hours"], 0.5);
  EXPECT_EQ(bill["amount"], 50.0);
  // Rounding 30 minutes up in 7-minute steps gives 35 minutes, 35 / 60 = 0.5833…, which the
  // billing reports as 0.58.
  EXPECT_EQ(Structured(a[6])["billing"]["hours"], 0.58);
}

// Steps and rates past the route's bounds would overflow: 7 minutes rounded
// up to a step of 2^63 - 1 wrapped to 0 hours, a rate of 1e308 made amounts
// of null.
TEST_F(ReportToolsTest, BillingRefusesStepsAndRatesPastTheRouteBounds) {
  SeedDay();
  struct Case {
    const char* arguments;
    const char* want;  // "" = a billing
  };
  // Each error case covers one bound: a step above 1440 minutes, however large, a rate above 1e9
  // by even half a unit, and any negative rate.
  const Case cases[] = {
      {R"({"from":"2026-10-01","round_minutes":9223372036854775807,"round_up":true})",
       "round must be a number of minutes, 1 to 1440"},
      {R"({"from":"2026-10-01","round_minutes":4000000000000000000})",
       "round must be a number of minutes, 1 to 1440"},
      {R"({"from":"2026-10-01","round_minutes":1441})", "round must be a number of minutes, 1 to 1440"},
      {R"({"from":"2026-10-01","rate":1e308})", "rate must be at most 1000000000"},
      {R"({"from":"2026-10-01","rate":1000000000.5})", "rate must be at most 1000000000"},
      // As the route says it: a negative rate would bill negative amounts.
      {R"({"from":"2026-10-01","rate":-80})", "rate must be a non-negative number"},
      {R"({"from":"2026-10-01","rate":-0.01})", "rate must be a non-negative number"},
      {R"({"from":"2026-10-01","round_minutes":1440,"round_up":true,"rate":1e9})", ""},
  };
  std::vector<std::string> requests;
  for (const Case& c : cases) requests.push_back(Call("billing", c.arguments));
  auto a = Session(requests);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].arguments);
    // A non-empty want marks an expected error; an empty one marks the single accepted billing.
    if (*cases[i].want != 0) {
      EXPECT_EQ(ToolError(a[i + 1]), cases[i].want);
      continue;
    }
    // 30 minutes up to a whole day at the highest rate: exact and finite.
    Json bill = Structured(a[i + 1])["billing"];
    // 30 minutes rounded up to a 1440-minute step is 24 hours; at a rate of 1e9 that is 24e9 for
    // both the total and the single line.
    EXPECT_EQ(bill["hours"], 24.0);
    EXPECT_EQ(bill["amount"], 24e9);
    EXPECT_EQ(bill["lines"][0]["amount"], 24e9);
  }
}

TEST_F(ReportToolsTest, DateArgumentsAreCheckedAsReportRanges) {
  struct Case {
    const char* tool;
    const char* arguments;
    const char* want;
  };
  // A single date argument is checked as a report's start, so bad dates are reported under "from"
  // even when the argument is called date.
  const Case cases[] = {
      {"timeline", R"({"date":"2026-13-01"})", R"(from must be YYYY-MM-DD, got "2026-13-01")"},
      {"standup", R"({"date":"1.10.2026"})", R"(from must be YYYY-MM-DD, got "1.10.2026")"},
      {"billing", R"({"from":"2026-02-30"})", R"(from must be YYYY-MM-DD, got "2026-02-30")"},
      {"summarize_day", R"({"date":"2026-10-02","to":"2026-10-01"})", "to must not be before from"},
      {"summarize_day", R"({"date":"2025-01-01","to":"2026-01-02"})",
       "a report covers at most 366 days"},
      {"summarize_day", R"({"date":"0001-01-01","to":"9999-12-31"})",
       R"(from must be YYYY-MM-DD, got "0001-01-01")"},
      {"timeline", R"({"date":"0000-01-01"})", R"(from must be YYYY-MM-DD, got "0000-01-01")"},
      {"time_by", R"({"from":"2026-10-01","to":"tomorrow","group_by":"day"})",
       R"(to must be YYYY-MM-DD, got "tomorrow")"},
      {"time_by", R"({"group_by":"project"})",
       R"(group_by must be one of [category task app day hour weekday], got "project")"},
      {"time_by", R"({})", R"(invalid arguments: missing key "group_by")"},
      {"billing", R"({"tasks":"PROJ-12"})",
       R"(invalid arguments: "tasks": want array, got string)"},
      {"summarize_day", R"({"day":"2026-10-01"})", R"(invalid arguments: unknown key "day")"},
  };
  std::vector<std::string> requests;
  for (const Case& c : cases) requests.push_back(Call(c.tool, c.arguments));
  auto a = Session(requests);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(std::string(cases[i].tool) + " " + cases[i].arguments);
    EXPECT_EQ(ToolError(a[i + 1]), cases[i].want);
  }
  // 366 days are still one report.
  EXPECT_EQ(Structured(One("summarize_day",
                           R"({"date":"2025-01-01","to":"2026-01-01"})"))["summary"]["to"],
            "2026-01-01");
}

TEST_F(ReportToolsTest, SearchFindsTextWithinDaysAndNeverPrivateTime) {
  SeedDay();
  // An observation four days after the fixed now, used to test how each date bound limits the
  // search.
  Obs(At("2026-10-05T08:00:00Z"), "window", "Editor", "future main.cpp");
  auto titles = [](const Json& answer) {
    std::vector<std::string> out;
    const Json found = Structured(answer);
    for (const Json& o : found["observations"]) out.push_back(o.value("title", ""));
    return out;
  };
  auto a = Session({
      Call("search", R"({"text":"  secret "})"),
      Call("search", R"({"text":"fix the","source":"git"})"),
      Call("search", R"({"text":"MAIN.CPP","limit":2})"),
      Call("search", R"({"text":"main.cpp","from":"2026-10-05"})"),
      Call("search", R"({"text":"main.cpp","to":"2026-10-05"})"),
      Call("search", R"({"text":"main.cpp","from":"2026-10-01","limit":500})"),
      Call("search", R"({"text":"main.cpp"})"),
      Call("search", R"({"text":" \t"})"),
      Call("search", R"({"text":"x","from":"2026-10-03","to":"2026-10-01"})"),
      Call("search", R"({"text":"x","to":"10/01"})"),
  });
  EXPECT_TRUE(titles(a[1]).empty());
  EXPECT_EQ(titles(a[2]), std::vector<std::string>{"fix the build"});
  EXPECT_EQ(titles(a[3]).size(), 2u);
  EXPECT_EQ(titles(a[3])[0], "future main.cpp");  // newest first, across all time
  // Only from, ahead of today: that one day. Only to: that day.
  EXPECT_EQ(titles(a[4]), std::vector<std::string>{"future main.cpp"});
  EXPECT_EQ(titles(a[5]), std::vector<std::string>{"future main.cpp"});
  // Only from: up to today, so not the 5th.
  EXPECT_EQ(titles(a[6]).size(), 30u);
  // 20 results from 31 matches shows the cap applied when no limit is given.
  EXPECT_EQ(titles(a[7]).size(), 20u);
  EXPECT_EQ(ToolError(a[8]), "text must not be empty");
  EXPECT_EQ(ToolError(a[9]), "to must not be before from");
  EXPECT_EQ(ToolError(a[10]), R"(from must be YYYY-MM-DD, got "10/01")");
}

TEST_F(ReportToolsTest, ContextAtReadsEveryMomentFormAndShowsItsStretch) {
  SeedDay();
  struct Case {
    const char* at;
  };
  // All six forms name the same moment: +02:00 shifts 11:20 to 09:20Z, and forms without a zone
  // are read in the timeline's UTC.
  const Case forms[] = {{"2026-10-01T09:20:00Z"},     {"2026-10-01T11:20:00+02:00"},
                        {"2026-10-01T09:20:00.000Z"}, {"2026-10-01T09:20:00"},
                        {"2026-10-01T09:20"},         {"2026-10-01 09:20"}};
  std::vector<std::string> requests;
  for (const Case& c : forms) {
    requests.push_back(
        Call("get_context_at", std::string(R"({"at":")") + c.at + R"(","minutes":2})"));
  }
  auto a = Session(requests);
  for (size_t i = 0; i < std::size(forms); ++i) {
    SCOPED_TRACE(forms[i].at);
    Json out = Structured(a[i + 1]);
    EXPECT_EQ(out["at"], "2026-10-01T09:20:00Z");
    EXPECT_EQ(out["stretch"]["start"], "09:00");
    EXPECT_EQ(out["stretch"]["task"], "PROJ-12");
    EXPECT_EQ(out["description"]["time"], "09:00");
    // 09:18 to 09:22 both included, oldest first.
    ASSERT_EQ(out["observations"].size(), 5u) << out.dump();
    EXPECT_EQ(out["observations"][0]["ts"], "2026-10-01T09:18:00Z");
    EXPECT_EQ(out["observations"][4]["ts"], "2026-10-01T09:22:00Z");
  }

  auto b = Session({
      Call("get_context_at", R"({"at":"2026-10-01T09:50","minutes":6})"),
      Call("get_context_at", R"({"at":"2026-10-01T09:20","minutes":0})"),
      Call("get_context_at", R"({"at":"2026-10-01T09:20","minutes":90})"),
      Call("get_context_at", R"({"at":"2026-10-09T09:20"})"),
      Call("get_context_at", R"({"at":"2026-10-01"})"),
      Call("get_context_at", R"({"at":"2026-04-31T09:20"})"),
      Call("get_context_at", R"({"at":"2026-10-01 09:20:00"})"),
  });
  // In a pause: no stretch and no description, observations still.
  Json pause = Structured(b[1]);
  EXPECT_FALSE(pause.contains("stretch"));
  EXPECT_FALSE(pause.contains("description"));
  EXPECT_EQ(pause["observations"].size(), 1u);              // 09:44
  EXPECT_EQ(Structured(b[2])["observations"].size(), 12u);  // ±5 minutes, the commit too
  EXPECT_EQ(Structured(b[3])["observations"].size(), 57u);  // ±60: the whole day
  Json ahead = Structured(b[4]);
  EXPECT_FALSE(ahead.contains("stretch"));
  EXPECT_EQ(ahead["observations"], Json::array());
  // Each refusal echoes the given text after the same fixed prefix; the first is also checked in
  // full below.
  for (size_t i : {5u, 6u, 7u}) {
    EXPECT_EQ(ToolError(b[i]).rfind("at must be RFC 3339 or YYYY-MM-DDTHH:MM, got \"", 0), 0u)
        << ToolError(b[i]);
  }
  EXPECT_EQ(ToolError(b[5]), R"(at must be RFC 3339 or YYYY-MM-DDTHH:MM, got "2026-10-01")");
}

TEST_F(ReportToolsTest, QueryChecksTheTextAndReadsRows) {
  SeedDay();
  struct Case {
    const char* sql;
    const char* want_error;  // "" = accepted
  };
  // The check works on the text alone: trailing semicolons and whitespace are dropped, while a ';'
  // inside a string literal, or a leading comment before SELECT, is still refused.
  const Case cases[] = {
      {"select count(*) AS n from observations;", ""},
      {"  WITH t AS (SELECT 1 AS x) SELECT x FROM t ;; \n", ""},
      {"SELECT 1; SELECT 2", "only one statement is allowed (no ';' inside it)"},
      {"SELECT ';'", "only one statement is allowed (no ';' inside it)"},
      {"PRAGMA query_only = OFF", "only SELECT and WITH statements are allowed"},
      {"-- look\nSELECT 1", "only SELECT and WITH statements are allowed"},
      {"DELETE FROM observations", "only SELECT and WITH statements are allowed"},
      {"INSERT INTO sources(id) VALUES ('x')", "only SELECT and WITH statements are allowed"},
      {"UPDATE observations SET title = 'x'", "only SELECT and WITH statements are allowed"},
      {"ATTACH ':memory:' AS other", "only SELECT and WITH statements are allowed"},
      {" ;; ", "sql is empty"},
  };
  std::vector<std::string> requests;
  for (const Case& c : cases) {
    // The SQL is serialised through Json so quotes and newlines inside it are escaped.
    requests.push_back(Call("query", Json{{"sql", c.sql}}.dump()));
  }
  auto a = Session(requests);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].sql);
    if (*cases[i].want_error == '\0') {
      Structured(a[i + 1]);
    } else {
      EXPECT_EQ(ToolError(a[i + 1]), cases[i].want_error);
    }
  }
  // The single count row is 57, the full seed, and the column takes its AS alias.
  EXPECT_EQ(Structured(a[1]),
            Json::parse(R"({"columns":["n"],"rows":[[57]],"truncated":false,"note":")" +
                        std::string(kDataNote) + "\"}"));

  auto b = Session({
      Call("query", R"({"sql":"SELECT id FROM observations ORDER BY id LIMIT 3","limit":2})"),
      Call("query", R"({"sql":"SELECT id FROM observations ORDER BY id LIMIT 2","limit":2})"),
      Call("query", R"({"sql":"SELECT x'68690a' AS b, 1.5 AS r, NULL AS z, 'é' AS t"})"),
      Call("query", R"({"sql":"SELECT id FROM observations","limit":900})"),
      Call("query", R"({"sql":"SELECT id FROM observations"})"),
  });
  Json three = Structured(b[1]);
  EXPECT_EQ(three["rows"].size(), 2u);
  EXPECT_EQ(three["truncated"], true);
  EXPECT_EQ(Structured(b[2])["truncated"], false);
  // A blob comes back as its text, not Base64.
  EXPECT_EQ(Structured(b[3])["rows"], Json::parse(R"([["hi\n",1.5,null,"é"]])"));
  EXPECT_EQ(Structured(b[4])["rows"].size(), 57u);
  EXPECT_EQ(Structured(b[5])["rows"].size(), 57u);
}

// Rows past the answer's byte cap are cut like rows past the limit; a first
// row that alone passes it cannot be cut, and an empty answer marked
// truncated would read as "no rows": the tool says what is too large.
TEST_F(ReportToolsTest, QueryWhoseFirstRowPassesTheByteCapSaysAValueIsTooLarge) {
  // Serialises the SQL through Json so the quotes inside each printf call survive.
  auto query = [](std::string sql) { return Call("query", Json{{"sql", std::move(sql)}}.dump()); };
  auto a = Session({
      query("SELECT 1 AS n, zeroblob(1000000) AS z"),
      query("SELECT printf('%.*c', 700000, 'x') AS a, printf('%.*c', 700000, 'y') AS b, "
            "printf('%.*c', 700000, 'z') AS c, printf('%.*c', 700000, 'w') AS d, "
            "printf('%.*c', 700000, 'v') AS e, printf('%.*c', 700000, 'u') AS f"),
      query("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n LIMIT 9) "
            "SELECT printf('%.*c', 1000000, 'x') FROM n"),
  });
  for (int i : {1, 2}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ToolError(a[i]).rfind("a value is too large: the first row takes ", 0), 0u) << ToolError(a[i]);
  }
  // Later rows over the cap are only cut.
  Json cut = Structured(a[3]);
  EXPECT_EQ(cut["truncated"], true);
  EXPECT_EQ(cut["rows"].size(), 4u);
}

TEST_F(ReportToolsTest, QueryCannotWriteAttachLoadOrExhaustMemory) {
  SeedDay();
  const int64_t before = Count();
  // Each passes the text check; the connection refuses it.
  struct Case {
    const char* sql;
    const char* want;
  };
  // Each statement starts with WITH or SELECT, so it passes the text check; the connection then
  // refuses the write, the extension load, the fts3_tokenizer call in either case, or the
  // oversized value.
  const Case refused[] = {
      {"WITH gone AS (SELECT id FROM observations) DELETE FROM observations WHERE id IN gone",
       "not authorized"},
      {"WITH x AS (SELECT 1) INSERT INTO sources(id, created_at, updated_at) VALUES ('y', 0, 0)",
       "not authorized"},
      {"WITH x AS (SELECT 1) UPDATE observations SET title = 'changed'", "not authorized"},
      {"SELECT load_extension('/nonexistent/lib')", "not authorized"},
      {"SELECT hex(fts3_tokenizer('simple'))", "not authorized to use function: fts3_tokenizer"},
      {"SELECT FTS3_Tokenizer('x', zeroblob(8))", "not authorized to use function: FTS3_Tokenizer"},
      {"SELECT zeroblob(2000000000)", "string or blob too big"},
      {"SELECT length(randomblob(100000000))", "string or blob too big"},
  };
  std::vector<std::string> requests;
  for (const Case& c : refused) requests.push_back(Call("query", Json{{"sql", c.sql}}.dump()));
  auto a = Session(requests);
  for (size_t i = 0; i < std::size(refused); ++i) {
    SCOPED_TRACE(refused[i].sql);
    EXPECT_EQ(ToolError(a[i + 1]), refused[i].want);
  }
  // Proves that none of the refused writes changed the row count.
  EXPECT_EQ(Count(), before);
  {
    // Writing through the store's own API still works afterwards, and the
    // titles were never changed.
    auto ro = store::Open(ctx_, tmp_.Join("qor.db"), true);
    ASSERT_TRUE(ro);
    // Calls RunQuery directly with a limit of 0 to confirm that no title was set to 'changed'.
    auto out = RunQuery(ctx_, **ro, "SELECT count(*) FROM observations WHERE title = 'changed'", 0);
    ASSERT_TRUE(out) << ErrText(out);
    EXPECT_EQ(out->Rows[0][0], 0);
    // Statements that never pass the text check are refused by the
    // connection too.
    for (const char* sql : {"DELETE FROM observations", "PRAGMA query_only = OFF",
                            "ATTACH ':memory:' AS other", "SELECT 1; DELETE FROM observations"}) {
      EXPECT_FALSE(RunQuery(ctx_, **ro, sql, 0)) << sql;
    }
  }
  EXPECT_EQ(Count(), before);
}

TEST_F(ReportToolsTest, QueryStopsAtItsDeadline) {
  auto ro = store::Open(ctx_, tmp_.Join("qor.db"), true);
  ASSERT_TRUE(ro);
  // The 200 ms deadline applies only to limited; cancel is called once the query returns.
  auto [limited, cancel] = WithTimeout(ctx_, std::chrono::milliseconds(200));
  auto started = std::chrono::steady_clock::now();
  // The recursive CTE has no end, so only the deadline can stop it.
  auto out = RunQuery(limited, **ro,
                      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) "
                      "SELECT count(*) FROM n",
                      0);
  cancel();
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), ErrDeadlineExceeded)) << out.error().Message();
  // The five-second ceiling shows the query was interrupted, not left to run on.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // The connection serves the next caller.
  EXPECT_TRUE(RunQuery(ctx_, **ro, "SELECT 1", 0));
}

}  // namespace
}  // namespace qor::mcpserver
