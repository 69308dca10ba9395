// Pieces shared by the files of the package; not for other packages.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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

// Minutes of one day, counted two ways.
//
// Elapsed minutes, from the day's first moment (whole seconds, 30 or more
// round up), order and measure the day: their differences are real time,
// also across a daylight-saving change. Segments and pauses are made in
// them. Clock minutes (hour × 60 + minute of the local clock, what the day
// shows) are made from them at the end, and a piece of time never spans a
// clock change: it is cut there, so the clock minutes of each piece differ
// by its real length. On the day the clocks go forward a stretch over the
// change becomes two segments that meet in elapsed time and leave the
// skipped hour out (01:58–02:00 and 03:00–03:02); on the day they go back,
// the second pass of the repeated hour is segments of its own whose clock
// minutes repeat the first pass's. A day that starts at a change (its
// midnight did not exist) starts at its clock minute, 01:00 = 60.
//
// This sits beside StartOfDate's choice for the day's first moment.
class DayClock {
 public:
  // start and end as DayBounds gives them for the local date date.
  DayClock(Zone zone, Time start, Time end, date::local_days date);

  // 0 at or before the start, End() at or after the end.
  int64_t Elapsed(Time t) const;
  int64_t End() const { return end_minutes_; }

  // The clock minute of an elapsed minute: as the start of the time after
  // it, or (as_end) as the end of the time before it. The day's end is 1440.
  int64_t Label(int64_t elapsed, bool as_end) const;

  // Clock minute of a moment.
  int64_t MinuteOf(Time t) const { return Label(Elapsed(t), false); }

  // Calls f(start, end) in clock minutes for each piece of the elapsed
  // minutes [from, to), cut at the clock changes inside it.
  template <class F>
  void Pieces(int64_t from, int64_t to, F&& f) const {
    for (size_t i = 1; i < offsets_.size(); ++i) {
      const int64_t at = offsets_[i].first;
      if (at <= from || at >= to) continue;
      Emit(from, at, f);
      from = at;
    }
    Emit(from, to, f);
  }

 private:
  template <class F>
  void Emit(int64_t from, int64_t to, F& f) const {
    const int64_t s = Label(from, false), e = Label(to, true);
    if (s < e) f(s, e);
  }

  Time start_;
  Time end_;
  int64_t end_minutes_ = 0;
  int64_t start_local_sec_ = 0;  // the start as seconds since the local date's midnight, offset excluded
  // (elapsed minute from which it holds, UTC offset in seconds), ascending.
  std::vector<std::pair<int64_t, int64_t>> offsets_;
};

// The end of the stretches of the day: the present when it lies strictly
// inside the day, else the day's end.
inline Time Limit(Time now, Time start, Time end) { return now > start && now < end ? now : end; }

}  // namespace qor::timeline::internal
