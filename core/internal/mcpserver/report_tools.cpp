// timeline, summarize_day, time_by, standup and billing: the app's own day
// timelines and reports over the read-only store, one store read per call.
#include "internal/mcpserver/report_tools.hpp"

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <tuple>

#include "internal/base/time.hpp"
#include "internal/daycache/daycache.hpp"

namespace qor::mcpserver {
namespace {

// Each description constant becomes the text clients see for its tool when AddReportTools
// registers it, so changing the wording changes what the model reading the tool list is told.
constexpr const char* kTimelineDescription =
    "The timeline of one day: stretches of one category, app and task (with start and end as "
    "HH:MM), the pauses between them, a journal with the AI's description of each stretch, and the "
    "events of other sources (commits, merge requests, tracker changes, messages) with the task "
    "they mention.";
constexpr const char* kSummarizeDescription =
    "A summary of one day, or of a range of days with 'to': total minutes, minutes in tasks and "
    "outside them, private minutes, minutes per category and app, and per task its minutes, days, "
    "categories, apps, the most frequent activities and its events; also the events that mention "
    "no task.";
constexpr const char* kTimeByDescription =
    "Recorded minutes over a range of days grouped by category, task, app, day, hour (of the day, "
    "\"09\") or weekday (\"1\" Monday … \"7\" Sunday). The key \"\" is time without a task, or a "
    "private app.";
constexpr const char* kStandupDescription =
    "Material for a daily stand-up: for the previous day anything was recorded (up to a week back) "
    "and for the given day (today by default, so far), each task with its time, activities and "
    "events, the kinds of work outside tasks, and events that mention no task. Write the stand-up "
    "from it in the user's language.";
constexpr const char* kBillingDescription =
    "Billable hours per task over a range of days: one line per task and day, each rounded to "
    "round_minutes (default 15, to the nearest unless round_up), totals per task and overall, "
    "amounts when a rate is given. Time outside tasks is not billed; its minutes are reported.";

// A range of days: the texts as the tools echo them and the midnights that
// start the first and the last day.
struct Range {
  // The first day as the tools echo it: the caller's text, or today's date in the user's zone when
  // the caller gave none.
  std::string First;
  // Equals First when no last day was given, so a one-day range echoes the same date twice.
  std::string Last;
  Time From;
  Time To;
};

// An empty first day is today; an empty last day the first. The checks and
// their texts are the report range's own.
Result<Range> DateRange(const timeline::Options& opt, std::string first, std::string last) {
  // The defaulted options supply the clock and zone that both today's date and the parsing of the
  // texts use.
  const timeline::Options o = opt.WithDefaults();
  if (first.empty()) first = DateOf(o.Now, o.Loc);
  // last is still empty here, so ParseRange applies its own default and its own error texts; it is
  // filled in only afterwards, for the echoed text. For example, first "" and last "" become
  // today's date twice.
  QOR_ASSIGN_OR_RETURN(auto bounds, report::ParseRange(first, last, o.Loc));
  if (last.empty()) last = first;
  return Range{std::move(first), std::move(last), bounds.first, bounds.second};
}

// The days read for a range, kept together with the range they were read for.
struct Loaded {
  report::SharedDays Days;
  Range Dates;
};

// Reads every day of the range in one call through the day cache, bounded by h.DayMemory(). An
// error from the date parse or the store read is returned unchanged.
Result<Loaded> LoadRange(const Context& ctx, const Handlers& h, std::string first,
                         std::string last) {
  timeline::Options opt = h.Options();
  QOR_ASSIGN_OR_RETURN(Range r, DateRange(opt, std::move(first), std::move(last)));
  QOR_ASSIGN_OR_RETURN(auto days, daycache::Load(ctx, h.Store(), r.From, r.To, opt, h.DayMemory()));
  return Loaded{std::move(days), std::move(r)};
}

// Reads exactly one day: an empty last day makes the range start and end on in.Date, or on today
// when in.Date is empty too.
Result<TimelineOutput> Timeline(const Context& ctx, const Handlers& h, const DayInput& in) {
  QOR_ASSIGN_OR_RETURN(Loaded l, LoadRange(ctx, h, in.Date, ""));
  TimelineOutput out;
  out.Note = kDataNote;
  if (l.Days.empty()) {  // a day after today
    out.Day = in.Date;
    return out;
  }
  // The range covers one day, so the first element is the only one.
  const report::Day& d = l.Days.front();
  // The day comes from the timeline rather than from the input, so an empty date echoes the
  // resolved date.
  out.Day = d.Timeline.Day;
  out.Observations = d.Timeline.Observations;
  out.ContextObservations = d.Context;
  out.Events = EventsOut(d.Events);
  for (const timeline::Segment& s : d.Timeline.Segments) {
    out.Stretches.push_back(StretchOf(s));
    // Only stretches count toward Minutes. For example, stretches 09:00–10:30 and 11:00–11:15 give
    // 90 + 15 = 105, and the 30-minute pause between them is left out.
    out.Minutes += s.End - s.Start;
  }
  for (const timeline::Pause& p : d.Timeline.Pauses) {
    // Pauses reuse StretchOut with the category "pause". Their app and task are empty, so the
    // optional keys drop out of the JSON.
    out.Pauses.push_back({HHMM(p.Start), HHMM(p.End), p.End - p.Start, "pause", "", ""});
  }
  // The timeline keeps its journal newest first; clients read it in time
  // order, as the stretches are.
  for (auto it = d.Timeline.Journal.rbegin(); it != d.Timeline.Journal.rend(); ++it) {
    out.Journal.push_back(JournalOf(*it));
  }
  return out;
}

// An empty date means today, and an empty to means the same day. The summary is built by
// daycache::Summarize and written by report::ToJSON, and the server checks that JSON against
// report::Summary's described shape.
Result<SummaryOutput> SummarizeDay(const Context& ctx, const Handlers& h,
                                   const SummarizeInput& in) {
  timeline::Options opt = h.Options();
  QOR_ASSIGN_OR_RETURN(Range r, DateRange(opt, in.Date, in.To));
  QOR_ASSIGN_OR_RETURN(report::Summary s,
                       daycache::Summarize(ctx, h.Store(), r.From, r.To, opt, r.First, r.Last, h.DayMemory()));
  SummaryOutput out;
  out.Summary.value = report::ToJSON(s);
  out.Note = kDataNote;
  return out;
}

// Hands each day of the range to add, a part of the range at a time, so
// that a long range never stands whole in memory.
Status EachDay(const Context& ctx, const Handlers& h, const timeline::Options& opt, const Range& r,
               const std::function<void(const report::Day&)>& add) {
  // Parts reads the range piece by piece. Each Next returns the following piece, and an empty
  // piece once the range is exhausted.
  daycache::Parts parts(h.Store(), r.From, r.To, opt, h.DayMemory());
  for (;;) {
    QOR_ASSIGN_OR_RETURN(report::SharedDays part, parts.Next(ctx));
    // An empty piece ends the walk with OK. A failing Next leaves through the macro above,
    // returning its error, and add never sees the rest of the range.
    if (part.empty()) return OK();
    for (const report::Day& d : report::DayView(part)) add(d);
  }
}

// group_by is checked by TimeByFold::New before any day is read, so a bad key fails without
// touching the store.
Result<TimeByOutput> TimeBy(const Context& ctx, const Handlers& h, const TimeByInput& in) {
  timeline::Options opt = h.Options();
  QOR_ASSIGN_OR_RETURN(Range r, DateRange(opt, in.From, in.To));
  QOR_ASSIGN_OR_RETURN(report::TimeByFold fold, report::TimeByFold::New(in.GroupBy));
  QOR_RETURN_IF_ERROR(EachDay(ctx, h, opt, r, [&](const report::Day& d) { fold.Add(d); }));
  // Finish takes the fold as an rvalue, so the fold must not be used after this line.
  std::vector<report::Total> groups = std::move(fold).Finish();
  TimeByOutput out;
  out.From = r.First;
  out.To = r.Last;
  out.GroupBy = in.GroupBy;
  // The overall minutes are the sum of the group minutes, so they always agree with the groups
  // shown.
  for (const report::Total& t : groups) out.Minutes += t.Minutes;
  out.Groups = std::move(groups);
  out.Note = kDataNote;
  return out;
}

Result<StandupOutput> Standup(const Context& ctx, const Handlers& h, const DayInput& in) {
  timeline::Options opt = h.Options();
  QOR_ASSIGN_OR_RETURN(Range r, DateRange(opt, in.Date, ""));
  // The week before the day, by the calendar: Load starts at the midnight
  // of whatever moment of that day it gets.
  const timeline::Zone zone = opt.WithDefaults().Loc;
  // The calendar date, in the user's zone, of the midnight that starts the requested day.
  tz::Civil c = zone->ToCivil(r.From);
  int64_t y;
  unsigned m, d;
  // Stepping back seven days through day numbers handles month and year edges. For example, March
  // 3 of a leap year gives February 25.
  CivilFromDays(
      DaysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day)) - 7, y, m,
      d);
  // Any moment of that earlier day would do; noon lies well inside it.
  Time week_before = zone->FromCivil({y, static_cast<int>(m), static_cast<int>(d), 12, 0, 0, 0});
  // The days from a week before up to the requested day. From these, BuildStandup picks the
  // previous day with records and the requested day.
  QOR_ASSIGN_OR_RETURN(auto days, daycache::Load(ctx, h.Store(), week_before, r.From, opt, h.DayMemory()));
  StandupOutput out;
  out.Standup.value = report::ToJSON(report::BuildStandup(days, r.First));
  out.Note = kDataNote;
  return out;
}

// Every bound is checked before the store is read, so a rejected request costs no read.
Result<BillingOutput> Billing(const Context& ctx, const Handlers& h, const BillingInput& in) {
  // The route's bounds: a larger step or rate overflows minutes and amounts,
  // and a negative rate bills negative amounts. A step below 1 still means
  // the default.
  if (in.RoundMinutes > report::kMaxRoundMinutes) return Fail(std::string(report::kBadRound));
  // isfinite rejects NaN and infinities. NaN would slip past both comparisons, because any
  // comparison with NaN is false.
  if (!std::isfinite(in.Rate) || in.Rate < 0) return Fail(std::string(report::kBadRate));
  if (in.Rate > report::kMaxRate) return Fail(std::string(report::kRateTooHigh));
  timeline::Options opt = h.Options();
  QOR_ASSIGN_OR_RETURN(Range r, DateRange(opt, in.From, in.To));
  // An empty task list is passed as is; per the input's description, that bills every task.
  report::BillingFold fold(r.First, r.Last, in.RoundMinutes, in.RoundUp, in.Rate, in.Tasks);
  QOR_RETURN_IF_ERROR(EachDay(ctx, h, opt, r, [&](const report::Day& d) { fold.Add(d); }));
  report::Billing b = std::move(fold).Finish();
  BillingOutput out;
  out.Billing.value = report::ToJSON(b);
  out.Note = kDataNote;
  return out;
}

}  // namespace

// Zero-padded in the zone's calendar. For example, a moment on the fifth of March formats as
// "YYYY-03-05" with the year in four digits.
std::string DateOf(Time t, const timeline::Zone& zone) {
  tz::Civil c = zone->ToCivil(t);
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

// Integer division and remainder. For example, 545 gives "09:05", and 1440 gives "24:00".
std::string HHMM(int64_t minute) { return fmt::format("{:02d}:{:02d}", minute / 60, minute % 60); }

StretchOut StretchOf(const timeline::Segment& s) {
  // Start and End are clock minutes of the day, so their difference is the stretch's length in
  // minutes.
  return {HHMM(s.Start), HHMM(s.End), s.End - s.Start, s.Category, s.App, s.Task};
}

JournalOut JournalOf(const timeline::Entry& e) {
  return {HHMM(e.Time), e.App, e.Title, e.Activity, e.Category, e.Task, e.Confidence};
}

std::vector<EventOut> EventsOut(const std::vector<report::Event>& events) {
  std::vector<EventOut> out;
  out.reserve(events.size());
  for (const report::Event& e : events) {
    // Fields follow EventOut's member order: the clock time, then the event's own day, source,
    // kind, app, title and task.
    out.push_back({HHMM(e.Time), e.Day, e.Source, e.Kind, e.App, e.Title, e.Task});
  }
  return out;
}

// Each lambda captures its own copy of the shared_ptr h, so the handlers live as long as the
// server keeps any of these tools. Registration order is the order clients list the tools in, and
// the find tools come last.
void AddReportTools(Server& server, const std::shared_ptr<const Handlers>& h,
                    const Annotations& read_only) {
  server.AddTool<DayInput, TimelineOutput>(
      {"timeline", kTimelineDescription, read_only},
      [h](const Context& ctx, const DayInput& in) { return Timeline(ctx, *h, in); });
  server.AddTool<SummarizeInput, SummaryOutput>(
      {"summarize_day", kSummarizeDescription, read_only},
      [h](const Context& ctx, const SummarizeInput& in) { return SummarizeDay(ctx, *h, in); });
  server.AddTool<TimeByInput, TimeByOutput>(
      {"time_by", kTimeByDescription, read_only},
      [h](const Context& ctx, const TimeByInput& in) { return TimeBy(ctx, *h, in); });
  server.AddTool<DayInput, StandupOutput>(
      {"standup", kStandupDescription, read_only},
      [h](const Context& ctx, const DayInput& in) { return Standup(ctx, *h, in); });
  server.AddTool<BillingInput, BillingOutput>(
      {"billing", kBillingDescription, read_only},
      [h](const Context& ctx, const BillingInput& in) { return Billing(ctx, *h, in); });
  AddFindTools(server, h, read_only);
}

}  // namespace qor::mcpserver
