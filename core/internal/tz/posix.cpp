// POSIX TZ rules as TZif footers carry them, with the extensions of TZif
// version 3 (transition times signed and up to 167 hours).
#include <algorithm>
#include <array>
#include <cctype>

#include "internal/base/text.hpp"
#include "internal/tz/internal.hpp"

namespace qor::tz::internal {

namespace {

class RuleParser {
 public:
  explicit RuleParser(std::string_view s) : s_(s) {}

  Result<PosixRule> Parse() {
    PosixRule r;
    if (!Abbrev(r.std_type.abbrev)) return Bad("standard time name");
    auto std_off = Offset();
    if (!std_off) return Bad("standard time offset");
    r.std_type.offset = *std_off;
    if (Done()) return r;

    LocalType dst{r.std_type.offset + 3600, true, {}};
    if (!Abbrev(dst.abbrev)) return Bad("daylight time name");
    if (!Done() && Peek() != ',') {
      auto dst_off = Offset();
      if (!dst_off) return Bad("daylight time offset");
      dst.offset = *dst_off;
    }
    r.dst_type = std::move(dst);
    if (Done()) {
      // No dates given: the United States' rule, as the C library assumes.
      r.start = {RuleDate::kMonthWeek, 0, 2, 3, 7200};
      r.end = {RuleDate::kMonthWeek, 0, 1, 11, 7200};
      return r;
    }
    if (!Eat(',') || !Date(r.start)) return Bad("start of daylight time");
    if (!Eat(',') || !Date(r.end)) return Bad("end of daylight time");
    if (!Done()) return Bad("text after the rule");
    return r;
  }

 private:
  std::unexpected<Error> Bad(std::string_view what) const {
    return Fail(Errorf("bad POSIX time zone rule {}: {}", Quote(s_), what));
  }
  bool Done() const { return i_ >= s_.size(); }
  char Peek() const { return Done() ? '\0' : s_[i_]; }
  bool Eat(char c) {
    if (Peek() != c) return false;
    ++i_;
    return true;
  }

  // Three or more letters, or "<...>" of letters, digits and signs.
  bool Abbrev(std::string& out) {
    size_t from = i_;
    if (Eat('<')) {
      while (!Done() &&
             (std::isalnum(static_cast<unsigned char>(Peek())) || Peek() == '+' || Peek() == '-')) {
        ++i_;
      }
      out.assign(s_.substr(from + 1, i_ - from - 1));
      return Eat('>') && out.size() >= 3;
    }
    while (!Done() && std::isalpha(static_cast<unsigned char>(Peek()))) ++i_;
    out.assign(s_.substr(from, i_ - from));
    return out.size() >= 3;
  }

  // Up to max_digits digits, at most max.
  std::optional<int> Number(int max_digits, int max) {
    int v = 0, n = 0;
    while (n < max_digits && std::isdigit(static_cast<unsigned char>(Peek()))) {
      v = v * 10 + (s_[i_++] - '0');
      ++n;
    }
    if (n == 0 || v > max) return std::nullopt;
    return v;
  }

  // [+-]hh[:mm[:ss]] in seconds, hours at most max_hours.
  std::optional<int32_t> Clock(int max_hours) {
    int sign = 1;
    if (Eat('-')) {
      sign = -1;
    } else {
      (void)Eat('+');
    }
    auto h = Number(3, max_hours);
    if (!h) return std::nullopt;
    int32_t secs = *h * 3600;
    if (Eat(':')) {
      auto m = Number(2, 59);
      if (!m) return std::nullopt;
      secs += *m * 60;
      if (Eat(':')) {
        auto sec = Number(2, 59);
        if (!sec) return std::nullopt;
        secs += *sec;
      }
    }
    return sign * secs;
  }

  // A POSIX offset is west of Greenwich: "CET-1" is one hour ahead of UTC.
  std::optional<int32_t> Offset() {
    auto c = Clock(24);
    if (!c) return std::nullopt;
    return -*c;
  }

  bool Date(RuleDate& d) {
    if (Eat('J')) {
      auto n = Number(3, 365);
      if (!n || *n < 1) return false;
      d = {RuleDate::kJulian1, *n, 0, 0, 7200};
    } else if (Eat('M')) {
      auto m = Number(2, 12);
      if (!m || *m < 1 || !Eat('.')) return false;
      auto w = Number(1, 5);
      if (!w || *w < 1 || !Eat('.')) return false;
      auto wd = Number(1, 6);
      if (!wd) return false;
      d = {RuleDate::kMonthWeek, *wd, *w, *m, 7200};
    } else {
      auto n = Number(3, 365);
      if (!n) return false;
      d = {RuleDate::kJulian0, *n, 0, 0, 7200};
    }
    if (Eat('/')) {
      auto t = Clock(167);
      if (!t) return false;
      d.time = *t;
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }

int64_t FloorMod(int64_t a, int64_t b) {
  int64_t m = a % b;
  return m < 0 ? m + b : m;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days since the epoch of the date the rule names in year y.
int64_t DayOf(int64_t y, const RuleDate& d) {
  const int64_t jan1 = DaysFromCivil(y, 1, 1);
  switch (d.kind) {
    case RuleDate::kJulian1:
      return jan1 + d.day - 1 + (IsLeap(y) && d.day >= 60 ? 1 : 0);
    case RuleDate::kJulian0:
      return jan1 + d.day;
    case RuleDate::kMonthWeek:
      break;
  }
  static constexpr std::array<int, 12> kLen = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int64_t first = DaysFromCivil(y, static_cast<unsigned>(d.month), 1);
  const int64_t len = kLen[d.month - 1] + (d.month == 2 && IsLeap(y) ? 1 : 0);
  // 1970-01-01 was a Thursday (4).
  int64_t day = first + FloorMod(d.day - FloorMod(first + 4, 7), 7) + 7 * (d.week - 1);
  if (day >= first + len) day -= 7;
  return day;
}

}  // namespace

Result<PosixRule> ParsePosixRule(std::string_view text) { return RuleParser(text).Parse(); }

Span RuleSpan(const PosixRule& rule, int64_t s) {
  if (!rule.dst_type) return {kNoBegin, kNoEnd, &rule.std_type};
  const LocalType* std_type = &rule.std_type;
  const LocalType* dst_type = &*rule.dst_type;

  // The changes of the years around s, in order; at one instant the end of
  // daylight time comes before a start (a rule of daylight time all year
  // ends and restarts it at the turn of the year). The last year's changes
  // only settle such ties: a change of that year is no end of a span, and
  // the first change of the window no beginning.
  struct Change {
    int64_t at;
    bool dst;
  };
  std::array<Change, 12> changes;
  int64_t year;
  unsigned month, day;
  CivilFromDays(FloorDiv(s + std_type->offset, 86400), year, month, day);
  size_t n = 0;
  for (int64_t y = year - 2; y <= year + 3; ++y) {
    changes[n++] = {DayOf(y, rule.start) * 86400 + rule.start.time - std_type->offset, true};
    changes[n++] = {DayOf(y, rule.end) * 86400 + rule.end.time - dst_type->offset, false};
  }
  const int64_t horizon = std::min(changes[n - 2].at, changes[n - 1].at);
  std::sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) {
    return a.at != b.at ? a.at < b.at : a.dst < b.dst;
  });
  // One state per instant (the last change there), then runs of one state
  // merged into their first change.
  std::array<Change, 12> runs;
  size_t m = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i + 1 < n && changes[i + 1].at == changes[i].at) continue;
    if (m > 0 && runs[m - 1].dst == changes[i].dst) continue;
    runs[m++] = changes[i];
  }
  size_t k = 0;
  while (k + 1 < m && runs[k + 1].at <= s) ++k;
  // The years before s always hold a change before it; this is for safety.
  if (runs[k].at > s) return {kNoBegin, runs[k].at, runs[k].dst ? std_type : dst_type};
  return {k == 0 ? kNoBegin : runs[k].at,
          k + 1 < m && runs[k + 1].at < horizon ? runs[k + 1].at : kNoEnd,
          runs[k].dst ? dst_type : std_type};
}

}  // namespace qor::tz::internal
