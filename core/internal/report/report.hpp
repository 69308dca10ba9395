// Reports over ranges of local calendar days: the day timelines of a range
// with the observations of the other sources as events, the summary over
// them, and their minutes grouped by one key.
//
// Nothing here writes anything; every function is a pure function of its
// arguments (Load reads through the Rows it is given) and may run on any
// thread at the same time as the others.
#pragma once

#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json_fwd.hpp"
#include "internal/base/time.hpp"
#include "internal/store/store.hpp"
#include "internal/timeline/timeline.hpp"

namespace qor::report {

// The most dates one report covers.
inline constexpr int kMaxDays = 366;
// How many of the latest task-less (or a task's) events a summary keeps.
inline constexpr size_t kKeepEvents = 20;

// Where the rows of a range come from; store::Store through StoreRows.
class Rows {
 public:
  virtual ~Rows() = default;
  virtual Result<std::vector<store::TimelineRow>> TimelineRows(const Context& ctx, Time from, Time to) = 0;
  // The same rows handed to fn one at a time, as store::Store's
  // ForEachTimelineRow does; fn may change the row or swap it with its own.
  // By default read through TimelineRows.
  virtual Status ForEachTimelineRow(const Context& ctx, Time from, Time to,
                                    const std::function<Status(store::TimelineRow&)>& fn);
  // The same rows over [bounds.front(), bounds.back()) without those of the
  // counted sources, which are counted per slice instead, as store::Store's
  // ForEachTimelineRowCounting does. By default every row is handed over
  // through ForEachTimelineRow and counts holds an empty list per counted
  // source: Load then counts those rows itself.
  virtual Status ForEachTimelineRowCounting(const Context& ctx, const std::vector<Time>& bounds,
                                            const std::vector<std::string>& counted,
                                            const std::function<Status(store::TimelineRow&)>& fn,
                                            std::vector<std::vector<store::RowCount>>& counts);
  // The rows of ForEachTimelineRowCounting, each written into the row place
  // gives for its time (none when it gives null), as store::Store's
  // FillTimelineRowsCounting does. By default each row handed over by
  // ForEachTimelineRowCounting is swapped into the given row.
  virtual Status FillTimelineRowsCounting(const Context& ctx, const std::vector<Time>& bounds,
                                          const std::vector<std::string>& counted,
                                          const std::function<Result<store::TimelineRow*>(Time)>& place,
                                          std::vector<std::vector<store::RowCount>>& counts);
  // FillTimelineRowsCounting over several parts of a range in one snapshot,
  // as store::Store's FillTimelineRowsCountingParts does: each part's place
  // and done may run on a thread of its own. By default each part is read
  // by a FillTimelineRowsCounting call of its own, one after another, on
  // the caller's thread.
  virtual Status FillTimelineRowsCountingParts(const Context& ctx, const std::vector<std::string>& counted,
                                               std::vector<store::CountingPart>& parts);
  // How many parts FillTimelineRowsCountingParts reads at once. At 1 (the
  // default) Load makes the single read, whose days are built on threads of
  // their own, instead of parts built one after another.
  virtual size_t PartsAtOnce() const { return 1; }
};

// The store as Rows. The store must outlive it.
class StoreRows final : public Rows {
 public:
  explicit StoreRows(store::Store& s) : store_(s) {}
  Result<std::vector<store::TimelineRow>> TimelineRows(const Context& ctx, Time from, Time to) override {
    return store_.TimelineRows(ctx, from, to);
  }
  Status ForEachTimelineRow(const Context& ctx, Time from, Time to,
                            const std::function<Status(store::TimelineRow&)>& fn) override {
    return store_.ForEachTimelineRow(ctx, from, to, fn);
  }
  Status ForEachTimelineRowCounting(const Context& ctx, const std::vector<Time>& bounds,
                                    const std::vector<std::string>& counted,
                                    const std::function<Status(store::TimelineRow&)>& fn,
                                    std::vector<std::vector<store::RowCount>>& counts) override {
    return store_.ForEachTimelineRowCounting(ctx, bounds, counted, fn, counts);
  }
  Status FillTimelineRowsCounting(const Context& ctx, const std::vector<Time>& bounds,
                                  const std::vector<std::string>& counted,
                                  const std::function<Result<store::TimelineRow*>(Time)>& place,
                                  std::vector<std::vector<store::RowCount>>& counts) override {
    return store_.FillTimelineRowsCounting(ctx, bounds, counted, place, counts);
  }
  Status FillTimelineRowsCountingParts(const Context& ctx, const std::vector<std::string>& counted,
                                       std::vector<store::CountingPart>& parts) override {
    return store_.FillTimelineRowsCountingParts(ctx, counted, parts);
  }
  // A read-only store reads its parts one after another.
  size_t PartsAtOnce() const override { return store_.ReadOnly() ? 1 : std::numeric_limits<size_t>::max(); }

 private:
  store::Store& store_;
};

// One observation of a source other than the time source and the context
// sources.
struct Event {
  int64_t ObservationID = 0;
  ::qor::Time TS;
  int32_t TSOffset = 0;  // seconds east of UTC at TS in the report's zone, for TS's text
  std::string Day;       // the report day "YYYY-MM-DD"
  int64_t Time = 0;      // local clock minute, seconds dropped
  std::string Source;
  std::string Kind;
  std::string App;
  std::string Title;
  std::string Task;
};

// One date of a report: its timeline (task titles never filled here), its
// events in time order, and the number of observations per context source.
struct Day {
  timeline::Day Timeline;
  std::vector<Event> Events;
  std::map<std::string, int64_t> Context;  // left out of JSON when empty
};

// Report days shared with the day cache: each is immutable once built, so a
// list of them costs its pointers to hand out, however large the days are.
class SharedDays {
 public:
  SharedDays() = default;
  explicit SharedDays(std::vector<std::shared_ptr<const Day>> days) : days_(std::move(days)) {}
  size_t size() const { return days_.size(); }
  bool empty() const { return days_.empty(); }
  const Day& operator[](size_t i) const { return *days_[i]; }
  const Day& front() const { return *days_.front(); }
  const Day& back() const { return *days_.back(); }
  const std::vector<std::shared_ptr<const Day>>& Pointers() const { return days_; }

 private:
  std::vector<std::shared_ptr<const Day>> days_;  // none null
};

// A read-only list of report days, owned by the caller either as values or
// as shared days; what the functions that only read days take. It and its
// iterators must not outlive the list it was made from.
class DayView {
 public:
  class Iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = Day;
    using difference_type = std::ptrdiff_t;
    using pointer = const Day*;
    using reference = const Day&;

    Iterator() = default;
    Iterator(const Day* values, const std::shared_ptr<const Day>* shared, size_t i)
        : values_(values), shared_(shared), i_(i) {}
    reference operator*() const { return values_ != nullptr ? values_[i_] : *shared_[i_]; }
    pointer operator->() const { return &**this; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    Iterator operator++(int) { return Iterator(values_, shared_, i_++); }
    Iterator& operator--() {
      --i_;
      return *this;
    }
    Iterator operator--(int) { return Iterator(values_, shared_, i_--); }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    const Day* values_ = nullptr;
    const std::shared_ptr<const Day>* shared_ = nullptr;
    size_t i_ = 0;
  };

  DayView(const std::vector<Day>& days) : values_(days.data()), n_(days.size()) {}  // NOLINT: implicit
  DayView(const SharedDays& days) : shared_(days.Pointers().data()), n_(days.size()) {}  // NOLINT: implicit
  explicit DayView(const Day& one) : values_(&one), n_(1) {}
  DayView() = default;
  // A list written at the call ({a, b}) is copied and held by the view.
  DayView(std::initializer_list<Day> days)  // NOLINT: implicit
      : owned_(std::make_shared<const std::vector<Day>>(days)), values_(owned_->data()), n_(owned_->size()) {}

  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const Day& operator[](size_t i) const { return values_ != nullptr ? values_[i] : *shared_[i]; }
  const Day& front() const { return (*this)[0]; }
  const Day& back() const { return (*this)[n_ - 1]; }
  Iterator begin() const { return Iterator(values_, shared_, 0); }
  Iterator end() const { return Iterator(values_, shared_, n_); }
  std::reverse_iterator<Iterator> rbegin() const { return std::reverse_iterator<Iterator>(end()); }
  std::reverse_iterator<Iterator> rend() const { return std::reverse_iterator<Iterator>(begin()); }

 private:
  std::shared_ptr<const std::vector<Day>> owned_;  // set for a written list only
  const Day* values_ = nullptr;
  const std::shared_ptr<const Day>* shared_ = nullptr;
  size_t n_ = 0;
};

struct Total {
  std::string Key;
  int64_t Minutes = 0;

  bool operator==(const Total&) const = default;
};

struct EventCount {
  std::string Source;
  std::string Kind;
  int64_t Count = 0;

  bool operator==(const EventCount&) const = default;
};

struct DayTotal {
  std::string Day;
  int64_t Minutes = 0;
  int64_t InTasks = 0;
  std::optional<int64_t> First;  // start of the first segment; none without segments
  std::optional<int64_t> Last;   // end of the last segment
  int64_t Events = 0;
};

struct TaskTotal {
  std::string Task;
  int64_t Minutes = 0;
  std::vector<std::string> Days;  // ascending
  std::vector<Total> Categories;
  std::vector<Total> Apps;
  std::vector<std::string> Activities;  // at most 5, most frequent first
  int64_t EventCount = 0;
  std::vector<Event> Events;  // the last 20, oldest first
};

struct Summary {
  std::string From;
  std::string To;
  int64_t Observations = 0;
  int64_t Minutes = 0;
  int64_t InTasks = 0;
  int64_t NoTask = 0;  // Minutes − InTasks, private time included
  int64_t Private = 0;
  std::vector<DayTotal> Days;
  std::vector<Total> Categories;
  std::vector<Total> Apps;
  std::vector<TaskTotal> Tasks;
  std::vector<EventCount> Events;
  std::vector<Event> Unassigned;  // the last 20 events without a task, oldest first
  int64_t UnassignedCount = 0;
};

// The local midnights of the dates from and to ("YYYY-MM-DD"; an empty to
// means from) in zone (null: the local zone). Refuses malformed dates, to
// before from, and ranges of kMaxDays × 24 hours or more between the two
// midnights.
Result<std::pair<Time, Time>> ParseRange(std::string_view from, std::string_view to, timeline::Zone zone);

// The report days from the date of from to the date of to, never past
// today, read in one snapshot in which the rows of the context sources are
// only counted. Returns the read's error as is.
// A range of more than one date is cut into up to four runs of whole dates
// (no more than the machine's hardware threads or rows.PartsAtOnce()), each
// read and built on a thread of its own through
// FillTimelineRowsCountingParts; a day is built from its own rows alone, so
// the cuts change nothing. Without that, the dates are read by one
// FillTimelineRowsCounting call and built on two threads while the later
// dates are still being read. Every thread is joined before the return.
Result<std::vector<Day>> Load(const Context& ctx, Rows& rows, Time from, Time to, const timeline::Options& opt);

namespace internal {
// Load cut into at most parts runs of dates (1: the single read).
Result<std::vector<Day>> LoadInParts(const Context& ctx, Rows& rows, Time from, Time to,
                                     const timeline::Options& opt, size_t parts);
}  // namespace internal

// The summary over days; from and to are copied into it.
Summary Summarize(DayView days, std::string from, std::string to);

// Summarize in steps: the days added in order, then Finish, which gives what
// Summarize gives over the same days. A fold is a value: a copy goes on from
// where the original stood, so the fold of a range's past days can be kept
// and finished again with today added. Until Own is called it points into
// the events of the days added, which must outlive it; Own copies the few
// events it keeps into itself (days added after Own need it again). Own
// after each day lets a caller drop each day once it is added.
class SummaryFold {
 public:
  void Add(const Day& d);
  void Own();
  Summary Finish(std::string from, std::string to) const;

 private:
  class LastEvents {
   public:
    void Add(const Event& e);
    void Own();
    std::vector<Event> Copy() const;

   private:
    std::deque<const Event*> kept_;  // oldest first
    // The newest borrowed_ of kept_ point into the days added since the
    // last Own; the others into owned_, one list per Own that copied any,
    // oldest first, shared by copies of the fold. Own copies only the
    // borrowed ones, so a caller that drops each day after adding it pays
    // for the events still kept, not for all of them every time.
    size_t borrowed_ = 0;
    std::deque<std::shared_ptr<const std::vector<Event>>> owned_;
  };

  // The running sums of one task.
  struct TaskAcc {
    std::string task;
    int64_t minutes = 0;
    int64_t event_count = 0;
    std::set<std::string, std::less<>> dates;
    std::map<std::string, int64_t, std::less<>> categories;
    std::map<std::string, int64_t, std::less<>> apps;
    std::map<std::string, size_t, std::less<>> activity_index;
    std::vector<std::pair<std::string, int64_t>> activities;  // first-seen order
    LastEvents events;

    void CountActivity(std::string_view activity);
    TaskTotal Finish() const;
  };
  using KindIndex = std::map<std::string, size_t, std::less<>>;

  TaskAcc& TaskOf(std::string_view task);
  void AddSegments(const timeline::Day& t, DayTotal& dt);
  void AddJournal(const timeline::Day& t);
  void AddEvents(const Day& d);

  int64_t observations_ = 0;
  int64_t minutes_ = 0;
  int64_t in_tasks_ = 0;
  int64_t private_ = 0;
  int64_t unassigned_count_ = 0;
  std::vector<DayTotal> days_;
  std::map<std::string, int64_t, std::less<>> categories_;
  std::map<std::string, int64_t, std::less<>> apps_;
  std::map<std::string, size_t, std::less<>> task_index_;
  std::deque<TaskAcc> tasks_;  // first-seen order
  std::map<std::string, KindIndex, std::less<>> pair_index_;  // source → kind → place in pairs_
  std::vector<EventCount> pairs_;                             // first-seen order
  LastEvents unassigned_;
};

// The minutes of days grouped by "category", "task", "app", "day", "hour" or
// "weekday".
Result<std::vector<Total>> TimeBy(DayView days, std::string_view group_by);

// TimeBy in steps, for days that come a part of a range at a time: the days
// added in order, then Finish, which gives what TimeBy gives over the same
// days. Keeps nothing of the days themselves.
class TimeByFold {
 public:
  // TimeBy's error for a grouping it does not know.
  static Result<TimeByFold> New(std::string_view group_by);
  void Add(const Day& d);
  std::vector<Total> Finish() &&;

 private:
  explicit TimeByFold(std::string group_by) : group_by_(std::move(group_by)) {}
  void AddTo(std::string_view key, int64_t minutes);

  std::string group_by_;
  std::unordered_map<std::string, size_t> index_;
  std::vector<Total> out_;  // keys in first-seen order
};

// JSON forms: fields in record order, lists written [] when empty.
OrderedJson ToJSON(const Event& e);
OrderedJson ToJSON(const Day& d);
OrderedJson ToJSON(const Total& t);
OrderedJson ToJSON(const EventCount& c);
OrderedJson ToJSON(const DayTotal& t);
OrderedJson ToJSON(const TaskTotal& t);
OrderedJson ToJSON(const Summary& s);

namespace internal {

// Totals from a map: minutes, highest first, then key in byte order.
std::vector<Total> Totals(const std::map<std::string, int64_t>& minutes);
// Sorts stably by minutes, highest first.
void SortTotals(std::vector<Total>& totals);

// RFC 3339 text of t at the given offset: "Z" for a zero offset, fractions
// of a second only as far as needed.
std::string FormatLocal(Time t, int32_t offset_seconds);

}  // namespace internal

}  // namespace qor::report
