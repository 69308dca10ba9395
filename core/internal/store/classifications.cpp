// Classifications, timeline rows, task summaries and pauses.
#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <string_view>
#include <unordered_set>

#include "internal/store/queries.hpp"
#include "internal/store/sqlite.hpp"
#include "internal/store/store.hpp"

namespace qor::store {

namespace {

// Ids and keys are bound in chunks: SQLite's limit on bound variables differs
// between builds.
constexpr size_t kChunk = 500;

// JSON's four blanks.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads one JSON value of a text without any backslash at s[i], leaving i
// after it; false for anything that is not one. A string's content (quotes
// dropped) goes to str.
enum class Kind { kString, kNumber, kTrue, kFalse, kNull, kContainer };
bool SkipValue(std::string_view s, size_t& i, Kind& kind, std::string_view& str) {
  if (i >= s.size()) return false;
  auto literal = [&](std::string_view word, Kind k) {
    if (s.substr(i, word.size()) != word) return false;
    i += word.size();
    kind = k;
    return true;
  };
  // Without escapes every string ends at the next quote; SQLite refuses
  // control characters in strings, so they are left to it.
  auto string = [&]() {
    size_t j = i + 1;
    while (j < s.size() && s[j] != '"') {
      if (static_cast<unsigned char>(s[j]) < 0x20) return false;
      ++j;
    }
    if (j >= s.size()) return false;
    str = s.substr(i + 1, j - i - 1);
    i = j + 1;
    return true;
  };
  auto digits = [&]() {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  switch (s[i]) {
    case '"':
      kind = Kind::kString;
      return string();
    case 't':
      return literal("true", Kind::kTrue);
    case 'f':
      return literal("false", Kind::kFalse);
    case 'n':
      return literal("null", Kind::kNull);
    case '{':
    case '[': {
      // Nested values are only stepped over, checking the brackets pair up:
      // the table's CHECK keeps every stored extra valid JSON.
      std::string open;
      while (i < s.size()) {
        char c = s[i];
        if (c == '"') {
          if (!string()) return false;
          continue;
        }
        if (c == '{' || c == '[') {
          open.push_back(c == '{' ? '}' : ']');
        } else if (c == '}' || c == ']') {
          if (open.empty() || open.back() != c) return false;
          open.pop_back();
          if (open.empty()) {
            ++i;
            kind = Kind::kContainer;
            return true;
          }
        }
        ++i;
      }
      return false;
    }
    default: {
      // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
      size_t start = i;
      if (s[i] == '-') ++i;
      if (i < s.size() && s[i] == '0') {
        ++i;
      } else if (!digits()) {
        return false;
      }
      if (i < s.size() && s[i] == '.') {
        ++i;
        if (!digits()) return false;
      }
      if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digits()) return false;
      }
      kind = Kind::kNumber;
      str = s.substr(start, i - start);
      return true;
    }
  }
}

// Sets branch and priv as COALESCE(json_extract(extra, '$.branch'), '') and
// json_extract(extra, '$.private') IS 1 give them, reading the text itself
// where it is plain: no backslash anywhere (so no key is escaped, as SQLite
// matches keys unescaped, and every string ends at the next quote), the
// first member of each name deciding as in SQLite, branch a string, null,
// true or false, private anything but a number with a fraction or exponent.
// False for every other text: SQLite is asked then.
bool ReadExtraMembers(std::string_view s, std::string& branch, bool& priv) {
  branch.clear();
  priv = false;
  if (s.find('\\') != std::string_view::npos) return false;
  const bool has_branch = s.find("branch") != std::string_view::npos;
  const bool has_private = s.find("private") != std::string_view::npos;
  if (!has_branch && !has_private) return true;
  size_t i = 0;
  auto blanks = [&] {
    while (i < s.size() && IsBlank(s[i])) ++i;
  };
  blanks();
  if (i >= s.size() || s[i] != '{') return false;
  ++i;
  blanks();
  bool seen_branch = false, seen_private = false;
  if (i < s.size() && s[i] == '}') {
    ++i;
  } else {
    for (;;) {
      Kind kind;
      std::string_view key, str;
      if (i >= s.size() || s[i] != '"' || !SkipValue(s, i, kind, key)) return false;
      blanks();
      if (i >= s.size() || s[i] != ':') return false;
      ++i;
      blanks();
      if (!SkipValue(s, i, kind, str)) return false;
      if (key == "branch" && !seen_branch) {
        seen_branch = true;
        switch (kind) {
          case Kind::kString:
            branch.assign(str);
            break;
          case Kind::kNull:
            break;
          case Kind::kTrue:
            branch = "1";
            break;
          case Kind::kFalse:
            branch = "0";
            break;
          default:
            return false;
        }
      } else if (key == "private" && !seen_private) {
        seen_private = true;
        if (kind == Kind::kTrue) priv = true;
        if (kind == Kind::kNumber) {
          if (str.find_first_of(".eE") != std::string_view::npos) return false;
          priv = str == "1";
        }
      }
      blanks();
      if (i < s.size() && s[i] == ',') {
        ++i;
        blanks();
        continue;
      }
      if (i < s.size() && s[i] == '}') {
        ++i;
        break;
      }
      return false;
    }
  }
  blanks();
  return i == s.size();
}

// Reads the columns of sql::kClassificationColumns.
model::Classification ReadClassification(const Stmt& s) {
  model::Classification c;
  c.ID = s.Int(0);
  c.ObservationID = s.Int(1);
  c.TS = s.Millis(2);
  c.Provider = s.Text(3);
  c.Model = s.Text(4);
  c.Category = s.Text(5);
  c.Activity = s.Text(6);
  c.TaskID = s.OptText(7);
  c.Confidence = s.Real(8);
  c.Error = s.Text(9);
  c.Extra = s.Text(10);
  return c;
}

// Each element once, in first-seen order.
template <class T>
std::vector<T> Distinct(const std::vector<T>& in) {
  std::vector<T> out;
  std::unordered_set<T> seen;
  for (const auto& v : in) {
    if (seen.insert(v).second) out.push_back(v);
  }
  return out;
}

}  // namespace

Status Store::InsertClassification(const Context& ctx, model::Classification& c) {
  if (c.TS.IsZero()) c.TS = Time::Now();
  c.TS = c.TS.TruncateMilli();
  int64_t id = 0;
  QOR_RETURN_IF_ERROR(Use(ctx, [&](Conn& conn) -> Status {
    QOR_ASSIGN_OR_RETURN(Stmt s, conn.Cached(sql::kInsertClassification));
    s.BindAll(c.ObservationID, c.TS.UnixMilli(), c.Provider, c.Model, c.Category, c.Activity, c.TaskID,
              c.Confidence, c.Error, c.Extra.empty() ? std::string("{}") : c.Extra);
    QOR_RETURN_IF_ERROR(s.Exec());
    id = sqlite3_last_insert_rowid(conn.get());
    return OK();
  }));
  c.ID = id;
  return OK();
}

Result<std::map<int64_t, std::vector<model::Classification>>> Store::ClassificationsFor(
    const Context& ctx, const std::vector<int64_t>& ids) {
  std::map<int64_t, std::vector<model::Classification>> out;
  if (ids.empty()) return out;
  // Distinct ids, so that no observation's group is split across chunks.
  std::vector<int64_t> distinct = Distinct(ids);
  QOR_RETURN_IF_ERROR(Use(ctx, [&](Conn& conn) -> Status {
    for (size_t start = 0; start < distinct.size(); start += kChunk) {
      size_t n = std::min(kChunk, distinct.size() - start);
      QOR_ASSIGN_OR_RETURN(Stmt s, conn.Prepare(sql::ClassificationsFor(n)));
      for (size_t i = 0; i < n; ++i) s.Bind(static_cast<int>(i + 1), distinct[start + i]);
      for (;;) {
        QOR_ASSIGN_OR_RETURN(bool row, s.Step());
        if (!row) break;
        model::Classification c = ReadClassification(s);
        out[c.ObservationID].push_back(std::move(c));
      }
    }
    return OK();
  }));
  return out;
}

Result<std::vector<model::Classification>> Store::ClassificationsAfter(const Context& ctx, int64_t mark,
                                                                       int limit) {
  std::vector<model::Classification> out;
  QOR_RETURN_IF_ERROR(Use(ctx, [&](Conn& conn) -> Status {
    QOR_ASSIGN_OR_RETURN(Stmt s, conn.Cached(sql::kClassificationsAfter));
    s.BindAll(mark, limit);
    for (;;) {
      QOR_ASSIGN_OR_RETURN(bool row, s.Step());
      if (!row) return OK();
      out.push_back(ReadClassification(s));
    }
  }));
  return out;
}

namespace {

// Reads the columns of kTimelineRows (and kSourceTimelineRows) into a row.
// Texts are assigned into the row's strings, so that a row handed back with
// its buffers costs no allocation.
class TimelineRowReader {
 public:
  explicit TimelineRowReader(Conn& conn) : conn_(conn) {}

  Status Read(sqlite3_stmt* st, TimelineRow& r) {
    r.ID = sqlite3_column_int64(st, 0);
    r.TS = StoredMillis(sqlite3_column_int64(st, 1));
    AssignText(st, 2, r.Source);
    AssignText(st, 3, r.Kind);
    AssignText(st, 4, r.App);
    AssignText(st, 5, r.Title);
    const auto* extra = reinterpret_cast<const char*>(sqlite3_column_text(st, 6));
    std::string_view extra_text(extra == nullptr ? "" : extra, static_cast<size_t>(sqlite3_column_bytes(st, 6)));
    if (!ReadExtraMembers(extra_text, r.Branch, r.Private)) {
      if (!members_) {
        QOR_ASSIGN_OR_RETURN(Stmt m, conn_.Cached(sql::kExtraMembers));
        members_.emplace(std::move(m));
      }
      members_->Reset();
      members_->Bind(1, extra_text);
      QOR_ASSIGN_OR_RETURN(bool got, members_->Step());
      if (!got) return Fail(Error("reading extra gave no row"));
      r.Branch = members_->Text(0);
      r.Private = members_->Int(1) != 0;
    }
    ReadRowClassification(st, r);
    return OK();
  }

  // The classification columns alone.
  static void ReadRowClassification(sqlite3_stmt* st, TimelineRow& r) {
    r.Classified = sqlite3_column_int64(st, 7) != 0;
    if (r.Classified) {
      AssignText(st, 8, r.Category);
      AssignText(st, 9, r.Activity);
      AssignText(st, 10, r.TaskID);
      r.Confidence = sqlite3_column_double(st, 11);
    } else {
      r.Category.clear();
      r.Activity.clear();
      r.TaskID.clear();
      r.Confidence = 0;
    }
  }

 private:
  static void AssignText(sqlite3_stmt* st, int col, std::string& out) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
    if (p == nullptr) {
      out.clear();
    } else {
      out.assign(p, static_cast<size_t>(sqlite3_column_bytes(st, col)));
    }
  }

  Conn& conn_;
  std::optional<Stmt> members_;  // prepared at the first extra that is not plain
};

// One source's rows of a range (kSourceTimelineRows). The statement stands
// on the first result row of the next row, whose id and time are known
// before the row is read, so that it is read once, straight into the row it
// goes to. A row's later classifications, each a result row of the same id,
// overwrite its earlier ones, so the row holds the newest.
struct SourceStream {
  Stmt stmt;
  int64_t id = 0;
  int64_t ts = 0;
  bool has = false;

  Status Start() {
    QOR_ASSIGN_OR_RETURN(bool got, stmt.Step());
    Place(got);
    return OK();
  }

  // Reads the next row into dest, or passes over it when dest is null.
  Status Take(TimelineRowReader& reader, TimelineRow* dest) {
    if (dest != nullptr) QOR_RETURN_IF_ERROR(reader.Read(stmt.get(), *dest));
    for (;;) {
      QOR_ASSIGN_OR_RETURN(bool got, stmt.Step());
      if (!got || sqlite3_column_int64(stmt.get(), 0) != id) {
        Place(got);
        return OK();
      }
      if (dest != nullptr) TimelineRowReader::ReadRowClassification(stmt.get(), *dest);
    }
  }

 private:
  void Place(bool got) {
    has = got;
    if (!got) return;
    id = sqlite3_column_int64(stmt.get(), 0);
    ts = sqlite3_column_int64(stmt.get(), 1);
  }
};

}  // namespace

Status Store::ForEachTimelineRow(const Context& ctx, Time from, Time to,
                                 const std::function<Status(TimelineRow&)>& fn) {
  return Use(ctx, [&](Conn& conn) -> Status {
    QOR_ASSIGN_OR_RETURN(Stmt s, conn.Cached(sql::kTimelineRows));
    s.BindAll(from.UnixMilli(), to.UnixMilli());
    TimelineRowReader reader(conn);
    TimelineRow r;
    for (;;) {
      QOR_ASSIGN_OR_RETURN(bool row, s.Step());
      if (!row) return OK();
      QOR_RETURN_IF_ERROR(reader.Read(s.get(), r));
      QOR_RETURN_IF_ERROR(fn(r));
    }
  });
}

Status Store::ForEachTimelineRowCounting(const Context& ctx, const std::vector<Time>& bounds,
                                         const std::vector<std::string>& counted,
                                         const std::function<Status(TimelineRow&)>& fn,
                                         std::vector<std::vector<RowCount>>& counts) {
  TimelineRow row;
  return CountingRead(
      ctx, bounds, counted, [&](Time) -> Result<TimelineRow*> { return &row; }, fn, counts);
}

Status Store::FillTimelineRowsCounting(const Context& ctx, const std::vector<Time>& bounds,
                                       const std::vector<std::string>& counted,
                                       const std::function<Result<TimelineRow*>(Time)>& place,
                                       std::vector<std::vector<RowCount>>& counts) {
  return CountingRead(ctx, bounds, counted, place, nullptr, counts);
}

namespace {

// A year's pages come through a mapping of the file instead of a read call
// and a copy each; the connection keeps it for the next report.
constexpr const char* kMapFile = "PRAGMA mmap_size = 1073741824";

// The body of a counting read on a connection whose read transaction is
// open: the counts, then every other source's rows.
Status CountingReadInTx(Conn& conn, const std::vector<Time>& bounds, const std::vector<std::string>& counted,
                        const std::function<Result<TimelineRow*>(Time)>& place,
                        const std::function<Status(TimelineRow&)>& filled,
                        std::vector<std::vector<RowCount>>& counts) {
  counts.assign(counted.size(), std::vector<RowCount>(bounds.size() < 2 ? 0 : bounds.size() - 1));
  if (bounds.size() < 2) return OK();
  const int64_t from = bounds.front().UnixMilli(), to = bounds.back().UnixMilli();
  {
    QOR_ASSIGN_OR_RETURN(Stmt s, conn.Cached(sql::kCountSourceRows));
    for (size_t c = 0; c < counted.size(); ++c) {
      for (size_t i = 0; i + 1 < bounds.size(); ++i) {
        s.Reset();
        s.BindAll(counted[c], bounds[i].UnixMilli(), bounds[i + 1].UnixMilli());
        QOR_ASSIGN_OR_RETURN(bool row, s.Step());
        if (!row) return Fail(Error("counting rows gave no row"));
        counts[c][i] = RowCount{s.Int(0), s.Int(1)};
      }
    }
  }
  std::vector<std::string> sources;
  {
    QOR_ASSIGN_OR_RETURN(Stmt s, conn.Cached(sql::kObservationSources));
    for (;;) {
      QOR_ASSIGN_OR_RETURN(bool row, s.Step());
      if (!row) break;
      std::string source = s.Text(0);
      if (std::find(counted.begin(), counted.end(), source) == counted.end()) sources.push_back(std::move(source));
    }
  }
  // Each source through its own index range, merged in the order of
  // kTimelineRows (time, then id): the rows of the counted sources are
  // never stepped through.
  TimelineRowReader reader(conn);
  std::vector<SourceStream> streams;
  streams.reserve(sources.size());
  for (const std::string& source : sources) {
    QOR_ASSIGN_OR_RETURN(Stmt s, conn.Prepare(sql::kSourceTimelineRows));
    s.BindAll(source, from, to);
    streams.push_back(SourceStream{std::move(s)});
    QOR_RETURN_IF_ERROR(streams.back().Start());
  }
  for (;;) {
    SourceStream* next = nullptr;
    for (SourceStream& st : streams) {
      if (st.has && (next == nullptr || st.ts < next->ts || (st.ts == next->ts && st.id < next->id))) next = &st;
    }
    if (next == nullptr) break;
    QOR_ASSIGN_OR_RETURN(TimelineRow* dest, place(StoredMillis(next->ts)));
    QOR_RETURN_IF_ERROR(next->Take(reader, dest));
    if (filled && dest != nullptr) QOR_RETURN_IF_ERROR(filled(*dest));
  }
  return OK();  // the statements end here, before the caller's transaction does
}

}  // namespace

Status Store::CountingRead(const Context& ctx, const std::vector<Time>& bounds,
                           const std::vector<std::string>& counted,
                           const std::function<Result<TimelineRow*>(Time)>& place,
                           const std::function<Status(TimelineRow&)>& filled,
                           std::vector<std::vector<RowCount>>& counts) {
  if (bounds.size() < 2) {
    counts.assign(counted.size(), {});
    return OK();
  }
  return Use(ctx, [&](Conn& conn) -> Status {
    QOR_RETURN_IF_ERROR(conn.ExecScript(kMapFile));
    // One snapshot for the counts and every source's rows.
    QOR_ASSIGN_OR_RETURN(Tx tx, Tx::Begin(conn, TxKind::kDeferred));
    QOR_RETURN_IF_ERROR(CountingReadInTx(conn, bounds, counted, place, filled, counts));
    return tx.Rollback();
  });
}

Status Store::FillTimelineRowsCountingParts(const Context& ctx, const std::vector<std::string>& counted,
                                            std::vector<CountingPart>& parts) {
  if (parts.empty()) return OK();
  if (parts.size() == 1 || read_only_) return CountingPartsInTurn(ctx, counted, parts);
  auto readers = StartReaders(ctx, parts.size());
  if (!readers) {
    // The readers only save time: a write lock held elsewhere past the busy
    // wait, or a connection that would not open, leaves the single read,
    // which needs neither.
    if (ctx.Done()) return ctx.Err();
    return CountingPartsInTurn(ctx, counted, parts);
  }
  return ReadParts(ctx, counted, parts, *readers);
}

Status Store::CountingPartsInTurn(const Context& ctx, const std::vector<std::string>& counted,
                                  std::vector<CountingPart>& parts) {
  return Use(ctx, [&](Conn& conn) -> Status {
    QOR_RETURN_IF_ERROR(conn.ExecScript(kMapFile));
    QOR_ASSIGN_OR_RETURN(Tx tx, Tx::Begin(conn, TxKind::kDeferred));
    for (CountingPart& p : parts) {
      QOR_RETURN_IF_ERROR(CountingReadInTx(conn, p.bounds, counted, p.place, nullptr, p.counts));
      if (p.done) QOR_RETURN_IF_ERROR(p.done());
    }
    return tx.Rollback();
  });
}

Result<std::vector<std::unique_ptr<Conn>>> Store::StartReaders(const Context& ctx, size_t n) {
  std::vector<std::unique_ptr<Conn>> readers;
  QOR_RETURN_IF_ERROR(Use(ctx, [&](Conn& conn) -> Status {
    const char* file = sqlite3_db_filename(conn.get(), "main");
    if (file == nullptr || *file == '\0') return Fail(Error("the database has no file to read beside"));
    for (size_t i = 0; i < n; ++i) {
      auto c = std::make_unique<Conn>();
      QOR_RETURN_IF_ERROR(c->Open(file, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, kDefaultBusyTimeout));
      QOR_RETURN_IF_ERROR(c->ExecScript(std::string("PRAGMA query_only = ON; ") + kMapFile));
      readers.push_back(std::move(c));
    }
    // No snapshot API here: the readers' transactions all begin while this
    // connection holds the write lock, so no commit can land between two of
    // them and they all see the same database.
    QOR_ASSIGN_OR_RETURN(Tx hold, Tx::Begin(conn, TxKind::kImmediate));
    for (size_t i = 0; i < n; ++i) {
      Conn& r = *readers[i];
      r.SetContext(&ctx);
      // BEGIN alone takes no snapshot; the first read does.
      Status st = r.ExecScript("BEGIN DEFERRED; SELECT 1 FROM sqlite_master LIMIT 1");
      r.SetContext(nullptr);
      QOR_RETURN_IF_ERROR(st);
      if (reader_started_for_test_) reader_started_for_test_(i);
    }
    return hold.Rollback();
  }));
  return readers;
}

Status Store::ReadParts(const Context& ctx, const std::vector<std::string>& counted, std::vector<CountingPart>& parts,
                        std::vector<std::unique_ptr<Conn>>& readers) {
  auto [run, cancel] = WithCancel(ctx);
  std::mutex mu;
  std::optional<Error> first;  // guarded by mu: the failure that ended the others
  auto fail = [&](Error e) {
    {
      std::lock_guard lock(mu);
      if (!first) first = std::move(e);
    }
    cancel();
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      auto work = [&, i] {
        Conn& c = *readers[i];
        c.SetContext(&run);
        Status st;
        {
          auto reg = run.OnCancel([db = c.get()] { sqlite3_interrupt(db); });
          st = CountingReadInTx(c, parts[i].bounds, counted, parts[i].place, nullptr, parts[i].counts);
          if (st && parts[i].done) st = parts[i].done();
        }
        c.SetContext(nullptr);
        (void)c.ExecScript("ROLLBACK");
        if (!st) fail(st.error());
      };
      try {
        threads.emplace_back(work);
      } catch (const std::system_error& e) {
        fail(Errorf("start a reader: {}", e.what()));
        break;
      }
    }
  }  // every reader joined here, whatever happened
  if (first) {
    if (ctx.Done()) return ctx.Err();
    return Fail(std::move(*first));
  }
  return OK();
}

Result<std::vector<TimelineRow>> Store::TimelineRows(const Context& ctx, Time from, Time to) {
  std::vector<TimelineRow> out;
  QOR_RETURN_IF_ERROR(ForEachTimelineRow(ctx, from, to, [&](TimelineRow& r) -> Status {
    out.push_back(std::move(r));
    return OK();
  }));
  return out;
}

Result<std::map<std::string, std::string>> Store::TaskSummaries(const Context& ctx,
                                                                const std::vector<std::string>& keys) {
  std::map<std::string, std::string> out;
  if (keys.empty()) return out;
  // Distinct keys, so that each key's newest summary is decided in one chunk.
  std::vector<std::string> distinct = Distinct(keys);
  QOR_RETURN_IF_ERROR(Use(ctx, [&](Conn& conn) -> Status {
    for (size_t start = 0; start < distinct.size(); start += kChunk) {
      size_t n = std::min(kChunk, distinct.size() - start);
      QOR_ASSIGN_OR_RETURN(Stmt s, conn.Prepare(sql::TaskSummaries(n)));
      for (size_t i = 0; i < n; ++i) s.Bind(static_cast<int>(i + 1), distinct[start + i]);
      for (;;) {
        QOR_ASSIGN_OR_RETURN(bool row, s.Step());
        if (!row) break;
        // Newest first: the first summary met for a key wins.
        out.emplace(s.Text(0), s.Text(1));
      }
    }
    return OK();
  }));
  return out;
}

Status Store::SyncPause(const Context& ctx, Time now, bool paused, std::optional<Time> until) {
  int64_t now_ms = now.UnixMilli();
  return Use(ctx, [&](Conn& conn) -> Status {
    int changed = 0;
    {
      QOR_ASSIGN_OR_RETURN(Stmt s, conn.Cached(sql::kEndPauses));
      if (!paused) {
        s.Bind(1, now_ms);
      } else if (until) {
        s.Bind(1, until->UnixMilli());
      } else {
        s.Bind(1, nullptr);
      }
      s.Bind(2, now_ms);
      QOR_RETURN_IF_ERROR(s.Exec());
      changed = sqlite3_changes(conn.get());
    }
    // Updating first: pausing again while paused changes the running pause.
    if (!paused || changed > 0) return OK();
    QOR_ASSIGN_OR_RETURN(Stmt s, conn.Cached(sql::kInsertPause));
    s.Bind(1, now_ms);
    if (until) {
      s.Bind(2, until->UnixMilli());
    } else {
      s.Bind(2, nullptr);
    }
    return s.Exec();
  });
}

Result<bool> Store::PausedAt(const Context& ctx, Time t) {
  bool paused = false;
  QOR_RETURN_IF_ERROR(Use(ctx, [&](Conn& conn) -> Status {
    QOR_ASSIGN_OR_RETURN(Stmt s, conn.Cached(sql::kPausedAt));
    s.Bind(1, t.UnixMilli());
    QOR_ASSIGN_OR_RETURN(bool row, s.Step());
    paused = row && s.Int(0) != 0;
    return OK();
  }));
  return paused;
}

}  // namespace qor::store
