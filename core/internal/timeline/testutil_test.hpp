// Shared helpers of the timeline tests.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "internal/base/json.hpp"
#include "internal/rules/rules.hpp"
#include "internal/store/store.hpp"
#include "internal/timeline/timeline.hpp"

namespace qor::timeline::testing {

// A parse failure records a non-fatal failure and returns a default Time, so the test goes on.
inline Time MustTime(std::string_view rfc3339) {
  auto t = Time::Parse(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(Time());
}

// A moment of the test day 2024-05-06 in UTC, "HH:MM:SS[.fff]".
inline Time At(std::string_view clock) { return MustTime("2024-05-06T" + std::string(clock) + "Z"); }

// An unknown zone name fails the test but falls back to UTC.
inline Zone MustZone(const char* name) {
  auto z = tz::Load(name);
  EXPECT_TRUE(z.has_value()) << name;
  return z.value_or(tz::UTC());
}

inline Zone UTC() { return tz::UTC(); }

// Options for the test day, seen from a later day unless now is given.
inline Options TestOptions(Time now = MustTime("2024-06-01T12:00:00Z"), Duration interval = 60s) {
  // The default Now lies after the test day, so its stretches run to the day's end and are not cut
  // at the present.
  return Options{.Source = "window", .Interval = interval, .Loc = UTC(), .Now = now};
}

// Source "window" matches TestOptions, so Build counts this row's time. The row starts
// unclassified, with no branch or task.
inline store::TimelineRow Row(int64_t id, Time ts, std::string app, std::string title) {
  store::TimelineRow r;
  r.ID = id;
  r.TS = ts;
  r.Source = "window";
  r.Kind = "focus";
  r.App = std::move(app);
  r.Title = std::move(title);
  return r;
}

inline store::TimelineRow Classified(store::TimelineRow r, std::string category, std::string activity,
                                     double confidence, std::string task = "") {
  r.Classified = true;
  r.Category = std::move(category);
  r.Activity = std::move(activity);
  r.Confidence = confidence;
  r.TaskID = std::move(task);
  return r;
}

// A parse failure records a failure and falls back to a default Set.
inline rules::Set MustRules(std::string_view toml) {
  auto r = rules::Parse(toml);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.has_value() ? *r : rules::Set();
}

}  // namespace qor::timeline::testing

namespace qor::timeline {

// Readable failures: the records as their JSON.
inline void PrintTo(const Segment& s, std::ostream* os) { *os << DumpJSON(ToJSON(s)); }
// gtest finds these overloads by argument-dependent lookup in qor::timeline.
inline void PrintTo(const Pause& p, std::ostream* os) { *os << DumpJSON(ToJSON(p)); }
inline void PrintTo(const Entry& e, std::ostream* os) { *os << DumpJSON(ToJSON(e)); }
inline void PrintTo(const DayMinutes& m, std::ostream* os) { *os << DumpJSON(ToJSON(m)); }

}  // namespace qor::timeline
