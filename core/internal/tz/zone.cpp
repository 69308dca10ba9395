/*
 * Zones are tables of transition times, each naming a local time type, with an optional POSIX rule
 * that answers past the last transition, or for every moment when there is no table. Names pass
 * ValidName and are read from TZDIR or the default folder, then handed to ParseTZif. TZ-style
 * values go through FromTZNamed, which tries an absolute path, then a zone file, then a rule.
 * ToCivil and FromCivil rest only on Lookup, and UTC() and Local() each build one zone in a
 * function-local static and return that pointer.
 */
#include "internal/tz/zone.hpp"

#include <algorithm>
#include <cstdlib>

#include "internal/base/file.hpp"
#include "internal/base/text.hpp"
#include "internal/tz/internal.hpp"

namespace qor::tz {

namespace {

constexpr int64_t kNsPerSec = 1'000'000'000;
constexpr int64_t kSecPerDay = 86400;
// Zone files are a few kilobytes; anything far larger is not one.
constexpr size_t kMaxZoneFile = 1 << 20;
constexpr std::string_view kZoneDir = "/usr/share/zoneinfo";

// Rounds toward negative infinity for the positive b every caller passes: FloorDiv(-1,
// 1'000'000'000) is 0 - 1 = -1, where plain division gives 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }

// On overflow the sign of b gives the direction, since a positive b can only overflow upward.
int64_t AddSat(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

Time SecToTime(int64_t s) {
  return Time::FromUnix(s).value_or(Time());
}

// Letters, digits and "/_-+" only, at most 255 bytes, no leading, trailing or doubled '/': "a//b"
// and "Europe/" fail, so every part is non-empty.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '/' || name.back() == '/') return false;
  char prev = '/';
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '_' || c == '-' || c == '+';
    if (!ok || (c == '/' && prev == '/')) return false;
    prev = c;
  }
  // No '.' passes, so no part can be "." or "..".
  return true;
}

// A file that cannot be read names an unknown zone; one that reads but is
// no zone file says what is wrong with it.
Result<ZonePtr> ReadZoneFile(const std::string& path, std::string name) {
  auto bytes = ReadFileLimited(path, kMaxZoneFile);
  // The read error is wrapped, not replaced, so a missing file still tests as ErrNotExist while
  // the message names the zone.
  if (!bytes) return Fail(Wrap(bytes.error(), "unknown time zone {}", name));
  return ParseTZif(std::move(name), *bytes);
}

// name is looked up and zone_name is what Name() reports; LoadLocal passes "Local". "UTC" needs no
// file: the shared UTC() zone when the names match, else a fixed zone carrying zone_name.
Result<ZonePtr> LoadNamed(std::string_view name, std::string zone_name) {
  if (name == "UTC") {
    if (zone_name == "UTC") return UTC();
    return internal::Fixed(std::move(zone_name), 0, "UTC");
  }
  if (!ValidName(name)) return Fail(Errorf("invalid time zone name {}", Quote(name)));
  const char* dir = std::getenv("TZDIR");
  return ReadZoneFile(
      JoinPath(dir != nullptr && *dir != '\0' ? std::string_view(dir) : kZoneDir, name),
      std::move(zone_name));
}

}  // namespace

namespace internal {

// Find relies on times_ ascending, one type_of_ entry per time that indexes types_, and a
// non-empty types_, since types_[0] is read unguarded.
TableZone::TableZone(std::string name, std::vector<int64_t> times, std::vector<uint8_t> type_of,
                     std::vector<LocalType> types, std::optional<PosixRule> rule)
    : name_(std::move(name)),
      times_(std::move(times)),
      type_of_(std::move(type_of)),
      types_(std::move(types)),
      rule_(std::move(rule)) {}

// upper_bound finds the first transition after s, and i is the one before it. For times {-1e9, 0,
// 1e9} and s = 5 it points at 1e9, so i = 1 and the span is [0, 1e9) with type type_of_[1]. Before
// the first transition type 0 holds. Past the last one, the last type holds for ever unless a rule
// takes over.
Span TableZone::Find(int64_t s) const {
  if (times_.empty()) return rule_ ? RuleSpan(*rule_, s) : Span{kNoBegin, kNoEnd, &types_[0]};
  auto it = std::upper_bound(times_.begin(), times_.end(), s);
  if (it == times_.begin()) return {kNoBegin, times_.front(), &types_[0]};
  const size_t i = static_cast<size_t>(it - times_.begin()) - 1;
  if (i + 1 < times_.size()) return {times_[i], times_[i + 1], &types_[type_of_[i]]};
  if (!rule_) return {times_[i], kNoEnd, &types_[type_of_[i]]};
  Span span = RuleSpan(*rule_, s);
  // The rule's span may reach back before the table's last transition; it is cut there so the two
  // do not overlap.
  span.begin = std::max(span.begin, times_[i]);
  return span;
}

Period TableZone::Lookup(Time t) const {
  Span span = Find(t.Unix());
  return {span.begin == kNoBegin ? Time() : SecToTime(span.begin),
          span.end == kNoEnd ? Time() : SecToTime(span.end), span.type->offset, span.type->dst,
          span.type->abbrev};
}

ZonePtr Fixed(std::string name, int32_t offset, std::string abbrev) {
  return std::make_shared<TableZone>(
      std::move(name), std::vector<int64_t>{}, std::vector<uint8_t>{},
      std::vector<LocalType>{{offset, false, std::move(abbrev)}}, std::nullopt);
}

ZonePtr RuleZone(std::string name, PosixRule rule) {
  std::vector<LocalType> types{rule.std_type};
  return std::make_shared<TableZone>(std::move(name), std::vector<int64_t>{},
                                     std::vector<uint8_t>{}, std::move(types), std::move(rule));
}

// Empty is UTC, either shared or under name. One ':' is dropped, and an absolute path is read
// without ValidName. A valid name is tried as a file, then as a rule, and the file's error is kept
// if both fail, so "Nowhere/Zone" reports an unknown zone. Anything else, such as
// "CET-1CEST,M3.5.0,M10.5.0/3" with its ',' and '.', can only be a rule.
Result<ZonePtr> FromTZNamed(std::string_view tz, std::string name) {
  if (tz.empty()) return name.empty() ? UTC() : Fixed(std::move(name), 0, "UTC");
  if (tz.front() == ':') tz.remove_prefix(1);
  if (!tz.empty() && tz.front() == '/') return ReadZoneFile(std::string(tz), std::move(name));
  // As in the C library, a zone file of that name wins over a rule.
  if (ValidName(tz)) {
    auto loaded = LoadNamed(tz, name);
    if (loaded) return loaded;
    auto rule = ParsePosixRule(tz);
    if (!rule) return loaded;
    return RuleZone(std::move(name), std::move(*rule));
  }
  QOR_ASSIGN_OR_RETURN(auto rule, ParsePosixRule(tz));
  return RuleZone(std::move(name), std::move(rule));
}

// A null tz_env means TZ is unset, so the file is read. Any failure gives UTC named "Local", so
// this never fails.
ZonePtr LoadLocal(const char* tz_env, const std::string& localtime_path) {
  Result<ZonePtr> zone =
      tz_env != nullptr ? FromTZNamed(tz_env, "Local") : ReadZoneFile(localtime_path, "Local");
  return zone ? *zone : Fixed("Local", 0, "UTC");
}

}  // namespace internal

// Flooring keeps pre-1970 moments on the earlier second and sod in [0, 86400). For -1 ns in UTC: s
// = -1, days = -1, sod = 86399, which is 23:59:59, and nanos = 999999999.
Civil Zone::ToCivil(Time t) const {
  const int64_t ns = t.UnixNano();
  const int64_t s = FloorDiv(ns, kNsPerSec);
  const int64_t local = s + Offset(t);
  const int64_t days = FloorDiv(local, kSecPerDay);
  const int64_t sod = local - days * kSecPerDay;
  Civil c;
  unsigned m, d;
  CivilFromDays(days, c.year, m, d);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod / 60 % 60);
  c.second = static_cast<int>(sod % 60);
  c.nanos = ns - s * kNsPerSec;
  return c;
}

Time Zone::FromCivil(Civil c) const {
  // The reading as nanoseconds of a clock at UTC, fields normalised; years
  // far outside what a Time holds are cut first so nothing overflows, and
  // the result saturates at the ends of Time's range.
  int64_t year = std::clamp<int64_t>(c.year, -1'000'000'000, 1'000'000'000);
  // Month 13 gives year + 1, month 1. Month 0 gives year - 1, month 12. Month -11 gives month0
  // -12, year - 1, month 1.
  const int64_t month0 = int64_t{c.month} - 1;
  year += FloorDiv(month0, 12);
  const int64_t month = month0 - FloorDiv(month0, 12) * 12 + 1;
  const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), 1) + (int64_t{c.day} - 1);
  const int64_t nanos = c.nanos - FloorDiv(c.nanos, kNsPerSec) * kNsPerSec;
  int64_t secs = days * kSecPerDay + int64_t{c.hour} * 3600 + int64_t{c.minute} * 60 + c.second +
                 FloorDiv(c.nanos, kNsPerSec);
  // Two days of margin exceed kReach, so the probes at wall ± kReach stay in range.
  secs = std::clamp(secs, internal::kMinSec + 2 * kSecPerDay, internal::kMaxSec - 2 * kSecPerDay);
  const int64_t wall = secs * kNsPerSec + nanos;

  // Every moment that shows this reading lies within a day and some hours
  // of it (offsets stay within ±26 h). Walk the periods over that window:
  // the earliest period that shows the reading gives the answer; a reading
  // none shows fell into a gap, whose end is the answer.
  constexpr int64_t kReach = 27 * 3600 * kNsPerSec;
  const int64_t hi = wall + kReach;
  Time probe = Time::FromUnixNano(wall - kReach);
  std::optional<int64_t> best, gap_end;
  std::optional<int64_t> prev_offset;
  for (int step = 0; step < 4096; ++step) {
    const Period p = Lookup(probe);
    const int64_t begin =
        p.begin.IsZero() ? std::numeric_limits<int64_t>::min() : p.begin.UnixNano();
    const int64_t end = p.end.IsZero() ? std::numeric_limits<int64_t>::max() : p.end.UnixNano();
    const int64_t offset = int64_t{p.offset} * kNsPerSec;
    // u is the moment the reading names under this period's offset. It counts only inside this
    // period, and the smallest wins, giving the earlier of a repeated reading.
    const int64_t u = AddSat(wall, -offset);
    if (begin <= u && u < end && (!best || u < *best)) best = u;
    // At begin the clock jumps from begin + prev_offset to begin + offset, so a reading in that
    // range was skipped. Berlin's 2024 change at 01:00 UTC jumps 02:00 to 03:00, so 02:30 gives
    // 01:00 UTC.
    if (prev_offset && !gap_end && AddSat(begin, *prev_offset) <= wall &&
        wall < AddSat(begin, offset)) {
      gap_end = begin;
    }
    // An end not past the probe would repeat the same period, so it stops the walk too.
    if (end == std::numeric_limits<int64_t>::max() || end > hi || end <= probe.UnixNano()) break;
    prev_offset = offset;
    probe = Time::FromUnixNano(end);
  }
  if (best) return Time::FromUnixNano(*best);
  if (gap_end) return Time::FromUnixNano(*gap_end);
  return Time::FromUnixNano(AddSat(wall, -int64_t{Offset(Time::FromUnixNano(wall))} * kNsPerSec));
}

ZonePtr UTC() {
  static const ZonePtr utc = internal::Fixed("UTC", 0, "UTC");
  return utc;
}

Result<ZonePtr> Load(std::string_view name) { return LoadNamed(name, std::string(name)); }

Result<ZonePtr> FromTZ(std::string_view tz) {
  // The reported name drops a leading ':' as well, so ":Europe/Berlin" is named "Europe/Berlin".
  return internal::FromTZNamed(tz, std::string(tz.starts_with(':') ? tz.substr(1) : tz));
}

ZonePtr Local() {
  // TZ and /etc/localtime are read on the first call only; later changes to TZ do not reach this
  // zone.
  static const ZonePtr local = internal::LoadLocal(std::getenv("TZ"), "/etc/localtime");
  return local;
}

}  // namespace qor::tz
