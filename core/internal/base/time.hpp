// Moments and durations. Time is an instant with nanosecond precision; its
// zero value is distinct from the Unix epoch (a real 1970 time stays a time).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace qor {

using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

// What a moment outside the range a Time holds (1677-09-21 to 2262-04-11)
// fails with, wrapped: a count after 1970 too large for nanoseconds, or a
// text naming a year beyond.
inline const Error ErrTimeOutOfRange = Error::Sentinel("time out of range");

class Time {
 public:
  Time() = default;  // the zero moment
  static Time Now();
  // Counts after 1970 from outside may name a moment nanoseconds cannot
  // hold; those fail (wrapping ErrTimeOutOfRange) rather than wrap around.
  static Result<Time> FromUnix(int64_t sec, int64_t nsec = 0);
  static Result<Time> FromUnixMilli(int64_t ms);
  static Result<Time> FromUnixMicro(int64_t us);
  static Time FromUnixNano(int64_t ns);
  static Time FromSys(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return zero_; }
  int64_t UnixNano() const { return ns_; }
  int64_t UnixMilli() const;  // floors toward the past
  int64_t Unix() const;       // floors toward the past
  std::chrono::system_clock::time_point Sys() const;

  // Truncated (floored) to whole milliseconds / seconds. Zero stays zero.
  Time TruncateMilli() const;
  Time TruncateSecond() const;

  Time Add(Duration d) const;
  Duration Sub(Time other) const { return Duration(ns_ - other.ns_); }
  bool Before(Time o) const { return ns_ < o.ns_; }
  bool After(Time o) const { return ns_ > o.ns_; }

  auto operator<=>(const Time& o) const {
    if (zero_ != o.zero_) return zero_ ? std::strong_ordering::less : std::strong_ordering::greater;
    return ns_ <=> o.ns_;
  }
  bool operator==(const Time& o) const { return zero_ == o.zero_ && ns_ == o.ns_; }

  // RFC 3339 in UTC: "Z", a fraction only when not zero, no trailing zeros.
  // The zero moment is written as "0001-01-01T00:00:00Z".
  std::string Format() const;
  // "2006-01-02T15:04:05.000Z07:00" in the local zone (the log format).
  std::string FormatLogLocal() const;

  // Any RFC 3339 text with any offset and fraction. "0001-01-01T00:00:00Z"
  // is the zero moment; any other year outside the range fails wrapping
  // ErrTimeOutOfRange.
  static Result<Time> Parse(std::string_view text);
  // Parse for a time from outside, which names a moment: the zero moment's
  // text is year 1, out of range like any other year a Time cannot hold
  // (it would otherwise be stored as the time of storage).
  static Result<Time> ParseMoment(std::string_view text);

 private:
  int64_t ns_ = 0;
  bool zero_ = true;
};

// An injectable clock.
using Clock = std::function<Time()>;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t days, int64_t& y, unsigned& m, unsigned& d);

// Go-style duration text: "5m0s", "1h2m3.5s", "1.5ms", "0s".
std::string FormatDuration(Duration d);

}  // namespace qor
