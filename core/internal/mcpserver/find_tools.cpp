// search, get_context_at and query: looking observations up by text, by
// moment, and with one read-only SQL statement.
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>

#include "internal/base/text.hpp"
#include "internal/base/time.hpp"
#include "internal/mcpserver/report_tools.hpp"

namespace qor::mcpserver {
namespace {

// Tool descriptions handed to AddTool and shown to clients; the limits they state are the ones
// enforced by the constants and checks below.
constexpr const char* kSearchDescription =
    "Find observations whose app, title, extra payload or AI description contains the text, "
    "newest first, optionally within a range of days and from one source. Private time never "
    "matches.";
constexpr const char* kContextDescription =
    "What was going on at a moment: the stretch of the timeline it falls in, with the AI's "
    "description, and every observation of every source within a few minutes of it.";
constexpr const char* kQueryDescription =
    "Run one read-only SQL statement (SELECT or WITH) on the SQLite database and get at most 500 "
    "rows. Tables: observations(id, ts unix ms UTC, host, source, kind, app, title, "
    "screenshot_ref, extra JSON), sources(id, title, description, extra_schema), "
    "classifications(id, observation_id, ts, provider, model, category, activity, task_id, "
    "confidence, error, extra), pauses. Use json_extract(extra, '$.field') for extra; "
    "datetime(ts/1000, 'unixepoch', 'localtime') for local times. Prefer the report tools for "
    "time: they assemble sessions the way the app does.";

// Search's limit: 0 or below takes 20 and anything above 200 is cut to 200, so 50 stays 50 and 350
// gives 200.
constexpr int64_t kDefaultFound = 20;
constexpr int64_t kMaxFound = 200;
// The minutes on each side of the moment for get_context_at, clamped the same way: 0 takes 5 and
// 90 gives 60.
constexpr int64_t kDefaultAround = 5;
constexpr int64_t kMaxAround = 60;
// The most observations listed around a moment; when more fall in the window, the store's order
// decides which are kept.
constexpr int kContextObservations = 200;
// RunQuery's row limit: 0 or below takes 100 and anything above 500 is cut to 500, which is the
// ceiling named in the query description.
constexpr int64_t kDefaultRows = 100;
constexpr int64_t kMaxRows = 500;

// Builds one store query from the trimmed text, an optional source and, when either date is given,
// a span of whole local days. The store does the matching, and ObservationsOut adds the
// classifications and the note.
Result<RecentOutput> Search(const Context& ctx, const Handlers& h, const SearchInput& in) {
  std::string text(TrimSpace(in.Text));
  if (text.empty()) return Fail("text must not be empty");
  int64_t limit = in.Limit <= 0 ? kDefaultFound : std::min(in.Limit, kMaxFound);
  store::ObservationQuery q;
  q.Source = in.Source;
  q.Limit = static_cast<int>(limit);
  q.Search = text;
  if (!in.From.empty() || !in.To.empty()) {
    const timeline::Options opt = h.Options().WithDefaults();
    // With only To given, first also becomes To, so the search covers that single day.
    std::string first = !in.From.empty() ? in.From : in.To;
    std::string last = in.To;
    if (last.empty()) {
      // Only from: up to today, or that one day when it lies ahead.
      last = DateOf(opt.Now, opt.Loc);
      if (in.From > last) last = in.From;
    }
    QOR_ASSIGN_OR_RETURN(auto bounds, report::ParseRange(first, last, opt.Loc));
    // From is the start of the first day and To is the end of the last, both taken from DayBounds
    // in the options' zone.
    q.From = timeline::DayBounds(bounds.first, opt.Loc).first;
    q.To = timeline::DayBounds(bounds.second, opt.Loc).second;
  }
  QOR_ASSIGN_OR_RETURN(auto listed, h.ObservationsOut(ctx, q));
  RecentOutput out;
  out.Observations = std::move(listed.first);
  out.Note = std::move(listed.second);
  return out;
}

// Parses the moment and finds the timeline segment holding its minute of the day, along with the
// latest journal entry in that segment up to the moment. It then lists every observation within
// around minutes of the moment.
Result<ContextOutput> ContextAt(const Context& ctx, const Handlers& h, const ContextAtInput& in) {
  const timeline::Options opt = h.Options().WithDefaults();
  QOR_ASSIGN_OR_RETURN(Time at, ParseMoment(in.At, opt.Loc));
  int64_t around = in.Minutes <= 0 ? kDefaultAround : std::min(in.Minutes, kMaxAround);
  ContextOutput out;
  out.Note = kDataNote;
  // The shown time is cut to the second and uses the zone's offset at that instant, so a moment on
  // either side of a clock change gets its own offset.
  Time shown = at.TruncateSecond();
  out.At = report::internal::FormatLocal(shown, opt.Loc->Offset(shown));

  report::StoreRows rows(h.Store());
  // Loads the report day of `at` alone. Only when exactly one day comes back is its timeline
  // searched; otherwise Stretch and Description stay unset.
  QOR_ASSIGN_OR_RETURN(auto days, report::Load(ctx, rows, at, at, opt));
  if (days.size() == 1) {
    const timeline::Day& d = days.front().Timeline;
    tz::Civil c = opt.Loc->ToCivil(at);
    // Minute of the local day: 14:37 gives 14*60+37 = 877. Segment bounds and journal times are
    // compared in this same unit.
    int64_t minute = int64_t{c.hour} * 60 + c.minute;
    const timeline::Segment* stretch = nullptr;
    for (const timeline::Segment& s : d.Segments) {
      // Segments are half-open, so a moment exactly at one segment's End falls in the next
      // segment.
      if (s.Start <= minute && minute < s.End) {
        stretch = &s;
        break;
      }
    }
    if (stretch != nullptr) {
      out.Stretch = StretchOf(*stretch);
      for (const timeline::Entry& e : d.Journal) {  // newest first
        // The journal is newest first, so the first entry between the stretch's start and the
        // moment is the latest one that describes it.
        if (stretch->Start <= e.Time && e.Time <= minute) {
          out.Description = JournalOf(e);
          break;
        }
      }
    }
  }

  store::ObservationQuery q;
  // The window is inclusive on both ends: with around 5 and a moment of 14:37:20, it runs from
  // 14:32:20 through 14:42:20.
  q.From = at.Add(-std::chrono::minutes(around));
  // The store's upper bound is exclusive; the window's end is included.
  q.To = at.Add(std::chrono::minutes(around) + std::chrono::milliseconds(1));
  q.Limit = kContextObservations;
  QOR_ASSIGN_OR_RETURN(auto listed, h.ObservationsOut(ctx, q));
  out.Observations = std::move(listed.first);
  std::reverse(out.Observations.begin(), out.Observations.end());  // oldest first
  return out;
}

// The bytes a text or blob value takes as a JSON string: control bytes are
// written as \u00XX and bytes of invalid UTF-8 as U+FFFD, so a blob of zeros
// grows six-fold.
size_t EncodedSize(sqlite3_stmt* stmt, int col) {
  // The column is read as a blob so that text and blob values alike give their raw bytes; the
  // length is taken after the pointer call, as SQLite asks.
  const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, col));
  const int len = sqlite3_column_bytes(stmt, col);
  size_t size = 2;  // quotes
  for (int i = 0; i < len; ++i) {
    const unsigned char c = p[i];
    // Each byte counts 6 below 0x20 and 2 for a quote or backslash. At 0x80 and above it counts 3,
    // which covers a U+FFFD replacement. Every other byte counts 1, so a"b counts 2+1+2+1 = 6.
    size += c < 0x20 ? 6 : c == '"' || c == '\\' ? 2 : c >= 0x80 ? 3 : 1;
  }
  return size;
}

// Checks the statement first, then runs it under kQueryTimeout. cancel is called as soon as
// RunQuery returns, which releases the limited context.
Result<QueryOutput> Query(const Context& ctx, const Handlers& h, const QueryInput& in) {
  QOR_ASSIGN_OR_RETURN(std::string sql, CheckReadOnlySQL(in.SQL));
  auto [limited, cancel] = WithTimeout(ctx, kQueryTimeout);
  auto out = RunQuery(limited, h.Store(), sql, in.Limit);
  cancel();
  return out;
}

// A run of exactly n digits at s[pos].
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  // Bounds are checked before any byte is read; callers ask for at most 4 digits, so out stays far
  // from overflow.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

// RFC 3339 is tried first. Otherwise only 16 characters (YYYY-MM-DDTHH:MM, with T or a blank) or
// 19 characters (YYYY-MM-DDTHH:MM:SS, with T only) pass, and the result is that wall time in zone.
Result<Time> ParseMoment(std::string_view text, const timeline::Zone& zone) {
  if (auto t = Time::Parse(text)) return *t;
  auto bad = [&] {
    return Fail(fmt::format("at must be RFC 3339 or YYYY-MM-DDTHH:MM, got {}", Quote(text)));
  };
  // Local forms: a T with or without seconds, or a blank without them.
  int y, mo, d, hh, mi, se = 0;
  if (text.size() != 16 && text.size() != 19) return bad();
  // Position 10 is checked below, because the characters allowed there depend on the length.
  if (!Digits(text, 0, 4, y) || text[4] != '-' || !Digits(text, 5, 2, mo) || text[7] != '-' ||
      !Digits(text, 8, 2, d) || !Digits(text, 11, 2, hh) || text[13] != ':' ||
      !Digits(text, 14, 2, mi)) {
    return bad();
  }
  if (text.size() == 16) {
    if (text[10] != 'T' && text[10] != ' ') return bad();
  } else if (text[10] != 'T' || text[16] != ':' || !Digits(text, 17, 2, se)) {
    return bad();
  }
  // No lower bounds are needed for the hour and minute, since Digits accepts only 0 to 9 and
  // cannot give a negative value.
  if (mo < 1 || mo > 12 || d < 1 || hh > 23 || mi > 59 || se > 59) return bad();
  // A day the month lacks (the 31st of April) is refused, not carried over.
  int64_t ny;
  unsigned nm, nd;
  // A round trip through day numbers: 2025-04-31 becomes 2025-05-01, so nm is 5 rather than 4 and
  // the input is refused.
  CivilFromDays(DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)), ny, nm, nd);
  if (ny != y || static_cast<int>(nm) != mo || static_cast<int>(nd) != d) return bad();
  return zone->FromCivil({y, mo, d, hh, mi, se, 0});
}

// A first gate on the text alone; RunQuery's prepare and read transaction then decide what
// actually runs.
Result<std::string> CheckReadOnlySQL(std::string_view sql) {
  std::string_view s = TrimSpace(sql);
  // Strips trailing semicolons and blanks, so "SELECT 1; ;" becomes "SELECT 1".
  while (!s.empty() && std::string_view(";  \t\r\n").find(s.back()) != std::string_view::npos) {
    s.remove_suffix(1);
  }
  s = TrimSpace(s);
  if (s.empty()) return Fail("sql is empty");
  // Any remaining ';' refuses the statement, even one inside a quoted literal such as SELECT ';'.
  if (s.find(';') != std::string_view::npos) {
    return Fail("only one statement is allowed (no ';' inside it)");
  }
  size_t end = 0;
  while (end < s.size() && !std::isspace(static_cast<unsigned char>(s[end]))) ++end;
  std::string first(s.substr(0, end));
  for (char& c : first) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (first != "SELECT" && first != "WITH")
    return Fail("only SELECT and WITH statements are allowed");
  return std::string(s);
}

Result<QueryOutput> RunQuery(const Context& ctx, store::Store& st, const std::string& sql,
                             int64_t limit) {
  if (limit <= 0) limit = kDefaultRows;
  limit = std::min(limit, kMaxRows);
  QueryOutput out;
  out.Note = kDataNote;
  // The store's read transaction refuses everything but reading (writes,
  // pragmas that set, attach, transaction control) and is rolled back; the
  // length limit keeps one made-up value (a zeroblob, a repeated text) from
  // taking the process's memory.
  Status run = st.ReadTx(ctx, [&](sqlite3* db) -> Status {
    // SQLITE_LIMIT_LENGTH caps any string or blob that SQLite builds during the statement; the
    // previous cap is restored after finalize.
    int old_length = sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kQueryMaxLength);
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    // The lambda lets every early return still reach the finalize and the limit restore that
    // follow it.
    Status result = [&]() -> Status {
      if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, &tail) !=
          SQLITE_OK) {
        return Fail(sqlite3_errmsg(db));
      }
      // prepare succeeds with a null statement when the text holds nothing but a comment or
      // blanks.
      if (stmt == nullptr) return Fail("sql is empty");  // only a comment
      // tail points just past the first statement; anything after it other than blanks is refused.
      if (!TrimSpace(tail).empty()) return Fail("only one statement is allowed (no ';' inside it)");
      int n = sqlite3_column_count(stmt);
      for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(stmt, i);
        out.Columns.push_back(name ? name : "");
      }
      // The answer's size, as its JSON will have it; a row that would take
      // it past kQueryMaxBytes ends the rows here, like the row limit.
      size_t bytes = 0;
      for (;;) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) return OK();
        if (rc != SQLITE_ROW) return Fail(sqlite3_errmsg(db));
        // This check runs only after a step has produced a row, so Truncated means at least one
        // more row existed. Exactly limit rows end in SQLITE_DONE with Truncated still false.
        if (static_cast<int64_t>(out.Rows.size()) == limit) {
          out.Truncated = true;
          return OK();
        }
        size_t row_bytes = 2;  // brackets
        for (int i = 0; i < n; ++i) {
          const int type = sqlite3_column_type(stmt, i);
          const bool text = type == SQLITE_TEXT || type == SQLITE_BLOB;
          // A null or number counts as 24 bytes, an allowance rather than its printed width. A row
          // holding one integer and the text ab counts 2+(1+24)+(1+4) = 32.
          row_bytes += 1 + (text ? EncodedSize(stmt, i) : 24);  // a comma; a number's digits
        }
        if (bytes + row_bytes > kQueryMaxBytes) {
          // Cutting before the first row would answer no rows at all.
          if (out.Rows.empty()) {
            return Fail(fmt::format(
                "a value is too large: the first row takes {} bytes and an answer holds at most {}; select a "
                "part of it (substr, length, hex of a slice)",
                row_bytes, kQueryMaxBytes));
          }
          out.Truncated = true;
          return OK();
        }
        bytes += row_bytes;
        // The row is appended only after it passes the size check, so a row that is cut never
        // appears half built.
        std::vector<Json>& row = out.Rows.emplace_back();
        row.reserve(n);
        for (int i = 0; i < n; ++i) {
          switch (sqlite3_column_type(stmt, i)) {
            case SQLITE_INTEGER:
              row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(stmt, i)));
              break;
            case SQLITE_FLOAT:
              row.emplace_back(sqlite3_column_double(stmt, i));
              break;
            case SQLITE_NULL:
              row.emplace_back(nullptr);
              break;
            default: {  // text, and blobs turned into text
              const void* p = sqlite3_column_blob(stmt, i);
              int len = sqlite3_column_bytes(stmt, i);
              // p is null for an empty value; substituting "" keeps the string constructor from
              // reading through a null pointer.
              row.emplace_back(std::string(static_cast<const char*>(p ? p : ""), len));
            }
          }
        }
      }
    }();
    sqlite3_finalize(stmt);  // the result set is closed before the rollback
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, old_length);
    return result;
  });
  // An error from the statement or from the transaction discards out, even when rows were already
  // collected.
  QOR_RETURN_IF_ERROR(run);
  return out;
}

// Each closure holds its own copy of the shared pointer, so the Handlers live as long as the
// registered tools do.
void AddFindTools(Server& server, const std::shared_ptr<const Handlers>& h,
                  const Annotations& read_only) {
  server.AddTool<SearchInput, RecentOutput>(
      {"search", kSearchDescription, read_only},
      [h](const Context& ctx, const SearchInput& in) { return Search(ctx, *h, in); });
  server.AddTool<ContextAtInput, ContextOutput>(
      {"get_context_at", kContextDescription, read_only},
      [h](const Context& ctx, const ContextAtInput& in) { return ContextAt(ctx, *h, in); });
  server.AddTool<QueryInput, QueryOutput>(
      {"query", kQueryDescription, read_only},
      [h](const Context& ctx, const QueryInput& in) { return Query(ctx, *h, in); });
}

}  // namespace qor::mcpserver
