/*
 * Converts between Time values, nanosecond counts after 1970, civil dates and RFC 3339 text, and
 * renders durations as text. A Time holds a signed nanosecond count plus a zero flag; Format, Add
 * and the truncations check the flag first, so the zero moment does not become a real 1970
 * instant. Calendar math goes through DaysFromCivil and CivilFromDays, and FloorDiv keeps counts
 * before 1970 on the right day and second. Format and FormatLogLocal share FormatParts, and Parse
 * reads back its output for any fixed offset.
 */
#include "internal/base/time.hpp"

#include <climits>
#include <ctime>

#include <fmt/format.h>

#include "internal/base/text.hpp"

namespace qor {
namespace {

constexpr int64_t kNsPerSec = 1'000'000'000;
constexpr int64_t kNsPerMs = 1'000'000;
// Unix seconds of 0001-01-01T00:00:00Z.
constexpr int64_t kZeroUnixSecs = -62135596800;

// Rounds toward negative infinity, where C++'s / truncates toward zero. For FloorDiv(-1, 1000), q
// starts at 0; the remainder -1 is nonzero and the signs differ, so q becomes -1. Splitting counts
// through this keeps every remainder non-negative.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
unsigned DaysIn(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Renders ns shifted by offset_secs as wall-clock text. Flooring keeps frac and sod non-negative
// before 1970: ns = -1 gives secs = -1, frac = 999999999, days = -1 and sod = 86399, which is
// 1969-12-31T23:59:59.
std::string FormatParts(int64_t ns, int offset_secs, bool fixed_millis) {
  int64_t local = ns + static_cast<int64_t>(offset_secs) * kNsPerSec;
  int64_t secs = FloorDiv(local, kNsPerSec);
  int64_t frac = local - secs * kNsPerSec;
  int64_t days = FloorDiv(secs, 86400);
  int64_t sod = secs - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, m, d, sod / 3600,
                                (sod / 60) % 60, sod % 60);
  // The log form always shows three digits and truncates the rest. The other form keeps up to nine
  // digits without trailing zeros, so 500000000 ns prints as .5.
  if (fixed_millis) {
    out += fmt::format(".{:03d}", frac / kNsPerMs);
  } else if (frac != 0) {
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  if (offset_secs == 0) {
    out += "Z";
  } else {
    // Only whole hours and minutes of the offset are written; leftover seconds are dropped.
    int o = offset_secs < 0 ? -offset_secs : offset_secs;
    out += fmt::format("{}{:02d}:{:02d}", offset_secs < 0 ? '-' : '+', o / 3600, (o / 60) % 60);
  }
  return out;
}


}  // namespace

// H. Hinnant's algorithms.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February are counted as the end of the previous year, so the leap day falls last.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  y += m <= 2;
}

Time Time::Now() { return FromSys(std::chrono::system_clock::now()); }

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  Time t;
  t.ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  t.zero_ = false;
  return t;
}

namespace {

// count × ns_per + extra nanoseconds after 1970, when nanoseconds hold it.
Result<Time> FromCount(int64_t count, int64_t ns_per, int64_t extra, std::string_view unit) {
  // Overflow in either the multiply or the add is detected instead of wrapping.
  // FromUnix(9223372037) already exceeds INT64_MAX nanoseconds, so it fails.
  int64_t ns = 0;
  if (__builtin_mul_overflow(count, ns_per, &ns) || __builtin_add_overflow(ns, extra, &ns)) {
    return Fail(Error::Wrapping(
        fmt::format("Unix time {} {} is out of range (1677-09-21 to 2262-04-11)", count, unit),
        {ErrTimeOutOfRange}));
  }
  return Time::FromUnixNano(ns);
}

}  // namespace

// nsec is added as it is, so a value outside 0..999999999 simply moves the moment.
Result<Time> Time::FromUnix(int64_t sec, int64_t nsec) { return FromCount(sec, kNsPerSec, nsec, "s"); }
Result<Time> Time::FromUnixMilli(int64_t ms) { return FromCount(ms, kNsPerMs, 0, "ms"); }
Result<Time> Time::FromUnixMicro(int64_t us) { return FromCount(us, 1000, 0, "µs"); }
Time Time::FromUnixNano(int64_t ns) {
  Time t;
  t.ns_ = ns;
  t.zero_ = false;
  return t;
}

// Both floor, so UnixMilli of -1 ns is -1, not 0.
int64_t Time::UnixMilli() const { return FloorDiv(ns_, kNsPerMs); }
int64_t Time::Unix() const { return FloorDiv(ns_, kNsPerSec); }
// When the system clock's tick is coarser than a nanosecond, duration_cast truncates toward zero.
std::chrono::system_clock::time_point Time::Sys() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns_)));
}

// A Time of -1 ns truncates to -1000000 ns, the start of its millisecond.
Time Time::TruncateMilli() const {
  if (zero_) return *this;
  return FromUnixNano(FloorDiv(ns_, kNsPerMs) * kNsPerMs);
}
Time Time::TruncateSecond() const {
  if (zero_) return *this;
  return FromUnixNano(FloorDiv(ns_, kNsPerSec) * kNsPerSec);
}

Time Time::Add(Duration d) const {
  // Year 1 is outside what nanoseconds since 1970 can hold; a zero moment
  // stays zero.
  if (zero_) return *this;
  return FromUnixNano(ns_ + d.count());
}

std::string Time::Format() const {
  if (zero_) return "0001-01-01T00:00:00Z";
  return FormatParts(ns_, 0, false);
}

// Uses the offset that localtime_r reports (tm_gmtoff, seconds east of UTC) for the moment's
// floored second.
std::string Time::FormatLogLocal() const {
  time_t secs = static_cast<time_t>(Unix());
  struct tm tm{};
  localtime_r(&secs, &tm);
  return FormatParts(ns_, static_cast<int>(tm.tm_gmtoff), true);
}

Result<Time> Time::Parse(std::string_view s) {
  auto bad = [&]() { return Fail("parsing time " + Quote(s) + ": not RFC 3339"); };
  auto digits = [&](size_t pos, size_t n, int64_t& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int64_t y, mo, d, h, mi, se;
  // Fields sit at fixed positions. The size check of 20 comes before any direct index, so s[4]
  // through s[19] exist.
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' ||
      !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, se)) {
    return bad();
  }
  if (mo < 1 || mo > 12 || d < 1 || d > DaysIn(y, static_cast<unsigned>(mo)) || h > 23 || mi > 59 ||
      se > 59) {
    return Fail("parsing time " + Quote(s) + ": field out of range");
  }
  size_t pos = 19;
  int64_t frac = 0;
  // A dot or comma must be followed by at least one digit. Digits past the ninth are read but
  // ignored once scale reaches 0; ".5" gives frac 500000000.
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) {
        frac += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return bad();
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The offset is subtracted first, so "0001-01-01T01:00:00+01:00" also equals kZeroUnixSecs and
  // parses as the zero moment.
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - offset;
  // 0001-01-01T00:00:00Z is how the zero moment is written.
  if (secs == kZeroUnixSecs && frac == 0) return Time();
  // One second of slack at each bound keeps secs * kNsPerSec + frac from overflowing. The largest
  // accepted secs is 9223372035, and times 1e9 plus any fraction it stays below INT64_MAX.
  if (secs > INT64_MAX / kNsPerSec - 1 || secs < INT64_MIN / kNsPerSec + 1) {
    return Fail(Error::Wrapping("parsing time " + Quote(s) + ": year out of range", {ErrTimeOutOfRange}));
  }
  return FromUnixNano(secs * kNsPerSec + frac);
}

Result<Time> Time::ParseMoment(std::string_view s) {
  QOR_ASSIGN_OR_RETURN(Time t, Parse(s));
  if (t.IsZero()) {
    return Fail(Error::Wrapping("parsing time " + Quote(s) + ": year out of range", {ErrTimeOutOfRange}));
  }
  return t;
}

std::string FormatDuration(Duration dur) {
  // Go's time.Duration.String.
  int64_t d = dur.count();
  if (d == 0) return "0s";
  bool neg = d < 0;
  // Gets the magnitude without negating INT64_MIN directly. For d = -5 this is -(-4) + 1 = 5;
  // INT64_MIN gives INT64_MAX + 1 as an unsigned value.
  uint64_t u = neg ? static_cast<uint64_t>(-(d + 1)) + 1 : static_cast<uint64_t>(d);
  // frac_text(1500, 3) peels off the digits 0, 0 and 5, keeping them from the first nonzero one.
  // That leaves f = "5" and v = 1, so it returns "1.5".
  auto frac_text = [](uint64_t v, int prec) {
    // v has prec digits after the point; trailing zeros dropped.
    std::string digits;
    bool print = false;
    std::string f;
    for (int i = 0; i < prec; ++i) {
      unsigned digit = v % 10;
      print = print || digit != 0;
      if (print) f.insert(f.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    std::string out = std::to_string(v);
    if (!f.empty()) out += "." + f;
    return out;
  };
  std::string out;
  // Below one second a single unit is used. Above it, 3723.5 s gives h = 1, m = 2 and "3.5s", so
  // "1h2m3.5s". 300 s gives "5m0s" because frac_text(0, 9) is "0".
  if (u < 1'000'000'000ULL) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      out = frac_text(u, 3) + "µs";
    } else {
      out = frac_text(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1'000'000'000ULL;
    uint64_t frac = u % 1'000'000'000ULL;
    uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    std::string sec_text = frac_text(s * 1'000'000'000ULL + frac, 9) + "s";
    if (h > 0) {
      out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec_text;
    } else if (m > 0) {
      out = std::to_string(m) + "m" + sec_text;
    } else {
      out = sec_text;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace qor
