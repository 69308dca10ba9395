// Sources and observations.
#include <algorithm>
#include <map>
#include <set>

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/store/observation_row.hpp"
#include "internal/store/queries.hpp"
#include "internal/store/sqlite.hpp"
#include "internal/store/store.hpp"

namespace qor::store {

namespace {

// Number of values bound per query in KnownExtraValues and KnownExtraValuesAt. Each query also
// binds the source, so it carries at most 501 parameters. For example, 1201 values run as chunks
// of 500, 500 and 201, which is three queries.
constexpr size_t kChunk = 500;

// Reads the columns of sql::kObservationColumns.
model::Observation ReadObservation(const Stmt& s) {
  // Column positions are fixed by index, so reordering the column list changes which field each
  // index fills. Index 0 is the id, 1 the time, and 2 through 8 are the text fields in the order
  // below.
  model::Observation o;
  o.ID = s.Int(0);
  o.TS = s.Millis(1);
  o.Host = s.Text(2);
  o.Source = s.Text(3);
  o.Kind = s.Text(4);
  o.App = s.Text(5);
  o.Title = s.Text(6);
  o.ScreenshotRef = s.Text(7);
  o.Extra = s.Text(8);
  return o;
}

// Steps until SQLite reports no more rows, so an empty result gives an empty vector. An error from
// Step returns that error, and the rows collected so far are dropped.
Result<std::vector<model::Observation>> ReadObservations(Stmt& s) {
  std::vector<model::Observation> out;
  for (;;) {
    QOR_ASSIGN_OR_RETURN(bool row, s.Step());
    if (!row) return out;
    out.push_back(ReadObservation(s));
  }
}

// SQLite parameters are numbered from 1, so argument i binds to parameter i + 1. std::visit picks
// the Bind overload for whichever alternative each sql::Arg holds.
void BindArgs(Stmt& s, const std::vector<sql::Arg>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::visit([&](const auto& v) { s.Bind(static_cast<int>(i + 1), v); }, args[i]);
  }
}

// "^[a-z_][a-z0-9_]{0,63}$"
bool ValidExtraField(std::string_view f) {
  // The field name goes to the query builder as text, not as a bound value, so only names matching
  // the pattern above get through. For example, "Key" fails on its capital and "1x" on its first
  // character. An underscore followed by 63 letters (64 in all) passes, and 65 letters fail on
  // length.
  if (f.empty() || f.size() > 64) return false;
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!lower(f[0]) && f[0] != '_') return false;
  return std::all_of(f.begin() + 1, f.end(), [&](char c) { return lower(c) || digit(c) || c == '_'; });
}

// Reads columns 0 to 4 only. ListSources reads its count and newest time from columns 5 and 6 of
// the same row.
model::Source ReadSource(const Stmt& s) {
  model::Source src;
  src.ID = s.Text(0);
  src.Title = s.Text(1);
  src.Description = s.Text(2);
  src.ExtraSchema = s.Text(3);
  src.UpdatedAt = s.Millis(4);
  return src;
}

}  // namespace

// The id is written back into o only after Use returns OK, which needs both the insert and the
// commit to succeed. On any error, o.ID keeps its old value. The transaction starts deferred when
// read_only_ is set and immediate otherwise.
Status Store::InsertObservation(const Context& ctx, model::Observation& o) {
  int64_t id = 0;
  QOR_RETURN_IF_ERROR(Use(ctx, [&](Conn& c) -> Status {
    QOR_ASSIGN_OR_RETURN(Tx tx, Tx::Begin(c, read_only_ ? TxKind::kDeferred : TxKind::kImmediate));
    // source_known is left false here, so the source row is added first if it is missing.
    QOR_ASSIGN_OR_RETURN(id, internal::InsertObservationRow(c, o));
    // A caller whose time ran out stores nothing, even this late.
    QOR_RETURN_IF_ERROR(ctx.Err());
    return tx.Commit();
  }));
  o.ID = id;
  return OK();
}

// Checks the id and the schema before touching the database, so refused input writes nothing. The
// schema is only checked with CompactJSON and then stored exactly as received, not in compacted
// form. An empty schema binds std::nullopt, which the test reads back as NULL.
Status Store::UpsertSource(const Context& ctx, const model::Source& src) {
  if (!model::ValidIdent(src.ID)) return Fail(Errorf("invalid source id {}", Quote(src.ID)));
  std::optional<std::string> schema;
  if (!src.ExtraSchema.empty()) {
    if (!CompactJSON(src.ExtraSchema, 10000)) return Fail(Error("extra_schema is not valid JSON"));
    schema = src.ExtraSchema;
  }
  return Use(ctx, [&](Conn& c) -> Status {
    QOR_ASSIGN_OR_RETURN(Stmt s, c.Cached(sql::kUpsertSource));
    // updated_at is set to the current time on every upsert. The test shows that created_at keeps
    // its earlier value.
    s.BindAll(src.ID, src.Title, src.Description, schema, Time::Now().UnixMilli());
    return s.Exec();
  });
}

// A missing id returns ErrNotFound from inside Use. In that case out is never filled.
Result<model::Source> Store::GetSource(const Context& ctx, const std::string& id) {
  model::Source out;
  QOR_RETURN_IF_ERROR(Use(ctx, [&](Conn& c) -> Status {
    QOR_ASSIGN_OR_RETURN(Stmt s, c.Cached(sql::kGetSource));
    s.Bind(1, id);
    QOR_ASSIGN_OR_RETURN(bool row, s.Step());
    if (!row) return Fail(ErrNotFound);
    out = ReadSource(s);
    return OK();
  }));
  return out;
}

// Column 6 is NULL for a source with no observations, and LastTS then stays empty. The test shows
// rows come back ordered by id.
Result<std::vector<model::Source>> Store::ListSources(const Context& ctx) {
  std::vector<model::Source> out;
  QOR_RETURN_IF_ERROR(Use(ctx, [&](Conn& c) -> Status {
    QOR_ASSIGN_OR_RETURN(Stmt s, c.Cached(sql::kListSources));
    for (;;) {
      QOR_ASSIGN_OR_RETURN(bool row, s.Step());
      if (!row) return OK();
      model::Source src = ReadSource(s);
      src.ObservationCount = s.Int(5);
      if (!s.IsNull(6)) src.LastTS = s.Millis(6);
      out.push_back(std::move(src));
    }
  }));
  return out;
}

Result<model::Observation> Store::GetObservation(const Context& ctx, int64_t id) {
  model::Observation out;
  QOR_RETURN_IF_ERROR(Use(ctx, [&](Conn& c) -> Status {
    QOR_ASSIGN_OR_RETURN(Stmt s, c.Cached(sql::kGetObservation));
    s.Bind(1, id);
    QOR_ASSIGN_OR_RETURN(bool row, s.Step());
    if (!row) return Fail(ErrNotFound);
    out = ReadObservation(s);
    return OK();
  }));
  return out;
}

// If the count query gives no row, the result stays 0.
Result<int64_t> Store::CountObservations(const Context& ctx) {
  int64_t n = 0;
  QOR_RETURN_IF_ERROR(Use(ctx, [&](Conn& c) -> Status {
    QOR_ASSIGN_OR_RETURN(Stmt s, c.Cached(sql::kCountObservations));
    QOR_ASSIGN_OR_RETURN(bool row, s.Step());
    if (row) n = s.Int(0);
    return OK();
  }));
  return n;
}

Result<std::vector<model::Observation>> Store::ListObservations(const Context& ctx, const ObservationQuery& q) {
  // The query text and its arguments are built from q before any connection is used. The arguments
  // are bound in the order they appear in query.args.
  sql::Query query = sql::ListObservations(q);
  std::vector<model::Observation> out;
  QOR_RETURN_IF_ERROR(Use(ctx, [&](Conn& c) -> Status {
    // Few distinct texts (one per combination of filters and variants).
    QOR_ASSIGN_OR_RETURN(Stmt s, c.Cached(query.text));
    BindArgs(s, query.args);
    QOR_ASSIGN_OR_RETURN(out, ReadObservations(s));
    return OK();
  }));
  return out;
}

Result<std::set<std::string>> Store::KnownExtraValues(const Context& ctx, const std::string& source,
                                                      const std::string& field,
                                                      const std::vector<std::string>& values) {
  // The field is checked before the empty list, so a bad field fails even when no values are asked
  // for. An empty list returns without running a query.
  if (!ValidExtraField(field)) return Fail(Errorf("invalid extra field {}", Quote(field)));
  std::set<std::string> out;
  if (values.empty()) return out;
  QOR_RETURN_IF_ERROR(Use(ctx, [&](Conn& c) -> Status {
    for (size_t start = 0; start < values.size(); start += kChunk) {
      size_t n = std::min(kChunk, values.size() - start);
      // Prepare is used rather than Cached because the text changes with n. Parameter 1 is the
      // source, and parameters 2 to n+1 are the values of this chunk.
      QOR_ASSIGN_OR_RETURN(Stmt s, c.Prepare(sql::KnownExtraValues(field, n)));
      s.Bind(1, source);
      for (size_t i = 0; i < n; ++i) s.Bind(static_cast<int>(i + 2), values[start + i]);
      for (;;) {
        QOR_ASSIGN_OR_RETURN(bool row, s.Step());
        if (!row) break;
        // NULL rows are skipped. Values from every chunk are merged into one set.
        if (!s.IsNull(0)) out.insert(s.Text(0));
      }
    }
    return OK();
  }));
  return out;
}

// Returns one flag per input pair, in input order. A flag is true only when that value is stored
// for the source at that exact millisecond.
Result<std::vector<bool>> Store::KnownExtraValuesAt(const Context& ctx, const std::string& source,
                                                    const std::string& field,
                                                    const std::vector<std::pair<std::string, Time>>& values) {
  if (!ValidExtraField(field)) return Fail(Errorf("invalid extra field {}", Quote(field)));
  std::vector<bool> out(values.size(), false);
  if (values.empty()) return out;
  // The times each asked value is stored with; a value asked twice (two
  // items that carry it) is asked once.
  std::map<std::string, std::set<int64_t>> stored;
  for (const auto& v : values) stored.try_emplace(v.first);
  std::vector<const std::string*> distinct;
  distinct.reserve(stored.size());
  // The pointers refer to keys inside std::map nodes, which do not move. No key is added after
  // this point, so the pointers stay valid through the loop.
  for (const auto& [v, times] : stored) distinct.push_back(&v);
  QOR_RETURN_IF_ERROR(Use(ctx, [&](Conn& c) -> Status {
    for (size_t start = 0; start < distinct.size(); start += kChunk) {
      size_t n = std::min(kChunk, distinct.size() - start);
      QOR_ASSIGN_OR_RETURN(Stmt s, c.Prepare(sql::KnownExtraValuesAt(field, n)));
      s.Bind(1, source);
      for (size_t i = 0; i < n; ++i) s.Bind(static_cast<int>(i + 2), *distinct[start + i]);
      for (;;) {
        QOR_ASSIGN_OR_RETURN(bool row, s.Step());
        if (!row) break;
        if (s.IsNull(0)) continue;
        // Column 1 is the stored time in milliseconds. Each time is added to the set of the value
        // it belongs to.
        if (auto it = stored.find(s.Text(0)); it != stored.end()) it->second.insert(s.Int(1));
      }
    }
    return OK();
  }));
  for (size_t i = 0; i < values.size(); ++i) {
    // Each key was added by try_emplace above, so operator[] here only finds a key and never adds
    // one. The asked time is cut to whole milliseconds. For example, 2000.999999 ms is compared as
    // 2000.
    out[i] = stored[values[i].first].contains(values[i].second.UnixMilli());
  }
  return out;
}

Result<std::vector<Time>> Store::ObservationTimes(const Context& ctx, const std::string& source, Time from,
                                                  Time to) {
  std::vector<Time> out;
  QOR_RETURN_IF_ERROR(Use(ctx, [&](Conn& c) -> Status {
    QOR_ASSIGN_OR_RETURN(Stmt s, c.Cached(sql::kObservationTimes));
    // The test shows the lower bound included, the upper bound excluded and times ascending. For
    // example, 1000..4000 gives 1000, 2000 and 3000.
    s.BindAll(source, from.UnixMilli(), to.UnixMilli());
    for (;;) {
      QOR_ASSIGN_OR_RETURN(bool row, s.Step());
      if (!row) return OK();
      out.push_back(s.Millis(0));
    }
  }));
  return out;
}

Result<std::vector<model::Observation>> Store::UnclassifiedScreenshots(const Context& ctx, Time from, Time to,
                                                                       int limit) {
  // Zero or a negative limit becomes 1000. ObservationsAfter has no such default.
  if (limit <= 0) limit = 1000;
  std::vector<model::Observation> out;
  QOR_RETURN_IF_ERROR(Use(ctx, [&](Conn& c) -> Status {
    QOR_ASSIGN_OR_RETURN(Stmt s, c.Cached(sql::kUnclassifiedScreenshots));
    s.BindAll(from.UnixMilli(), to.UnixMilli(), limit);
    QOR_ASSIGN_OR_RETURN(out, ReadObservations(s));
    return OK();
  }));
  return out;
}

Result<std::vector<model::Observation>> Store::ObservationsAfter(const Context& ctx, int64_t mark, int limit) {
  std::vector<model::Observation> out;
  QOR_RETURN_IF_ERROR(Use(ctx, [&](Conn& c) -> Status {
    QOR_ASSIGN_OR_RETURN(Stmt s, c.Cached(sql::kObservationsAfter));
    s.BindAll(mark, limit);
    QOR_ASSIGN_OR_RETURN(out, ReadObservations(s));
    return OK();
  }));
  return out;
}

// Starts at {0, 0}, which is returned if the query gives no row. The test shows the pair is the
// highest observation id and the highest classification id.
Result<std::pair<int64_t, int64_t>> Store::MaxIDs(const Context& ctx) {
  std::pair<int64_t, int64_t> out{0, 0};
  QOR_RETURN_IF_ERROR(Use(ctx, [&](Conn& c) -> Status {
    QOR_ASSIGN_OR_RETURN(Stmt s, c.Cached(sql::kMaxIDs));
    QOR_ASSIGN_OR_RETURN(bool row, s.Step());
    if (row) out = {s.Int(0), s.Int(1)};
    return OK();
  }));
  return out;
}

}  // namespace qor::store
