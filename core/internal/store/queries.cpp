#include "internal/store/queries.hpp"

#include <unicode/uchar.h>

#include <algorithm>

#include "internal/base/text.hpp"

namespace qor::store::sql {

namespace {

std::string Params(size_t n) {
  std::string out;
  out.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

std::string TaskSourceList() {
  std::string out;
  for (const auto& s : kTaskSources) {
    if (!out.empty()) out += ", ";
    out += "'" + s + "'";
  }
  return out;
}

}  // namespace

const std::string kInsertSourceIfMissing =
    "INSERT INTO sources (id, title, description, extra_schema, created_at, updated_at) "
    "VALUES (?1, '', '', NULL, ?2, ?2) ON CONFLICT (id) DO NOTHING";

const std::string kInsertObservation =
    "INSERT INTO observations (ts, host, source, kind, app, title, screenshot_ref, extra) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

const std::string kUpsertSource =
    "INSERT INTO sources (id, title, description, extra_schema, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?5) "
    "ON CONFLICT (id) DO UPDATE SET title = excluded.title, description = excluded.description, "
    "extra_schema = excluded.extra_schema, updated_at = excluded.updated_at";

const std::string kGetSource = "SELECT id, title, description, extra_schema, updated_at FROM sources WHERE id = ?";

// The count walks the source's entries of the (source, ts) index; the newest
// time is one index look-up.
const std::string kListSources =
    "SELECT s.id, s.title, s.description, s.extra_schema, s.updated_at, "
    "(SELECT COUNT(*) FROM observations o WHERE o.source = s.id), "
    "(SELECT MAX(o.ts) FROM observations o WHERE o.source = s.id) "
    "FROM sources s ORDER BY s.id";

const std::string kGetObservation =
    std::string("SELECT ") + kObservationColumns + " FROM observations o WHERE o.id = ?";

const std::string kCountObservations = "SELECT COUNT(*) FROM observations";

const std::string kObservationTimes =
    "SELECT ts FROM observations WHERE source = ? AND ts >= ? AND ts < ? ORDER BY ts";

const std::string kUnclassifiedScreenshots =
    std::string("SELECT ") + kObservationColumns +
    " FROM observations o WHERE o.ts >= ? AND o.ts < ? AND o.screenshot_ref != '' "
    "AND NOT EXISTS (SELECT 1 FROM classifications c WHERE c.observation_id = o.id) "
    "ORDER BY o.ts, o.id LIMIT ?";

const std::string kObservationsAfter =
    std::string("SELECT ") + kObservationColumns + " FROM observations o WHERE o.id > ? ORDER BY o.id LIMIT ?";

const std::string kMaxIDs =
    "SELECT (SELECT COALESCE(MAX(id), 0) FROM observations), "
    "(SELECT COALESCE(MAX(id), 0) FROM classifications)";

const std::string kInsertClassification =
    "INSERT INTO classifications "
    "(observation_id, ts, provider, model, category, activity, task_id, confidence, error, extra) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

const std::string kClassificationsAfter =
    std::string("SELECT ") + kClassificationColumns +
    " FROM classifications c WHERE c.id > ? ORDER BY c.id LIMIT ?";

// The newest usable classification is picked per observation from the
// partial index of usable ones (its WHERE is the subquery's, word for word);
// the outer rows stream in ts index order. extra comes as it is stored: the
// store reads branch and private from its text itself (kExtraMembers where
// the text is not plain), which costs less than four instr calls a row.
namespace {
// Defined before its users below, which are made from it in this order.
const std::string kTimelineSelect =
    "SELECT o.id, o.ts, o.source, o.kind, o.app, o.title, o.extra, "
    "c.id IS NOT NULL, c.category, c.activity, c.task_id, c.confidence "
    "FROM observations o "
    "LEFT JOIN classifications c ON c.id = ("
    "SELECT u.id FROM classifications u "
    "WHERE u.observation_id = o.id AND u.error = '' AND u.category NOT IN ('', 'unknown') "
    "ORDER BY u.ts DESC, u.id DESC LIMIT 1) ";
}  // namespace

const std::string kTimelineRows = kTimelineSelect + "WHERE o.ts >= ? AND o.ts < ? ORDER BY o.ts, o.id";
// Each usable classification of a row comes as a row of its own, oldest
// first, so the last of a run of one id is the newest: a join through the
// partial index keeps one cursor open where the subquery of kTimelineRows
// opens one per row.
const std::string kSourceTimelineRows =
    "SELECT o.id, o.ts, o.source, o.kind, o.app, o.title, o.extra, "
    "u.id IS NOT NULL, u.category, u.activity, u.task_id, u.confidence "
    "FROM observations o "
    "LEFT JOIN classifications u ON u.observation_id = o.id AND u.error = '' AND u.category NOT IN ('', 'unknown') "
    "WHERE o.source = ?1 AND o.ts >= ?2 AND o.ts < ?3 "
    "ORDER BY o.ts, o.id, u.ts, u.id";

const std::string kObservationSources =
    "WITH RECURSIVE s(source) AS ("
    "SELECT min(source) FROM observations "
    "UNION ALL "
    "SELECT (SELECT min(o.source) FROM observations o WHERE o.source > s.source) FROM s WHERE s.source IS NOT NULL) "
    "SELECT source FROM s WHERE source IS NOT NULL";

// The private term is the one of observations_private, word for word, so
// that the planner reads that partial index.
const std::string kCountSourceRows =
    "SELECT count(*), (SELECT count(*) FROM observations p WHERE p.source = ?1 AND p.ts >= ?2 AND p.ts < ?3 "
    "AND json_extract(p.extra, '$.private') IS 1) "
    "FROM observations WHERE source = ?1 AND ts >= ?2 AND ts < ?3";

const std::string kExtraMembers =
    "SELECT COALESCE(json_extract(?1, '$.branch'), ''), json_extract(?1, '$.private') IS 1";

const std::string kEndPauses =
    "UPDATE pauses SET end_ms = ?1 WHERE start_ms <= ?2 AND (end_ms IS NULL OR end_ms > ?2)";
const std::string kInsertPause = "INSERT INTO pauses (start_ms, end_ms) VALUES (?, ?)";
const std::string kPausedAt =
    "SELECT EXISTS (SELECT 1 FROM pauses WHERE start_ms <= ?1 AND (end_ms IS NULL OR end_ms > ?1))";

const std::string kDayVersions = "SELECT utc_day, version FROM day_versions WHERE utc_day BETWEEN ?1 AND ?2";
// A key's days from a first one on, in order, with the key beside them: the
// caller stops at the first row of another key or past its last day. A
// bound above the range (or the key's equality) would have SQLite compare
// every row it steps to with the whole stored row, loading its body from
// the overflow pages, so the stamps alone would read every body; a seek
// compares only the few rows it passes on its way down.
const std::string kCachedDays =
    "SELECT day, stamp, body, key FROM report_days WHERE (key, day) >= (?1, ?2) ORDER BY key, day";
const std::string kCachedDayStamps =
    "SELECT day, stamp, key FROM report_days WHERE (key, day) >= (?1, ?2) ORDER BY key, day";
const std::string kPutCachedDay =
    "INSERT INTO report_days (key, day, stamp, body) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT (key, day) DO UPDATE SET stamp = excluded.stamp, body = excluded.body";
const std::string kDropOtherCacheKeys = "DELETE FROM report_days WHERE key <> ?1";

int EffectiveLimit(int limit) {
  if (limit < 1) return 50;
  return std::min(limit, 1000);
}

std::vector<std::string> SearchVariants(std::string_view search) {
  std::string lower, upper, title;
  size_t i = 0;
  bool first = true;
  while (i < search.size()) {
    char32_t cp = DecodeRune(search, i);
    auto lo = static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp)));
    AppendUTF8(lower, lo);
    AppendUTF8(upper, static_cast<char32_t>(u_toupper(static_cast<UChar32>(cp))));
    AppendUTF8(title, first ? static_cast<char32_t>(u_toupper(static_cast<UChar32>(lo))) : lo);
    first = false;
  }
  std::vector<std::string> out;
  for (std::string v : {std::string(search), lower, upper, title}) {
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
  }
  return out;
}

std::string LikePattern(std::string_view text) {
  std::string out = "%";
  for (char ch : text) {
    if (ch == '\\' || ch == '%' || ch == '_') out += '\\';
    out += ch;
  }
  out += '%';
  return out;
}

Query ListObservations(const ObservationQuery& q) {
  Query out;
  auto param = [&](Arg a) {
    out.args.push_back(std::move(a));
    std::string p = "?";
    p += std::to_string(out.args.size());
    return p;
  };
  std::string& s = out.text;
  s = std::string("SELECT ") + kObservationColumns + " FROM observations o WHERE 1";
  if (!q.Source.empty()) s += " AND o.source = " + param(q.Source);
  if (!q.From.IsZero()) s += " AND o.ts >= " + param(q.From.UnixMilli());
  if (!q.To.IsZero()) s += " AND o.ts < " + param(q.To.UnixMilli());
  if (!q.Search.empty()) {
    std::vector<std::string> patterns;
    for (const auto& v : SearchVariants(q.Search)) patterns.push_back(param(LikePattern(v)));
    // IS NOT 1 keeps observations without a private member.
    s += " AND json_extract(o.extra, '$.private') IS NOT 1 AND (";
    bool first = true;
    for (const char* col : {"o.app", "o.title", "o.extra"}) {
      for (const auto& p : patterns) {
        if (!first) s += " OR ";
        first = false;
        s += std::string(col) + " LIKE " + p + " ESCAPE '\\'";
      }
    }
    s += " OR EXISTS (SELECT 1 FROM classifications c WHERE c.observation_id = o.id AND (";
    for (size_t i = 0; i < patterns.size(); ++i) {
      if (i > 0) s += " OR ";
      s += "c.activity LIKE " + patterns[i] + " ESCAPE '\\'";
    }
    s += ")))";
  }
  // A page continues after the observation before_id names, in the order of
  // the listing (time, then id): ids need not follow time (importers add
  // the past later). When that observation is gone, the cursor is the one
  // below it by id, included, which is what the id bound gave while ids
  // followed time.
  if (q.BeforeID > 0) {
    const std::string before = param(q.BeforeID);
    s += " AND (o.ts, o.id) < (SELECT c.ts, c.id + (c.id <> " + before +
         ") FROM observations c WHERE c.id <= " + before + " ORDER BY c.id DESC LIMIT 1)";
  }
  s += " ORDER BY o.ts DESC, o.id DESC LIMIT " + param(static_cast<int64_t>(EffectiveLimit(q.Limit)));
  return out;
}

// A member the importers key by has an index of its own (observations_key_
// and the member's name), partial on the member being there, which the IN
// implies; any other member is looked for among the source's rows.
std::string KnownExtraValues(const std::string& field, size_t n) {
  std::string path = "'$." + field + "'";
  return "SELECT DISTINCT json_extract(extra, " + path + ") FROM observations WHERE source = ? AND json_extract(extra, " +
         path + ") IN (" + Params(n) + ")";
}

std::string KnownExtraValuesAt(const std::string& field, size_t n) {
  std::string path = "'$." + field + "'";
  return "SELECT json_extract(extra, " + path + "), ts FROM observations WHERE source = ? AND json_extract(extra, " +
         path + ") IN (" + Params(n) + ")";
}

std::string ClassificationsFor(size_t n) {
  return std::string("SELECT ") + kClassificationColumns + " FROM classifications c WHERE c.observation_id IN (" +
         Params(n) + ") ORDER BY c.observation_id, c.ts, c.id";
}

std::string TaskSummaries(size_t n) {
  // Named, since without statistics the planner prefers the source index
  // and decodes every task row's extra.
  return "SELECT json_extract(o.extra, '$.key'), json_extract(o.extra, '$.summary') FROM observations o "
         "INDEXED BY observations_task_key WHERE o.source IN (" +
         TaskSourceList() + ") AND json_extract(o.extra, '$.key') IN (" + Params(n) +
         ") AND json_extract(o.extra, '$.summary') != '' ORDER BY o.ts DESC, o.id DESC";
}

}  // namespace qor::store::sql
