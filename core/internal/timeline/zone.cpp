#include <algorithm>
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

DayClock::DayClock(Zone zone, Time start, Time end, date::local_days date) : start_(start), end_(end) {
  const int64_t day_secs = end.Sub(start).count() / 1'000'000'000;
  end_minutes_ = day_secs / 60 + (day_secs % 60 >= 30 ? 1 : 0);
  const int64_t midnight = int64_t{date.time_since_epoch().count()} * 86'400;
  start_local_sec_ = start.Unix() - midnight;
  if (zone == nullptr) {
    offsets_.push_back({0, 0});
    return;
  }
  tz::Period p = zone->Lookup(start);
  offsets_.push_back({0, p.offset});
  // A day holds one change, two in a few zones' histories; the bound only
  // guards against a zone whose periods do not advance.
  for (int i = 0; i < 8 && !p.end.IsZero() && p.end > start && p.end < end; ++i) {
    const Time at = p.end;
    p = zone->Lookup(at);
    if (p.offset != offsets_.back().second) offsets_.push_back({Elapsed(at), p.offset});
  }
}

int64_t DayClock::Elapsed(Time t) const {
  if (t <= start_) return 0;
  if (t >= end_) return end_minutes_;
  const int64_t secs = t.Sub(start_).count() / 1'000'000'000;  // fractions of a second are ignored
  return secs / 60 + (secs % 60 >= 30 ? 1 : 0);
}

int64_t DayClock::Label(int64_t elapsed, bool as_end) const {
  if (as_end && elapsed >= end_minutes_) return 1440;
  // The offset in force just after the minute, or just before it for an end.
  int64_t offset = offsets_.front().second;
  for (const auto& [from, off] : offsets_) {
    if (from < elapsed || (!as_end && from == elapsed)) offset = off;
  }
  const int64_t local = start_local_sec_ + offset + elapsed * 60;
  const int64_t minute = local / 60 + (local % 60 >= 30 ? 1 : 0);
  return std::clamp<int64_t>(minute, 0, 1440);
}

}  // namespace internal

}  // namespace qor::timeline
