// Summarize, TimeBy and the two orders of totals.
#include <algorithm>
#include <deque>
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

constexpr size_t kMaxActivities = 5;

// Keys point into the days being summarised, which outlive the walk.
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

// The last kKeepEvents events of a list, oldest first; copied out only at
// the end.
class LastEvents {
 public:
  void Add(const Event& e) {
    if (kept_.size() == kKeepEvents) kept_.pop_front();
    kept_.push_back(&e);
  }
  std::vector<Event> Copy() const {
    std::vector<Event> out;
    out.reserve(kept_.size());
    for (const Event* e : kept_) out.push_back(*e);
    return out;
  }

 private:
  std::deque<const Event*> kept_;
};

// The running sums of one task.
struct TaskAcc {
  std::string_view task;
  int64_t minutes = 0;
  int64_t event_count = 0;
  std::set<std::string_view> dates;
  std::map<std::string_view, int64_t> categories;
  std::map<std::string_view, int64_t> apps;
  std::unordered_map<std::string_view, size_t> activity_index;
  std::vector<std::pair<std::string_view, int64_t>> activities;  // first-seen order
  LastEvents events;

  void CountActivity(std::string_view activity) {
    auto [it, added] = activity_index.try_emplace(activity, activities.size());
    if (added) activities.emplace_back(activity, 0);
    ++activities[it->second].second;
  }

  TaskTotal Finish() const {
    TaskTotal t;
    t.Task = std::string(task);
    t.Minutes = minutes;
    t.Days.assign(dates.begin(), dates.end());
    t.Categories = TotalsOf(categories);
    t.Apps = TotalsOf(apps);
    auto ranked = activities;
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (size_t i = 0; i < ranked.size() && i < kMaxActivities; ++i) t.Activities.emplace_back(ranked[i].first);
    t.EventCount = event_count;
    t.Events = events.Copy();
    return t;
  }
};

// Tasks in the order the walk first meets them.
class TaskSums {
 public:
  TaskAcc& Of(std::string_view task) {
    auto [it, added] = index_.try_emplace(task, accs_.size());
    if (added) {
      accs_.emplace_back();
      accs_.back().task = task;
    }
    return accs_[it->second];
  }
  const std::deque<TaskAcc>& All() const { return accs_; }

 private:
  std::unordered_map<std::string_view, size_t> index_;
  std::deque<TaskAcc> accs_;
};

// Keys in first-seen order with their summed minutes.
class KeyedMinutes {
 public:
  void Add(std::string_view key, int64_t minutes) {
    auto [it, added] = index_.try_emplace(std::string(key), out_.size());
    if (added) out_.push_back(Total{std::string(key), 0});
    out_[it->second].Minutes += minutes;
  }
  std::vector<Total> Take() { return std::move(out_); }

 private:
  std::unordered_map<std::string, size_t> index_;
  std::vector<Total> out_;
};

// ISO weekday of a date "YYYY-MM-DD": 1 for Monday to 7 for Sunday.
int Weekday(std::string_view date) {
  auto num = [&](size_t pos, size_t len) {
    int64_t v = 0;
    for (size_t i = pos; i < pos + len && i < date.size(); ++i) v = v * 10 + (date[i] - '0');
    return v;
  };
  int64_t days = DaysFromCivil(num(0, 4), static_cast<unsigned>(num(5, 2)), static_cast<unsigned>(num(8, 2)));
  // 1970-01-01 was a Thursday.
  int64_t w = ((days + 3) % 7 + 7) % 7;
  return static_cast<int>(w) + 1;
}

const std::vector<std::string> kGroupings{"category", "task", "app", "day", "hour", "weekday"};

}  // namespace

namespace internal {

std::vector<Total> Totals(const std::map<std::string, int64_t>& minutes) { return TotalsOf(minutes); }

void SortTotals(std::vector<Total>& totals) {
  std::stable_sort(totals.begin(), totals.end(), [](const Total& a, const Total& b) { return a.Minutes > b.Minutes; });
}

}  // namespace internal

namespace {

// The walk of Summarize over the days, one step a method.
class SummaryWalk {
 public:
  explicit SummaryWalk(Summary& s) : s_(s) {}

  void AddDay(const Day& d) {
    const timeline::Day& t = d.Timeline;
    s_.Observations += t.Observations;
    DayTotal dt;
    dt.Day = t.Day;
    dt.Events = static_cast<int64_t>(d.Events.size());
    AddSegments(t, dt);
    AddJournal(t);
    AddEvents(d);
    s_.Minutes += dt.Minutes;
    s_.InTasks += dt.InTasks;
    s_.Days.push_back(std::move(dt));
  }

  void Finish() {
    s_.NoTask = s_.Minutes - s_.InTasks;
    s_.Categories = TotalsOf(categories_);
    s_.Apps = TotalsOf(apps_);
    s_.Tasks.reserve(tasks_.All().size());
    for (const TaskAcc& acc : tasks_.All()) s_.Tasks.push_back(acc.Finish());
    std::stable_sort(s_.Tasks.begin(), s_.Tasks.end(), [](const TaskTotal& a, const TaskTotal& b) {
      if (a.Minutes != b.Minutes) return a.Minutes > b.Minutes;
      return a.EventCount > b.EventCount;
    });
    std::stable_sort(pairs_.begin(), pairs_.end(),
                     [](const EventCount& a, const EventCount& b) { return a.Count > b.Count; });
    s_.Events = std::move(pairs_);
    s_.Unassigned = unassigned_.Copy();
  }

 private:
  void AddSegments(const timeline::Day& t, DayTotal& dt) {
    for (const timeline::Segment& seg : t.Segments) {
      int64_t len = seg.End - seg.Start;
      dt.Minutes += len;
      categories_[seg.Category] += len;
      if (seg.Category == "private") {
        s_.Private += len;
      } else if (!seg.App.empty()) {
        apps_[seg.App] += len;
      }
      if (!seg.Task.empty()) {
        dt.InTasks += len;
        TaskAcc& acc = tasks_.Of(seg.Task);
        acc.minutes += len;
        acc.dates.insert(t.Day);
        acc.categories[seg.Category] += len;
        if (!seg.App.empty()) acc.apps[seg.App] += len;
      }
    }
    if (!t.Segments.empty()) {
      dt.First = t.Segments.front().Start;
      dt.Last = t.Segments.back().End;
    }
  }

  // Oldest line first: the journal runs newest first.
  void AddJournal(const timeline::Day& t) {
    for (auto it = t.Journal.rbegin(); it != t.Journal.rend(); ++it) {
      if (!it->Task.empty() && !it->Activity.empty()) tasks_.Of(it->Task).CountActivity(it->Activity);
    }
  }

  void AddEvents(const Day& d) {
    for (const Event& e : d.Events) {
      auto [it, added] = pair_index_.try_emplace({e.Source, e.Kind}, pairs_.size());
      if (added) pairs_.push_back(EventCount{e.Source, e.Kind, 0});
      ++pairs_[it->second].Count;
      if (!e.Task.empty()) {
        TaskAcc& acc = tasks_.Of(e.Task);
        acc.dates.insert(d.Timeline.Day);
        ++acc.event_count;
        acc.events.Add(e);
      } else {
        ++s_.UnassignedCount;
        unassigned_.Add(e);
      }
    }
  }

  Summary& s_;
  // Keys point into the days, which outlive the walk.
  std::map<std::string_view, int64_t> categories_;
  std::map<std::string_view, int64_t> apps_;
  TaskSums tasks_;
  std::map<std::pair<std::string_view, std::string_view>, size_t> pair_index_;
  std::vector<EventCount> pairs_;  // first-seen order
  LastEvents unassigned_;
};

}  // namespace

Summary Summarize(const std::vector<Day>& days, std::string from, std::string to) {
  Summary s;
  s.From = std::move(from);
  s.To = std::move(to);
  s.Days.reserve(days.size());
  SummaryWalk walk(s);
  for (const Day& d : days) walk.AddDay(d);
  walk.Finish();
  return s;
}

Result<std::vector<Total>> TimeBy(const std::vector<Day>& days, std::string_view group_by) {
  if (std::find(kGroupings.begin(), kGroupings.end(), group_by) == kGroupings.end()) {
    return Fail(fmt::sprintf("group_by must be one of [%s], got %s", JoinStrings(kGroupings, " "), Quote(group_by)));
  }
  KeyedMinutes keyed;
  for (const Day& d : days) {
    const timeline::Day& t = d.Timeline;
    if (group_by == "day") keyed.Add(t.Day, 0);
    std::string weekday = group_by == "weekday" ? std::to_string(Weekday(t.Day)) : std::string();
    for (const timeline::Segment& seg : t.Segments) {
      int64_t len = seg.End - seg.Start;
      if (group_by == "category") {
        keyed.Add(seg.Category, len);
      } else if (group_by == "task") {
        keyed.Add(seg.Task, len);
      } else if (group_by == "app") {
        keyed.Add(seg.App, len);
      } else if (group_by == "day") {
        keyed.Add(t.Day, len);
      } else if (group_by == "weekday") {
        keyed.Add(weekday, len);
      } else {  // hour
        for (int64_t h = seg.Start / 60; h * 60 < seg.End; ++h) {
          keyed.Add(fmt::format("{:02d}", h), std::min((h + 1) * 60, seg.End) - std::max(seg.Start, h * 60));
        }
      }
    }
  }
  std::vector<Total> out = keyed.Take();
  if (group_by == "hour" || group_by == "weekday") {
    std::sort(out.begin(), out.end(), [](const Total& a, const Total& b) { return a.Key < b.Key; });
  } else if (group_by != "day") {
    SortTotals(out);
  }
  return out;
}

}  // namespace qor::report
