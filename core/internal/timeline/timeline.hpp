// The day timeline: the stored rows of one local calendar day turned into
// minute segments of one category, application and task, the pauses between
// them, a journal of one line per segment (newest first) and names for the
// day's tasks; and the tracked minutes of each day of a range.
//
// Pure computation: nothing here reads the database or writes anything.
// Every function may run on any thread at the same time as the others; the
// rows handed in are never changed.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/json_fwd.hpp"
#include "internal/base/time.hpp"
#include "internal/rules/rules.hpp"
#include "internal/store/store.hpp"
#include "internal/tz/zone.hpp"

namespace qor::timeline {

// A time zone; zones never change once made, so any thread may share one.
using Zone = tz::ZonePtr;

// The machine's local zone: the one named by TZ when it is set and names a
// known zone (a leading ':' is ignored), else /etc/localtime, else UTC.
Zone LocalZone();

struct Options {
  std::string Source;   // the source whose rows give time ("window")
  Duration Interval{};  // the snapshot interval; 0 or less means 60 s
  Zone Loc = nullptr;   // the calendar's zone; null means LocalZone()
  Time Now;             // the present; the zero moment means the current time
  rules::Set Rules;     // the classification rules; may be the absent set

  // A copy with Interval, Loc and Now filled in when unset. Source and
  // Rules are never defaulted.
  Options WithDefaults() const;
};

inline constexpr Duration kDefaultInterval = std::chrono::seconds(60);

// Times of day are local clock minutes: hour × 60 + minute, 0 for the
// midnight that starts the day, 1440 for the one that ends it. Segments and
// pauses are cut where the clock changes, so end − start is always the real
// time they cover: on the day the clocks go forward the skipped hour holds
// nothing, on the day they go back the repeated hour's second pass has
// segments of its own whose minutes repeat the first pass's.

struct Segment {
  int64_t Start = 0;
  int64_t End = 0;       // > Start
  std::string Category;  // "" for time no classification covers
  std::string App;
  std::string Task;

  bool operator==(const Segment&) const = default;
};

struct Pause {
  int64_t Start = 0;
  int64_t End = 0;

  bool operator==(const Pause&) const = default;
};

// One journal line: the row a segment shows.
struct Entry {
  int64_t ObservationID = 0;
  int64_t Time = 0;  // minute of the row's time
  std::string App;
  std::string Title;
  std::string Activity;
  std::string Category;  // the segment's
  double Confidence = 0;
  std::string Task;  // the segment's
  bool Classified = false;

  bool operator==(const Entry&) const = default;
};

struct Day {
  std::string Day;  // local date "YYYY-MM-DD"
  int64_t Observations = 0;  // rows handed in, of every source
  std::vector<Segment> Segments;
  std::vector<Pause> Pauses;
  std::vector<Entry> Journal;  // newest first
  std::map<std::string, std::string> TaskTitles;  // task id → title; left out of JSON when empty

  // The distinct non-empty tasks of the segments, in order of first
  // appearance.
  std::vector<std::string> Tasks() const;

  // Fills TaskTitles from the trackers' summaries (task id → summary), or
  // else from the most frequent activity of each task's journal lines.
  void NameTasks(const std::map<std::string, std::string>& summaries);
};

struct DayMinutes {
  std::string Day;  // "YYYY-MM-DD"
  int64_t Minutes = 0;

  bool operator==(const DayMinutes&) const = default;
};

// The years whose every day a moment can name: moments are 64-bit counts of
// nanoseconds, from 1677-09-21 to 2262-04-11. Dates of other years are
// refused where they are read, rather than clamped into other days.
inline constexpr int kMinYear = 1678;
inline constexpr int kMaxYear = 2261;

// Local midnight of the calendar date of t in zone (null: LocalZone()), and
// the same clock time one calendar day later: a day is 23, 24 or 25 hours.
std::pair<Time, Time> DayBounds(Time t, Zone zone);

// The day that contains t (seen in the options' zone), from rows as
// TimelineRows of the store gives them for that day: every source, ordered
// by time then id.
Day Build(Time t, std::span<const store::TimelineRow> rows, const Options& opt);

// The tracked minutes of every local date from the date of from to the date
// of to, both included, in date order. times are the time source's
// observation times across those days, ascending.
std::vector<DayMinutes> Days(Time from, Time to, std::span<const Time> times, const Options& opt);

// The task of one row (of any source) after the rules; "" for a private row
// or when none is found.
std::string TaskOf(const rules::Set& rules, const store::TimelineRow& row);

// JSON forms, fields in record order, lists written [] when empty.
OrderedJson ToJSON(const Segment& s);
OrderedJson ToJSON(const Pause& p);
OrderedJson ToJSON(const Entry& e);
OrderedJson ToJSON(const Day& d);
OrderedJson ToJSON(const DayMinutes& m);

}  // namespace qor::timeline
