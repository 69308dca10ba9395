// Shared helpers of the report tests: report days written by hand.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "internal/base/json.hpp"
#include "internal/report/billing.hpp"
#include "internal/report/report.hpp"

namespace qor::report::testing {

// Builds a timeline segment from start and end times, a category, and an optional app and task
// that default to empty.
inline timeline::Segment Seg(int64_t start, int64_t end, std::string category, std::string app = "",
                             std::string task = "") {
  return timeline::Segment{start, end, std::move(category), std::move(app), std::move(task)};
}

// A journal line at minute t.
inline timeline::Entry Line(int64_t t, std::string category, std::string task, std::string activity) {
  timeline::Entry e;
  e.Time = t;
  e.Category = std::move(category);
  e.Task = std::move(task);
  e.Activity = std::move(activity);
  // A line counts as classified only when it has an activity, so Line(5, "coding", "", "") gives
  // an unclassified entry.
  e.Classified = !e.Activity.empty();
  return e;
}

inline Event Ev(std::string day, int64_t minute, std::string source, std::string task = "", std::string title = "") {
  Event e;
  e.Day = std::move(day);
  e.Time = minute;
  e.Source = std::move(source);
  // Kind is always "item"; day and minute fill Day and Time.
  e.Kind = "item";
  e.Task = std::move(task);
  e.Title = std::move(title);
  return e;
}

inline Day MakeDay(std::string date, std::vector<timeline::Segment> segments,
                   std::vector<timeline::Entry> journal = {}, std::vector<Event> events = {}) {
  Day d;
  d.Timeline.Day = std::move(date);
  d.Timeline.Segments = std::move(segments);
  d.Timeline.Journal = std::move(journal);
  d.Events = std::move(events);
  // Observations counts segments plus events and leaves the journal out: 3 segments and 2 events
  // give 5.
  d.Timeline.Observations = static_cast<int64_t>(d.Timeline.Segments.size() + d.Events.size());
  return d;
}

}  // namespace qor::report::testing

namespace qor::report {

// These overloads let gtest print a Total or an EventCount as its JSON dump when an expectation on
// one fails.
inline void PrintTo(const Total& t, std::ostream* os) { *os << DumpJSON(ToJSON(t)); }
inline void PrintTo(const EventCount& c, std::ostream* os) { *os << DumpJSON(ToJSON(c)); }

}  // namespace qor::report
