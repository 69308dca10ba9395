// ParseRange and Load: a range of local dates, read in one snapshot and cut
// into report days.
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <tuple>

#include <date/date.h>
#include <fmt/printf.h>

#include "internal/base/text.hpp"
#include "internal/report/report.hpp"

namespace qor::report {

namespace {

// Observations of these sources are counted per day, not listed.
const std::vector<std::string> kContextSources{"activitywatch", "browser"};
bool IsContextSource(std::string_view source) { return source == "browser" || source == "activitywatch"; }

// The context sources' counts of a range, by day: what the read counted
// instead of handing the rows over.
struct ContextCounts {
  std::vector<std::string> sources;                   // the context sources other than the time source
  std::vector<std::vector<store::RowCount>> by_day;  // [source][day]

  // Adds day i's counted rows to its report day, as building the day from
  // the rows themselves would (none when the read counted nothing).
  void AddTo(size_t i, Day& d) const { AddCounted(sources, by_day, i, d); }

  static void AddCounted(const std::vector<std::string>& sources,
                         const std::vector<std::vector<store::RowCount>>& by_day, size_t i, Day& d) {
    for (size_t c = 0; c < sources.size() && c < by_day.size(); ++c) {
      if (i >= by_day[c].size()) continue;
      const store::RowCount& n = by_day[c][i];
      d.Timeline.Observations += n.Rows;
      if (n.Rows > n.Private) d.Context[sources[c]] += n.Rows - n.Private;
    }
  }
};

// A date written exactly "YYYY-MM-DD" that exists in the calendar, in a
// year that moments reach.
std::optional<date::local_days> ParseDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto num = [&](size_t pos, size_t len) -> int {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  int y = num(0, 4), m = num(5, 2), d = num(8, 2);
  if (y < timeline::kMinYear || y > timeline::kMaxYear || m < 1 || d < 1) return std::nullopt;
  date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(m)},
                           date::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return date::local_days{ymd};
}

// The start of a local date in zone, as the day timeline draws its bounds:
// its midnight, the moment of the change when midnight falls in a gap.
Time StartOf(date::local_days day, const timeline::Zone& zone) {
  const date::year_month_day ymd{day};
  return zone->FromCivil(tz::Civil{.year = static_cast<int>(ymd.year()),
                                   .month = static_cast<int>(static_cast<unsigned>(ymd.month())),
                                   .day = static_cast<int>(static_cast<unsigned>(ymd.day()))});
}

// The zone's offset at a moment, remembering the period it holds for, since
// the rows of a range come in time order.
class OffsetAt {
 public:
  explicit OffsetAt(timeline::Zone zone) : zone_(std::move(zone)) {}
  int32_t operator()(Time t) {
    if (!valid_ || (!period_.begin.IsZero() && t < period_.begin) || (!period_.end.IsZero() && t >= period_.end)) {
      period_ = zone_->Lookup(t);
      valid_ = true;
    }
    return period_.offset;
  }

 private:
  timeline::Zone zone_;
  tz::Period period_;
  bool valid_ = false;
};

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The events copy their texts: the rows go back to the query, whose next
// rows are written into their buffers without allocating.
Day BuildDay(Time day_start, std::span<const store::TimelineRow> rows, const timeline::Options& opt,
             OffsetAt& offset_at) {
  Day d;
  d.Timeline = timeline::Build(day_start, rows, opt);
  for (const store::TimelineRow& r : rows) {
    if (r.Source == opt.Source || r.Private) continue;
    if (IsContextSource(r.Source)) {
      ++d.Context[r.Source];
      continue;
    }
    Event e;
    e.ObservationID = r.ID;
    e.TS = r.TS;
    e.TSOffset = offset_at(r.TS);
    e.Day = d.Timeline.Day;
    int64_t local = r.TS.Unix() + e.TSOffset;
    e.Time = (local - FloorDiv(local, 86400) * 86400) / 60;
    e.Task = timeline::TaskOf(opt.Rules, r);
    e.Source = r.Source;
    e.Kind = r.Kind;
    e.App = r.App;
    e.Title = r.Title;
    d.Events.push_back(std::move(e));
  }
  return d;
}

}  // namespace

Result<std::pair<Time, Time>> ParseRange(std::string_view from, std::string_view to, timeline::Zone zone) {
  if (zone == nullptr) zone = timeline::LocalZone();
  auto from_day = ParseDate(from);
  if (!from_day) return Fail(fmt::sprintf("from must be YYYY-MM-DD, got %s", Quote(from)));
  auto to_day = to.empty() ? from_day : ParseDate(to);
  if (!to_day) return Fail(fmt::sprintf("to must be YYYY-MM-DD, got %s", Quote(to)));
  Time start = StartOf(*from_day, zone);
  Time end = StartOf(*to_day, zone);
  if (end.Before(start)) return Fail("to must not be before from");
  if (end.Sub(start) >= std::chrono::hours(24) * kMaxDays) {
    return Fail(fmt::sprintf("a report covers at most %d days", kMaxDays));
  }
  return std::pair{start, end};
}

namespace {

// Member by member: std::swap's three moves of the whole row cost the
// query's thread a tenth of its time.
void SwapRows(store::TimelineRow& a, store::TimelineRow& b) {
  std::swap(a.ID, b.ID);
  std::swap(a.TS, b.TS);
  a.Source.swap(b.Source);
  a.Kind.swap(b.Kind);
  a.App.swap(b.App);
  a.Title.swap(b.Title);
  a.Branch.swap(b.Branch);
  std::swap(a.Private, b.Private);
  std::swap(a.Classified, b.Classified);
  a.Category.swap(b.Category);
  a.Activity.swap(b.Activity);
  a.TaskID.swap(b.TaskID);
  std::swap(a.Confidence, b.Confidence);
}

// One date's rows as the query handed them over, swapped in, and the
// date's place in the range.
struct Batch {
  size_t index = 0;
  Time day_start;
  std::vector<store::TimelineRow> rows;
  size_t n = 0;
};

// Builds the days of a range of more than one date on threads of their own
// while the caller's thread reads the rows of the next dates, so that a long
// range costs about its query, not the query and the building one after the
// other (two threads, as one builds a day more slowly than the query reads
// it). Days are independent: each lands at its index whichever thread is
// done first. Batches come back for the query to fill again, so their
// buffers are reused; at most kQueued filled ones wait, bounding the rows
// held.
class DayBuilder {
 public:
  DayBuilder(const timeline::Options& opt, const ContextCounts& counts, std::vector<Day>& days)
      : opt_(opt), counts_(counts), days_(days) {
    for (auto& t : threads_) t = std::jthread([this] { Run(); });
  }
  DayBuilder(const DayBuilder&) = delete;
  DayBuilder& operator=(const DayBuilder&) = delete;
  ~DayBuilder() { Finish(); }

  // Queues a filled batch (waiting while kQueued are queued) and gives back
  // an empty one.
  Batch Hand(Batch filled) {
    std::unique_lock lock(mu_);
    space_.wait(lock, [&] { return full_.size() < kQueued; });
    full_.push_back(std::move(filled));
    work_.notify_one();
    if (empty_.empty()) return Batch{};
    Batch b = std::move(empty_.back());
    empty_.pop_back();
    return b;
  }

  // Builds what is queued and ends the threads; days_ is complete after it.
  void Finish() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    work_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  static constexpr size_t kQueued = 4;

  void Run() {
    OffsetAt offset_at(opt_.Loc);  // remembers a period: one per thread
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return !full_.empty() || closed_; });
      if (full_.empty()) return;
      Batch b = std::move(full_.front());
      full_.pop_front();
      space_.notify_one();
      lock.unlock();
      Day d = BuildDay(b.day_start, std::span(b.rows).first(b.n), opt_, offset_at);
      counts_.AddTo(b.index, d);
      b.n = 0;
      lock.lock();
      if (days_.size() <= b.index) days_.resize(b.index + 1);
      days_[b.index] = std::move(d);
      empty_.push_back(std::move(b));
    }
  }

  const timeline::Options& opt_;
  const ContextCounts& counts_;  // filled before the first batch

  std::mutex mu_;
  std::condition_variable work_;   // a batch was queued, or closed_
  std::condition_variable space_;  // a batch was taken
  // Guarded by mu_:
  std::vector<Day>& days_;
  std::deque<Batch> full_;
  std::vector<Batch> empty_;
  bool closed_ = false;

  std::array<std::jthread, 2> threads_;  // last: they start once the members above are made
};

// The days of one run of dates, built on the thread that reads the run's
// rows: each day as soon as a row past its end comes (or the run ends),
// from one batch whose buffers every day of the run reuses.
class PartBuilder {
 public:
  // The run's dates are [first, first + n) of days, bounds their n + 1
  // edges.
  PartBuilder(const timeline::Options& opt, const std::vector<std::string>& sources, std::vector<Day>& days,
              size_t first, std::span<const Time> bounds)
      : opt_(opt), sources_(sources), days_(days), first_(first), bounds_(bounds), offset_at_(opt.Loc) {}

  // Wired to part: its place and done build into days_.
  void Wire(store::CountingPart& part) {
    part.bounds.assign(bounds_.begin(), bounds_.end());
    counts_ = &part.counts;
    part.place = [this](Time ts) -> Result<store::TimelineRow*> {
      while (next_ + 1 < bounds_.size() && !ts.Before(bounds_[next_ + 1])) Close();
      if (next_ + 1 >= bounds_.size()) return nullptr;
      if (n_ == rows_.size()) rows_.emplace_back();
      return &rows_[n_++];
    };
    part.done = [this]() -> Status {
      while (next_ + 1 < bounds_.size()) Close();
      return OK();
    };
  }

 private:
  void Close() {
    Day d = BuildDay(bounds_[next_], std::span(rows_).first(n_), opt_, offset_at_);
    ContextCounts::AddCounted(sources_, *counts_, next_, d);
    days_[first_ + next_] = std::move(d);  // each run writes its own days only
    n_ = 0;
    ++next_;
  }

  const timeline::Options& opt_;
  const std::vector<std::string>& sources_;
  std::vector<Day>& days_;
  const size_t first_;
  const std::span<const Time> bounds_;
  const std::vector<std::vector<store::RowCount>>* counts_ = nullptr;
  OffsetAt offset_at_;
  std::vector<store::TimelineRow> rows_;
  size_t n_ = 0;
  size_t next_ = 0;  // the date being filled, within the run
};

// The dates of bounds cut into parts runs of about as many dates each, each
// read and built on its own thread.
Result<std::vector<Day>> LoadRuns(const Context& ctx, Rows& rows, const std::vector<Time>& bounds,
                                  const std::vector<std::string>& sources, const timeline::Options& o,
                                  size_t parts) {
  const size_t n = bounds.size() - 1;
  std::vector<Day> days(n);
  std::vector<store::CountingPart> read(parts);
  std::vector<std::unique_ptr<PartBuilder>> builders;
  for (size_t p = 0; p < parts; ++p) {
    const size_t first = p * n / parts, last = (p + 1) * n / parts;
    builders.push_back(std::make_unique<PartBuilder>(o, sources, days, first,
                                                     std::span(bounds).subspan(first, last - first + 1)));
    builders.back()->Wire(read[p]);
  }
  QOR_RETURN_IF_ERROR(rows.FillTimelineRowsCountingParts(ctx, sources, read));
  return days;
}

}  // namespace

Result<std::vector<Day>> Load(const Context& ctx, Rows& rows, Time from, Time to, const timeline::Options& opt) {
  // Beyond four runs the readers mostly wait for each other's pages.
  const size_t parts = std::min(std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4), rows.PartsAtOnce());
  return internal::LoadInParts(ctx, rows, from, to, opt, parts);
}

Result<std::vector<Day>> internal::LoadInParts(const Context& ctx, Rows& rows, Time from, Time to,
                                               const timeline::Options& opt, size_t parts) {
  const timeline::Options o = opt.WithDefaults();
  const timeline::Zone zone = o.Loc;
  Time start = timeline::DayBounds(from, zone).first;
  Time end = timeline::DayBounds(to, zone).second;
  if (Time today_end = timeline::DayBounds(o.Now, zone).second; today_end.Before(end)) end = today_end;
  std::vector<Day> days;
  if (!end.After(start)) return days;

  // The days' bounds, for the counts: each day's start, then the last end.
  std::vector<Time> bounds;
  Time d = start;
  while (d.Before(end) && bounds.size() <= static_cast<size_t>(kMaxDays) + 1) {
    const Time next = timeline::DayBounds(d, zone).second;
    bounds.push_back(d);
    if (!next.After(d)) break;  // a zone without a next day; never expected
    d = next;
  }
  // Runs need every date's own edges; the single read copes without.
  const bool whole = !d.Before(end);
  bounds.push_back(end);
  ContextCounts counts;
  for (const std::string& c : kContextSources) {
    if (c != o.Source) counts.sources.push_back(c);
  }
  parts = std::min(parts, bounds.size() - 1);
  if (parts > 1 && whole) return LoadRuns(ctx, rows, bounds, counts.sources, o, parts);

  // Each day is built as soon as a row past its end comes, so only a few
  // days' rows are ever held. The day's rows are swapped in, handing the
  // query back a row whose buffers it can fill again.
  OffsetAt offset_at(zone);
  Time day = start;
  Time day_start, day_end;
  std::tie(day_start, day_end) = timeline::DayBounds(day, zone);
  // One date is built on this thread; more go to builders of their own.
  std::optional<DayBuilder> builder;
  if (day_end.Before(end)) builder.emplace(o, counts, days);
  Batch batch;
  size_t index = 0;
  bool more = true;  // a day is still open
  auto close_day = [&] {
    if (builder) {
      batch.index = index++;
      batch.day_start = day_start;
      batch = builder->Hand(std::move(batch));
    } else {
      days.push_back(BuildDay(day_start, std::span(batch.rows).first(batch.n), o, offset_at));
      counts.AddTo(index++, days.back());
      batch.n = 0;
    }
    if (!day_end.After(day)) {  // a zone without a next day; never expected
      more = false;
      return;
    }
    day = day_end;
    if (!day.Before(end)) {
      more = false;
      return;
    }
    std::tie(day_start, day_end) = timeline::DayBounds(day, zone);
  };
  // Each row is read straight into its day's batch.
  Status read = rows.FillTimelineRowsCounting(
      ctx, bounds, counts.sources,
      [&](Time ts) -> Result<store::TimelineRow*> {
        while (more && !ts.Before(day_end)) close_day();
        if (!more) return nullptr;
        if (batch.n == batch.rows.size()) batch.rows.emplace_back();
        return &batch.rows[batch.n++];
      },
      counts.by_day);
  if (!read) {
    // The builders still hold what was queued; they end before the error
    // goes back.
    if (builder) builder->Finish();
    return Fail(read.error());
  }
  while (more) close_day();
  if (builder) builder->Finish();
  return days;
}

// Every row handed over and nothing counted: the days count the context
// sources' rows themselves as they come.
Status Rows::ForEachTimelineRowCounting(const Context& ctx, const std::vector<Time>& bounds,
                                        const std::vector<std::string>& counted,
                                        const std::function<Status(store::TimelineRow&)>& fn,
                                        std::vector<std::vector<store::RowCount>>& counts) {
  counts.assign(counted.size(), {});
  if (bounds.size() < 2) return OK();
  return ForEachTimelineRow(ctx, bounds.front(), bounds.back(), fn);
}

Status Rows::FillTimelineRowsCounting(const Context& ctx, const std::vector<Time>& bounds,
                                      const std::vector<std::string>& counted,
                                      const std::function<Result<store::TimelineRow*>(Time)>& place,
                                      std::vector<std::vector<store::RowCount>>& counts) {
  return ForEachTimelineRowCounting(
      ctx, bounds, counted,
      [&](store::TimelineRow& r) -> Status {
        QOR_ASSIGN_OR_RETURN(store::TimelineRow * dest, place(r.TS));
        if (dest != nullptr) SwapRows(*dest, r);
        return OK();
      },
      counts);
}

Status Rows::FillTimelineRowsCountingParts(const Context& ctx, const std::vector<std::string>& counted,
                                           std::vector<store::CountingPart>& parts) {
  for (store::CountingPart& p : parts) {
    QOR_RETURN_IF_ERROR(FillTimelineRowsCounting(ctx, p.bounds, counted, p.place, p.counts));
    if (p.done) QOR_RETURN_IF_ERROR(p.done());
  }
  return OK();
}

Status Rows::ForEachTimelineRow(const Context& ctx, Time from, Time to,
                                const std::function<Status(store::TimelineRow&)>& fn) {
  QOR_ASSIGN_OR_RETURN(std::vector<store::TimelineRow> all, TimelineRows(ctx, from, to));
  for (store::TimelineRow& r : all) QOR_RETURN_IF_ERROR(fn(r));
  return OK();
}

}  // namespace qor::report
