/*
 * Tests compare zones with the C library by setting TZ through ScopedEnv and matching localtime_r
 * against Lookup and ToCivil, both at spaced moments and on both sides of each transition.
 * TzifSpec and Build assemble small TZif files field by field, and ParseExact parses them, so
 * ParseTZif's acceptance and each refusal can be checked. Other tests cover FromCivil on gaps,
 * repeats and out-of-range fields, plus name checks, TZDIR, the order FromTZ tries things in, and
 * LoadLocal's fallbacks.
 */
#include "internal/tz/zone.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "internal/base/file.hpp"
#include "internal/tz/internal.hpp"
#include "testing/temp_dir.hpp"

namespace qor::tz {
namespace {

constexpr const char* kZoneDir = "/usr/share/zoneinfo";

// A parse failure is recorded as non-fatal and the zero Time returned, so the test goes on.
Time At(std::string_view rfc3339) {
  auto t = Time::Parse(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(Time());
}

// Falls back to UTC after recording the failure, so later calls still have a zone to use.
ZonePtr MustLoad(std::string_view name) {
  auto z = Load(name);
  EXPECT_TRUE(z.has_value()) << name << ": " << ErrText(z);
  return z.value_or(UTC());
}

std::string Text(const Civil& c) {
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:09d}", c.year, c.month, c.day,
                     c.hour, c.minute, c.second, c.nanos);
}

// Sets an environment variable for one scope (and tells libc's zone code).
class ScopedEnv {
 public:
  // The old value is saved before it is overwritten, and a null value unsets the variable. Only
  // the pointer name_ is kept, so name must outlive the object; string literals do. tzset is
  // called because localtime_r is not required to notice a changed TZ by itself.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
    ::tzset();
  }
  // Restores the exact earlier state: set again to the old text, or unset if it was unset.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
    ::tzset();
  }

 private:
  const char* name_;
  // Empty means the variable was unset, which differs from set to an empty string.
  std::optional<std::string> old_;
};

// What the C library says about s in the zone TZ names.
struct LibcView {
  Civil civil;
  long offset;
  bool dst;
  std::string abbrev;
};

// tm_year counts from 1900 and tm_mon from 0, hence the additions. Nanoseconds are 0 because
// time_t holds whole seconds, and only whole-second moments are passed. A negative tm_isdst means
// unknown, so only a positive one is daylight time.
LibcView Libc(int64_t s) {
  time_t t = s;
  struct tm tm {};
  localtime_r(&t, &tm);
  return {{tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0},
          tm.tm_gmtoff,
          tm.tm_isdst > 0,
          tm.tm_zone};
}

// Compares the zone with libc (TZ already set) at s; false on a mismatch.
bool SameAsLibc(const Zone& zone, int64_t s) {
  // All four fields must agree. One failure line prints both sides in full.
  const LibcView want = Libc(s);
  const Time t = *Time::FromUnix(s);
  const Period p = zone.Lookup(t);
  const Civil got = zone.ToCivil(t);
  if (got == want.civil && p.offset == want.offset && p.dst == want.dst &&
      p.abbrev == want.abbrev) {
    return true;
  }
  ADD_FAILURE() << zone.Name() << " at " << t.Format() << ": " << Text(got) << " " << p.offset
                << " " << p.dst << " " << p.abbrev << ", libc " << Text(want.civil) << " "
                << want.offset << " " << want.dst << " " << want.abbrev;
  return false;
}

// Every few days from `from` to 2250 (past the tables, where the footer rule
// answers), and both sides of every change from `from` to 2200.
void CompareWithLibc(const Zone& zone, std::string_view from = "1850-01-01T00:00:00Z") {
  // Failures are capped at 5 per zone to keep output short. The stride is not a whole number of
  // days, so the sampled time of day keeps drifting.
  int failures = 0;
  constexpr int64_t kTo = 8'836'128'000;  // 2250
  for (int64_t s = At(from).Unix(); s < kTo && failures < 5;
       s += 11 * 86400 + 3 * 3600 + 17 * 60 + 11) {
    if (!SameAsLibc(zone, s)) ++failures;
  }
  Time t = At(from);
  const Time until = At("2200-01-01T00:00:00Z");
  // Walks from period to period by each end, up to 2000 transitions. ASSERT_GT stops the walk on
  // an end that does not move forward. The EXPECT_EQ checks that each period begins exactly where
  // the previous one ended.
  for (int n = 0; n < 2000 && failures < 5; ++n) {
    const Period p = zone.Lookup(t);
    if (p.end.IsZero() || p.end > until) break;
    ASSERT_GT(p.end, t);
    const int64_t e = p.end.Unix();
    for (int64_t s : {e - 1, e, e + 1}) {
      if (!SameAsLibc(zone, s)) ++failures;
    }
    EXPECT_EQ(zone.Lookup(p.end).begin, p.end) << zone.Name();
    t = p.end;
  }
}

TEST(ZoneVsLibc, ZonesReadLikeTheCLibraryReadsThem) {
  for (const char* name :
       {"Europe/Berlin", "America/Sao_Paulo", "Australia/Lord_Howe", "Asia/Kolkata",
        "America/New_York", "Pacific/Apia", "UTC", "Etc/GMT+5", "Europe/Dublin", "America/Santiago",
        "Asia/Jerusalem", "America/Nuuk", "Africa/Casablanca", "Antarctica/Troll"}) {
    SCOPED_TRACE(name);
    ScopedEnv tz("TZ", name);
    CompareWithLibc(*MustLoad(name));
  }
}

// Name() is the rule text itself, since no rule here starts with ':'.
TEST(ZoneVsLibc, PosixRulesReadLikeTheCLibraryReadsThem) {
  for (const char* rule : {
           "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0",
           "AEST-10AEDT,M10.1.0,M4.1.0/3",                  // southern: daylight time over new year
           "<+0330>-3:30",                                  // fixed, quoted name, minutes
           "<-02>2<-01>,M3.5.0/-1,M10.5.0/0",               // negative change time
           "IST-2IDT,M3.4.4/26,M10.5.0",                    // change time past 24 h
           "XXX3YYY,J60/2,J300/2",                          // Julian days without February 29
           "XXX3YYY,59/2,300",                              // zero-based days with it
           "IST-1GMT0,M10.5.0,M3.5.0/1",                    // daylight time behind standard time
           "<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45",  // minutes in the change times
           "<+00>0<+02>-2,M3.5.0/1,M10.5.0/3",              // two hours of daylight time
       }) {
    SCOPED_TRACE(rule);
    auto zone = FromTZ(rule);
    ASSERT_TRUE(zone.has_value()) << ErrText(zone);
    EXPECT_EQ((*zone)->Name(), rule);
    ScopedEnv tz("TZ", rule);
    // libc applies a rule's dates of 1970 to every year before it.
    CompareWithLibc(**zone, "1971-01-01T00:00:00Z");
  }
}

// Every zone file of the system (leap-second zones aside: libc counts those
// seconds, Unix time does not) parses and agrees with libc across the years.
TEST(ZoneVsLibc, EverySystemZoneFileParsesAndAgrees) {
  // Files without the "TZif" magic, such as tables kept beside the zones, are skipped. Fewer than
  // 301 zones fails the test, so a missing or empty folder cannot pass.
  int zones = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kZoneDir)) {
    const std::string path = entry.path().string();
    if (!entry.is_regular_file() || path.find("/right/") != std::string::npos) continue;
    auto bytes = ReadFile(path);
    ASSERT_TRUE(bytes.has_value()) << ErrText(bytes);
    if (!bytes->starts_with("TZif")) continue;
    SCOPED_TRACE(path);
    auto zone = ParseTZif(path, *bytes);
    ASSERT_TRUE(zone.has_value()) << ErrText(zone);
    // TZ is the absolute path, so libc reads the very file that was parsed.
    ScopedEnv tz("TZ", path.c_str());
    int failures = 0;
    for (int64_t s = -2'208'988'800; s < 7'258'118'400 && failures < 3; s += 86400 * 211 + 3631) {
      if (!SameAsLibc(**zone, s)) ++failures;
    }
    ++zones;
  }
  EXPECT_GT(zones, 300);
}

// RFC 8536's example of daylight time all year: it ends at 25:00 on December
// 31, just when it starts again. (libc takes the year from UTC and so gives
// standard time for the first hours of each year.)
TEST(PosixRule, DaylightTimeAllYear) {
  // Daylight time from day 0 at 00:00 to Julian day 365 at 25:00. The zone treats it as one
  // unbounded period, so both bounds stay zero.
  auto zone = FromTZ("EST5EDT,0/0,J365/25");
  ASSERT_TRUE(zone.has_value()) << ErrText(zone);
  for (const char* at : {"2024-01-01T00:00:00Z", "2024-01-01T05:00:00Z", "2024-07-01T00:00:00Z",
                         "2024-12-31T23:00:00Z", "2100-01-01T04:59:59Z"}) {
    const Period p = (*zone)->Lookup(At(at));
    EXPECT_EQ(p.offset, -4 * 3600) << at;
    EXPECT_EQ(p.abbrev, "EDT") << at;
    EXPECT_TRUE(p.begin.IsZero() && p.end.IsZero()) << at;
  }
}

// -1.5e9 ns floors to s = -2. Adding Kolkata's 19800 s gives 19798 s, which is 05:29:58, and nanos
// = -1.5e9 + 2e9 = 500000000.
TEST(ToCivil, FloorsMomentsBefore1970) {
  EXPECT_EQ(Text(UTC()->ToCivil(Time::FromUnixNano(-1))), "1969-12-31 23:59:59.999999999");
  EXPECT_EQ(Text(MustLoad("Asia/Kolkata")->ToCivil(Time::FromUnixNano(-1'500'000'000))),
            "1970-01-01 05:29:58.500000000");
}

// 2100 lies past Berlin's table, so the bounds come from the footer rule, not the zero Time. UTC
// has no transitions at all, so both its bounds are zero.
TEST(Lookup, PeriodsOfTheFooterRuleHaveTheirBounds) {
  const Period p = MustLoad("Europe/Berlin")->Lookup(At("2100-07-01T00:00:00Z"));
  EXPECT_EQ(p.begin, At("2100-03-28T01:00:00Z"));
  EXPECT_EQ(p.end, At("2100-10-31T01:00:00Z"));
  EXPECT_EQ(p.offset, 7200);
  EXPECT_TRUE(p.dst);
  EXPECT_EQ(p.abbrev, "CEST");

  const Period utc = UTC()->Lookup(At("2024-01-01T00:00:00Z"));
  EXPECT_TRUE(utc.begin.IsZero());
  EXPECT_TRUE(utc.end.IsZero());
  EXPECT_EQ(utc.abbrev, "UTC");
}

// Civil fields go in order year, month, day, hour, minute, second, nanos; any left out keep their
// defaults.
struct CivilCase {
  const char* zone;
  Civil wall;
  const char* want;
};

TEST(FromCivil, RepeatedReadingsGiveTheEarlierMomentMissingOnesTheEndOfTheGap) {
  // Lord Howe's half-hour gap runs from 02:00 to 02:30 at +10:30, so 02:15 gives 02:00 minus
  // 10:30, which is 15:30 UTC the day before. Berlin's repeated 02:30 gives 00:30 UTC, the earlier
  // moment, at +2 h.
  const CivilCase cases[] = {
      {"Europe/Berlin", {2024, 3, 31, 2, 30}, "2024-03-31T01:00:00Z"},   // gap
      {"Europe/Berlin", {2024, 10, 27, 2, 30}, "2024-10-27T00:30:00Z"},  // twice
      {"Europe/Berlin", {2024, 7, 1, 12, 0, 0, 5}, "2024-07-01T10:00:00.000000005Z"},
      {"Europe/Berlin", {2100, 3, 28, 2, 30}, "2100-03-28T01:00:00Z"},     // footer rule gap
      {"Europe/Berlin", {2100, 10, 31, 2, 30}, "2100-10-31T00:30:00Z"},    // footer rule twice
      {"America/Sao_Paulo", {2018, 11, 4, 0, 0}, "2018-11-04T03:00:00Z"},  // midnight missing
      {"America/Sao_Paulo", {2018, 11, 5, 0, 0}, "2018-11-05T02:00:00Z"},
      {"Pacific/Apia", {2011, 12, 30, 12, 0}, "2011-12-30T10:00:00Z"},  // the skipped day
      {"Pacific/Apia", {2011, 12, 29, 23, 59}, "2011-12-30T09:59:00Z"},
      {"Australia/Lord_Howe", {2024, 4, 7, 1, 45}, "2024-04-06T14:45:00Z"},   // half hour twice
      {"Australia/Lord_Howe", {2024, 10, 6, 2, 15}, "2024-10-05T15:30:00Z"},  // half-hour gap
      {"America/New_York", {2024, 3, 10, 2, 30}, "2024-03-10T07:00:00Z"},
      {"America/New_York", {2024, 11, 3, 1, 30}, "2024-11-03T05:30:00Z"},
      {"Europe/Dublin", {2024, 10, 27, 1, 30}, "2024-10-27T00:30:00Z"},  // negative daylight time
      {"Asia/Kolkata", {1942, 9, 1, 0, 0}, "1942-08-31T18:30:00Z"},      // war time gap
      {"UTC", {1969, 12, 31, 23, 59, 59, 999'999'999}, "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustLoad(c.zone)->FromCivil(c.wall).Format(), c.want)
        << c.zone << " " << Text(c.wall);
  }
}

// Each length is next day's midnight minus this day's. day + 1 depends on FromCivil's normalising
// at month ends. Apia's 30th falls in the gap, so its midnight and the 31st's midnight are the
// same moment, which gives 0 hours.
TEST(FromCivil, LocalDaysLast23Or25HoursAcrossChanges) {
  struct Case {
    const char* zone;
    Civil day;
    int hours;
  };
  const Case cases[] = {
      {"Europe/Berlin", {2024, 3, 31}, 23},
      {"Europe/Berlin", {2024, 10, 27}, 25},
      {"Europe/Berlin", {2024, 6, 1}, 24},
      {"America/Sao_Paulo", {2018, 11, 4}, 23},
      {"Pacific/Apia", {2011, 12, 29}, 24},
      {"Pacific/Apia", {2011, 12, 30}, 0},  // the date that never was
  };
  for (const auto& c : cases) {
    auto zone = MustLoad(c.zone);
    Civil next = c.day;
    next.day += 1;
    const Duration length = zone->FromCivil(next).Sub(zone->FromCivil(c.day));
    EXPECT_EQ(length, std::chrono::hours(c.hours)) << c.zone << " " << Text(c.day);
  }
}

// For readings taken from real moments: FromCivil gives a moment that shows
// the same reading, the moment itself unless an earlier one (before the
// clocks went back) shows it too.
TEST(FromCivil, GivesBackTheMomentOfEveryReading) {
  for (const char* name : {"Europe/Berlin", "Australia/Lord_Howe", "America/Sao_Paulo",
                           "Pacific/Apia", "Europe/Dublin", "America/Nuuk"}) {
    auto zone = MustLoad(name);
    int failures = 0;
    // A different moment is allowed only if it is earlier and has the larger offset, that is,
    // before the clocks went back to show the reading again.
    auto check = [&](Time m) {
      const Civil wall = zone->ToCivil(m);
      const Time back = zone->FromCivil(wall);
      const bool ok = zone->ToCivil(back) == wall &&
                      (back == m || (back < m && zone->Offset(back) > zone->Offset(m)));
      EXPECT_TRUE(ok) << name << " " << m.Format() << " " << Text(wall) << " -> " << back.Format();
      if (!ok) ++failures;
    };
    // Plain moments, and both sides of every change from 1900 to 2150.
    for (int64_t s = -2'208'988'800; s < 5'680'000'000 && failures < 5; s += 86400 * 29 + 1799) {
      check(*Time::FromUnix(s));
    }
    // Checks moments from an hour before to an hour after each transition, ending at the first
    // unbounded end or one past 2150.
    for (Time t = At("1900-01-01T00:00:00Z"); failures < 5;) {
      const Period p = zone->Lookup(t);
      if (p.end.IsZero() || p.end > At("2150-01-01T00:00:00Z")) break;
      for (int64_t d : {-3600, -1800, -1, 0, 1, 1800, 3600})
        check(p.end.Add(std::chrono::seconds(d)));
      t = p.end;
    }
  }
}

// Each pair must give the same moment, and ToCivil of it must give back the normalised form.
// {2023, 2, 29} becomes March 1 because 2023 has no February 29.
TEST(FromCivil, NormalisesFieldsOutOfRange) {
  auto berlin = MustLoad("Europe/Berlin");
  const std::pair<Civil, Civil> cases[] = {
      {{2024, 1, 32, 12}, {2024, 2, 1, 12}},
      {{2024, 3, 30, 24}, {2024, 3, 31, 0}},
      {{2024, 13, 1}, {2025, 1, 1}},
      {{2024, 0, 15}, {2023, 12, 15}},
      {{2024, -11, 1}, {2023, 1, 1}},
      {{2023, 2, 29}, {2023, 3, 1}},
      {{2024, 3, 0}, {2024, 2, 29}},
      {{2024, 5, 1, 0, -1}, {2024, 4, 30, 23, 59}},
      {{2024, 5, 1, 10, 0, 60}, {2024, 5, 1, 10, 1, 0}},
      {{2024, 5, 1, 10, 0, 0, 1'500'000'000}, {2024, 5, 1, 10, 0, 1, 500'000'000}},
      {{2024, 5, 1, 10, 0, 0, -1}, {2024, 5, 1, 9, 59, 59, 999'999'999}},
  };
  for (const auto& [given, same] : cases) {
    EXPECT_EQ(berlin->FromCivil(given), berlin->FromCivil(same)) << Text(given);
    EXPECT_EQ(berlin->ToCivil(berlin->FromCivil(given)), same) << Text(given);
  }
  // Readings far outside what a Time holds saturate instead of overflowing.
  const int64_t huge = std::numeric_limits<int64_t>::max();
  EXPECT_GT(berlin->FromCivil({huge, 1, 1}), At("2262-01-01T00:00:00Z"));
  EXPECT_LT(berlin->FromCivil({-huge, 1, 1}), At("1678-01-01T00:00:00Z"));
  // INT_MAX months alone add about 179 million years, so the year clamp and the seconds clamp both
  // take part.
  EXPECT_GT(berlin->FromCivil({2024, std::numeric_limits<int>::max(),
                               std::numeric_limits<int>::max(), std::numeric_limits<int>::max()}),
            At("2100-01-01T00:00:00Z"));
}

// A small TZif file put together field by field; the count overrides make
// files whose header disagrees with their data.
struct TzifSpec {
  // abbrev_at is a byte index into chars.
  struct Type {
    int32_t offset;
    uint8_t dst;
    uint8_t abbrev_at;
  };
  // '\0' builds a version 1 file with only the 32-bit block. Any other byte, even the refused '1',
  // also gets the slim first block and a footer.
  char version = '2';
  std::vector<int64_t> times{-1'000'000'000, 0, 1'000'000'000};
  std::vector<uint8_t> type_of{1, 2, 1};
  std::vector<Type> types{{3208, 0, 0}, {3600, 0, 4}, {7200, 1, 8}};
  // The explicit length keeps the embedded NULs: "LMT", "CET" and "CEST" start at 0, 4 and 8 in 13
  // bytes.
  std::string chars{"LMT\0CET\0CEST\0", 13};
  // nullopt writes no footer. "" writes an empty one, two newlines.
  std::optional<std::string> footer = "CET-1CEST,M3.5.0,M10.5.0/3";
  std::string after;
  // A set count goes into the header in place of the real one, while the data still follows the
  // vectors.
  std::optional<uint32_t> timecnt, typecnt, charcnt, isstdcnt, isutcnt, leapcnt;
};

// Big-endian, most significant byte first.
void Put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// Magic, version byte, 15 reserved zero bytes, then the six counts in header order: isutcnt,
// isstdcnt, leapcnt, timecnt, typecnt, charcnt.
void PutHeader(std::string& out, char version, const std::array<uint32_t, 6>& counts) {
  out += "TZif";
  out.push_back(version);
  out.append(15, '\0');
  for (uint32_t c : counts) Put32(out, c);
}

std::string Build(const TzifSpec& spec) {
  const bool v2 = spec.version != '\0';
  const size_t time_size = v2 ? 8 : 4;
  const uint32_t ntypes = static_cast<uint32_t>(spec.types.size());
  std::string out;
  if (v2) {  // a minimal first block, as slim files carry
    // One type and one abbreviation byte: the six zero bytes are that type's record (4 offset
    // bytes, dst, index) and the last byte is its character.
    PutHeader(out, spec.version, {0, 0, 0, 0, 1, 1});
    out.append(6, '\0');
    out.push_back('\0');
  }
  // Indicator counts default to the type count, the size the parser accepts.
  const uint32_t isstd = spec.isstdcnt.value_or(ntypes);
  const uint32_t isut = spec.isutcnt.value_or(ntypes);
  PutHeader(out, spec.version,
            {isut, isstd, spec.leapcnt.value_or(0),
             spec.timecnt.value_or(static_cast<uint32_t>(spec.times.size())),
             spec.typecnt.value_or(ntypes),
             spec.charcnt.value_or(static_cast<uint32_t>(spec.chars.size()))});
  // Version 2 and up write each time as high then low 32 bits; version 1 keeps only the low 32.
  for (int64_t t : spec.times) {
    if (time_size == 8) Put32(out, static_cast<uint32_t>(static_cast<uint64_t>(t) >> 32));
    Put32(out, static_cast<uint32_t>(t));
  }
  for (uint8_t i : spec.type_of) out.push_back(static_cast<char>(i));
  for (const auto& t : spec.types) {
    Put32(out, static_cast<uint32_t>(t.offset));
    out.push_back(static_cast<char>(t.dst));
    out.push_back(static_cast<char>(t.abbrev_at));
  }
  out += spec.chars;
  // The indicator bytes follow the header's counts, so an override changes how many are written.
  // No leap records are ever written, so a leapcnt override leaves the file short.
  out.append(isstd + isut, '\0');
  if (v2 && spec.footer) out += "\n" + *spec.footer + "\n";
  return out + spec.after;
}

// Parses from a heap block of exactly the bytes' size, so that the sanitizer
// catches any read past the end.
Result<ZonePtr> ParseExact(std::string_view bytes) {
  auto block = std::make_unique<char[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), block.get());
  return ParseTZif("test", std::string_view(block.get(), bytes.size()));
}

// The default spec at versions 2 to 4. Time 0 is transition index 1, whose type 2 is CEST.
// 999,999,999 lies in the period ending at the third transition, 1e9.
TEST(ParseTZif, ReadsTheSecondBlockAndFooter) {
  for (char version : {'2', '3', '4'}) {
    TzifSpec spec;
    spec.version = version;
    auto zone = ParseExact(Build(spec));
    ASSERT_TRUE(zone.has_value()) << ErrText(zone);
    const Period before = (*zone)->Lookup(At("1900-01-01T00:00:00Z"));
    EXPECT_EQ(before.abbrev, "LMT");
    EXPECT_TRUE(before.begin.IsZero());
    EXPECT_EQ(before.end, *Time::FromUnix(-1'000'000'000));
    EXPECT_EQ((*zone)->Lookup(*Time::FromUnix(0)).abbrev, "CEST");
    EXPECT_EQ((*zone)->Lookup(*Time::FromUnix(999'999'999)).end, *Time::FromUnix(1'000'000'000));
    // After the last transition the footer rule answers.
    EXPECT_EQ((*zone)->Lookup(At("2030-07-01T00:00:00Z")).abbrev, "CEST");
    EXPECT_EQ((*zone)->Lookup(At("2030-12-01T00:00:00Z")).abbrev, "CET");
  }
}

TEST(ParseTZif, ReadsVersionOneFilesWithout64BitData) {
  TzifSpec spec;
  spec.version = '\0';
  auto zone = ParseExact(Build(spec));
  ASSERT_TRUE(zone.has_value()) << ErrText(zone);
  // -999,999,999 lies between -1e9 and 0, so type_of[0] = 1, which is CET.
  EXPECT_EQ((*zone)->Lookup(*Time::FromUnix(-999'999'999)).abbrev, "CET");
  // No footer: the last type holds for ever.
  const Period last = (*zone)->Lookup(At("2030-07-01T00:00:00Z"));
  EXPECT_EQ(last.abbrev, "CET");
  EXPECT_TRUE(last.end.IsZero());
}

TEST(ParseTZif, ZonesWithoutTransitions) {
  // Etc/GMT+5 is five hours behind UTC, as its offset checks.
  auto minus5 = MustLoad("Etc/GMT+5");
  const Period p = minus5->Lookup(At("2024-06-01T00:00:00Z"));
  EXPECT_EQ(p.offset, -5 * 3600);
  EXPECT_EQ(p.abbrev, "-05");
  EXPECT_TRUE(p.begin.IsZero() && p.end.IsZero());

  TzifSpec fixed;
  fixed.times.clear();
  fixed.type_of.clear();
  fixed.types = {{19800, 0, 0}};
  fixed.chars = std::string("IST\0", 4);
  // An empty footer is accepted. 19800 s is 5:30, so 05:30 on the wall is 00:00 UTC.
  fixed.footer = "";
  auto zone = ParseExact(Build(fixed));
  ASSERT_TRUE(zone.has_value()) << ErrText(zone);
  EXPECT_EQ((*zone)->FromCivil({2024, 1, 1, 5, 30}), At("2024-01-01T00:00:00Z"));
}

TEST(ParseTZif, RefusesFilesWhoseCountsOrIndexesAreWrong) {
  struct Case {
    const char* what;
    void (*change)(TzifSpec&);
    const char* error;
  };
  // Each case starts from a valid spec, changes one field, and expects the parser's message to
  // contain the given text.
  const Case cases[] = {
      {"no types", [](TzifSpec& s) { s.typecnt = 0; }, "no local time types"},
      {"no characters", [](TzifSpec& s) { s.charcnt = 0; }, "no abbreviations"},
      {"standard indicators", [](TzifSpec& s) { s.isstdcnt = 1; }, "standard/wall indicator count"},
      {"UT indicators", [](TzifSpec& s) { s.isutcnt = 2; }, "UT/local indicator count"},
      {"huge transition count", [](TzifSpec& s) { s.timecnt = 0xFFFFFFFF; }, "truncated data"},
      {"huge type count",
       [](TzifSpec& s) {
         s.typecnt = 0xFFFFFFFF;
         // With the indicator counts at 0, which the parser accepts, the length check rather than
         // the indicator-count check refuses the file.
         s.isstdcnt = s.isutcnt = 0;
       },
       "truncated data"},
      {"huge leap count", [](TzifSpec& s) { s.leapcnt = 0x10000000; }, "truncated data"},
      {"characters past the end", [](TzifSpec& s) { s.charcnt = 1000; }, "truncated data"},
      {"transition to a missing type", [](TzifSpec& s) { s.type_of[1] = 3; },
       "missing local time type"},
      {"abbreviation index", [](TzifSpec& s) { s.types[2].abbrev_at = 13; }, "abbreviation index"},
      {"abbreviation not terminated", [](TzifSpec& s) { s.chars.pop_back(); }, "not terminated"},
      {"offset too large", [](TzifSpec& s) { s.types[1].offset = 93600; }, "offset out of range"},
      {"offset INT32_MIN",
       [](TzifSpec& s) { s.types[1].offset = std::numeric_limits<int32_t>::min(); },
       "offset out of range"},
      {"daylight flag", [](TzifSpec& s) { s.types[2].dst = 2; }, "daylight time flag"},
      {"times out of order",
       [](TzifSpec& s) {
         s.times = {0, -1, 5};
       },
       "out of order"},
      {"times repeated",
       [](TzifSpec& s) {
         s.times = {0, 0, 5};
       },
       "out of order"},
      {"no footer", [](TzifSpec& s) { s.footer.reset(); }, "missing footer"},
      {"bad footer", [](TzifSpec& s) { s.footer = "CET-1CEST,M13.5.0,M10.5.0"; },
       "bad POSIX time zone rule"},
      {"footer not ended",
       [](TzifSpec& s) {
         s.footer.reset();
         s.after = "\nCET-1";
       },
       "not terminated"},
      {"bytes after the footer", [](TzifSpec& s) { s.after = "x"; }, "after the footer"},
      {"unknown version", [](TzifSpec& s) { s.version = '1'; }, "unknown TZif version"},
  };
  for (const auto& c : cases) {
    TzifSpec spec;
    c.change(spec);
    auto zone = ParseExact(Build(spec));
    ASSERT_FALSE(zone.has_value()) << c.what;
    EXPECT_NE(zone.error().Message().find(c.error), std::string::npos)
        << c.what << ": " << zone.error().Message();
  }
  // Wrong magic, and no bytes at all.
  EXPECT_FALSE(ParseExact("TZjf2").has_value());
  EXPECT_FALSE(ParseExact("").has_value());
}

TEST(ParseTZif, EveryCutOfAFileIsAnError) {
  auto berlin = ReadFile(std::string(kZoneDir) + "/Europe/Berlin");
  ASSERT_TRUE(berlin.has_value());
  TzifSpec v1;
  v1.version = '\0';
  // Every proper prefix must fail: the real file, a built version 2 file and a built version 1
  // file.
  for (const std::string& whole : {*berlin, Build(TzifSpec{}), Build(v1)}) {
    ASSERT_TRUE(ParseExact(whole).has_value());
    for (size_t n = 0; n < whole.size(); ++n) {
      EXPECT_FALSE(ParseExact(std::string_view(whole).substr(0, n)).has_value()) << n;
    }
  }
}

// Random damage to a real file: parsing and then using what parsed stays
// within the bytes and ends.
TEST(ParseTZif, DamagedFilesNeverCrash) {
  auto berlin = ReadFile(std::string(kZoneDir) + "/Europe/Berlin");
  ASSERT_TRUE(berlin.has_value());
  // The fixed seed makes every run damage the same bytes.
  std::mt19937 rng(20240331);
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = *berlin;
    const int hits = 1 + static_cast<int>(rng() % 3);
    // One to three random bytes overwritten. Results that still parse are used, and must finish
    // without a crash.
    for (int h = 0; h < hits; ++h) bytes[rng() % bytes.size()] = static_cast<char>(rng());
    auto zone = ParseExact(bytes);
    if (!zone) continue;
    for (const char* at :
         {"1800-01-01T00:00:00Z", "1990-06-01T00:00:00Z", "2200-01-01T00:00:00Z"}) {
      const Time t = At(at);
      (void)(*zone)->ToCivil(t);
      (void)(*zone)->FromCivil((*zone)->ToCivil(t));
    }
  }
}

TEST(PosixRule, RefusesMalformedRules) {
  for (const char* rule : {
           "CET",                           // no offset
           "CE-1",                          // name too short
           "<CE>-1",                        // quoted name too short
           "<CET-1",                        // quote not closed
           "CET-25",                        // offset beyond 24 h
           "CET-1:60",                      // minutes beyond 59
           "CET-1CEST,M3.5.0",              // no end
           "CET-1CEST,M13.5.0,M10.5.0",     // month 13
           "CET-1CEST,M3.6.0,M10.5.0",      // week 6
           "CET-1CEST,M3.5.7,M10.5.0",      // weekday 7
           "CET-1CEST,J0,J100",             // Julian day 0
           "CET-1CEST,J366,J100",           // Julian day 366
           "CET-1CEST,366,100",             // day 366
           "CET-1CEST,M3.5.0/168,M10.5.0",  // change time beyond 167 h
           "CET-1CEST,M3.5.0,M10.5.0/3x",   // text after the rule
           "CET-1CEST-2x",                  // text after the offset
           "",
       }) {
    EXPECT_FALSE(internal::ParsePosixRule(rule).has_value()) << rule;
  }
}

TEST(Load, RefusesNamesThatLeaveTheZoneFolder) {
  // Each fails ValidName. The embedded NUL and the '\\', '.' bytes are outside the allowed set,
  // and 300 bytes exceeds the 255 limit.
  const std::vector<std::string> names = {"../etc/passwd",
                                          "/etc/localtime",
                                          "a//b",
                                          "",
                                          "Europe/",
                                          "Europe/../../etc/passwd",
                                          "./UTC",
                                          std::string("Europe/Berlin\0x", 15),
                                          "Europe\\Berlin",
                                          "Europe/Berlin.bak",
                                          std::string(300, 'a')};
  for (const std::string& name : names) {
    auto zone = Load(name);
    ASSERT_FALSE(zone.has_value()) << name;
    EXPECT_NE(zone.error().Message().find("invalid time zone name"), std::string::npos)
        << zone.error().Message();
  }
  // A valid name with no file fails at the read, keeping ErrNotExist. The folder and the non-TZif
  // file fail at the read or parse instead.
  auto missing = Load("Europe/Nowhere");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist)) << missing.error().Message();
  EXPECT_NE(missing.error().Message().find("unknown time zone Europe/Nowhere"), std::string::npos);
  EXPECT_FALSE(Load("Europe").has_value());       // a folder
  EXPECT_FALSE(Load("leapseconds").has_value());  // not a TZif file
}

TEST(Load, ReadsTheFolderTZDIRNames) {
  testutil::TempDir dir;
  ASSERT_TRUE(MakeDirs(dir.Join("zones/My")).has_value());
  ASSERT_TRUE(WriteFile(dir.Join("zones/My/Zone"), Build(TzifSpec{}), 0644).has_value());
  ASSERT_TRUE(WriteFile(dir.Join("Outside"), Build(TzifSpec{}), 0644).has_value());
  // TZDIR is the "zones" folder, so a file there is found while system zones and the file one
  // level up are not.
  ScopedEnv tzdir("TZDIR", dir.Join("zones").c_str());

  auto zone = Load("My/Zone");
  ASSERT_TRUE(zone.has_value()) << ErrText(zone);
  EXPECT_EQ((*zone)->Name(), "My/Zone");
  EXPECT_EQ((*zone)->Lookup(*Time::FromUnix(0)).abbrev, "CEST");
  EXPECT_FALSE(Load("Europe/Berlin").has_value());
  // Refused by ValidName before any read, even though the file exists.
  EXPECT_FALSE(Load("../Outside").has_value());
  // UTC needs no file.
  auto utc = Load("UTC");
  ASSERT_TRUE(utc.has_value());
  EXPECT_EQ(*utc, UTC());
}

TEST(FromTZ, TakesNamesPathsAndRules) {
  const Time winter = At("2024-01-15T12:00:00Z");
  struct Case {
    const char* tz;
    const char* name;
    int32_t offset;
  };
  const std::string berlin_path = std::string(kZoneDir) + "/Europe/Berlin";
  // The absolute path is named as given. "EST5EDT" passes ValidName and a file of that name is
  // read. "UTC0" has no file, so the rule answers.
  const Case cases[] = {
      {":Europe/Berlin", "Europe/Berlin", 3600},
      {"Europe/Berlin", "Europe/Berlin", 3600},
      {berlin_path.c_str(), berlin_path.c_str(), 3600},
      {"EST5EDT", "EST5EDT", -5 * 3600},  // a file of that name wins over the rule
      {"UTC0", "UTC0", 0},                // no file: the rule
      {"<+0545>-5:45", "<+0545>-5:45", 5 * 3600 + 45 * 60},
      {"", "UTC", 0},
  };
  for (const auto& c : cases) {
    auto zone = FromTZ(c.tz);
    ASSERT_TRUE(zone.has_value()) << c.tz << ": " << ErrText(zone);
    EXPECT_EQ((*zone)->Name(), c.name);
    EXPECT_EQ((*zone)->Offset(winter), c.offset) << c.tz;
  }
  auto unknown = FromTZ("Nowhere/Zone");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().Message().find("unknown time zone"), std::string::npos);
  EXPECT_FALSE(FromTZ("CET-1CEST,M13.5.0,M10.5.0").has_value());
  // Without the ':' the rest fails ValidName on its '.', so only the rule parser is tried, and it
  // refuses.
  EXPECT_FALSE(FromTZ(":../etc/passwd").has_value());
  EXPECT_FALSE(FromTZ("/nonexistent/zone").has_value());
}

TEST(LoadLocal, TZFirstThenTheLocalFileThenUTC) {
  const std::string berlin = std::string(kZoneDir) + "/Europe/Berlin";
  const Time summer = At("2024-07-01T12:00:00Z");
  struct Case {
    const char* tz;  // null: unset
    std::string file;
    int32_t offset;
  };
  // Offsets are for July, so a zone with summer time shows it. An empty TZ gives UTC though the
  // file exists. A TZ naming nothing falls all the way back to UTC.
  const Case cases[] = {
      {nullptr, berlin, 7200},
      {nullptr, "/nonexistent/localtime", 0},
      {"", berlin, 0},  // empty TZ is UTC
      {":America/New_York", berlin, -4 * 3600},
      {"America/New_York", berlin, -4 * 3600},
      {"Nowhere/Zone", berlin, 0},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "/nonexistent/localtime", 7200},
  };
  for (const auto& c : cases) {
    auto zone = internal::LoadLocal(c.tz, c.file);
    EXPECT_EQ(zone->Name(), "Local");
    EXPECT_EQ(zone->Offset(summer), c.offset) << (c.tz ? c.tz : "(unset)") << " " << c.file;
  }
  // Local() returns one shared pointer, built on the first call.
  EXPECT_EQ(Local(), Local());
  EXPECT_EQ(Local()->Name(), "Local");
}

}  // namespace
}  // namespace qor::tz
