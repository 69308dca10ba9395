#include <cstdlib>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "internal/timeline/internal.hpp"
#include "internal/timeline/timeline.hpp"

namespace qor::timeline {

Zone LocalZone() { return tz::Local(); }

Options Options::WithDefaults() const {
  Options o = *this;
  if (o.Interval <= Duration::zero()) o.Interval = kDefaultInterval;
  if (o.Loc == nullptr) o.Loc = LocalZone();
  if (o.Now.IsZero()) o.Now = Time::Now();
  return o;
}

std::pair<Time, Time> DayBounds(Time t, Zone zone) {
  if (zone == nullptr) zone = LocalZone();
  const date::local_days d = internal::LocalDate(t, zone);
  // The next day's first moment rather than the start plus 24 hours: a day
  // across a daylight-saving change is 23 or 25 hours long, and days follow
  // each other without a gap or an overlap.
  return {internal::StartOfDate(d, zone), internal::StartOfDate(d + date::days{1}, zone)};
}

namespace internal {

date::local_days LocalDate(Time t, Zone zone) {
  const int64_t sec = t.Unix() + (zone ? zone->Offset(t) : 0);
  return date::local_days{date::days{sec / 86400 - (sec % 86400 < 0 ? 1 : 0)}};
}

Time StartOfDate(date::local_days d, Zone zone) {
  const date::year_month_day ymd{d};
  const tz::Civil midnight{.year = static_cast<int>(ymd.year()),
                           .month = static_cast<int>(static_cast<unsigned>(ymd.month())),
                           .day = static_cast<int>(static_cast<unsigned>(ymd.day()))};
  // A midnight that happens twice starts the day at its first occurrence;
  // one that does not exist gives the moment of the change.
  return (zone ? zone : tz::UTC())->FromCivil(midnight);
}

std::string FormatDate(date::local_days d) {
  const date::year_month_day ymd{d};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

int64_t DayClock::MinuteOf(Time t) {
  if (t >= end_) return 1440;
  if (t <= start_) return 0;
  const int64_t ns = t.UnixNano();
  if (!have_info_ || ns < info_begin_ || ns >= info_end_) {
    if (zone_ == nullptr) {
      info_begin_ = std::numeric_limits<int64_t>::min();
      info_end_ = std::numeric_limits<int64_t>::max();
      offset_ns_ = 0;
    } else {
      const tz::Period p = zone_->Lookup(t);
      info_begin_ = p.begin.IsZero() ? std::numeric_limits<int64_t>::min() : p.begin.UnixNano();
      info_end_ = p.end.IsZero() ? std::numeric_limits<int64_t>::max() : p.end.UnixNano();
      offset_ns_ = int64_t{p.offset} * 1'000'000'000;
    }
    have_info_ = true;
  }
  constexpr int64_t kSecond = 1'000'000'000;
  constexpr int64_t kDay = 86'400 * kSecond;
  int64_t local = ns + offset_ns_;
  int64_t of_day = local % kDay;
  if (of_day < 0) of_day += kDay;
  const int64_t secs = of_day / kSecond;  // fractions of a second are ignored
  return secs / 3600 * 60 + secs / 60 % 60 + (secs % 60 >= 30 ? 1 : 0);
}

}  // namespace internal

}  // namespace qor::timeline
