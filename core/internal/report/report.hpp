// Reports over ranges of local calendar days: the day timelines of a range
// with the observations of the other sources as events, the summary over
// them, and their minutes grouped by one key.
//
// Nothing here writes anything; every function is a pure function of its
// arguments (Load reads through the Rows it is given) and may run on any
// thread at the same time as the others.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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
// today, read with one TimelineRows call. Returns the query's error as is.
// A range of more than one date is built on a second thread, joined before
// the return, while the rows of the later dates are still being read.
Result<std::vector<Day>> Load(const Context& ctx, Rows& rows, Time from, Time to, const timeline::Options& opt);

// The summary over days; from and to are copied into it.
Summary Summarize(const std::vector<Day>& days, std::string from, std::string to);

// The minutes of days grouped by "category", "task", "app", "day", "hour" or
// "weekday".
Result<std::vector<Total>> TimeBy(const std::vector<Day>& days, std::string_view group_by);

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
