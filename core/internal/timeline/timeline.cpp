#include "internal/timeline/timeline.hpp"

#include <algorithm>
#include <cstddef>

#include "internal/timeline/internal.hpp"
#include "internal/timeline/tasks.hpp"

namespace qor::timeline {

namespace {

// One stretch of time before it is cut into minutes. Its rows are copies
// kept in the caller's list; `shown` is the one its journal line shows.
struct Span {
  Time start;
  Time end;
  std::string category;
  std::string app;
  std::string task;
  size_t shown = 0;
};

// A later row replaces the shown one when it is classified and the shown one
// is not, or when its confidence is strictly higher; ties keep the earlier.
bool Outranks(const store::TimelineRow& later, const store::TimelineRow& shown) {
  return later.Classified && (!shown.Classified || later.Confidence > shown.Confidence);
}

// The end of the stretch of a row at t whose successor (if any) is at next.
// The interval has no upper bound in the configuration, so the arithmetic
// saturates instead of wrapping.
Time StretchEnd(Time t, const Time* next, Duration interval, Time limit) {
  if (next != nullptr && (interval > Duration::max() / 3 || next->Sub(t) <= 3 * interval)) {
    return *next > limit ? limit : *next;
  }
  return interval >= limit.Sub(t) ? limit : t.Add(interval);
}

// Steps a to c for one row, on the copy `row`; prev is the row before it as
// it stands after its own steps, or null.
void Adjust(const rules::Set& rules, store::TimelineRow& row, const store::TimelineRow* prev) {
  internal::ApplyRule(rules, row);
  if (row.Private) {
    row.Classified = true;
    row.Category = "private";
    row.Activity.clear();
    row.TaskID.clear();
    row.Confidence = 1;
  }
  if (!row.Classified && prev != nullptr && prev->Classified && prev->App == row.App &&
      prev->Title == row.Title) {
    row.Classified = true;
    row.Category = prev->Category;
    row.Activity = prev->Activity;
    row.TaskID = prev->TaskID;
    row.Confidence = 0;
  }
}

// The stretches of the time source's rows (copies in `rows`, in order).
std::vector<Span> Spans(std::vector<store::TimelineRow>& rows, Time day_start, Time limit,
                        const Options& opt) {
  std::vector<Span> spans;
  // Neighbouring rows mostly share their window: the task found in one
  // title and branch serves the next row with the same ones.
  std::string seen_title, seen_branch, seen_task;
  bool seen = false;
  for (size_t i = 0; i < rows.size(); ++i) {
    store::TimelineRow& row = rows[i];
    Adjust(opt.Rules, row, i > 0 ? &rows[i - 1] : nullptr);
    const Time start = row.TS < day_start ? day_start : row.TS;
    const Time end = StretchEnd(row.TS, i + 1 < rows.size() ? &rows[i + 1].TS : nullptr, opt.Interval, limit);
    if (end <= start) continue;

    Span s{.start = start, .end = end, .shown = i};
    if (row.Classified) s.category = row.Category;
    if (s.category != "private") {
      s.app = row.App;
      if (!row.TaskID.empty()) {
        s.task = row.TaskID;
      } else {
        if (!seen || row.Title != seen_title || row.Branch != seen_branch) {
          seen_task = internal::TaskOfRow(opt.Rules, row);
          seen_title = row.Title;
          seen_branch = row.Branch;
          seen = true;
        }
        s.task = seen_task;
      }
    }
    if (!spans.empty()) {
      Span& last = spans.back();
      if (last.end == s.start && last.category == s.category && last.app == s.app && last.task == s.task) {
        last.end = s.end;
        if (Outranks(row, rows[last.shown])) last.shown = i;
        continue;
      }
    }
    spans.push_back(std::move(s));
  }
  return spans;
}

Entry EntryOf(const Span& s, const store::TimelineRow& row, const internal::DayClock& clock) {
  Entry e{.ObservationID = row.ID,
          .Time = clock.MinuteOf(row.TS),
          .App = row.App,
          .Category = s.category,
          .Task = s.task,
          .Classified = row.Classified};
  if (row.Classified) e.Confidence = row.Confidence;
  if (s.category != "private") {
    e.Title = row.Title;
    if (row.Classified) e.Activity = row.Activity;
  }
  return e;
}

}  // namespace

Day Build(Time t, std::span<const store::TimelineRow> rows, const Options& options) {
  const Options opt = options.WithDefaults();
  const auto [day_start, day_end] = DayBounds(t, opt.Loc);
  const date::local_days date = internal::LocalDate(day_start, opt.Loc);
  Day day;
  day.Day = internal::FormatDate(date);
  day.Observations = static_cast<int64_t>(rows.size());

  std::vector<store::TimelineRow> own;
  own.reserve(static_cast<size_t>(
      std::count_if(rows.begin(), rows.end(), [&](const store::TimelineRow& r) { return r.Source == opt.Source; })));
  for (const store::TimelineRow& r : rows) {
    if (r.Source == opt.Source) own.push_back(r);
  }
  const std::vector<Span> spans = Spans(own, day_start, internal::Limit(opt.Now, day_start, day_end), opt);

  // The segments are made in elapsed minutes, so that lengths are real time
  // whatever the clock does, and turned into clock minutes at the end.
  const internal::DayClock clock(opt.Loc, day_start, day_end, date);
  std::vector<Segment> elapsed;
  std::vector<Pause> gaps;
  for (const Span& sp : spans) {
    int64_t s = clock.Elapsed(sp.start);
    const int64_t e = clock.Elapsed(sp.end);
    if (s >= e) continue;
    if (!elapsed.empty()) {
      Segment& last = elapsed.back();
      if (s < last.End) {
        s = last.End;
        if (s >= e) continue;
      }
      if (last.End == s && last.Category == sp.category && last.App == sp.app && last.Task == sp.task) {
        last.End = e;
        continue;
      }
      if (last.End < s) gaps.push_back(Pause{.Start = last.End, .End = s});
    }
    elapsed.push_back(Segment{.Start = s, .End = e, .Category = sp.category, .App = sp.app, .Task = sp.task});
    day.Journal.push_back(EntryOf(sp, own[sp.shown], clock));
  }
  day.Segments.reserve(elapsed.size());
  for (Segment& seg : elapsed) {
    clock.Pieces(seg.Start, seg.End, [&](int64_t s, int64_t e) {
      day.Segments.push_back(Segment{.Start = s, .End = e, .Category = seg.Category, .App = seg.App, .Task = seg.Task});
    });
  }
  for (const Pause& gap : gaps) {
    clock.Pieces(gap.Start, gap.End, [&](int64_t s, int64_t e) { day.Pauses.push_back(Pause{.Start = s, .End = e}); });
  }
  std::reverse(day.Journal.begin(), day.Journal.end());
  return day;
}

std::vector<DayMinutes> Days(Time from, Time to, std::span<const Time> times, const Options& options) {
  const Options opt = options.WithDefaults();
  std::vector<DayMinutes> out;
  const date::local_days first = internal::LocalDate(from, opt.Loc);
  const date::local_days last = internal::LocalDate(to, opt.Loc);
  size_t i = 0;
  for (date::local_days d = first; d <= last; d += date::days{1}) {
    const Time start = internal::StartOfDate(d, opt.Loc);
    const Time end = internal::StartOfDate(d + date::days{1}, opt.Loc);
    const Time limit = internal::Limit(opt.Now, start, end);
    while (i < times.size() && times[i] < start) ++i;
    size_t j = i;
    while (j < times.size() && times[j] < end) ++j;
    // Rows that carry only their time: nothing can split or join their
    // stretches except the gap rule, so their lengths add up directly.
    Duration sum{};
    for (size_t k = i; k < j; ++k) {
      const Time s = times[k] < start ? start : times[k];
      const Time e = StretchEnd(times[k], k + 1 < j ? &times[k + 1] : nullptr, opt.Interval, limit);
      if (e > s) sum += e.Sub(s);
    }
    i = j;
    constexpr int64_t kMinute = 60'000'000'000;
    out.push_back(DayMinutes{.Day = internal::FormatDate(d), .Minutes = (sum.count() + kMinute / 2) / kMinute});
  }
  return out;
}

}  // namespace qor::timeline
