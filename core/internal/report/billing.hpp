// Two views over loaded report days: the stand-up digest (the chosen day and
// the latest earlier day with activity) and billing (task time per day and
// task, rounded to a step, with hours, amounts and sums). Both only compute.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <string_view>
#include <unordered_map>

#include "internal/base/json_fwd.hpp"
#include "internal/report/report.hpp"

namespace qor::report {

// The rounding step used when a caller gives less than one minute.
inline constexpr int kDefaultRoundMinutes = 15;
// The bounds callers hold steps and rates to, so minutes, hours and amounts
// stay exact and finite: a step beyond a day, or a rate beyond 1e9 an hour,
// bills nothing a person would.
inline constexpr int64_t kMaxRoundMinutes = 1440;
inline constexpr double kMaxRate = 1e9;
inline constexpr std::string_view kBadRound = "round must be a number of minutes, 1 to 1440";
inline constexpr std::string_view kBadRate = "rate must be a non-negative number";
inline constexpr std::string_view kRateTooHigh = "rate must be at most 1000000000";

struct StandupDay {
  std::string Day;
  int64_t Minutes = 0;            // private time included
  std::vector<TaskTotal> Tasks;   // as the summary of that day alone orders them
  std::vector<Total> NoTask;      // task-less minutes per category, "private" left out
  std::vector<Event> Unassigned;  // the day's last 20 events without a task, oldest first
};

struct Standup {
  std::string Date;
  std::optional<StandupDay> Previous;  // the latest earlier day with a segment or an event
  StandupDay Today;
};

struct BillingOptions {
  int64_t RoundMinutes = kDefaultRoundMinutes;  // as applied
  bool RoundUp = false;                         // else to the nearest multiple
  double Rate = 0;                              // per hour; left out of JSON when 0
  std::vector<std::string> Tasks;               // only these; empty = every task
};

struct BillingLine {
  std::string Day;
  std::string Task;
  int64_t Minutes = 0;  // tracked, not rounded
  double Hours = 0;     // the rounded minutes as hours, two decimals
  double Amount = 0;    // rate × rounded hours, two decimals; left out of JSON when 0
};

struct BillingTask {
  std::string Task;
  int64_t Minutes = 0;  // sum of the lines' unrounded minutes
  double Hours = 0;     // sum of the lines' hours
  double Amount = 0;    // sum of the lines' amounts; left out of JSON when 0
};

struct Billing {
  std::string From;
  std::string To;
  BillingOptions Options;
  std::vector<BillingLine> Lines;  // per day, then task id in byte order
  std::vector<BillingTask> Tasks;  // by unrounded minutes, highest first
  double Hours = 0;                // all rounded minutes as hours
  double Amount = 0;               // rate × Hours; left out of JSON when 0
  int64_t NoTaskMinutes = 0;       // task-less time, private time left out
};

// The stand-up for date ("YYYY-MM-DD") from the report days of that date
// and the days before it.
Standup BuildStandup(DayView days, const std::string& date);

// Billing of days. A step below 1 means kDefaultRoundMinutes; a rate of 0
// or less gives no amounts; an empty task list bills every task.
Billing BuildBilling(DayView days, std::string from, std::string to, int64_t round_minutes,
                     bool round_up, double rate, std::vector<std::string> tasks);

// BuildBilling in steps, for days that come a part of a range at a time:
// the days added in order, then Finish, which gives what BuildBilling gives
// over the same days. Lines are made per day and task, so those of the days
// added so far are final as soon as they are made.
class BillingFold {
 public:
  BillingFold(std::string from, std::string to, int64_t round_minutes, bool round_up, double rate,
              std::vector<std::string> tasks);
  void Add(const Day& d);
  const Billing& SoFar() const { return b_; }  // totals and task order unfinished
  Billing Finish() &&;

 private:
  Billing b_;
  std::unordered_map<std::string, size_t> task_index_;
  int64_t rounded_sum_ = 0;
};

OrderedJson ToJSON(const StandupDay& d);
OrderedJson ToJSON(const Standup& s);
OrderedJson ToJSON(const BillingOptions& o);
OrderedJson ToJSON(const BillingLine& l);
OrderedJson ToJSON(const BillingTask& t);
OrderedJson ToJSON(const Billing& b);

namespace internal {

// x rounded to two decimals as "%.2f" writes it (an exact half to even).
double Money(double x);
// minutes rounded to a multiple of step: up, or to the nearest with halves
// up.
int64_t RoundMinutes(int64_t minutes, int64_t step, bool up);
// minutes as hours at two decimals.
double Hours(int64_t minutes);

}  // namespace internal

}  // namespace qor::report
