// Local calendar days: bounds across daylight-saving changes, wall-clock
// minutes on those days, tracked minutes per day and the local zone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/timeline/testutil_test.hpp"
#include "internal/timeline/timeline.hpp"

namespace qor::timeline {
namespace {

using testing::Classified;
using testing::MustTime;
using testing::Row;

Zone Z(const char* name) { return testing::MustZone(name); }

TEST(DayBounds, LocalCalendarDaysOf23To25Hours) {
  struct Case {
    const char* zone;
    const char* at;
    const char* start;
    const char* end;
    int hours;
  } cases[] = {
      {"Europe/Berlin", "2026-03-29T12:00:00Z", "2026-03-28T23:00:00Z", "2026-03-29T22:00:00Z", 23},
      {"Europe/Berlin", "2026-10-25T12:00:00Z", "2026-10-24T22:00:00Z", "2026-10-25T23:00:00Z", 25},
      {"Europe/Berlin", "2026-10-25T22:59:59Z", "2026-10-24T22:00:00Z", "2026-10-25T23:00:00Z", 25},
      {"Europe/Berlin", "2026-03-28T23:00:00Z", "2026-03-28T23:00:00Z", "2026-03-29T22:00:00Z", 23},
      {"Europe/Berlin", "2026-03-28T22:59:59Z", "2026-03-27T23:00:00Z", "2026-03-28T23:00:00Z", 24},
      // Midnight does not exist on this day: it starts at the change.
      {"America/Sao_Paulo", "2018-11-04T12:00:00Z", "2018-11-04T03:00:00Z", "2018-11-05T02:00:00Z", 23},
      {"America/Sao_Paulo", "2018-11-03T12:00:00Z", "2018-11-03T03:00:00Z", "2018-11-04T03:00:00Z", 24},
      {"UTC", "2024-02-29T23:59:59.999Z", "2024-02-29T00:00:00Z", "2024-03-01T00:00:00Z", 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.at);
    auto [start, end] = DayBounds(MustTime(c.at), Z(c.zone));
    EXPECT_EQ(start.Format(), c.start);
    EXPECT_EQ(end.Format(), c.end);
    EXPECT_EQ(end.Sub(start), std::chrono::hours(c.hours));
  }
}

Options BerlinPast() {
  return Options{.Source = "window", .Loc = Z("Europe/Berlin"), .Now = MustTime("2027-01-01T00:00:00Z")};
}

std::vector<store::TimelineRow> AlikeEveryMinute(Time from, int count) {
  std::vector<store::TimelineRow> rows;
  for (int i = 0; i < count; ++i) {
    rows.push_back(Row(i + 1, from.Add(std::chrono::minutes(i)), "Editor", "main.cpp"));
  }
  return rows;
}

std::vector<Time> TimesOf(const std::vector<store::TimelineRow>& rows) {
  std::vector<Time> out;
  for (const auto& r : rows) out.push_back(r.TS);
  return out;
}

// Minutes are wall-clock minutes: the hour that is skipped is counted as
// segment time, the hour that repeats loses its second pass. The tracked
// minutes of Days count real time.
TEST(Build, DaylightSavingDaysUseWallClockMinutes) {
  // 01:50 CET to 03:10 CEST: 21 real minutes.
  auto spring = AlikeEveryMinute(MustTime("2026-03-29T00:50:00Z"), 21);
  Day d = Build(spring[0].TS, spring, BerlinPast());
  EXPECT_EQ(d.Day, "2026-03-29");
  EXPECT_EQ(d.Segments, (std::vector<Segment>{{110, 191, "", "Editor", ""}}));
  auto days = Days(spring[0].TS, spring[0].TS, TimesOf(spring), BerlinPast());
  EXPECT_EQ(days, (std::vector<DayMinutes>{{"2026-03-29", 21}}));

  // 01:30 CEST through both 02:00 hours to 02:30 CET: 121 real minutes.
  auto autumn = AlikeEveryMinute(MustTime("2026-10-24T23:30:00Z"), 121);
  d = Build(autumn[0].TS, autumn, BerlinPast());
  EXPECT_EQ(d.Day, "2026-10-25");
  EXPECT_EQ(d.Segments, (std::vector<Segment>{{90, 151, "", "Editor", ""}}));
  days = Days(autumn[0].TS, autumn[0].TS, TimesOf(autumn), BerlinPast());
  EXPECT_EQ(days, (std::vector<DayMinutes>{{"2026-10-25", 121}}));

  // A stretch in the second 02:00 hour that starts before the last
  // segment's end is cut to what is left, here nothing.
  std::vector<store::TimelineRow> twice = {
      Classified(Row(1, MustTime("2026-10-25T00:10:00Z"), "Editor", "a"), "coding", "x", 1),  // 02:10 CEST
      Classified(Row(2, MustTime("2026-10-25T01:05:00Z"), "Chat", "b"), "messaging", "y", 1),  // 02:05 CET
      Classified(Row(3, MustTime("2026-10-25T01:20:00Z"), "Chat", "b"), "messaging", "y", 1),  // 02:20 CET
  };
  d = Build(twice[0].TS, twice, BerlinPast());
  EXPECT_EQ(d.Segments, (std::vector<Segment>{{130, 131, "coding", "Editor", ""}, {140, 141, "messaging", "Chat", ""}}));
  EXPECT_EQ(d.Pauses, (std::vector<Pause>{{131, 140}}));
  ASSERT_EQ(d.Journal.size(), 2u);
  EXPECT_EQ(d.Journal[0].ObservationID, 3);
}

TEST(Build, DayStartingAtAChangeIsNamedByItsDate) {
  Options opt{.Source = "window", .Loc = Z("America/Sao_Paulo"), .Now = MustTime("2019-01-01T00:00:00Z")};
  std::vector<store::TimelineRow> rows = {Row(1, MustTime("2018-11-04T03:00:00Z"), "Editor", "a"),
                                          Row(2, MustTime("2018-11-04T03:10:00Z"), "Chat", "b")};
  Day d = Build(MustTime("2018-11-04T12:00:00Z"), rows, opt);
  EXPECT_EQ(d.Day, "2018-11-04");
  // The day's first moment is minute 0 although the clock shows 01:00;
  // later moments are clock minutes.
  EXPECT_EQ(d.Segments, (std::vector<Segment>{{0, 61, "", "Editor", ""}, {70, 71, "", "Chat", ""}}));
}

TEST(Days, TrackedMinutesOfEachLocalDate) {
  const Zone berlin = Z("Europe/Berlin");
  const Time now = MustTime("2026-03-30T10:00:45Z");  // 12:00:45 CEST on the last day
  const Options opt{.Source = "window", .Loc = berlin, .Now = now};
  std::vector<Time> times = {
      MustTime("2026-03-27T22:59:59Z"),  // the day before the range
      MustTime("2026-03-28T08:00:00Z"),  // alone: 60 s
      MustTime("2026-03-28T09:00:00Z"),  // 15 s to the next
      MustTime("2026-03-28T09:00:15Z"),  // 60 s
      MustTime("2026-03-28T22:59:45Z"),  // stopped at the day's end (00:00 CET): 15 s; 150 s round to 3
      // 2026-03-29: none
      MustTime("2026-03-30T09:00:00Z"),  // 29 s to the next
      MustTime("2026-03-30T09:00:29Z"),  // 60 s
      MustTime("2026-03-30T10:00:00Z"),  // cut at the present: 45 s; 134 s round to 2
  };
  auto got = Days(MustTime("2026-03-28T00:00:00Z"), now, times, opt);
  EXPECT_EQ(got, (std::vector<DayMinutes>{{"2026-03-28", 3}, {"2026-03-29", 0}, {"2026-03-30", 2}}));

  // From equal to to.
  got = Days(MustTime("2026-03-29T20:00:00Z"), MustTime("2026-03-29T20:00:00Z"), times, opt);
  EXPECT_EQ(got, (std::vector<DayMinutes>{{"2026-03-29", 0}}));
}

// Which zone TZ names is the tz package's to test; here: the local zone is
// the process's one, and WithDefaults fills in only what is unset.
TEST(LocalZone, WithDefaultsFillsIntervalZoneAndPresentOnly) {
  ASSERT_NE(LocalZone(), nullptr);
  EXPECT_EQ(LocalZone(), tz::Local());
  const rules::Set set = testing::MustRules("task_patterns = ['x']\n");
  const Time before = Time::Now();
  Options o = Options{.Source = "", .Interval = -5s, .Rules = set}.WithDefaults();
  EXPECT_EQ(o.Interval, 60s);
  EXPECT_EQ(o.Loc, LocalZone());
  EXPECT_GE(o.Now, before);
  EXPECT_LE(o.Now, Time::Now());
  EXPECT_EQ(o.Source, "");
  EXPECT_TRUE(static_cast<bool>(o.Rules));

  const Time now = MustTime("2024-05-06T10:00:00Z");
  Options kept = Options{.Source = "window", .Interval = 5s, .Loc = Z("Asia/Tokyo"), .Now = now}.WithDefaults();
  EXPECT_EQ(kept.Interval, 5s);
  EXPECT_EQ(kept.Loc->Name(), "Asia/Tokyo");
  EXPECT_EQ(kept.Now, now);
  EXPECT_FALSE(static_cast<bool>(kept.Rules));
}

}  // namespace
}  // namespace qor::timeline
