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

Time Nth(const std::vector<store::TimelineRow>& rows, size_t i) { return rows.at(i).TS; }

int64_t Length(const std::vector<Segment>& segments) {
  int64_t sum = 0;
  for (const Segment& s : segments) sum += s.End - s.Start;
  return sum;
}

// Segments carry clock minutes, but never across a clock change: they are
// cut there, so each one's length is real time. The skipped hour holds no
// time; the repeated hour holds both passes.
TEST(Build, DaylightSavingDaysCountRealTimeUnderClockMinutes) {
  struct Case {
    const char* name;
    const char* zone;
    const char* first;  // rows every minute from here
    int count;
    const char* day;
    std::vector<Segment> want;
  } cases[] = {
      // 01:58 and 01:59 CET, 03:00 and 03:01 CEST: 4 real minutes.
      {"forward, rows on both sides", "Europe/Berlin", "2026-03-29T00:58:00Z", 4, "2026-03-29",
       {{118, 120, "", "Editor", ""}, {180, 182, "", "Editor", ""}}},
      // 01:50 CET to 03:10 CEST: 21 real minutes.
      {"forward, a long stretch", "Europe/Berlin", "2026-03-29T00:50:00Z", 21, "2026-03-29",
       {{110, 120, "", "Editor", ""}, {180, 191, "", "Editor", ""}}},
      // 01:30 CEST through both 02:00 hours to 02:30 CET: 121 real minutes.
      {"back, through the repeated hour", "Europe/Berlin", "2026-10-24T23:30:00Z", 121, "2026-10-25",
       {{90, 180, "", "Editor", ""}, {120, 151, "", "Editor", ""}}},
      // The second pass of 02:00 alone.
      {"back, the second pass only", "Europe/Berlin", "2026-10-25T01:05:00Z", 10, "2026-10-25",
       {{125, 135, "", "Editor", ""}}},
      // 01:00 is this day's first moment: midnight never happened.
      {"a day starting at a change", "America/Sao_Paulo", "2018-11-04T03:00:00Z", 2, "2018-11-04",
       {{60, 62, "", "Editor", ""}}},
      // 23:58 and 23:59 -02, then 23:00 and 23:01 -03: the clock goes back
      // at midnight, the day has 25 hours.
      {"a change back at midnight", "America/Sao_Paulo", "2019-02-17T01:58:00Z", 4, "2019-02-16",
       {{1438, 1440, "", "Editor", ""}, {1380, 1382, "", "Editor", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options opt{.Source = "window", .Loc = Z(c.zone), .Now = MustTime("2030-01-01T00:00:00Z")};
    auto rows = AlikeEveryMinute(MustTime(c.first), c.count);
    Day d = Build(Nth(rows, 0), rows, opt);
    EXPECT_EQ(d.Day, c.day);
    EXPECT_EQ(d.Segments, c.want);
    EXPECT_EQ(d.Pauses, std::vector<Pause>{});
    EXPECT_EQ(d.Journal.size(), 1u);
    auto days = Days(Nth(rows, 0), Nth(rows, 0), TimesOf(rows), opt);
    ASSERT_EQ(days.size(), 1u);
    EXPECT_EQ(Length(d.Segments), days[0].Minutes) << "segments and tracked minutes agree";
  }
}

TEST(Build, TheRepeatedHourKeepsBothPassesWithTheirPauses) {
  std::vector<store::TimelineRow> twice = {
      Classified(Row(1, MustTime("2026-10-25T00:10:00Z"), "Editor", "a"), "coding", "x", 1),   // 02:10 CEST
      Classified(Row(2, MustTime("2026-10-25T01:05:00Z"), "Chat", "b"), "messaging", "y", 1),  // 02:05 CET
      Classified(Row(3, MustTime("2026-10-25T01:20:00Z"), "Chat", "b"), "messaging", "y", 1),  // 02:20 CET
  };
  Day d = Build(twice[0].TS, twice, BerlinPast());
  EXPECT_EQ(d.Day, "2026-10-25");
  EXPECT_EQ(d.Segments, (std::vector<Segment>{{130, 131, "coding", "Editor", ""},
                                              {125, 126, "messaging", "Chat", ""},
                                              {140, 141, "messaging", "Chat", ""}}));
  // The pause over the change is cut there too: 02:11 to the first 03:00,
  // then the second 02:00 to 02:05.
  EXPECT_EQ(d.Pauses, (std::vector<Pause>{{131, 180}, {120, 125}, {126, 140}}));
  ASSERT_EQ(d.Journal.size(), 3u);
  EXPECT_EQ(d.Journal[0].ObservationID, 3);
  EXPECT_EQ(d.Journal[1].Time, 125);
  EXPECT_EQ(d.Journal[2].Time, 130);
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
