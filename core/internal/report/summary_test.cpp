/*
 * Tests TimeBy for each grouping and its ordering, and Summarize for its totals, its task and
 * activity ranking, the events it keeps, folding with Own, copying a fold, and its JSON. Days come
 * from the MakeDay, Seg, Line and Ev helpers. Expected values are worked out by hand from the
 * segments given.
 */
#include <gtest/gtest.h>

#include <optional>

#include "internal/base/json.hpp"
#include "internal/report/report.hpp"
#include "internal/report/testutil_test.hpp"

namespace qor::report {
namespace {

using testing::Ev;
using testing::Line;
using testing::MakeDay;
using testing::Seg;

TEST(TimeBy, HoursSplitSegmentsAtClockHours) {
  // 590–670 splits 10/60/10 across hours 9 to 11; 605–615 on the second day adds 10 to "10" for
  // 70; 1430–1440 gives "23".
  std::vector<Day> days{MakeDay("2024-05-06", {Seg(590, 670, "coding"), Seg(1430, 1440, "coding")}),
                        MakeDay("2024-05-07", {Seg(605, 615, "meeting")})};
  auto got = TimeBy(days, "hour");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<Total>{{"09", 10}, {"10", 70}, {"11", 10}, {"23", 10}}));
}

TEST(TimeBy, EachGrouping) {
  // 2024-05-05 is a Sunday, 2024-05-06 a Monday.
  std::vector<Day> days{
      MakeDay("2024-05-05", {Seg(600, 610, "coding", "Editor", "B-1")}),
      MakeDay("2024-05-06", {}),
      MakeDay("2024-05-07", {Seg(600, 620, "meeting", "Call"), Seg(620, 630, "coding", "Editor", "A-1"),
                             Seg(630, 650, "private"), Seg(650, 660, "")}),
  };
  struct Case {
    std::string group_by;
    std::vector<Total> want;
  };
  // Worked sums: the task key "" gets 20 + 20 + 10 = 50; the app key "" gets private 20 plus the
  // uncategorised 10; Tuesday is "2" with 60 and is listed before Sunday "7"; every segment falls
  // in hour 10.
  const Case cases[] = {
      // Highest first; ties keep the order in which the keys first appeared.
      {"category", {{"coding", 20}, {"meeting", 20}, {"private", 20}, {"", 10}}},
      {"task", {{"", 50}, {"B-1", 10}, {"A-1", 10}}},
      {"app", {{"", 30}, {"Editor", 20}, {"Call", 20}}},
      {"day", {{"2024-05-05", 10}, {"2024-05-06", 0}, {"2024-05-07", 60}}},
      {"weekday", {{"2", 60}, {"7", 10}}},
      {"hour", {{"10", 70}}},
  };
  for (const Case& c : cases) {
    auto got = TimeBy(days, c.group_by);
    ASSERT_TRUE(got.has_value()) << c.group_by;
    EXPECT_EQ(*got, c.want) << c.group_by;
  }
  // No days gives an empty list, not an error.
  auto none = TimeBy({}, "category");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(TimeBy, RefusesOtherGroupings) {
  auto got = TimeBy({}, "week");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "group_by must be one of [category task app day hour weekday], got \"week\"");
}

TEST(Summarize, SumsMinutesPerDayCategoryAppAndTask) {
  // Two days feed one total: 2024-05-06 gives 60 + 20 + 30 + 10 + 40 = 160 and 2024-05-08 gives
  // 100, for 260 in all; the 200 in tasks leaves 60 with no task, private 30 included.
  std::vector<Day> days{
      MakeDay("2024-05-06",
              {Seg(540, 600, "coding", "Editor", "ABC-1"), Seg(600, 620, "meeting", "Call"),
               Seg(620, 650, "private"), Seg(650, 660, "", "Term"), Seg(660, 700, "coding", "Term", "ABC-1")},
              {Line(660, "coding", "ABC-1", "tests"), Line(540, "coding", "ABC-1", "fixing")},
              {Ev("2024-05-06", 610, "git", "XYZ-2"), Ev("2024-05-06", 611, "jira", "ABC-1")}),
      MakeDay("2024-05-07", {}, {}, {Ev("2024-05-07", 600, "git")}),
      MakeDay("2024-05-08", {Seg(600, 700, "coding", "", "XYZ-2")}, {}, {Ev("2024-05-08", 600, "git", "XYZ-2")}),
  };
  Summary s = Summarize(days, "2024-05-06", "2024-05-08");
  EXPECT_EQ(s.Minutes, 260);
  EXPECT_EQ(s.InTasks, 200);
  EXPECT_EQ(s.NoTask, 60);
  EXPECT_EQ(s.Private, 30);
  EXPECT_EQ(s.Observations, 7 + 1 + 2);
  EXPECT_EQ(s.Categories, (std::vector<Total>{{"coding", 200}, {"private", 30}, {"meeting", 20}, {"", 10}}));
  // Term sums 10 + 40; the private segment has no app.
  EXPECT_EQ(s.Apps, (std::vector<Total>{{"Editor", 60}, {"Term", 50}, {"Call", 20}}));

  ASSERT_EQ(s.Days.size(), 3u);
  EXPECT_EQ(s.Days[0].First, 540);
  EXPECT_EQ(s.Days[0].Last, 700);
  EXPECT_EQ(s.Days[0].InTasks, 100);
  EXPECT_EQ(s.Days[0].Events, 2);
  EXPECT_FALSE(s.Days[1].First.has_value());
  EXPECT_EQ(s.Days[1].Minutes, 0);

  // Equal minutes: the task with more events first.
  ASSERT_EQ(s.Tasks.size(), 2u);
  const TaskTotal& xyz = s.Tasks[0];
  const TaskTotal& abc = s.Tasks[1];
  EXPECT_EQ(xyz.Task, "XYZ-2");
  EXPECT_EQ(xyz.Minutes, 100);
  EXPECT_EQ(xyz.EventCount, 2);
  EXPECT_EQ(xyz.Days, (std::vector<std::string>{"2024-05-06", "2024-05-08"}));
  EXPECT_TRUE(xyz.Apps.empty());
  EXPECT_EQ(abc.Task, "ABC-1");
  EXPECT_EQ(abc.Minutes, 100);
  EXPECT_EQ(abc.Days, (std::vector<std::string>{"2024-05-06"}));
  EXPECT_EQ(abc.Categories, (std::vector<Total>{{"coding", 100}}));
  EXPECT_EQ(abc.Apps, (std::vector<Total>{{"Editor", 60}, {"Term", 40}}));
  // The journal is given newest first; both activities count 1, so the older one leads.
  EXPECT_EQ(abc.Activities, (std::vector<std::string>{"fixing", "tests"}));  // oldest line first
  EXPECT_EQ(abc.EventCount, 1);

  // Every Ev here has kind "item"; git appears on three days.
  EXPECT_EQ(s.Events, (std::vector<EventCount>{{"git", "item", 3}, {"jira", "item", 1}}));
  EXPECT_EQ(s.UnassignedCount, 1);
}

TEST(Summarize, TasksByMinutesThenEventsAndActivitiesByCount) {
  std::vector<timeline::Entry> journal;
  // Oldest first here, reversed below: a, b, c, d, e, f, g with b and f
  // twice, g three times.
  for (const char* a : {"a", "b", "c", "d", "b", "e", "f", "f", "g", "g", "g"}) {
    // T-1's 11 lines span 7 activities; d and e fall past the limit of five.
    journal.push_back(Line(600, "coding", "T-1", a));
  }
  std::reverse(journal.begin(), journal.end());
  std::vector<Day> days{MakeDay("2024-05-06", {Seg(600, 610, "coding", "Editor", "T-1")}, journal,
                                {Ev("2024-05-06", 600, "git", "EV-2"), Ev("2024-05-06", 601, "git", "EV-1"),
                                 Ev("2024-05-06", 602, "git", "EV-1")})};
  Summary s = Summarize(days, "x", "y");
  ASSERT_EQ(s.Tasks.size(), 3u);
  EXPECT_EQ(s.Tasks[0].Task, "T-1");
  EXPECT_EQ(s.Tasks[0].Activities, (std::vector<std::string>{"g", "b", "f", "a", "c"}));
  // A task seen only through events: no minutes, empty lists.
  EXPECT_EQ(s.Tasks[1].Task, "EV-1");
  EXPECT_EQ(s.Tasks[1].Minutes, 0);
  EXPECT_EQ(s.Tasks[1].EventCount, 2);
  EXPECT_TRUE(s.Tasks[1].Categories.empty());
  EXPECT_EQ(s.Tasks[2].Task, "EV-2");
}

TEST(Summarize, KeepsTheLastTwentyEventsOldestFirst) {
  std::vector<Event> events;
  // 30 unassigned events keep e10 to e29; the task's 25 keep t5 to t24.
  for (int i = 0; i < 30; ++i) events.push_back(Ev("2024-05-06", 600 + i, "git", "", "e" + std::to_string(i)));
  for (int i = 0; i < 25; ++i) events.push_back(Ev("2024-05-06", 700 + i, "git", "T-1", "t" + std::to_string(i)));
  Summary s = Summarize({MakeDay("2024-05-06", {}, {}, events)}, "x", "y");
  EXPECT_EQ(s.UnassignedCount, 30);
  ASSERT_EQ(s.Unassigned.size(), 20u);
  EXPECT_EQ(s.Unassigned.front().Title, "e10");
  EXPECT_EQ(s.Unassigned.back().Title, "e29");
  ASSERT_EQ(s.Tasks.size(), 1u);
  EXPECT_EQ(s.Tasks[0].EventCount, 25);
  ASSERT_EQ(s.Tasks[0].Events.size(), 20u);
  EXPECT_EQ(s.Tasks[0].Events.front().Title, "t5");
}

// A fold that owns its events after each day, with each day dropped (here:
// read over by the next) once added, gives the summary of all the days; so
// does a copy of it taken half way that goes on with the rest.
TEST(SummaryFold, OwningAfterEachDayLetsTheDaysGo) {
  std::vector<Day> days;
  for (int d = 0; d < 9; ++d) {
    std::vector<Event> events;
    const std::string date = "2024-05-0" + std::to_string(d + 1);
    // Days carry 3, 7, 11 or 15 events, split in thirds between no task, T-1 and T-2. The kept
    // lists therefore span several days, and Own drops the lists they no longer use.
    for (int i = 0; i < 3 + d % 4 * 4; ++i) {
      const char* task = i % 3 == 0 ? "" : (i % 3 == 1 ? "T-1" : "T-2");
      events.push_back(Ev(date, 600 + i, "git", task, "day " + std::to_string(d) + " event " + std::to_string(i)));
    }
    days.push_back(MakeDay(date, {Seg(540, 600, "coding", "Editor", "T-1")}, {}, events));
  }
  const std::string want = DumpJSON(ToJSON(Summarize(days, "x", "y")));

  SummaryFold fold;
  std::optional<SummaryFold> half;
  Day read;  // every day is added from here and then read over
  for (size_t i = 0; i < days.size(); ++i) {
    // Each day is read over, so any pointer still held into an earlier day would see other data.
    read = days[i];
    fold.Add(read);
    fold.Own();
    // Copied after Own, so the copy shares the owned lists and borrows from no day.
    if (i == days.size() / 2) half = fold;
  }
  read = Day{};
  EXPECT_EQ(DumpJSON(ToJSON(fold.Finish("x", "y"))), want);
  // The copy goes on from the day after the one where it was taken.
  for (size_t i = days.size() / 2 + 1; i < days.size(); ++i) half->Add(days[i]);
  EXPECT_EQ(DumpJSON(ToJSON(half->Finish("x", "y"))), want);
}

TEST(SummaryJSON, FieldsInOrderWithEmptyLists) {
  // An empty summary still writes every field, with empty lists.
  EXPECT_EQ(DumpJSON(ToJSON(Summarize({}, "2024-05-06", "2024-05-06"))),
            R"({"from":"2024-05-06","to":"2024-05-06","observations":0,"minutes":0,"in_tasks":0,"no_task":0,)"
            R"("private":0,"days":[],"categories":[],"apps":[],"tasks":[],"events":[],"unassigned":[],)"
            R"("unassigned_count":0})");

  Event e = Ev("2024-05-06", 615, "jira", "ABC-1");
  e.ObservationID = 9;
  e.TS = *Time::FromUnixMilli(1714990545000);  // 10:15:45 in +02:00
  e.TSOffset = 7200;
  std::vector<Day> days{MakeDay("2024-05-06", {Seg(600, 610, "coding", "Editor", "ABC-1")},
                                {Line(600, "coding", "ABC-1", "fixing")}, {e}),
                        MakeDay("2024-05-07", {})};
  EXPECT_EQ(DumpJSON(ToJSON(Summarize(days, "2024-05-06", "2024-05-07"))),
            R"({"from":"2024-05-06","to":"2024-05-07","observations":2,"minutes":10,"in_tasks":10,"no_task":0,)"
            R"("private":0,"days":[{"day":"2024-05-06","minutes":10,"in_tasks":10,"first":600,"last":610,"events":1},)"
            R"({"day":"2024-05-07","minutes":0,"in_tasks":0,"events":0}],)"
            R"("categories":[{"key":"coding","minutes":10}],"apps":[{"key":"Editor","minutes":10}],)"
            R"("tasks":[{"task":"ABC-1","minutes":10,"days":["2024-05-06"],"categories":[{"key":"coding","minutes":10}],)"
            R"("apps":[{"key":"Editor","minutes":10}],"activities":["fixing"],"event_count":1,)"
            R"("events":[{"observation_id":9,"ts":"2024-05-06T12:15:45+02:00","day":"2024-05-06","time":615,)"
            R"("source":"jira","kind":"item","task":"ABC-1"}]}],)"
            R"("events":[{"source":"jira","kind":"item","count":1}],"unassigned":[],"unassigned_count":0})");
}

TEST(EventJSON, LocalTimeWithOffsetAndFractionsOnlyAsNeeded) {
  Time t = *Time::FromUnixMilli(1714990545000);  // 2024-05-06T10:15:45Z
  EXPECT_EQ(internal::FormatLocal(t, 7200), "2024-05-06T12:15:45+02:00");
  EXPECT_EQ(internal::FormatLocal(t, 0), "2024-05-06T10:15:45Z");
  // 120 ms prints as .12, with the trailing zero dropped.
  EXPECT_EQ(internal::FormatLocal(*Time::FromUnixMilli(1714990545120), -10800), "2024-05-06T07:15:45.12-03:00");
  // 19800 seconds is 5 h 30 min.
  EXPECT_EQ(internal::FormatLocal(t, 19800), "2024-05-06T15:45:45+05:30");
}

}  // namespace
}  // namespace qor::report
