// The records every part exchanges: observations (immutable facts), sources
// (their producers) and classifications (derived, re-runnable verdicts).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/json_fwd.hpp"
#include "internal/base/time.hpp"

namespace qor::model {

// Largest extra object stored, after compaction.
inline constexpr size_t kMaxExtraBytes = 65536;
// Largest raw extra looked at before any parsing.
inline constexpr size_t kMaxRawExtraBytes = 1048576;
// Deepest nesting of an extra object that is accepted.
inline constexpr int kMaxExtraDepth = 512;
// Longest app name and title stored, in bytes with the "…" of a cut one.
inline constexpr size_t kMaxTextBytes = 65536;

struct Observation {
  int64_t ID = 0;
  Time TS;
  std::string Host;
  std::string Source;
  std::string Kind;
  std::string App;
  std::string Title;
  std::string ScreenshotRef;
  std::string Extra;  // compact JSON object text; "" or "{}" when none

  // Checks and normalises in place; `now` fills a zero time, `host` an empty
  // host.
  Status Normalize(Time now, std::string_view host);
};

struct Source {
  std::string ID;
  std::string Title;
  std::string Description;
  std::string ExtraSchema;  // JSON Schema text; "" when none
  Time UpdatedAt;
  int64_t ObservationCount = 0;
  std::optional<Time> LastTS;
};

struct Classification {
  int64_t ID = 0;
  int64_t ObservationID = 0;
  Time TS;
  std::string Provider;
  std::string Model;
  std::string Category;
  std::string Activity;
  std::optional<std::string> TaskID;
  double Confidence = 0;
  std::string Error;
  std::string Extra;  // compact JSON object text

  // No error and a category that is neither empty nor "unknown".
  bool Usable() const { return Error.empty() && !Category.empty() && Category != "unknown"; }
};

// "^[a-z0-9][a-z0-9._-]{0,63}$".
bool ValidIdent(std::string_view s);

// The canonical form of an extra object (see the .cpp for the steps).
Result<std::string> NormalizeExtra(std::string_view extra);

// JSON forms, fields in record order, empties left out as the records say.
// Raw JSON members (extra, extra_schema) are embedded as JSON values.
OrderedJson ToJSON(const Observation& o);
OrderedJson ToJSON(const Source& s);
OrderedJson ToJSON(const Classification& c);

// Reads an observation from its JSON form (unknown keys refused), as API
// clients and external programs send it.
Result<Observation> ObservationFromJSON(const Json& j);

}  // namespace qor::model
