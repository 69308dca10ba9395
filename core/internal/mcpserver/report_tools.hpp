// The report and query tools: timeline, summarize_day, time_by, standup,
// billing, search, get_context_at and query. Internal to the package.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/mcpserver/handlers.hpp"
#include "internal/mcpserver/record.hpp"
#include "internal/mcpserver/server.hpp"
#include "internal/report/billing.hpp"
#include "internal/report/report.hpp"
#include "internal/store/store.hpp"
#include "internal/timeline/timeline.hpp"

namespace qor::mcpserver {

// The report records as the report package writes them (report::ToJSON);
// only their shapes are taken from here, for the output schemas and the
// check of every result.
QOR_MCP_RECORD(report::Event) {
  // Required keys here must all appear in what report::ToJSON writes, because each AsJSON result
  // is checked against this shape before it leaves. The three optional keys may be missing.
  v.Field({"observation_id"}, s.ObservationID);
  v.Field({"ts"}, s.TS);
  v.Field({"day"}, s.Day);
  v.Field({"time"}, s.Time);
  v.Field({"source"}, s.Source);
  v.Field({"kind"}, s.Kind);
  v.Field({"app", "", kOptional}, s.App);
  v.Field({"title", "", kOptional}, s.Title);
  v.Field({"task", "", kOptional}, s.Task);
}
// Besides describing part of the ToJSON output, report::Total is a member of TimeByOutput
// directly, so there it is encoded by this description itself.
QOR_MCP_RECORD(report::Total) {
  v.Field({"key"}, s.Key);
  v.Field({"minutes"}, s.Minutes);
}
QOR_MCP_RECORD(report::EventCount) {
  v.Field({"source"}, s.Source);
  v.Field({"kind"}, s.Kind);
  v.Field({"count"}, s.Count);
}
QOR_MCP_RECORD(report::DayTotal) {
  v.Field({"day"}, s.Day);
  v.Field({"minutes"}, s.Minutes);
  v.Field({"in_tasks"}, s.InTasks);
  // first and last are optional, so a day whose JSON lacks them still passes the check.
  v.Field({"first", "", kOptional}, s.First);
  v.Field({"last", "", kOptional}, s.Last);
  v.Field({"events"}, s.Events);
}
QOR_MCP_RECORD(report::TaskTotal) {
  v.Field({"task"}, s.Task);
  v.Field({"minutes"}, s.Minutes);
  v.Field({"days"}, s.Days);
  v.Field({"categories"}, s.Categories);
  v.Field({"apps"}, s.Apps);
  v.Field({"activities"}, s.Activities);
  v.Field({"event_count"}, s.EventCount);
  v.Field({"events"}, s.Events);
}
QOR_MCP_RECORD(report::Summary) {
  v.Field({"from"}, s.From);
  v.Field({"to"}, s.To);
  v.Field({"observations"}, s.Observations);
  v.Field({"minutes"}, s.Minutes);
  v.Field({"in_tasks"}, s.InTasks);
  v.Field({"no_task"}, s.NoTask);
  v.Field({"private"}, s.Private);
  v.Field({"days"}, s.Days);
  v.Field({"categories"}, s.Categories);
  v.Field({"apps"}, s.Apps);
  v.Field({"tasks"}, s.Tasks);
  v.Field({"events"}, s.Events);
  v.Field({"unassigned"}, s.Unassigned);
  v.Field({"unassigned_count"}, s.UnassignedCount);
}
QOR_MCP_RECORD(report::StandupDay) {
  v.Field({"day"}, s.Day);
  v.Field({"minutes"}, s.Minutes);
  v.Field({"tasks"}, s.Tasks);
  v.Field({"no_task"}, s.NoTask);
  v.Field({"unassigned"}, s.Unassigned);
}
QOR_MCP_RECORD(report::Standup) {
  v.Field({"date"}, s.Date);
  // Optional, so a stand-up whose JSON has no previous day still matches the shape.
  v.Field({"previous", "", kOptional}, s.Previous);
  v.Field({"today"}, s.Today);
}
QOR_MCP_RECORD(report::BillingOptions) {
  v.Field({"round_minutes"}, s.RoundMinutes);
  v.Field({"round_up"}, s.RoundUp);
  // rate and tasks may be absent from the billing JSON; round_minutes and round_up must always be
  // written.
  v.Field({"rate", "", kOptional}, s.Rate);
  v.Field({"tasks", "", kOptional}, s.Tasks);
}
QOR_MCP_RECORD(report::BillingLine) {
  v.Field({"day"}, s.Day);
  v.Field({"task"}, s.Task);
  v.Field({"minutes"}, s.Minutes);
  v.Field({"hours"}, s.Hours);
  v.Field({"amount", "", kOptional}, s.Amount);
}
QOR_MCP_RECORD(report::BillingTask) {
  v.Field({"task"}, s.Task);
  v.Field({"minutes"}, s.Minutes);
  v.Field({"hours"}, s.Hours);
  v.Field({"amount", "", kOptional}, s.Amount);
}
QOR_MCP_RECORD(report::Billing) {
  v.Field({"from"}, s.From);
  v.Field({"to"}, s.To);
  v.Field({"options"}, s.Options);
  v.Field({"lines"}, s.Lines);
  v.Field({"tasks"}, s.Tasks);
  v.Field({"hours"}, s.Hours);
  v.Field({"amount", "", kOptional}, s.Amount);
  v.Field({"no_task_minutes"}, s.NoTaskMinutes);
}

// The date and range texts are shared, so every tool describes its dates the same way.
inline constexpr const char* kDateDescription =
    "the day, YYYY-MM-DD in the user's local time; default today";
inline constexpr const char* kFromDescription =
    "first day, YYYY-MM-DD in the user's local time; default today";
inline constexpr const char* kToDescription =
    "last day, inclusive, YYYY-MM-DD; default the same as from. At most 366 days.";

struct DayInput {
  // Empty when the key is absent or null; Timeline and Standup then use today.
  std::string Date;
};
QOR_MCP_RECORD(DayInput) { v.Field({"date", kDateDescription, kOptional}, s.Date); }

struct SummarizeInput {
  std::string Date;
  std::string To;
};
QOR_MCP_RECORD(SummarizeInput) {
  v.Field({"date", kDateDescription, kOptional}, s.Date);
  v.Field({"to", "optional last day, inclusive, to summarize a range starting at date", kOptional},
          s.To);
}

struct TimeByInput {
  std::string From;
  std::string To;
  std::string GroupBy;
};
QOR_MCP_RECORD(TimeByInput) {
  v.Field({"from", kFromDescription, kOptional}, s.From);
  v.Field({"to", kToDescription, kOptional}, s.To);
  // The one required input of time_by, so a call without it fails the argument check.
  v.Field({"group_by", "category, task, app, day, hour or weekday"}, s.GroupBy);
}

struct BillingInput {
  std::string From;
  std::string To;
  // Stays 0 when omitted. Billing passes values below 1 through, and they mean the default of 15.
  int64_t RoundMinutes = 0;
  bool RoundUp = false;
  double Rate = 0;
  // Empty when omitted, which bills every task.
  std::vector<std::string> Tasks;
};
QOR_MCP_RECORD(BillingInput) {
  v.Field({"from", kFromDescription, kOptional}, s.From);
  v.Field({"to", kToDescription, kOptional}, s.To);
  v.Field({"round_minutes",
           "round each task's time of each day to a multiple of this many minutes; default 15, 1 "
           "for exact",
           kOptional},
          s.RoundMinutes);
  v.Field({"round_up", "round up instead of to the nearest multiple", kOptional}, s.RoundUp);
  v.Field({"rate", "price of an hour; amounts are left out without it", kOptional}, s.Rate);
  v.Field({"tasks", "only these tasks, e.g. [\"PROJ-12\"]; default every task", kOptional},
          s.Tasks);
}

struct SearchInput {
  std::string Text;
  std::string From;
  std::string To;
  std::string Source;
  // Stays 0 when omitted; the description promises a default of 20 and a cap of 200.
  int64_t Limit = 0;
};
QOR_MCP_RECORD(SearchInput) {
  v.Field({"text",
           "what to look for: part of an app name, window title, commit message, extra field or "
           "AI description"},
          s.Text);
  v.Field({"from", "optional first day, YYYY-MM-DD in the user's local time", kOptional}, s.From);
  v.Field({"to",
           "optional last day, inclusive, YYYY-MM-DD; default from, or today when only from "
           "is given",
           kOptional},
          s.To);
  v.Field({"source", "only this source id (see list_sources)", kOptional}, s.Source);
  v.Field({"limit", "at most this many observations, newest first (default 20, at most 200)",
           kOptional},
          s.Limit);
}

// contextInput of get_context_at (ContextInput is the input stream).
struct ContextAtInput {
  std::string At;
  // Stays 0 when omitted; the description promises a default of 5 and a cap of 60.
  int64_t Minutes = 0;
};
QOR_MCP_RECORD(ContextAtInput) {
  v.Field({"at", "the moment: RFC 3339 (2026-10-01T14:30:00+03:00) or local time YYYY-MM-DDTHH:MM"},
          s.At);
  v.Field({"minutes",
           "how many minutes before and after to include observations from (default 5, at most "
           "60)",
           kOptional},
          s.Minutes);
}

struct QueryInput {
  // The text must pass CheckReadOnlySQL before RunQuery may run it.
  std::string SQL;
  int64_t Limit = 0;
};
QOR_MCP_RECORD(QueryInput) {
  v.Field({"sql", "one SELECT or WITH statement"}, s.SQL);
  v.Field({"limit", "at most this many rows (default 100, at most 500)", kOptional}, s.Limit);
}

// A stretch or a pause of a day.
struct StretchOut {
  std::string Start;
  std::string End;
  // End minus Start, in whole minutes.
  int64_t Minutes = 0;
  std::string Category;
  std::string App;
  std::string Task;
};
QOR_MCP_RECORD(StretchOut) {
  v.Field({"start"}, s.Start);
  v.Field({"end"}, s.End);
  v.Field({"minutes"}, s.Minutes);
  v.Field({"category"}, s.Category);
  v.Field({"app", "", kOptional}, s.App);
  v.Field({"task", "", kOptional}, s.Task);
}

struct JournalOut {
  std::string Time;
  std::string App;
  std::string Title;
  std::string Activity;
  std::string Category;
  std::string Task;
  // A double that is written even when 0, because it is not marked optional.
  double Confidence = 0;
};
QOR_MCP_RECORD(JournalOut) {
  v.Field({"time"}, s.Time);
  v.Field({"app", "", kOptional}, s.App);
  v.Field({"title", "", kOptional}, s.Title);
  v.Field({"activity", "", kOptional}, s.Activity);
  v.Field({"category"}, s.Category);
  v.Field({"task", "", kOptional}, s.Task);
  v.Field({"confidence"}, s.Confidence);
}

struct EventOut {
  std::string Time;
  std::string Day;
  std::string Source;
  std::string Kind;
  std::string App;
  std::string Title;
  std::string Task;
};
QOR_MCP_RECORD(EventOut) {
  v.Field({"time"}, s.Time);
  v.Field({"day"}, s.Day);
  v.Field({"source"}, s.Source);
  v.Field({"kind"}, s.Kind);
  v.Field({"app", "", kOptional}, s.App);
  v.Field({"title", "", kOptional}, s.Title);
  v.Field({"task", "", kOptional}, s.Task);
}

struct TimelineOutput {
  std::string Day;
  int64_t Minutes = 0;
  int64_t Observations = 0;
  std::vector<StretchOut> Stretches;
  std::vector<StretchOut> Pauses;
  std::vector<JournalOut> Journal;
  std::vector<EventOut> Events;
  // An empty map is left out of the output, because the key is optional.
  std::map<std::string, int64_t> ContextObservations;
  // Every report tool in this package fills it with kDataNote.
  std::string Note;
};
QOR_MCP_RECORD(TimelineOutput) {
  v.Field({"day"}, s.Day);
  v.Field({"minutes"}, s.Minutes);
  v.Field({"observations"}, s.Observations);
  v.Field({"stretches"}, s.Stretches);
  v.Field({"pauses"}, s.Pauses);
  v.Field({"journal"}, s.Journal);
  v.Field({"events"}, s.Events);
  v.Field({"context_observations", "", kOptional}, s.ContextObservations);
  v.Field({"note"}, s.Note);
}

struct SummaryOutput {
  // Already JSON from report::ToJSON. Its schema is report::Summary's described shape, and the
  // value is checked against that shape.
  AsJSON<report::Summary> Summary;
  std::string Note;
};
QOR_MCP_RECORD(SummaryOutput) {
  v.Field({"summary"}, s.Summary);
  v.Field({"note"}, s.Note);
}

struct TimeByOutput {
  std::string From;
  std::string To;
  std::string GroupBy;
  int64_t Minutes = 0;
  // Encoded through the report::Total description above, as a list of key and minutes, written as
  // [] when empty.
  std::vector<report::Total> Groups;
  std::string Note;
};
QOR_MCP_RECORD(TimeByOutput) {
  v.Field({"from"}, s.From);
  v.Field({"to"}, s.To);
  v.Field({"group_by"}, s.GroupBy);
  v.Field({"minutes"}, s.Minutes);
  v.Field({"groups"}, s.Groups);
  v.Field({"note"}, s.Note);
}

struct StandupOutput {
  AsJSON<report::Standup> Standup;
  std::string Note;
};
QOR_MCP_RECORD(StandupOutput) {
  v.Field({"standup"}, s.Standup);
  v.Field({"note"}, s.Note);
}

struct BillingOutput {
  AsJSON<report::Billing> Billing;
  std::string Note;
};
QOR_MCP_RECORD(BillingOutput) {
  v.Field({"billing"}, s.Billing);
  v.Field({"note"}, s.Note);
}

struct ContextOutput {
  std::string At;
  // When absent, the optional stretch and description are left out of the JSON rather than written
  // as null.
  std::optional<StretchOut> Stretch;
  std::optional<JournalOut> Description;
  std::vector<ObservationOut> Observations;
  std::string Note;
};
QOR_MCP_RECORD(ContextOutput) {
  v.Field({"at"}, s.At);
  v.Field({"stretch", "", kOptional}, s.Stretch);
  v.Field({"description", "", kOptional}, s.Description);
  v.Field({"observations"}, s.Observations);
  v.Field({"note"}, s.Note);
}

struct QueryOutput {
  std::vector<std::string> Columns;
  // Each cell is any JSON value; a Json member's shape is kAny, so the schema does not constrain
  // cells.
  std::vector<std::vector<Json>> Rows;
  // Always written, including false, so clients can tell whether rows were cut by the row limit or
  // by kQueryMaxBytes.
  bool Truncated = false;
  std::string Note;
};
QOR_MCP_RECORD(QueryOutput) {
  v.Field({"columns"}, s.Columns);
  v.Field({"rows"}, s.Rows);
  v.Field({"truncated"}, s.Truncated);
  v.Field({"note"}, s.Note);
}

// How long one query may run, and the longest text or blob a query may
// make or read.
inline constexpr Duration kQueryTimeout = std::chrono::seconds(10);
// 1 << 20 is 1,048,576.
inline constexpr int kQueryMaxLength = 1 << 20;
// The most bytes the values of one query's rows take in its JSON answer;
// the rows after that are left out, as after the row limit.
inline constexpr size_t kQueryMaxBytes = 4 << 20;

// The statement of a query text: trimmed, trailing semicolons dropped, one
// SELECT or WITH statement without ';'.
Result<std::string> CheckReadOnlySQL(std::string_view sql);

// Runs a checked statement on the store's connection inside a transaction
// that is always rolled back, at most limit rows (0 or less: 100, at most
// 500). ctx bounds it; the tool gives it kQueryTimeout.
Result<QueryOutput> RunQuery(const Context& ctx, store::Store& st, const std::string& sql,
                             int64_t limit);

// A moment written as RFC 3339, or as local time in zone
// "YYYY-MM-DDTHH:MM:SS", "YYYY-MM-DDTHH:MM" or "YYYY-MM-DD HH:MM".
Result<Time> ParseMoment(std::string_view text, const timeline::Zone& zone);

// Shared by the report tools and get_context_at.
std::string HHMM(int64_t minute);                        // clock minute as "HH:MM"; 1440 is "24:00"
// Formats the moment's calendar date in zone, zero-padded as "YYYY-MM-DD".
std::string DateOf(Time t, const timeline::Zone& zone);  // "YYYY-MM-DD" in zone
// Converts a timeline segment to its output form, with clock times as "HH:MM" and its length in
// minutes.
StretchOut StretchOf(const timeline::Segment& s);
// Converts a journal entry to its output form, with its time as "HH:MM" and its other fields
// copied.
JournalOut JournalOf(const timeline::Entry& e);
// Converts events in order, one EventOut each, with each time written as "HH:MM".
std::vector<EventOut> EventsOut(const std::vector<report::Event>& events);

// search, get_context_at and query, after the report tools.
void AddFindTools(Server& server, const std::shared_ptr<const Handlers>& h,
                  const Annotations& read_only);

// Registers the eight report and query tools, in the order clients see
// them; the tools keep h.
void AddReportTools(Server& server, const std::shared_ptr<const Handlers>& h,
                    const Annotations& read_only);

}  // namespace qor::mcpserver
