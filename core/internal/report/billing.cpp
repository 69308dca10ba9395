// The stand-up digest and billing.
#include "internal/report/billing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string_view>
#include <unordered_map>

#include <fmt/printf.h>

namespace qor::report {

namespace internal {

// Needs step of at least 1. Rounding up with step 15 turns 16 into 15*((16+14)/15)=30. To the
// nearest, 22 gives (22+7)/15=1, so 15, and 23 gives 2, so 30.
int64_t RoundMinutes(int64_t minutes, int64_t step, bool up) {
  if (up) return step * ((minutes + step - 1) / step);
  return step * ((minutes + step / 2) / step);
}

double Money(double x) {
  // Rounding through the printed text makes the value agree with what is displayed; 1.005 is
  // stored just below the half and becomes 1.00.
  std::string text = fmt::sprintf("%.2f", x);
  return std::strtod(text.c_str(), nullptr);
}

double Hours(int64_t minutes) { return Money(static_cast<double>(minutes) / 60.0); }

}  // namespace internal

using internal::Money;

namespace {

// rate × hours at two decimals; an amount that is not a finite number is
// none (left out), never written as null.
double Amount(double rate, int64_t minutes) {
  // A non-finite product, such as one from an infinite rate, becomes 0.
  const double a = Money(rate * (static_cast<double>(minutes) / 60.0));
  return std::isfinite(a) ? a : 0;
}

StandupDay StandupDayOf(const Day& d) {
  // Summarizing this single day alone gives its own task order and unassigned events.
  Summary s = Summarize(DayView(d), d.Timeline.Day, d.Timeline.Day);
  StandupDay out;
  out.Day = d.Timeline.Day;
  out.Minutes = s.Minutes;
  out.Tasks = std::move(s.Tasks);
  out.Unassigned = std::move(s.Unassigned);
  std::map<std::string, int64_t> no_task;
  for (const timeline::Segment& seg : d.Timeline.Segments) {
    // Private segments count in Minutes but are kept out of NoTask.
    if (seg.Task.empty() && seg.Category != "private") no_task[seg.Category] += seg.End - seg.Start;
  }
  out.NoTask = internal::Totals(no_task);
  return out;
}

}  // namespace

Standup BuildStandup(DayView days, const std::string& date) {
  Standup s;
  s.Date = date;
  // When no day matches date, Today keeps just the date and zero totals.
  s.Today.Day = date;
  // Walks from the end, so with days in ascending order the first qualifying day before date is
  // the latest one; days after date fail day < date.
  for (auto it = days.rbegin(); it != days.rend(); ++it) {
    const std::string& day = it->Timeline.Day;
    if (day == date) {
      s.Today = StandupDayOf(*it);
    } else if (day < date && !s.Previous && (!it->Timeline.Segments.empty() || !it->Events.empty())) {
      s.Previous = StandupDayOf(*it);
    }
  }
  return s;
}

BillingFold::BillingFold(std::string from, std::string to, int64_t round_minutes, bool round_up, double rate,
                         std::vector<std::string> tasks) {
  b_.From = std::move(from);
  b_.To = std::move(to);
  // A step of 0 or below becomes 15.
  int64_t step = round_minutes < 1 ? kDefaultRoundMinutes : round_minutes;
  b_.Options = BillingOptions{step, round_up, rate, std::move(tasks)};
}

void BillingFold::Add(const Day& d) {
  const std::vector<std::string>& only = b_.Options.Tasks;
  const int64_t step = b_.Options.RoundMinutes;
  const double rate = b_.Options.Rate;
  // The views point into the day's segments, which outlive this map; the map's order yields each
  // day's lines in byte order of task id.
  std::map<std::string_view, int64_t> day_tasks;  // byte order of task ids
  for (const timeline::Segment& seg : d.Timeline.Segments) {
    int64_t len = seg.End - seg.Start;
    if (seg.Task.empty()) {
      if (seg.Category != "private") b_.NoTaskMinutes += len;
    } else if (only.empty() || std::find(only.begin(), only.end(), seg.Task) != only.end()) {
      day_tasks[seg.Task] += len;
    }
  }
  for (const auto& [task, m] : day_tasks) {
    // Rounded per day and task, so 7 minutes on one day bill a full step of their own.
    int64_t r = internal::RoundMinutes(m, step, b_.Options.RoundUp);
    BillingLine line{d.Timeline.Day, std::string(task), m, internal::Hours(r), 0};
    if (rate > 0) line.Amount = Amount(rate, r);
    // Maps each task id to its slot in b_.Tasks, so sums gather across days in the order tasks
    // first appear.
    auto [it, added] = task_index_.try_emplace(line.Task, b_.Tasks.size());
    if (added) b_.Tasks.push_back(BillingTask{line.Task, 0, 0, 0});
    BillingTask& sum = b_.Tasks[it->second];
    sum.Minutes += m;
    // Task hours add the two-decimal line hours, so three lines of 0.33 make 0.99, while Finish
    // derives the total from whole rounded minutes (60, or 1.00).
    sum.Hours = Money(line.Hours + sum.Hours);
    sum.Amount = Money(line.Amount + sum.Amount);
    if (!std::isfinite(sum.Amount)) sum.Amount = 0;
    // Whole minutes keep the total free of the drift that comes from adding two-decimal hours.
    rounded_sum_ += r;
    b_.Lines.push_back(std::move(line));
  }
}

// Moves b_ out, so the fold is spent after Finish.
Billing BillingFold::Finish() && {
  Billing b = std::move(b_);
  // Stable, so tasks with equal minutes keep the order they first appeared in.
  std::stable_sort(b.Tasks.begin(), b.Tasks.end(),
                   [](const BillingTask& x, const BillingTask& y) { return x.Minutes > y.Minutes; });
  b.Hours = Money(static_cast<double>(rounded_sum_) / 60.0);
  if (b.Options.Rate > 0) b.Amount = Amount(b.Options.Rate, rounded_sum_);
  return b;
}

Billing BuildBilling(DayView days, std::string from, std::string to, int64_t round_minutes,
                     bool round_up, double rate, std::vector<std::string> tasks) {
  BillingFold fold(std::move(from), std::move(to), round_minutes, round_up, rate, std::move(tasks));
  for (const Day& d : days) fold.Add(d);
  return std::move(fold).Finish();
}

}  // namespace qor::report
