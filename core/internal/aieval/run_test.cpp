/*
 * Tests Run's counting, ordering, stopping and JSON output with a scripted classifier in place of
 * the AI. MakeCase builds the inputs, and Answer and Failure build the outcomes. Script hands
 * those outcomes out in call order and records each input, so a test can check both what Run
 * counted and what it passed to the classifier. A table test traces SetLatencies' index
 * arithmetic. Two scenarios show that an ended context stops the loop, and that a call failing
 * only because of that end is counted nowhere.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/aieval/aieval.hpp"
#include "internal/base/json.hpp"

namespace qor::aieval {
namespace {

using namespace std::chrono_literals;

// Every case gets the same image path and image bytes; an empty task means the case wants no task
// and stays out of TaskCases.
Case MakeCase(std::string name, std::string category, std::string task = "") {
  return Case{.Name = std::move(name),
              .ImagePath = "x.jpg",
              .Category = std::move(category),
              .Task = std::move(task),
              .Image = "img"};
}

// A successful outcome with a fixed activity and confidence 0.8; provider and model default to
// "external" and "m1", so a test must pass them to change what the report names.
ai::Outcome<ai::Result> Answer(std::string category, std::optional<std::string> task = std::nullopt,
                               std::string provider = "external", std::string model = "m1") {
  ai::Result r{.Category = std::move(category),
               .Activity = "Works",
               .TaskID = std::move(task),
               .Confidence = 0.8,
               .Provider = std::move(provider),
               .Model = std::move(model)};
  return {r, OK()};
}

// The value's category "unknown" is ignored by Run on failure, so the result's GotCategory stays
// empty; the empty default provider leaves the report's provider untouched.
ai::Outcome<ai::Result> Failure(std::string text, std::string provider = "") {
  ai::Result r{.Category = "unknown", .Provider = std::move(provider)};
  return {r, Fail(std::move(text))};
}

// A classify function that answers the n-th call with the n-th outcome and
// remembers what it was given.
struct Script {
  std::vector<ai::Outcome<ai::Result>> outcomes;
  std::vector<ai::ClassifyInput> seen;
  // The lambda captures this, so the Script must outlive the returned function; outcomes.at throws
  // if Run calls it more times than there are outcomes.
  ClassifyFunc Func() {
    return [this](const Context&, ai::ClassifyInput in) {
      seen.push_back(std::move(in));
      return outcomes.at(seen.size() - 1);
    };
  }
};

// Counts traced: a, b, d, e and f are answered and c fails (5 and 1); only a and f get the
// category right, since e's "browsing" differs from "Browsing" in case (2); a, c and f want tasks
// (3), and only a's "abc-1" matches, ignoring case (1).
TEST(Run, CountsAnswersFailuresTasksAndConfusions) {
  std::vector<Case> cases = {
      MakeCase("a", "coding", "ABC-1"),   // right category, task in other letter case
      MakeCase("b", "coding"),            // wrong category
      MakeCase("c", "meeting", "ABC-2"),  // failed, wants a task
      MakeCase("d", "coding"),            // wrong the same way as b
      MakeCase("e", "Browsing"),          // case matters for categories
      MakeCase("f", "meeting", "ABC-3"),  // right category, wrong task
  };
  cases[0].App = "Code";
  cases[0].Title = "main.cpp";
  // The failure at c also names "bundled", but the expected provider and empty model come from f,
  // the last outcome that names a provider.
  Script s{.outcomes = {Answer("coding", "abc-1"), Answer("browsing"),
                        Failure("timeout", "bundled"), Answer("browsing"),
                        Answer("browsing", std::nullopt, "external", "m2"),
                        Answer("meeting", "ABC-4", "bundled", "")}};
  std::vector<std::pair<int, std::string>> reported;
  Report r = aieval::Run(Context::Background(), s.Func(), cases,
                         [&](int pos, const Result& res) { reported.emplace_back(pos, res.Name); });

  EXPECT_EQ(r.Cases, 6);
  EXPECT_EQ(r.Answered, 5);
  EXPECT_EQ(r.Failed, 1);
  EXPECT_EQ(r.CategoryCorrect, 2);
  EXPECT_EQ(r.TaskCases, 3);
  EXPECT_EQ(r.TaskCorrect, 1);
  EXPECT_DOUBLE_EQ(r.AnswerRate(), 5.0 / 6);
  EXPECT_DOUBLE_EQ(r.CategoryAccuracy(), 2.0 / 6);
  EXPECT_DOUBLE_EQ(r.TaskAccuracy(), 1.0 / 3);
  // The last answer names the provider, and its empty model too.
  EXPECT_EQ(r.Provider, "bundled");
  EXPECT_EQ(r.Model, "");

  // Three pairs: b and d give coding→browsing (2), e gives Browsing→browsing (1), and c's failure
  // gives meeting→(no answer) (1); the two ties keep map order.
  ASSERT_EQ(r.Confusions.size(), 3u);
  EXPECT_EQ(r.Confusions[0].Want, "coding");
  EXPECT_EQ(r.Confusions[0].Got, "browsing");
  EXPECT_EQ(r.Confusions[0].Count, 2);
  // Equal counts in byte order of the wanted category: "B" before "m".
  EXPECT_EQ(r.Confusions[1].Want, "Browsing");
  EXPECT_EQ(r.Confusions[1].Got, "browsing");
  EXPECT_EQ(r.Confusions[2].Want, "meeting");
  EXPECT_EQ(r.Confusions[2].Got, "(no answer)");

  ASSERT_EQ(r.Results.size(), 6u);
  EXPECT_TRUE(r.Results[0].CategoryOK);
  EXPECT_TRUE(r.Results[0].TaskOK);
  EXPECT_EQ(r.Results[0].GotTask, "abc-1");
  // On failure Run copies nothing from the outcome's value, so category and confidence stay at
  // their defaults.
  const Result& failed = r.Results[2];
  EXPECT_EQ(failed.Error, "timeout");
  EXPECT_EQ(failed.GotCategory, "");
  EXPECT_EQ(failed.Confidence, 0);
  EXPECT_FALSE(failed.TaskOK);
  // f's category is right but "ABC-4" is not "ABC-3", so only the task misses.
  EXPECT_FALSE(r.Results[5].TaskOK);
  EXPECT_EQ(r.Results[5].WantTask, "ABC-3");

  // Positions are 1-based because Run increments Cases before it calls the callback.
  std::vector<std::pair<int, std::string>> want_reported = {{1, "a"}, {2, "b"}, {3, "c"},
                                                            {4, "d"}, {5, "e"}, {6, "f"}};
  EXPECT_EQ(reported, want_reported);
  // The case's image, application and title, nothing else.
  ASSERT_EQ(s.seen.size(), 6u);
  EXPECT_EQ(s.seen[0].Image, "img");
  EXPECT_EQ(s.seen[0].App, "Code");
  EXPECT_EQ(s.seen[0].Title, "main.cpp");
  // Run fills only Image, App and Title of the classifier's input; other fields keep their
  // defaults.
  EXPECT_TRUE(s.seen[0].Language.empty());
  EXPECT_TRUE(s.seen[0].Context.empty());

  // The failed case's latency is not among the answered ones.
  std::vector<Duration> answered;
  for (const Result& res : r.Results) {
    if (res.Error.empty()) answered.push_back(res.Latency);
  }
  Report want;
  internal::SetLatencies(want, answered);
  EXPECT_EQ(r.LatencyMean, want.LatencyMean);
  EXPECT_EQ(r.LatencyP50, want.LatencyP50);
  EXPECT_EQ(r.LatencyP95, want.LatencyP95);
}

TEST(Run, LatencyFigures) {
  struct Row {
    std::vector<int64_t> ns;
    int64_t mean, p50, p95;
  };
  // {30,10}: mean 40/2 = 20, sorted [10,30], indices (100-50)/100 = 0 and (190-95)/100 = 0; n = 20
  // with values 1..20: sum 210/20 truncates to 10, index 9 holds 10, index 18 holds 19.
  std::vector<Row> rows = {
      {{}, 0, 0, 0},
      {{7}, 7, 7, 7},
      {{30, 10}, 20, 10, 10},  // positions 0 and 0
      {{1, 2, 4}, 2, 2, 2},    // 7/3 truncated; (150-50)/100 = 1, (285-95)/100 = 1
      {{5, 1, 4, 2, 3, 6, 8, 7, 10, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
       10,
       10,
       19},  // n = 20: positions 9 and 18
  };
  for (const Row& row : rows) {
    std::vector<Duration> in;
    for (int64_t v : row.ns) in.push_back(Duration(v));
    Report r;
    internal::SetLatencies(r, in);
    EXPECT_EQ(r.LatencyMean.count(), row.mean) << row.ns.size();
    EXPECT_EQ(r.LatencyP50.count(), row.p50) << row.ns.size();
    EXPECT_EQ(r.LatencyP95.count(), row.p95) << row.ns.size();
  }
}

TEST(Run, EndOfContextStopsWithTheCasesSoFar) {
  std::vector<Case> cases = {MakeCase("a", "coding"), MakeCase("b", "coding"),
                             MakeCase("c", "coding")};
  // A time budget ending while the second call waits: that call fails only
  // because the run ended, so it counts nowhere.
  {
    // The second call blocks in Wait until the 200ms deadline passes, then fails; Run sees a
    // failure with the context done and breaks before counting it.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
    int calls = 0;
    ClassifyFunc classify = [&](const Context& c, ai::ClassifyInput) -> ai::Outcome<ai::Result> {
      if (++calls == 1) return Answer("coding");
      c.Wait();
      return Failure("context deadline exceeded", "external");
    };
    int reported = 0;
    Report r = aieval::Run(ctx, classify, cases, [&](int, const Result&) { ++reported; });
    // Two calls only: the loop ends at the second case, so the third is never tried.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(r.Cases, 1);
    EXPECT_EQ(r.Failed, 0);
    EXPECT_EQ(reported, 1);
    EXPECT_TRUE(r.Confusions.empty());
    EXPECT_EQ(r.Results.size(), 1u);
  }
  // An answer that comes after the end still counts; the next case never runs.
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    int calls = 0;
    // Cancelling inside the first call still returns an answer, so that case counts; the Done
    // check at the top of the loop then stops case b.
    ClassifyFunc classify = [&, cancel = cancel](const Context&, ai::ClassifyInput) {
      ++calls;
      cancel();
      return Answer("coding");
    };
    Report r = aieval::Run(ctx, classify, cases);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(r.Cases, 1);
    EXPECT_EQ(r.CategoryCorrect, 1);
  }
}

TEST(Run, ReportJSONWritesEmptyListsAndLeavesOutEmptyMembers) {
  Report empty;
  // An empty report still writes provider (as "") and empty arrays for confusions and results, but
  // leaves model out.
  EXPECT_EQ(
      DumpJSON(ToJSON(empty)),
      R"({"provider":"","cases":0,"answered":0,"failed":0,"category_correct":0,"task_cases":0,)"
      R"("task_correct":0,"latency_mean_ns":0,"latency_p50_ns":0,"latency_p95_ns":0,"confusions":[],)"
      R"("results":[]})");
  // The failure has an empty provider, so the report's provider stays empty.
  Script s{.outcomes = {Failure("boom")}};
  Report r = aieval::Run(Context::Background(), s.Func(), {MakeCase("a", "coding", "T-1")});
  OrderedJson res = ToJSON(r.Results[0]);
  // latency_ns is measured at run time and varies, so it is removed before comparing text.
  res.erase("latency_ns");
  // A failed result writes no got_category, got_task or activity, but confidence (0.0) and both ok
  // flags always appear.
  EXPECT_EQ(
      DumpJSON(res),
      R"({"name":"a","want_category":"coding","want_task":"T-1","confidence":0.0,"error":"boom",)"
      R"("category_ok":false,"task_ok":false})");
  EXPECT_EQ(DumpJSON(ToJSON(r)["confusions"]),
            R"j([{"want":"coding","got":"(no answer)","count":1}])j");
}

}  // namespace
}  // namespace qor::aieval
