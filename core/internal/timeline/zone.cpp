#include <cstdlib>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "internal/timeline/internal.hpp"
#include "internal/timeline/timeline.hpp"

namespace qor::timeline {

namespace {

using NanoSys = date::sys_time<std::chrono::nanoseconds>;

NanoSys ToSys(Time t) { return NanoSys{std::chrono::nanoseconds{t.UnixNano()}}; }

Time FromSys(NanoSys tp) { return Time::FromUnixNano(tp.time_since_epoch().count()); }

// The zone TZ names, or null. TZ may name a zone ("Europe/Berlin"), with the
// POSIX ':' before it, or a file below a zoneinfo folder.
Zone ZoneFromEnv() {
  const char* env = std::getenv("TZ");
  if (env == nullptr) return nullptr;
  std::string_view name(env);
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  if (!name.empty() && name.front() == '/') {
    constexpr std::string_view kFolder = "zoneinfo/";
    const size_t at = name.rfind(kFolder);
    if (at == std::string_view::npos) return nullptr;
    name.remove_prefix(at + kFolder.size());
  }
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

Zone LocalZone() {
  if (Zone z = ZoneFromEnv()) return z;
  try {
    return date::current_zone();
  } catch (...) {
  }
  try {
    return date::locate_zone("UTC");
  } catch (...) {
    return nullptr;  // no zone database: every function then counts in UTC
  }
}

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
  const NanoSys tp = ToSys(t);
  const date::local_time<std::chrono::nanoseconds> local =
      zone ? zone->to_local(tp) : date::local_time<std::chrono::nanoseconds>{tp.time_since_epoch()};
  return date::floor<date::days>(local);
}

Time StartOfDate(date::local_days d, Zone zone) {
  if (zone == nullptr) return FromSys(NanoSys{d.time_since_epoch()});
  // earliest: a midnight that happens twice starts the day at its first
  // occurrence; one that does not exist gives the moment of the change.
  return FromSys(NanoSys{zone->to_sys(d, date::choose::earliest)});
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
      const date::sys_info info = zone_->get_info(ToSys(t));
      // A zone's first and last periods reach far beyond what nanoseconds
      // hold; the moment asked about is inside anyway.
      auto to_ns = [](date::sys_seconds s, int64_t fallback) {
        constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000;
        const int64_t sec = s.time_since_epoch().count();
        return sec > -kLimit && sec < kLimit ? sec * 1'000'000'000 : fallback;
      };
      info_begin_ = to_ns(info.begin, std::numeric_limits<int64_t>::min());
      info_end_ = to_ns(info.end, std::numeric_limits<int64_t>::max());
      offset_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(info.offset).count();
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
