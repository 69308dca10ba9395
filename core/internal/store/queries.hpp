// The SQL texts of the store's queries, in one place so that the tests can
// check their query plans against the same texts the store runs.
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "internal/store/store.hpp"

namespace qor::store::sql {

using Arg = std::variant<int64_t, std::string>;

// A query text with its arguments, in parameter order.
struct Query {
  std::string text;
  std::vector<Arg> args;
};

inline constexpr const char* kObservationColumns =
    "o.id, o.ts, o.host, o.source, o.kind, o.app, o.title, o.screenshot_ref, o.extra";
inline constexpr const char* kClassificationColumns =
    "c.id, c.observation_id, c.ts, c.provider, c.model, c.category, c.activity, c.task_id, c.confidence, "
    "c.error, c.extra";

extern const std::string kInsertSourceIfMissing;
extern const std::string kInsertObservation;
extern const std::string kUpsertSource;
extern const std::string kGetSource;
extern const std::string kListSources;
extern const std::string kGetObservation;
extern const std::string kCountObservations;
extern const std::string kObservationTimes;
extern const std::string kUnclassifiedScreenshots;
extern const std::string kObservationsAfter;
extern const std::string kMaxIDs;
extern const std::string kInsertClassification;
extern const std::string kClassificationsAfter;
extern const std::string kTimelineRows;
// kTimelineRows of one source (?1), through its own index range, with a row
// for each usable classification (oldest first) instead of the newest alone.
extern const std::string kSourceTimelineRows;
// The sources that have observations, each once, by seeking the source index
// from one to the next.
extern const std::string kObservationSources;
// The rows of source ?1 in [?2, ?3) and how many of them are marked private,
// counted on the indexes alone.
extern const std::string kCountSourceRows;
// A timeline row's branch and private from its extra (?1), by SQLite's own
// reading of the JSON.
extern const std::string kExtraMembers;
extern const std::string kEndPauses;
extern const std::string kInsertPause;
extern const std::string kPausedAt;
extern const std::string kDayVersions;
// The days of a key from a first day on (key last); the caller stops at
// another key or past its last day.
extern const std::string kCachedDays;
// kCachedDays without the bodies (key third).
extern const std::string kCachedDayStamps;
extern const std::string kPutCachedDay;
extern const std::string kDropOtherCacheKeys;

// The effective limit of a listing: < 1 means 50, > 1000 means 1000.
int EffectiveLimit(int limit);

// The case variants of a search text, each once: as typed, lower case, upper
// case, lower case with its first character upper-cased.
std::vector<std::string> SearchVariants(std::string_view search);
// A LIKE pattern (escape character "\") matching text anywhere, literally.
std::string LikePattern(std::string_view text);

Query ListObservations(const ObservationQuery& q);
// n parameters after the source; field must already be checked.
std::string KnownExtraValues(const std::string& field, size_t n);
// The same rows' values with their times, every row (not distinct).
std::string KnownExtraValuesAt(const std::string& field, size_t n);
std::string ClassificationsFor(size_t n);
std::string TaskSummaries(size_t n);

}  // namespace qor::store::sql
