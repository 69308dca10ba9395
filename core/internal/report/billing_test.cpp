/*
 * Tests the billing and stand-up builders over days built by MakeDay. Each Seg gives a start and
 * end minute and a category, and its fifth argument is a task id. The billing cases check rounding
 * per day and task, total hours taken from summed rounded minutes, task filtering, private and
 * task-less time, and Money's two-decimal rounding. The stand-up case checks which earlier day is
 * picked, and the JSON cases pin field order and the omitted fields.
 */
#include "internal/report/billing.hpp"

#include <gtest/gtest.h>

#include "internal/base/json.hpp"
#include "internal/report/testutil_test.hpp"

namespace qor::report {
namespace {

using testing::Ev;
using testing::MakeDay;
using testing::Seg;

TEST(Billing, RoundsEachDayAndTaskToTheStep) {
  struct Case {
    int64_t minutes;
    int64_t step;
    bool up;
    double hours;  // of the rounded minutes
  };
  // Traced: 5 minutes at step 10 to the nearest is (5+5)/10=1, so 10 minutes or 0.17 h, while 4
  // gives 0. Steps 0 and -3 fall back to 15, so 60 stays 60 (1.00 h) and 8 becomes (8+7)/15=1, one
  // step (0.25 h).
  const Case cases[] = {
      {1, 15, true, 0.25},  {15, 15, true, 0.25}, {16, 15, true, 0.5},  {7, 15, false, 0},
      {8, 15, false, 0.25}, {22, 15, false, 0.25}, {23, 15, false, 0.5}, {5, 10, false, 0.17},
      {4, 10, false, 0},    {60, 0, false, 1},     {8, -3, false, 0.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.minutes << " min, step " << c.step << (c.up ? " up" : " nearest"));
    Billing b = BuildBilling({MakeDay("2024-05-06", {Seg(600, 600 + c.minutes, "coding", "Editor", "ABC-1")})},
                             "2024-05-06", "2024-05-06", c.step, c.up, 0, {});
    ASSERT_EQ(b.Lines.size(), 1u);  // also when nothing is billed
    EXPECT_EQ(b.Lines[0].Minutes, c.minutes);
    EXPECT_DOUBLE_EQ(b.Lines[0].Hours, c.hours);
    EXPECT_DOUBLE_EQ(b.Hours, c.hours);
    // The options report the step as applied, not as given.
    EXPECT_EQ(b.Options.RoundMinutes, c.step < 1 ? 15 : c.step);
  }
}

TEST(Billing, TotalHoursComeFromTheSummedRoundedMinutes) {
  // Step 10: three tasks of 20 minutes bill 0.33 hours each, 0.99 together,
  // while the whole is 60 rounded minutes, 1.00 hours.
  Billing b = BuildBilling({MakeDay("2024-05-06", {Seg(540, 560, "coding", "Editor", "C-3"),
                                                   Seg(560, 580, "coding", "Editor", "A-1"),
                                                   Seg(580, 600, "meeting", "Call", "B-2")})},
                           "2024-05-06", "2024-05-06", 10, false, 0, {});
  ASSERT_EQ(b.Lines.size(), 3u);
  EXPECT_EQ(b.Lines[0].Task, "A-1");  // byte order within the day
  EXPECT_EQ(b.Lines[1].Task, "B-2");
  EXPECT_EQ(b.Lines[2].Task, "C-3");
  ASSERT_EQ(b.Tasks.size(), 3u);
  double sum = 0;
  for (const BillingTask& t : b.Tasks) {
    EXPECT_DOUBLE_EQ(t.Hours, 0.33);
    sum += t.Hours;
  }
  // A near comparison, since adding three doubles of 0.33 is not exactly 0.99.
  EXPECT_NEAR(sum, 0.99, 1e-9);
  EXPECT_DOUBLE_EQ(b.Hours, 1.0);
}

TEST(Billing, SumsTasksOverDaysAndAmountsAtTheRate) {
  std::vector<Day> days{
      MakeDay("2024-05-06", {Seg(540, 560, "coding", "Editor", "ABC-1"), Seg(560, 570, "coding", "Editor", "XYZ-9")}),
      MakeDay("2024-05-07", {Seg(540, 547, "coding", "Editor", "ABC-1"), Seg(600, 700, "coding", "Editor", "XYZ-9")}),
  };
  // Step 15 rounded up, at a rate of 80 an hour.
  Billing b = BuildBilling(days, "2024-05-06", "2024-05-07", 15, true, 80, {});
  ASSERT_EQ(b.Lines.size(), 4u);
  // 20 minutes billed as 30: 0.50 h, 40.00.
  EXPECT_EQ(b.Lines[0].Day, "2024-05-06");
  EXPECT_EQ(b.Lines[0].Minutes, 20);
  EXPECT_DOUBLE_EQ(b.Lines[0].Hours, 0.5);
  EXPECT_DOUBLE_EQ(b.Lines[0].Amount, 40);
  // Rounded per day: ABC-1's 7 minutes on the second day bill 15 of their own.
  EXPECT_DOUBLE_EQ(b.Lines[2].Hours, 0.25);
  ASSERT_EQ(b.Tasks.size(), 2u);
  EXPECT_EQ(b.Tasks[0].Task, "XYZ-9");  // 110 minutes before ABC-1's 27
  EXPECT_EQ(b.Tasks[0].Minutes, 110);
  // XYZ-9's 10 minutes round to 15 (0.25 h) and its 100 minutes to 105 (1.75 h), which at 80 an
  // hour gives 160.
  EXPECT_DOUBLE_EQ(b.Tasks[0].Hours, 0.25 + 1.75);
  EXPECT_DOUBLE_EQ(b.Tasks[0].Amount, 160);
  EXPECT_EQ(b.Tasks[1].Minutes, 27);
  // ABC-1's 20 minutes round to 30 (0.5 h) and its 7 to 15 (0.25 h). The rounded total of 165
  // minutes gives 2.75 h, and 220 at the rate.
  EXPECT_DOUBLE_EQ(b.Tasks[1].Hours, 0.75);
  EXPECT_DOUBLE_EQ(b.Hours, 2.75);
  EXPECT_DOUBLE_EQ(b.Amount, 220);
}

TEST(Billing, TaskListPrivateTimeAndTaskLessTime) {
  Day d = MakeDay("2024-05-06", {
                                    Seg(540, 560, "coding", "Editor", "ABC-123"),
                                    Seg(560, 600, "coding", "Editor", "OTHER-1"),  // filtered out: nowhere
                                    Seg(600, 610, "meeting", "Call"),              // task-less
                                    Seg(610, 615, ""),                             // task-less, unclassified
                                    Seg(615, 700, "private"),                      // never billed
                                });
  Billing b = BuildBilling({d}, "2024-05-06", "2024-05-06", 15, false, 0, {"ABC-123"});
  ASSERT_EQ(b.Lines.size(), 1u);
  EXPECT_EQ(b.Lines[0].Task, "ABC-123");
  // The 10 meeting minutes and 5 unclassified minutes make 15; the 85 private minutes and the
  // filtered-out task are counted nowhere.
  EXPECT_EQ(b.NoTaskMinutes, 15);

  Billing all = BuildBilling({d}, "2024-05-06", "2024-05-06", 15, false, 0, {});
  EXPECT_EQ(all.Lines.size(), 2u);
  EXPECT_EQ(all.NoTaskMinutes, 15);
  // Matched exactly, case included.
  EXPECT_TRUE(BuildBilling({d}, "a", "b", 15, false, 0, {"abc-123"}).Lines.empty());
}

TEST(Billing, MoneyRoundsAsFixedNotationWrites) {
  EXPECT_DOUBLE_EQ(internal::Money(1.0 / 3), 0.33);
  EXPECT_DOUBLE_EQ(internal::Money(2.0 / 3), 0.67);
  EXPECT_DOUBLE_EQ(internal::Money(0.125), 0.12);  // an exact half goes to the even digit
  EXPECT_DOUBLE_EQ(internal::Money(0.375), 0.38);
  EXPECT_DOUBLE_EQ(internal::Money(1.005), 1.0);   // 1.005 is a little below the half as a double
}

TEST(Standup, TodayAndTheLatestEarlierDayWithActivity) {
  std::vector<Day> days{
      MakeDay("2024-05-01", {Seg(540, 600, "coding", "Editor", "ABC-1")}),
      MakeDay("2024-05-02", {}, {}, {Ev("2024-05-02", 600, "git")}),  // an event alone counts
      MakeDay("2024-05-03", {}),                                       // context observations only
      MakeDay("2024-05-06",
              {Seg(540, 600, "coding", "Editor", "ABC-1"), Seg(600, 630, "meeting", "Call"), Seg(630, 640, ""),
               Seg(640, 700, "private"), Seg(700, 720, "meeting", "Call")},
              {}, {Ev("2024-05-06", 610, "git"), Ev("2024-05-06", 620, "jira", "ABC-1")}),
      MakeDay("2024-05-07", {Seg(540, 600, "coding", "Editor", "LATER-1")}),  // after the date: ignored
  };
  // Context counts and an observation count alone do not make a day active.
  days[2].Context["browser"] = 12;
  days[2].Timeline.Observations = 12;

  Standup s = BuildStandup(days, "2024-05-06");
  EXPECT_EQ(s.Date, "2024-05-06");
  EXPECT_EQ(s.Today.Day, "2024-05-06");
  // 60+30+10+60+20 minutes, private time included.
  EXPECT_EQ(s.Today.Minutes, 180);  // private time included
  ASSERT_EQ(s.Today.Tasks.size(), 1u);
  EXPECT_EQ(s.Today.Tasks[0].Task, "ABC-1");
  // Meeting time adds 30 and 20 to make 50; the 60 private minutes are left out.
  EXPECT_EQ(s.Today.NoTask, (std::vector<Total>{{"meeting", 50}, {"", 10}}));
  ASSERT_EQ(s.Today.Unassigned.size(), 1u);
  // Only the git event lacks a task, because the jira event carries ABC-1.
  EXPECT_EQ(s.Today.Unassigned[0].Source, "git");
  ASSERT_TRUE(s.Previous.has_value());
  // The event-only day is later than the day with a segment, and the day after it has no segment
  // or event, so it is picked.
  EXPECT_EQ(s.Previous->Day, "2024-05-02");
  std::string json = DumpJSON(ToJSON(s));
  EXPECT_EQ(json.substr(0, json.find("\"today\"")),
            R"({"date":"2024-05-06","previous":{"day":"2024-05-02","minutes":0,"tasks":[],"no_task":[],)"
            R"("unassigned":[{"observation_id":0,"ts":"0001-01-01T00:00:00Z","day":"2024-05-02","time":600,)"
            R"("source":"git","kind":"item"}]},)");

  // A date missing from the list leaves today empty; the only earlier day
  // with data had nothing but browser history: no previous.
  Standup empty = BuildStandup({days[2]}, "2024-05-04");
  EXPECT_EQ(empty.Today.Day, "2024-05-04");
  EXPECT_EQ(empty.Today.Minutes, 0);
  EXPECT_FALSE(empty.Previous.has_value());
  EXPECT_EQ(DumpJSON(ToJSON(empty)),
            R"({"date":"2024-05-04","today":{"day":"2024-05-04","minutes":0,"tasks":[],"no_task":[],"unassigned":[]}})");
}

TEST(BillingJSON, FieldsInOrderWithEmptyListsAndAmountsOnlyWithARate) {
  // With no days there are no lines, step 0 is reported as 15, and the options omit rate and an
  // empty task list.
  Billing none = BuildBilling({}, "2024-05-06", "2024-05-07", 0, false, 0, {});
  EXPECT_EQ(DumpJSON(ToJSON(none)),
            R"({"from":"2024-05-06","to":"2024-05-07","options":{"round_minutes":15,"round_up":false},)"
            R"("lines":[],"tasks":[],"hours":0.0,"no_task_minutes":0})");

  Billing b = BuildBilling({MakeDay("2024-05-06", {Seg(540, 560, "coding", "Editor", "ABC-1"),
                                                   Seg(560, 563, "coding", "Editor", "ABC-2")})},
                           "2024-05-06", "2024-05-06", 15, true, 80, {"ABC-1", "ABC-2"});
  // Rounded up, 20 minutes become 30 (0.5 h, 40.00) and 3 become 15 (0.25 h, 20.00), for 0.75 h
  // and 60.00 in total.
  EXPECT_EQ(DumpJSON(ToJSON(b)),
            R"({"from":"2024-05-06","to":"2024-05-06",)"
            R"("options":{"round_minutes":15,"round_up":true,"rate":80.0,"tasks":["ABC-1","ABC-2"]},)"
            R"("lines":[{"day":"2024-05-06","task":"ABC-1","minutes":20,"hours":0.5,"amount":40.0},)"
            R"({"day":"2024-05-06","task":"ABC-2","minutes":3,"hours":0.25,"amount":20.0}],)"
            R"("tasks":[{"task":"ABC-1","minutes":20,"hours":0.5,"amount":40.0},)"
            R"({"task":"ABC-2","minutes":3,"hours":0.25,"amount":20.0}],)"
            R"("hours":0.75,"amount":60.0,"no_task_minutes":0})");
}

}  // namespace
}  // namespace qor::report
