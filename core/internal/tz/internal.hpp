// The parts of the zone reader that zone.cpp, tzif.cpp and posix.cpp share,
// and that the tests reach: the POSIX rule, the table zone, the local zone's
// choice made from given inputs instead of the process environment.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/tz/zone.hpp"

namespace qor::tz::internal {

// Seconds as far as a Time (nanoseconds in 64 bits) reaches.
inline constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 1'000'000'000;
inline constexpr int64_t kMinSec = -kMaxSec;
// Unbounded span ends.
inline constexpr int64_t kNoBegin = std::numeric_limits<int64_t>::min();
inline constexpr int64_t kNoEnd = std::numeric_limits<int64_t>::max();
// Offsets a TZif file may hold: within ±25:59:59 (RFC 8536).
inline constexpr int32_t kMaxOffset = 93599;

// One kind of local time: UTC offset, daylight time or not, abbreviation.
struct LocalType {
  int32_t offset = 0;
  bool dst = false;
  std::string abbrev;
};

// The day of a POSIX rule's change: "Jn" (1..365, February 29 never
// counted), "n" (0..365, counted) or "Mm.w.d" (weekday d of week w of month
// m, week 5 the last), and the local time of day of the change in seconds
// (-167 h to 167 h).
struct RuleDate {
  enum Kind { kJulian1, kJulian0, kMonthWeek };
  Kind kind = kMonthWeek;
  int day = 0;  // n, or the weekday (0 = Sunday) for kMonthWeek
  int week = 0;
  int month = 0;
  int32_t time = 7200;
};

// A POSIX TZ rule ("CET-1CEST,M3.5.0,M10.5.0/3"). Without daylight time it is
// a fixed offset.
struct PosixRule {
  LocalType std_type;
  std::optional<LocalType> dst_type;
  RuleDate start;  // daylight time starts, at a time in standard time
  RuleDate end;    // and ends, at a time in daylight time
};

Result<PosixRule> ParsePosixRule(std::string_view text);

// The stretch [begin, end) in Unix seconds over which one local type holds;
// begin kNoBegin / end kNoEnd when unbounded. type points into the zone.
struct Span {
  int64_t begin = kNoBegin;
  int64_t end = kNoEnd;
  const LocalType* type = nullptr;
};

// The span of the rule that holds at s.
Span RuleSpan(const PosixRule& rule, int64_t s);

// A zone of transitions (ascending Unix seconds, each with the index of the
// type that starts there), the type before the first transition (types[0])
// and the rule after the last one. Immutable once made, so it may be shared
// between threads.
class TableZone final : public Zone {
 public:
  TableZone(std::string name, std::vector<int64_t> times, std::vector<uint8_t> type_of,
            std::vector<LocalType> types, std::optional<PosixRule> rule);

  const std::string& Name() const override { return name_; }
  Period Lookup(Time t) const override;
  Span Find(int64_t s) const;

 private:
  std::string name_;
  std::vector<int64_t> times_;
  std::vector<uint8_t> type_of_;
  std::vector<LocalType> types_;  // never empty
  std::optional<PosixRule> rule_;
};

// A fixed zone of one offset.
ZonePtr Fixed(std::string name, int32_t offset, std::string abbrev);

// The zone of a TZ value under the given name (FromTZ names it after the value).
Result<ZonePtr> FromTZNamed(std::string_view tz, std::string name);

// The machine's zone from the value of TZ (null when unset) and the path of
// the local zone file, named "Local"; UTC under that name when neither works.
ZonePtr LoadLocal(const char* tz_env, const std::string& localtime_path);

}  // namespace qor::tz::internal
