// Summarize, TimeBy and the two orders of totals.
#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "internal/base/text.hpp"
#include "internal/base/time.hpp"
#include "internal/report/report.hpp"

namespace qor::report {

using internal::SortTotals;

namespace {

// Finish keeps at most this many activity names for each task, the most counted first.
constexpr size_t kMaxActivities = 5;

// Builds one Total per key and orders them by minutes, highest first; an empty map gives an empty
// list.
template <class Map>
std::vector<Total> TotalsOf(const Map& minutes) {
  std::vector<Total> out;
  out.reserve(minutes.size());
  for (const auto& [key, m] : minutes) out.push_back(Total{std::string(key), m});
  // The map iterates keys in byte order, so a stable sort by minutes leaves
  // equal minutes in key order.
  SortTotals(out);
  return out;
}

// Adds to the minutes of key, copying the key only the first time.
void AddTo(std::map<std::string, int64_t, std::less<>>& m, std::string_view key, int64_t minutes) {
  // The transparent comparator std::less<> lets find take the string_view as it is, so a lookup
  // that hits builds no string.
  auto it = m.find(key);
  if (it == m.end()) it = m.emplace(std::string(key), 0).first;
  it->second += minutes;
}

// ISO weekday of a date "YYYY-MM-DD": 1 for Monday to 7 for Sunday.
int Weekday(std::string_view date) {
  // Reads up to len characters from pos as decimal digits, stopping early at the end of date.
  auto num = [&](size_t pos, size_t len) {
    int64_t v = 0;
    for (size_t i = pos; i < pos + len && i < date.size(); ++i) v = v * 10 + (date[i] - '0');
    return v;
  };
  int64_t days = DaysFromCivil(num(0, 4), static_cast<unsigned>(num(5, 2)), static_cast<unsigned>(num(8, 2)));
  // 1970-01-01 was a Thursday.
  int64_t w = ((days + 3) % 7 + 7) % 7;
  // Assuming days counts from 1970-01-01, day 0 gives w 3 and the result 4 (Thursday); the added 7
  // keeps earlier dates in range, so days -4 gives w 6 and 7 for Sunday.
  return static_cast<int>(w) + 1;
}

// The group_by values TimeByFold::New accepts; its error message lists them in this order.
const std::vector<std::string> kGroupings{"category", "task", "app", "day", "hour", "weekday"};

}  // namespace

namespace internal {

std::vector<Total> Totals(const std::map<std::string, int64_t>& minutes) { return TotalsOf(minutes); }

// Stable, so totals with equal minutes keep the order they came in.
void SortTotals(std::vector<Total>& totals) {
  std::stable_sort(totals.begin(), totals.end(), [](const Total& a, const Total& b) { return a.Minutes > b.Minutes; });
}

}  // namespace internal

// The last kKeepEvents events of a list, oldest first. While days are being
// added they are pointers into those days; Own copies them into the list.
void SummaryFold::LastEvents::Add(const Event& e) {
  // Evicts the oldest pointer first, so kept_ never holds more than kKeepEvents; borrowed pointers
  // are always the newest ones, at the back of kept_.
  if (kept_.size() == kKeepEvents) kept_.pop_front();
  kept_.push_back(&e);
  borrowed_ = std::min(borrowed_ + 1, kKeepEvents);  // never more than kept_ holds
}

void SummaryFold::LastEvents::Own() {
  if (borrowed_ == 0) return;
  // Each call copies into a vector of its own; shared ownership means a copied fold shares these
  // vectors, so the pointers in both folds stay valid.
  auto owned = std::make_shared<std::vector<Event>>();
  owned->reserve(borrowed_);
  // Borrowed entries are the tail of kept_: with 20 kept and 7 borrowed, first is 13 and entries
  // 13 to 19 are copied.
  const size_t first = kept_.size() - borrowed_;
  for (size_t i = first; i < kept_.size(); ++i) owned->push_back(*kept_[i]);
  // Repoints the borrowed entries at the copies, so the days they came from can be dropped.
  for (size_t i = first; i < kept_.size(); ++i) kept_[i] = &(*owned)[i - first];
  owned_.push_back(std::move(owned));
  borrowed_ = 0;
  // The lists are in kept_'s order: those before the one that holds the
  // oldest kept event hold none any more.
  auto holds = [](const std::vector<Event>& list, const Event* e) {
    std::less<const Event*> before;
    // std::less gives a total order over pointers into unrelated arrays, which the built-in
    // comparison does not. The loop that follows always leaves at least one list.
    return !before(e, list.data()) && before(e, list.data() + list.size());
  };
  while (owned_.size() > 1 && !holds(*owned_.front(), kept_.front())) owned_.pop_front();
}

// Copies the events out, so the result holds no pointers into the fold.
std::vector<Event> SummaryFold::LastEvents::Copy() const {
  std::vector<Event> out;
  out.reserve(kept_.size());
  for (const Event* e : kept_) out.push_back(*e);
  return out;
}

// activities stays in first-seen order, and activity_index maps each name to its slot; a repeated
// name only raises its count.
void SummaryFold::TaskAcc::CountActivity(std::string_view activity) {
  auto it = activity_index.find(activity);
  if (it == activity_index.end()) {
    it = activity_index.emplace(std::string(activity), activities.size()).first;
    activities.emplace_back(std::string(activity), 0);
  }
  ++activities[it->second].second;
}

TaskTotal SummaryFold::TaskAcc::Finish() const {
  TaskTotal t;
  t.Task = task;
  t.Minutes = minutes;
  t.Days.assign(dates.begin(), dates.end());
  t.Categories = TotalsOf(categories);
  t.Apps = TotalsOf(apps);
  auto ranked = activities;
  // Stable, so equal counts keep first-seen order; because AddJournal reads oldest first, the
  // earlier activity wins a tie. Counts g 3, b 2, f 2, a 1 and c 1 rank as g, b, f, a, c.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (size_t i = 0; i < ranked.size() && i < kMaxActivities; ++i) t.Activities.push_back(ranked[i].first);
  t.EventCount = event_count;
  t.Events = events.Copy();
  return t;
}

// tasks_ keeps tasks in first-seen order, whether a task was first seen in a segment, a journal
// line or an event; task_index_ maps each name to its position.
SummaryFold::TaskAcc& SummaryFold::TaskOf(std::string_view task) {
  auto it = task_index_.find(task);
  if (it == task_index_.end()) {
    it = task_index_.emplace(std::string(task), tasks_.size()).first;
    tasks_.emplace_back();
    tasks_.back().task = std::string(task);
  }
  return tasks_[it->second];
}

void SummaryFold::Add(const Day& d) {
  const timeline::Day& t = d.Timeline;
  observations_ += t.Observations;
  DayTotal dt;
  dt.Day = t.Day;
  dt.Events = static_cast<int64_t>(d.Events.size());
  AddSegments(t, dt);
  AddJournal(t);
  AddEvents(d);
  // AddSegments must run first, since it fills in dt.Minutes and dt.InTasks.
  minutes_ += dt.Minutes;
  in_tasks_ += dt.InTasks;
  days_.push_back(std::move(dt));
}

void SummaryFold::AddSegments(const timeline::Day& t, DayTotal& dt) {
  for (const timeline::Segment& seg : t.Segments) {
    // Minutes of the segment; these feed the day, category, app and task totals alike.
    int64_t len = seg.End - seg.Start;
    dt.Minutes += len;
    AddTo(categories_, seg.Category, len);
    // Private time still counts toward its category and task, but never toward an app.
    if (seg.Category == "private") {
      private_ += len;
    } else if (!seg.App.empty()) {
      AddTo(apps_, seg.App, len);
    }
    if (!seg.Task.empty()) {
      dt.InTasks += len;
      TaskAcc& acc = TaskOf(seg.Task);
      acc.minutes += len;
      // Records each date once per task, whether it came from a segment here or from an event.
      if (!acc.dates.contains(t.Day)) acc.dates.insert(t.Day);
      AddTo(acc.categories, seg.Category, len);
      if (!seg.App.empty()) AddTo(acc.apps, seg.App, len);
    }
  }
  // First and Last come from the first and last segment as given; a day with no segments leaves
  // them unset.
  if (!t.Segments.empty()) {
    dt.First = t.Segments.front().Start;
    dt.Last = t.Segments.back().End;
  }
}

// Oldest line first: the journal runs newest first.
void SummaryFold::AddJournal(const timeline::Day& t) {
  for (auto it = t.Journal.rbegin(); it != t.Journal.rend(); ++it) {
    // Only lines with both a task and an activity are counted.
    if (!it->Task.empty() && !it->Activity.empty()) TaskOf(it->Task).CountActivity(it->Activity);
  }
}

void SummaryFold::AddEvents(const Day& d) {
  for (const Event& e : d.Events) {
    // Indexes source, then kind, to a slot in pairs_, so pairs_ keeps the order in which pairs
    // first appeared; the sort in Finish preserves that order for ties.
    auto by_source = pair_index_.find(e.Source);
    if (by_source == pair_index_.end()) by_source = pair_index_.emplace(e.Source, KindIndex{}).first;
    auto by_kind = by_source->second.find(e.Kind);
    if (by_kind == by_source->second.end()) {
      by_kind = by_source->second.emplace(e.Kind, pairs_.size()).first;
      pairs_.push_back(EventCount{e.Source, e.Kind, 0});
    }
    ++pairs_[by_kind->second].Count;
    if (!e.Task.empty()) {
      // A task seen only through events still gets an entry, with zero minutes.
      TaskAcc& acc = TaskOf(e.Task);
      if (!acc.dates.contains(d.Timeline.Day)) acc.dates.insert(d.Timeline.Day);
      ++acc.event_count;
      acc.events.Add(e);
    } else {
      ++unassigned_count_;
      unassigned_.Add(e);
    }
  }
}

// Call after each Add, while that day's events still exist; afterwards the fold points into none
// of them.
void SummaryFold::Own() {
  for (TaskAcc& acc : tasks_) acc.events.Own();
  unassigned_.Own();
}

// Const, so a fold can be finished and still take more days.
Summary SummaryFold::Finish(std::string from, std::string to) const {
  Summary s;
  s.From = std::move(from);
  s.To = std::move(to);
  s.Observations = observations_;
  s.Minutes = minutes_;
  s.InTasks = in_tasks_;
  // Everything outside a task, private time included.
  s.NoTask = minutes_ - in_tasks_;
  s.Private = private_;
  s.Days = days_;
  s.Categories = TotalsOf(categories_);
  s.Apps = TotalsOf(apps_);
  s.Tasks.reserve(tasks_.size());
  for (const TaskAcc& acc : tasks_) s.Tasks.push_back(acc.Finish());
  // Ties on minutes go to the task with more events; full ties keep first-seen order.
  std::stable_sort(s.Tasks.begin(), s.Tasks.end(), [](const TaskTotal& a, const TaskTotal& b) {
    if (a.Minutes != b.Minutes) return a.Minutes > b.Minutes;
    return a.EventCount > b.EventCount;
  });
  s.Events = pairs_;
  std::stable_sort(s.Events.begin(), s.Events.end(),
                   [](const EventCount& a, const EventCount& b) { return a.Count > b.Count; });
  s.Unassigned = unassigned_.Copy();
  s.UnassignedCount = unassigned_count_;
  return s;
}

// The days outlive the whole fold, so no Own is needed.
Summary Summarize(DayView days, std::string from, std::string to) {
  SummaryFold fold;
  for (const Day& d : days) fold.Add(d);
  return fold.Finish(std::move(from), std::move(to));
}

Result<TimeByFold> TimeByFold::New(std::string_view group_by) {
  if (std::find(kGroupings.begin(), kGroupings.end(), group_by) == kGroupings.end()) {
    // Lists the accepted values separated by spaces, then the rejected value in quotes.
    return Fail(fmt::sprintf("group_by must be one of [%s], got %s", JoinStrings(kGroupings, " "), Quote(group_by)));
  }
  return TimeByFold(std::string(group_by));
}

void TimeByFold::AddTo(std::string_view key, int64_t minutes) {
  // out_ keeps keys in first-seen order; a new key gets the next slot.
  auto [it, added] = index_.try_emplace(std::string(key), out_.size());
  if (added) out_.push_back(Total{std::string(key), 0});
  out_[it->second].Minutes += minutes;
}

void TimeByFold::Add(const Day& d) {
  const timeline::Day& t = d.Timeline;
  // Enters the day before its segments, so a day with none still appears with 0.
  if (group_by_ == "day") AddTo(t.Day, 0);
  // Worked out once per day, since every segment of a day shares it.
  std::string weekday = group_by_ == "weekday" ? std::to_string(Weekday(t.Day)) : std::string();
  for (const timeline::Segment& seg : t.Segments) {
    int64_t len = seg.End - seg.Start;
    if (group_by_ == "category") {
      AddTo(seg.Category, len);
    } else if (group_by_ == "task") {
      // Segments without a task are summed under the empty key.
      AddTo(seg.Task, len);
    } else if (group_by_ == "app") {
      AddTo(seg.App, len);
    } else if (group_by_ == "day") {
      AddTo(t.Day, len);
    } else if (group_by_ == "weekday") {
      AddTo(weekday, len);
    } else {  // hour
      // Splits the segment at each clock hour. Segment 590–670 gives 10 to "09", 60 to "10" and 10
      // to "11", then stops at h 12 because 720 is not below 670.
      for (int64_t h = seg.Start / 60; h * 60 < seg.End; ++h) {
        AddTo(fmt::format("{:02d}", h), std::min((h + 1) * 60, seg.End) - std::max(seg.Start, h * 60));
      }
    }
  }
}

std::vector<Total> TimeByFold::Finish() && {
  std::vector<Total> out = std::move(out_);
  // Two-digit hours and one-digit weekdays sort by string as they would by number; days keep the
  // order they were added in.
  if (group_by_ == "hour" || group_by_ == "weekday") {
    std::sort(out.begin(), out.end(), [](const Total& a, const Total& b) { return a.Key < b.Key; });
  } else if (group_by_ != "day") {
    SortTotals(out);
  }
  return out;
}

Result<std::vector<Total>> TimeBy(DayView days, std::string_view group_by) {
  // An unknown grouping returns New's failure before any day is read.
  QOR_ASSIGN_OR_RETURN(TimeByFold fold, TimeByFold::New(group_by));
  for (const Day& d : days) fold.Add(d);
  return std::move(fold).Finish();
}

}  // namespace qor::report
