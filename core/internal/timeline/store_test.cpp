// A day built from what a real database gives: the rows of TimelineRows,
// the times of ObservationTimes and the titles of TaskSummaries.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/store/store.hpp"
#include "internal/timeline/testutil_test.hpp"
#include "internal/timeline/timeline.hpp"
#include "testing/temp_dir.hpp"

namespace qor::timeline {
namespace {

using testing::At;
using testing::MustTime;

// Each test gets a new database file in its own temporary directory. SetUp ends the test when the
// open fails, so later calls use store_ unchecked.
class FromStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Open(ctx_, dir_.Join("qor.db"), false);
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::move(*s);
  }

  // Returns o.ID after the insert. A failed insert marks the test failed but still returns, so the
  // test runs on.
  int64_t Observe(const std::string& source, Time ts, std::string app, std::string title, std::string extra = "") {
    model::Observation o{.TS = ts,
                         .Host = "host",
                         .Source = source,
                         .Kind = "focus",
                         .App = std::move(app),
                         .Title = std::move(title),
                         .Extra = std::move(extra)};
    auto st = store_->InsertObservation(ctx_, o);
    EXPECT_TRUE(st) << st.error().Message();
    return o.ID;
  }

  // The classification time is later than every observation of the test day.
  void Classify(int64_t obs, std::string category, std::string activity, double confidence,
                std::optional<std::string> task = std::nullopt) {
    model::Classification c{.ObservationID = obs,
                            .TS = At("23:00:00"),
                            .Provider = "builtin",
                            .Category = std::move(category),
                            .Activity = std::move(activity),
                            .TaskID = std::move(task),
                            .Confidence = confidence};
    auto st = store_->InsertClassification(ctx_, c);
    EXPECT_TRUE(st) << st.error().Message();
  }

  Context ctx_;
  testutil::TempDir dir_{"qor-timeline"};
  std::unique_ptr<store::Store> store_;
};

TEST_F(FromStore, BuildsTheDayOfTheStoredRows) {
  const int64_t coding = Observe("window", At("09:00:00"), "Editor", "parser.cpp", R"({"branch":"feature/PROJ-9"})");
  Classify(coding, "coding", "parser work", 0.9);
  // This row is unclassified, with the app and title of the 09:00 row. It takes that row's
  // category, activity and branch task with confidence 0, and joins its segment.
  Observe("window", At("09:01:00"), "Editor", "parser.cpp", R"({"branch":"feature/PROJ-9"})");  // carried forward
  // The private flag in Extra makes Build show this row as category private with confidence 1. Its
  // activity, title and task are dropped from the journal.
  const int64_t bank = Observe("window", At("09:30:00"), "Bank", "", R"({"private":true})");
  Classify(bank, "browsing_work", "paying", 0.6);
  Observe("git", At("09:00:30"), "", "commit PROJ-9");
  Observe("window", MustTime("2024-05-07T00:00:00Z"), "Editor", "tomorrow");
  Observe("jira", At("08:00:00"), "", "", R"({"key":"PROJ-9","summary":" Parser rewrite "})");

  const Options opt = testing::TestOptions();
  auto [start, end] = DayBounds(At("12:00:00"), opt.Loc);
  auto rows = store_->TimelineRows(ctx_, start, end);
  ASSERT_TRUE(rows) << rows.error().Message();
  Day d = Build(At("12:00:00"), *rows, opt);

  // The day holds three window rows, one git row and one jira row.
  EXPECT_EQ(d.Observations, 5);  // every source of the day, tomorrow's row left out
  // 09:00 runs to 09:01, because the next row is within three intervals; 09:01 then gets one 60 s
  // interval, ending at 542. 09:30 has no successor in range, so it gets 570 to 571.
  EXPECT_EQ(d.Segments, (std::vector<Segment>{{540, 542, "coding", "Editor", "PROJ-9"}, {570, 571, "private", "", ""}}));
  EXPECT_EQ(d.Pauses, (std::vector<Pause>{{542, 570}}));
  ASSERT_EQ(d.Journal.size(), 2u);
  EXPECT_EQ(d.Journal[0], (Entry{.ObservationID = bank,
                                 .Time = 570,
                                 .App = "Bank",
                                 .Category = "private",
                                 .Confidence = 1,
                                 .Classified = true}));
  // The 09:01 row has confidence 0 and does not outrank 0.9, so the journal line shows the 09:00
  // row.
  EXPECT_EQ(d.Journal[1].ObservationID, coding);
  EXPECT_EQ(d.Journal[1].Activity, "parser work");

  ASSERT_EQ(d.Tasks(), (std::vector<std::string>{"PROJ-9"}));
  auto summaries = store_->TaskSummaries(ctx_, d.Tasks());
  ASSERT_TRUE(summaries) << summaries.error().Message();
  // The jira row's summary " Parser rewrite " is trimmed by NameTasks.
  d.NameTasks(*summaries);
  EXPECT_EQ(d.TaskTitles, (std::map<std::string, std::string>{{"PROJ-9", "Parser rewrite"}}));

  auto times = store_->ObservationTimes(ctx_, "window", start, end);
  ASSERT_TRUE(times) << times.error().Message();
  // from equals to, so there is one day. Its three window times give 1 + 1 + 1 minutes by the same
  // stretch rule.
  EXPECT_EQ(Days(start, start, *times, opt), (std::vector<DayMinutes>{{"2024-05-06", 3}}));
}

}  // namespace
}  // namespace qor::timeline
