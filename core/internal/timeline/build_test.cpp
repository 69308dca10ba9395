// Building a day: stretches, the gap rule, minutes, classification of rows,
// the journal and the JSON form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "internal/base/json.hpp"
#include "internal/timeline/testutil_test.hpp"
#include "internal/timeline/timeline.hpp"

namespace qor::timeline {
namespace {

using testing::At;
using testing::Classified;
using testing::MustRules;
using testing::Row;
using testing::TestOptions;

// Alike rows (same app and title, unclassified) at the given clock times.
std::vector<store::TimelineRow> Alike(const std::vector<Time>& times) {
  // IDs run from 1 in the order of times, and every row has app "Editor" and title "main.cpp", so
  // only the gap rule can split them.
  std::vector<store::TimelineRow> rows;
  for (size_t i = 0; i < times.size(); ++i) rows.push_back(Row(static_cast<int64_t>(i + 1), times[i], "Editor", "main.cpp"));
  return rows;
}

// Gives count times, step apart, starting at from; for example Every(10:00:00, 5s, 12) ends at
// 10:00:55.
std::vector<Time> Every(Time from, Duration step, int count) {
  std::vector<Time> out;
  for (int i = 0; i < count; ++i) out.push_back(from.Add(step * i));
  return out;
}

// Segment literals read start minute, end minute, category, app and task; pause literals read
// start and end. With a 60 s interval, 10:00:00 to 10:03:00 is exactly 180 s, or three intervals,
// so the rows join. The last row reaches 10:04:00, which gives minutes 600–604. At 10:03:01 the
// gap is 181 s, so there are two segments and the pause 601–603 lies between them.
TEST(Build, GapRuleJoinsRowsUpToThreeIntervalsApart) {
  struct Case {
    const char* name;
    Duration interval;
    std::vector<Time> times;
    std::vector<Segment> segments;
    std::vector<Pause> pauses;
    size_t journal;
  };
  std::vector<Time> fine = Every(At("10:00:00"), 5s, 12);  // 10:00:00 … 10:00:55
  // 25 s exceeds three 5 s intervals, so this is a second stretch. The first ends at 10:00:55+5 s,
  // which is minute 601. The second starts at 10:01:20, which rounds down to 601, and ends at
  // 10:02:35, which rounds up to 603.
  for (Time t : Every(At("10:01:20"), 5s, 15)) fine.push_back(t);  // after a 25 s gap, to 10:02:30
  const Case cases[] = {
      {"three intervals join", 60s, {At("10:00:00"), At("10:03:00")}, {{600, 604, "", "Editor", ""}}, {}, 1},
      {"three intervals and a second do not",
       60s,
       {At("10:00:00"), At("10:03:01")},
       {{600, 601, "", "Editor", ""}, {603, 604, "", "Editor", ""}},
       {{601, 603}},
       2},
      // Two stretches (10:00:00–10:01:00 and 10:01:20–10:02:35) that meet at
      // minute 601 make one segment with one journal line.
      {"stretches meeting at a minute join", 5s, fine, {{600, 603, "", "Editor", ""}}, {}, 1},
      {"same time twice makes one stretch",
       60s,
       {At("10:00:00"), At("10:00:00")},
       {{600, 601, "", "Editor", ""}},
       {},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The present lies after the built day, so only the gap rule and the day's end bound the
    // stretches.
    Day d = Build(At("12:00:00"), Alike(c.times), TestOptions(testing::MustTime("2024-06-01T00:00:00Z"), c.interval));
    EXPECT_EQ(d.Segments, c.segments);
    EXPECT_EQ(d.Pauses, c.pauses);
    EXPECT_EQ(d.Journal.size(), c.journal);
  }
}

// Minutes round to the nearest minute on whole seconds. 09:59:29.900 keeps 29 seconds and rounds
// down to 599, while 09:59:30 rounds up to 600. Ends are cut at the present and at minute 1440,
// and a stretch whose start and end round to the same minute gives no segment.
TEST(Build, MinutesRoundOnWholeSecondsAndStopAtTheLimit) {
  const Time past = testing::MustTime("2024-06-01T00:00:00Z");
  struct Case {
    const char* name;
    std::vector<Time> times;
    Time now;
    std::vector<Segment> segments;
  };
  const Case cases[] = {
      {"29.9 s rounds down", {At("09:59:29.900")}, past, {{599, 600, "", "Editor", ""}}},
      {"30 s rounds up", {At("09:59:30")}, past, {{600, 601, "", "Editor", ""}}},
      {"23:59:45 is the day's end", {At("23:59:00")}, At("23:59:45"), {{1439, 1440, "", "Editor", ""}}},
      {"last row of a past day ends at the day's end", {At("23:59:20")}, past, {{1439, 1440, "", "Editor", ""}}},
      {"last row of a past day too late for a minute", {At("23:59:50")}, past, {}},
      {"today stops at the present", {At("10:00:00")}, At("10:00:40"), {{600, 601, "", "Editor", ""}}},
      {"10:00:10 to 10:00:25 is no minute", {At("10:00:10")}, At("10:00:25"), {}},
      {"a row after the present makes nothing", {At("10:00:00"), At("10:03:00")}, At("10:02:00"),
       {{600, 602, "", "Editor", ""}}},
      {"a present before the day does not cut it", {At("10:00:00")}, At("00:00:00"),
       {{600, 601, "", "Editor", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Day d = Build(At("12:00:00"), Alike(c.times), TestOptions(c.now));
    EXPECT_EQ(d.Segments, c.segments);
    // Each segment here gets one journal line, and no segment means no line.
    EXPECT_EQ(d.Journal.size(), c.segments.size());
  }
}

TEST(Build, AnIntervalOfCenturiesReachesTheLimit) {
  // Nanoseconds hold about 292 years: three intervals and a row's time plus
  // one would wrap.
  for (Duration interval : {Duration::max(), Duration::max() / 3 + 1s}) {
    // The row's end and the gap test would overflow, so the stretch is clamped at minute 1440. It
    // joins both rows into 600–1440.
    Day d = Build(At("12:00:00"), Alike({At("10:00:00"), At("20:00:00")}),
                  TestOptions(testing::MustTime("2024-06-01T00:00:00Z"), interval));
    EXPECT_EQ(d.Segments, (std::vector<Segment>{{600, 1440, "", "Editor", ""}}));
    auto days = Days(At("12:00:00"), At("12:00:00"), std::vector<Time>{At("10:00:00"), At("20:00:00")},
                     TestOptions(testing::MustTime("2024-06-01T00:00:00Z"), interval));
    // Days counts the same clamped stretch: 1440 − 600 = 840 minutes.
    EXPECT_EQ(days, (std::vector<DayMinutes>{{"2024-05-06", 840}}));
  }
}

// Each row stands ten minutes from the last, so every row is a segment of
// its own and its journal line shows it.
struct ClassCase {
  const char* name;
  const char* rules;
  std::vector<store::TimelineRow> rows;
  std::vector<Segment> segments;
  // Build returns the journal newest first, so the test reverses it before comparing.
  std::vector<Entry> journal;  // oldest first
};

// Overwrites IDs with 1, 2, … so they match the journal literals. Sets times to 10:00, 10:10, … so
// each row lands on minute 600, 610, ….
std::vector<store::TimelineRow> Spaced(std::vector<store::TimelineRow> rows) {
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].ID = static_cast<int64_t>(i + 1);
    rows[i].TS = At("10:00:00").Add(std::chrono::minutes(10 * i));
  }
  return rows;
}

// ID 0 and a zero time only hold places until Spaced replaces them.
store::TimelineRow R(std::string app, std::string title) { return Row(0, Time(), std::move(app), std::move(title)); }

store::TimelineRow Private(store::TimelineRow r) {
  r.Private = true;
  return r;
}

TEST(Build, ClassifiesRows) {
  // Entry literals read observation id, minute, app, title, activity, category, confidence, task
  // and the classified flag. Carried-forward rows copy category, activity and task with confidence
  // 0. Private rows blank the title and activity and take confidence 1. The third Bank row is not
  // private, so the Bank rule classifies it with confidence 1.
  const ClassCase cases[] = {
      {"carry-forward to alike rows, in a chain",
       "",
       Spaced({Classified(R("Editor", "a.cpp"), "coding", "fixing", 0.8, "PROJ-1"), R("Editor", "a.cpp"),
               R("Editor", "a.cpp")}),
       {{600, 601, "coding", "Editor", "PROJ-1"}, {610, 611, "coding", "Editor", "PROJ-1"},
        {620, 621, "coding", "Editor", "PROJ-1"}},
       {{1, 600, "Editor", "a.cpp", "fixing", "coding", 0.8, "PROJ-1", true},
        {2, 610, "Editor", "a.cpp", "fixing", "coding", 0, "PROJ-1", true},
        {3, 620, "Editor", "a.cpp", "fixing", "coding", 0, "PROJ-1", true}}},
      {"no carry-forward across another title or from an unclassified row",
       "",
       Spaced({Classified(R("Editor", "a.cpp"), "coding", "fixing", 0.8), R("Editor", "b.cpp"),
               R("Editor", "b.cpp")}),
       {{600, 601, "coding", "Editor", ""}, {610, 611, "", "Editor", ""}, {620, 621, "", "Editor", ""}},
       {{1, 600, "Editor", "a.cpp", "fixing", "coding", 0.8, "", true},
        {2, 610, "Editor", "b.cpp", "", "", 0, "", false},
        {3, 620, "Editor", "b.cpp", "", "", 0, "", false}}},
      {"private rows whatever the AI and the rules said",
       "[[rule]]\napp = 'Bank'\ncategory = 'other'\nactivity = 'money'\ntask = 'FIN-1'\n",
       Spaced({Private(Classified(R("Bank", "acct"), "browsing_work", "paying", 0.7, "FIN-2")),
               Private(R("Bank", "acct")), R("Bank", "acct")}),
       {{600, 601, "private", "", ""}, {610, 611, "private", "", ""}, {620, 621, "other", "Bank", "FIN-1"}},
       {{1, 600, "Bank", "", "", "private", 1, "", true},
        {2, 610, "Bank", "", "", "private", 1, "", true},
        {3, 620, "Bank", "acct", "money", "other", 1, "FIN-1", true}}},
      {"a rule's category replaces another category's activity",
       "[[rule]]\nname = 'named'\napp = 'A'\ncategory = 'meeting'\nactivity = 'standup'\n"
       "[[rule]]\nname = 'nameonly'\napp = 'B'\ncategory = 'meeting'\n"
       "[[rule]]\napp = 'C'\ncategory = 'meeting'\n",
       Spaced({Classified(R("A", "t"), "coding", "ai", 0.4), Classified(R("B", "t"), "coding", "ai", 0.4),
               Classified(R("C", "t"), "coding", "ai", 0.4)}),
       {{600, 601, "meeting", "A", ""}, {610, 611, "meeting", "B", ""}, {620, 621, "meeting", "C", ""}},
       {{1, 600, "A", "t", "standup", "meeting", 1, "", true},
        {2, 610, "B", "t", "nameonly", "meeting", 1, "", true},
        // A rule without a name is called by its place in the file.
        {3, 620, "C", "t", "rule 3", "meeting", 1, "", true}}},
      {"the AI's activity stays only under a rule without a category",
       "[[rule]]\nname = 'named'\napp = 'A'\ncategory = 'coding'\n"
       "[[rule]]\napp = 'C'\ncategory = 'coding'\n"
       "[[rule]]\napp = 'E'\ntitle = 'issue ([0-9]+)'\ntask = 'T-$1'\n"
       "[[rule]]\napp = 'D'\nactivity = 'only activity'\ntask = 'T-$1'\ntitle = 'issue ([0-9]+)'\n",
       Spaced({Classified(R("A", "t"), "coding", "ai", 0.4), Classified(R("C", "t"), "coding", "ai", 0.4),
               Classified(R("E", "issue 7"), "coding", "ai", 0.4), R("D", "issue 42")}),
       {{600, 601, "coding", "A", ""}, {610, 611, "coding", "C", ""}, {620, 621, "coding", "E", "T-7"},
        {630, 631, "", "D", "T-42"}},
       {{1, 600, "A", "t", "named", "coding", 1, "", true},
        // Unnamed, the rule is called by its place in the file, and that
        // name stands in for the activity it lacks.
        {2, 610, "C", "t", "rule 2", "coding", 1, "", true},
        {3, 620, "E", "issue 7", "ai", "coding", 0.4, "T-7", true},
        // A rule without a category leaves the row unclassified: the
        // activity it set is not shown.
        {4, 630, "D", "issue 42", "", "", 0, "T-42", false}}},
  };
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(c.name);
    Options opt = TestOptions();
    // An empty rules text keeps the rules TestOptions gives; only a non-empty one is parsed.
    if (*c.rules) opt.Rules = MustRules(c.rules);
    Day d = Build(At("12:00:00"), c.rows, opt);
    EXPECT_EQ(d.Segments, c.segments);
    std::vector<Entry> oldest_first(d.Journal.rbegin(), d.Journal.rend());
    EXPECT_EQ(oldest_first, c.journal);
  }
}

// The line follows the first row that strictly beats the best confidence so far. Row 1 gives 0 and
// row 2 gives 0.6. Row 3 ties at 0.6 and is skipped, row 4 rises to 0.9, and row 5 ties at 0.9. So
// the line shows ID 4 at minute 603.
TEST(Build, JournalShowsTheFirstRowOfStrictlyHigherConfidence) {
  // Alike rows a minute apart: one stretch, one line.
  std::vector<store::TimelineRow> rows = Alike(Every(At("10:00:00"), 60s, 5));
  rows[0] = Classified(rows[0], "coding", "", 0, "");  // classified, confidence 0
  rows[1] = Classified(rows[1], "coding", "first 0.6", 0.6);
  rows[2] = Classified(rows[2], "coding", "tie 0.6", 0.6);
  rows[3] = Classified(rows[3], "coding", "higher 0.9", 0.9);
  rows[4] = Classified(rows[4], "coding", "tie 0.9", 0.9);
  Day d = Build(At("12:00:00"), rows, TestOptions());
  // Five rows a minute apart, the last at 10:04 plus one interval, give minutes 600–605.
  ASSERT_EQ(d.Segments, (std::vector<Segment>{{600, 605, "coding", "Editor", ""}}));
  ASSERT_EQ(d.Journal.size(), 1u);
  EXPECT_EQ(d.Journal[0].ObservationID, 4);
  EXPECT_EQ(d.Journal[0].Time, 603);
  EXPECT_EQ(d.Journal[0].Activity, "higher 0.9");

}

TEST(Build, PausesLieBetweenSegmentsAndTheJournalRunsNewestFirst) {
  std::vector<store::TimelineRow> rows = {
      Classified(Row(1, At("10:00:00"), "Editor", "a"), "coding", "x", 1),
      Classified(Row(2, At("10:00:40"), "Chat", "b"), "messaging", "y", 1),
      // Far later, alone: a pause before it.
      Classified(Row(3, At("11:00:00"), "Editor", "a"), "coding", "x", 1),
  };
  Day d = Build(At("12:00:00"), rows, TestOptions());
  // Chat differs in app, so it opens a new segment. 10:00:40 rounds to 601, which is the end of
  // the first segment.
  EXPECT_EQ(d.Segments, (std::vector<Segment>{{600, 601, "coding", "Editor", ""},
                                              {601, 602, "messaging", "Chat", ""},
                                              {660, 661, "coding", "Editor", ""}}));
  // The pause runs from the Chat segment's end at 602 to the lone row's start at 660.
  EXPECT_EQ(d.Pauses, (std::vector<Pause>{{602, 660}}));
  ASSERT_EQ(d.Journal.size(), 3u);
  EXPECT_EQ(d.Journal[0].ObservationID, 3);  // newest first
  EXPECT_EQ(d.Journal[2].ObservationID, 1);
}

// Rows whose source differs from the time source, here "git" and "Window", add to Observations but
// give no minutes. Only the first row makes the segment.
TEST(Build, OnlyTheTimeSourceGivesTimeButEveryRowCounts) {
  std::vector<store::TimelineRow> rows = Alike({At("10:00:00")});
  store::TimelineRow git = Row(2, At("10:00:30"), "git", "commit ABC-1");
  git.Source = "git";
  rows.push_back(git);
  store::TimelineRow upper = Row(3, At("11:00:00"), "Editor", "main.cpp");
  upper.Source = "Window";  // compared exactly
  rows.push_back(upper);
  Day d = Build(At("12:00:00"), rows, TestOptions());
  EXPECT_EQ(d.Day, "2024-05-06");
  EXPECT_EQ(d.Observations, 3);
  EXPECT_EQ(d.Segments, (std::vector<Segment>{{600, 601, "", "Editor", ""}}));

  // A day with no time-source rows still shows its count, with empty arrays.
  Day none = Build(At("12:00:00"), std::vector<store::TimelineRow>{git}, TestOptions());
  EXPECT_EQ(DumpJSON(ToJSON(none)),
            R"({"day":"2024-05-06","observations":1,"segments":[],"pauses":[],"journal":[]})");
}

TEST(DayJSON, FieldsInTheirOrder) {
  std::vector<store::TimelineRow> rows = {
      Classified(Row(7, At("09:00:00"), "Editor", "fix \"quotes\""), "coding", "fixing", 0.5, "PROJ-7"),
      Private(Row(8, At("09:30:00"), "Bank", "")),
  };
  Day d = Build(At("12:00:00"), rows, TestOptions());
  // Task titles are trimmed of surrounding spaces, as the JSON shows.
  d.NameTasks({{"PROJ-7", "  Quote handling  "}});
  // The private segment has no app or task keys. A journal entry with an empty task has no task
  // key. Confidence prints as 1.0, and quotes in titles are escaped.
  EXPECT_EQ(DumpJSON(ToJSON(d)),
            R"({"day":"2024-05-06","observations":2,)"
            R"("segments":[{"start":540,"end":541,"category":"coding","app":"Editor","task":"PROJ-7"},)"
            R"({"start":570,"end":571,"category":"private"}],)"
            R"("pauses":[{"start":541,"end":570}],)"
            R"("journal":[{"observation_id":8,"time":570,"app":"Bank","title":"","activity":"","category":"private","confidence":1.0,"classified":true},)"
            R"({"observation_id":7,"time":540,"app":"Editor","title":"fix \"quotes\"","activity":"fixing","category":"coding","confidence":0.5,"task":"PROJ-7","classified":true}],)"
            R"("task_titles":{"PROJ-7":"Quote handling"}})");
  // DayMinutes has just the day and its minute count.
  EXPECT_EQ(DumpJSON(ToJSON(DayMinutes{.Day = "2024-05-06", .Minutes = 61})), R"({"day":"2024-05-06","minutes":61})");
}

}  // namespace
}  // namespace qor::timeline
