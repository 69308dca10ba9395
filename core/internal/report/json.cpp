// JSON forms of the report records: members in record order, lists written
// [] when empty, optional members left out as the records say.
#include <fmt/format.h>

#include "internal/base/json.hpp"
#include "internal/base/time.hpp"
#include "internal/report/billing.hpp"
#include "internal/report/report.hpp"

namespace qor::report {

namespace internal {

// Writes t as local wall time followed by its offset. The offset is added to the nanoseconds since
// the Unix epoch, and the sum is then split into days, seconds of the day and a fraction.
std::string FormatLocal(Time t, int32_t offset_seconds) {
  if (t.IsZero()) return t.Format();  // as base writes the zero moment
  int64_t ns = t.UnixNano() + int64_t{offset_seconds} * 1'000'000'000;
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so a negative remainder is moved up by one second: ns = -1
  // gives secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // The same floor correction applies to days before the epoch: secs = -1 gives days -1 and rem
  // 86399, that is 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  // A rem of 3661 prints as 01:01:01.
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, m, d, rem / 3600, rem / 60 % 60, rem % 60);
  if (frac != 0) {
    // The fraction is padded to nine digits, then its trailing zeros are cut: 500000000 becomes .5
    // and 1500 becomes .0000015.
    std::string digits = fmt::format("{:09d}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  // A zero offset prints Z. Otherwise the sign is followed by the hours and minutes of the
  // absolute offset, so -19800 gives -05:30; any seconds of an offset are not written.
  if (offset_seconds == 0) {
    out += 'Z';
  } else {
    int32_t off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    out += fmt::format("{}{:02d}:{:02d}", offset_seconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

}  // namespace internal

namespace {

// Each item goes through the ToJSON overload for its own type, so one template serves every record
// list.
template <class T>
OrderedJson List(const std::vector<T>& items) {
  OrderedJson out = OrderedJson::array();
  for (const T& item : items) out.push_back(ToJSON(item));
  return out;
}

OrderedJson Texts(const std::vector<std::string>& items) {
  OrderedJson out = OrderedJson::array();
  for (const std::string& s : items) out.push_back(s);
  return out;
}

}  // namespace

OrderedJson ToJSON(const Event& e) {
  OrderedJson j = OrderedJson::object();
  j["observation_id"] = e.ObservationID;
  // ts carries the offset stored with the event, through FormatLocal.
  j["ts"] = internal::FormatLocal(e.TS, e.TSOffset);
  j["day"] = e.Day;
  j["time"] = e.Time;
  j["source"] = e.Source;
  j["kind"] = e.Kind;
  // App, title and task are written only when non-empty.
  if (!e.App.empty()) j["app"] = e.App;
  if (!e.Title.empty()) j["title"] = e.Title;
  if (!e.Task.empty()) j["task"] = e.Task;
  return j;
}

OrderedJson ToJSON(const Day& d) {
  // The day's timeline object gets events added and, when any context source was counted, a
  // context object of counts by source.
  OrderedJson j = timeline::ToJSON(d.Timeline);
  j["events"] = List(d.Events);
  if (!d.Context.empty()) {
    OrderedJson c = OrderedJson::object();
    for (const auto& [source, n] : d.Context) c[source] = n;
    j["context"] = std::move(c);
  }
  return j;
}

OrderedJson ToJSON(const Total& t) {
  OrderedJson j = OrderedJson::object();
  j["key"] = t.Key;
  j["minutes"] = t.Minutes;
  return j;
}

OrderedJson ToJSON(const EventCount& c) {
  OrderedJson j = OrderedJson::object();
  j["source"] = c.Source;
  j["kind"] = c.Kind;
  j["count"] = c.Count;
  return j;
}

OrderedJson ToJSON(const DayTotal& t) {
  OrderedJson j = OrderedJson::object();
  j["day"] = t.Day;
  j["minutes"] = t.Minutes;
  j["in_tasks"] = t.InTasks;
  // First and Last are written only when set.
  if (t.First) j["first"] = *t.First;
  if (t.Last) j["last"] = *t.Last;
  j["events"] = t.Events;
  return j;
}

OrderedJson ToJSON(const TaskTotal& t) {
  OrderedJson j = OrderedJson::object();
  j["task"] = t.Task;
  j["minutes"] = t.Minutes;
  j["days"] = Texts(t.Days);
  j["categories"] = List(t.Categories);
  j["apps"] = List(t.Apps);
  j["activities"] = Texts(t.Activities);
  j["event_count"] = t.EventCount;
  j["events"] = List(t.Events);
  return j;
}

OrderedJson ToJSON(const Summary& s) {
  OrderedJson j = OrderedJson::object();
  j["from"] = s.From;
  j["to"] = s.To;
  j["observations"] = s.Observations;
  j["minutes"] = s.Minutes;
  j["in_tasks"] = s.InTasks;
  j["no_task"] = s.NoTask;
  j["private"] = s.Private;
  j["days"] = List(s.Days);
  j["categories"] = List(s.Categories);
  j["apps"] = List(s.Apps);
  j["tasks"] = List(s.Tasks);
  j["events"] = List(s.Events);
  j["unassigned"] = List(s.Unassigned);
  j["unassigned_count"] = s.UnassignedCount;
  return j;
}

OrderedJson ToJSON(const StandupDay& d) {
  OrderedJson j = OrderedJson::object();
  j["day"] = d.Day;
  j["minutes"] = d.Minutes;
  j["tasks"] = List(d.Tasks);
  j["no_task"] = List(d.NoTask);
  j["unassigned"] = List(d.Unassigned);
  return j;
}

OrderedJson ToJSON(const Standup& s) {
  OrderedJson j = OrderedJson::object();
  j["date"] = s.Date;
  // previous is present only when the standup has a previous day.
  if (s.Previous) j["previous"] = ToJSON(*s.Previous);
  j["today"] = ToJSON(s.Today);
  return j;
}

OrderedJson ToJSON(const BillingOptions& o) {
  OrderedJson j = OrderedJson::object();
  j["round_minutes"] = o.RoundMinutes;
  j["round_up"] = o.RoundUp;
  // A zero rate and an empty task list are left out.
  if (o.Rate != 0) j["rate"] = o.Rate;
  if (!o.Tasks.empty()) j["tasks"] = Texts(o.Tasks);
  return j;
}

OrderedJson ToJSON(const BillingLine& l) {
  OrderedJson j = OrderedJson::object();
  j["day"] = l.Day;
  j["task"] = l.Task;
  j["minutes"] = l.Minutes;
  j["hours"] = l.Hours;
  // An amount of zero is left out, as it is for billing tasks and the billing total.
  if (l.Amount != 0) j["amount"] = l.Amount;
  return j;
}

OrderedJson ToJSON(const BillingTask& t) {
  OrderedJson j = OrderedJson::object();
  j["task"] = t.Task;
  j["minutes"] = t.Minutes;
  j["hours"] = t.Hours;
  if (t.Amount != 0) j["amount"] = t.Amount;
  return j;
}

OrderedJson ToJSON(const Billing& b) {
  OrderedJson j = OrderedJson::object();
  j["from"] = b.From;
  j["to"] = b.To;
  j["options"] = ToJSON(b.Options);
  j["lines"] = List(b.Lines);
  j["tasks"] = List(b.Tasks);
  j["hours"] = b.Hours;
  if (b.Amount != 0) j["amount"] = b.Amount;
  j["no_task_minutes"] = b.NoTaskMinutes;
  return j;
}

}  // namespace qor::report
