// Pieces shared by the files of the package; not for other packages.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <date/date.h>

#include "internal/base/time.hpp"
#include "internal/timeline/timeline.hpp"

namespace qor::timeline::internal {

// The local calendar date of t in zone (null: UTC).
date::local_days LocalDate(Time t, Zone zone);

// The first moment of a local date: its midnight, the transition when
// midnight falls in a gap, the earlier one when it happens twice.
Time StartOfDate(date::local_days d, Zone zone);

// "YYYY-MM-DD".
std::string FormatDate(date::local_days d);

// Local clock minutes of moments within one day. Keeps the zone's offset of
// the last moment asked, so a day without a change costs one look-up.
class DayClock {
 public:
  DayClock(Zone zone, Time start, Time end) : zone_(zone), start_(start), end_(end) {}

  // 0 at or before the start, 1440 at or after the end, else the local
  // clock's hour × 60 + minute, plus 1 from 30 whole seconds on.
  int64_t MinuteOf(Time t);

 private:
  Zone zone_;
  Time start_;
  Time end_;
  // The offset holds for moments in [info_begin_, info_end_) (Unix ns).
  bool have_info_ = false;
  int64_t info_begin_ = 0;
  int64_t info_end_ = 0;
  int64_t offset_ns_ = 0;
};

// The end of the stretches of the day: the present when it lies strictly
// inside the day, else the day's end.
inline Time Limit(Time now, Time start, Time end) { return now > start && now < end ? now : end; }

}  // namespace qor::timeline::internal
