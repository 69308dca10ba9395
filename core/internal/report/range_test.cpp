/*
 * Tests ParseRange: the order in which it checks and refuses texts, the local midnights it
 * returns, including a date whose midnight was skipped, and that its length limit is measured as
 * elapsed time between the two midnights rather than by counting dates.
 */
#include <gtest/gtest.h>

#include "internal/tz/zone.hpp"

#include "internal/report/report.hpp"

namespace qor::report {
namespace {

// Loads the named zone through tz::Load and takes its value.
timeline::Zone Zone(const char* name) { return tz::Load(name).value(); }

Time MustTime(std::string_view rfc3339) {
  auto t = Time::Parse(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(Time());
}

TEST(ParseRange, RefusesBadTextsInOrder) {
  struct Case {
    std::string from, to, error;
  };
  // From is checked before to, both are checked before their order, and the order before the
  // length. Each case trips only the first check it fails.
  const Case cases[] = {
      {"2024-5-06", "2024-05-06", "from must be YYYY-MM-DD, got \"2024-5-06\""},
      {"", "", "from must be YYYY-MM-DD, got \"\""},
      {"2024-02-30", "x", "from must be YYYY-MM-DD, got \"2024-02-30\""},  // from is checked first
      {"2024-05-06T00:00", "", "from must be YYYY-MM-DD, got \"2024-05-06T00:00\""},
      {"2024-05-06", "2024-13-01", "to must be YYYY-MM-DD, got \"2024-13-01\""},
      {"2024-05-06", " 2024-05-07", "to must be YYYY-MM-DD, got \" 2024-05-07\""},
      {"2024-05-06", "2024-05-05", "to must not be before from"},
      {"2024-05-06", "2099-01-01", "a report covers at most 366 days"},
      {"2024-01-01", "2025-01-01", "a report covers at most 366 days"},  // 367 dates
      // Years that moments do not reach.
      {"0001-01-01", "9999-12-31", "from must be YYYY-MM-DD, got \"0001-01-01\""},
      {"1677-12-31", "1678-01-01", "from must be YYYY-MM-DD, got \"1677-12-31\""},
      {"2261-12-31", "2262-01-01", "to must be YYYY-MM-DD, got \"2262-01-01\""},
  };
  for (const Case& c : cases) {
    auto got = ParseRange(c.from, c.to, Zone("Europe/Berlin"));
    ASSERT_FALSE(got.has_value()) << c.from << " " << c.to;
    EXPECT_EQ(got.error().Message(), c.error) << c.from << " " << c.to;
  }
}

TEST(ParseRange, GivesTheLocalMidnights) {
  auto one = ParseRange("2024-05-06", "", Zone("Europe/Berlin"));
  ASSERT_TRUE(one.has_value()) << one.error().Message();
  EXPECT_EQ(one->first, MustTime("2024-05-05T22:00:00Z"));
  EXPECT_EQ(one->second, one->first);  // to equal to from: one day

  // The earliest and latest accepted dates still parse in the zones furthest east and furthest
  // west of UTC.
  EXPECT_TRUE(ParseRange("1678-01-01", "", Zone("Pacific/Kiritimati")).has_value());
  EXPECT_TRUE(ParseRange("2261-12-31", "", Zone("Pacific/Pago_Pago")).has_value());

  auto year = ParseRange("2024-01-01", "2024-12-31", Zone("Europe/Berlin"));  // 366 dates
  ASSERT_TRUE(year.has_value()) << year.error().Message();
  // 366 dates span 365 days between the first and the last midnight. Berlin's midnight in winter
  // is 23:00 UTC the day before.
  EXPECT_EQ(year->first, MustTime("2023-12-31T23:00:00Z"));
  EXPECT_EQ(year->second, MustTime("2024-12-30T23:00:00Z"));

  // Local midnight did not exist on this date: the day starts at 01:00.
  auto gap = ParseRange("2018-11-04", "2018-11-04", Zone("America/Sao_Paulo"));
  ASSERT_TRUE(gap.has_value()) << gap.error().Message();
  // 01:00 local at the −02:00 offset then in force is 03:00 UTC.
  EXPECT_EQ(gap->first, MustTime("2018-11-04T03:00:00Z"));
}

TEST(ParseRange, TheLimitIsElapsedTimeBetweenTheMidnights) {
  // Moscow put its clocks forward in March 2011 and never back: from
  // 2010-11-01 to 2011-11-02 are 367 dates but an hour short of 366 days.
  auto forward = ParseRange("2010-11-01", "2011-11-02", Zone("Europe/Moscow"));
  EXPECT_TRUE(forward.has_value()) << ErrText(forward);
  // One date more adds 24 hours and crosses the limit.
  EXPECT_FALSE(ParseRange("2010-11-01", "2011-11-03", Zone("Europe/Moscow")).has_value());
  // The same dates in UTC are 366 days apart.
  auto utc = ParseRange("2010-11-01", "2011-11-02", Zone("UTC"));
  ASSERT_FALSE(utc.has_value());
  EXPECT_EQ(utc.error().Message(), "a report covers at most 366 days");
  // 365 days between the midnights is accepted.
  EXPECT_TRUE(ParseRange("2010-11-01", "2011-11-01", Zone("UTC")).has_value());
}

}  // namespace
}  // namespace qor::report
