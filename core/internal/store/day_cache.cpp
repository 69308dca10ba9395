// The day cache's tables: the versions the triggers bump and the built days.
#include <string_view>

#include "internal/store/queries.hpp"
#include "internal/store/sqlite.hpp"
#include "internal/store/store.hpp"

namespace qor::store {

namespace {
constexpr int64_t kDayMillis = 86'400'000;

// Whether the row at s, of kCachedDays or kCachedDayStamps with its key in
// column key_col and its date in column 0, is past the days asked for.
bool PastDays(const Stmt& s, int key_col, std::string_view key, std::string_view last_day) {
  // SQLite's rule is to call sqlite3_column_text before sqlite3_column_bytes, so the length then
  // counts the text's bytes. A NULL key reads as an empty view.
  const auto* k = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), key_col));
  const std::string_view row_key(k != nullptr ? k : "", static_cast<size_t>(sqlite3_column_bytes(s.get(), key_col)));
  // A row of any other key counts as past, so the walk stops at the first such row.
  if (row_key != key) return true;
  const auto* d = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
  // The dates compare as text, so days must sort by their text, as fixed-width dates like
  // "2024-03-07" do.
  return std::string_view(d != nullptr ? d : "", static_cast<size_t>(sqlite3_column_bytes(s.get(), 0))) > last_day;
}
}  // namespace

int64_t UTCDay(Time t) {
  int64_t ms = t.UnixMilli();
  // Rounds toward minus infinity, where C++ division truncates toward zero. For example, ms = -1
  // gives 0, then minus 1, which is -1. For ms = -86,400,000 the remainder is 0, so it stays -1.
  return ms / kDayMillis - ((ms % kDayMillis != 0) && ms < 0);
}

Result<DayCacheState> Store::ReadDayCache(const Context& ctx, const std::string& key, const std::string& first_day,
                                          const std::string& last_day, int64_t first_utc, int64_t last_utc) {
  DayCacheState out;
  QOR_RETURN_IF_ERROR(ForEachCachedDay(ctx, key, first_day, last_day, first_utc, last_utc, true, out.Versions,
                                       [&](const std::string& day, int64_t stamp, std::string_view body) {
                                         out.Days.emplace(day, CachedDay{.Day = day, .Stamp = stamp,
                                                                         .Body = std::string(body)});
                                         return true;
                                       }));
  return out;
}

Status Store::ForEachCachedDay(const Context& ctx, const std::string& key, const std::string& first_day,
                               const std::string& last_day, int64_t first_utc, int64_t last_utc, bool bodies,
                               std::map<int64_t, int64_t>& versions,
                               const std::function<bool(const std::string& day, int64_t stamp, std::string_view body)>& fn) {
  // The map is cleared first, so only this call's range ends up in it.
  versions.clear();
  return Use(ctx, [&](Conn& c) -> Status {
    // Both reads run in one deferred transaction and so see one snapshot. It is rolled back at the
    // end because nothing is written.
    QOR_ASSIGN_OR_RETURN(Tx tx, Tx::Begin(c, TxKind::kDeferred));
    {
      QOR_ASSIGN_OR_RETURN(Stmt s, c.Cached(sql::kDayVersions));
      s.BindAll(first_utc, last_utc);
      for (;;) {
        QOR_ASSIGN_OR_RETURN(bool row, s.Step());
        if (!row) break;
        versions[s.Int(0)] = s.Int(1);
      }
    }
    {
      // The stamps-only query shifts the key from column 3 to column 2.
      QOR_ASSIGN_OR_RETURN(Stmt s, c.Cached(bodies ? sql::kCachedDays : sql::kCachedDayStamps));
      s.BindAll(key, first_day);
      std::string day;
      for (;;) {
        QOR_ASSIGN_OR_RETURN(bool row, s.Step());
        if (!row || PastDays(s, bodies ? 3 : 2, key, last_day)) break;
        day = s.Text(0);
        std::string_view body;
        if (bodies) {
          const void* p = sqlite3_column_blob(s.get(), 2);
          // The view points into SQLite's memory for the current row and is valid only until the
          // next Step. A callback that keeps the body must copy it, as ReadDayCache does.
          if (p != nullptr) body = {static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s.get(), 2))};
        }
        // When fn returns false the walk ends early, and the rollback's status is still returned.
        if (!fn(day, s.Int(1), body)) break;
      }
    }
    return tx.Rollback();
  });
}

Result<std::map<int64_t, int64_t>> Store::ReadDayVersions(const Context& ctx, int64_t first_utc, int64_t last_utc) {
  std::map<int64_t, int64_t> out;
  QOR_RETURN_IF_ERROR(Use(ctx, [&](Conn& c) -> Status {
    QOR_ASSIGN_OR_RETURN(Stmt s, c.Cached(sql::kDayVersions));
    s.BindAll(first_utc, last_utc);
    for (;;) {
      QOR_ASSIGN_OR_RETURN(bool row, s.Step());
      if (!row) return OK();
      out[s.Int(0)] = s.Int(1);
    }
  }));
  return out;
}

Status Store::PutCachedDays(const Context& ctx, const std::string& key, const std::vector<CachedDay>& days) {
  // The refusal comes before any connection is taken.
  if (read_only_) return Fail(Error("the day cache of a read-only database cannot be written"));
  return Use(ctx, [&](Conn& c) -> Status {
    // An immediate transaction takes the write lock at BEGIN, not at the first write.
    QOR_ASSIGN_OR_RETURN(Tx tx, Tx::Begin(c, TxKind::kImmediate));
    {
      // Other keys' rows are deleted in the same transaction as the puts, so a reader sees either
      // the old key's days or the new key's days.
      QOR_ASSIGN_OR_RETURN(Stmt s, c.Cached(sql::kDropOtherCacheKeys));
      s.Bind(1, key);
      QOR_RETURN_IF_ERROR(s.Exec());
    }
    QOR_ASSIGN_OR_RETURN(Stmt s, c.Cached(sql::kPutCachedDay));
    for (const CachedDay& d : days) {
      // The cached statement is reset before each day's values are bound again.
      s.Reset();
      s.BindAll(key, d.Day, d.Stamp);
      // SQLITE_STATIC means SQLite does not copy the body. The body stays alive because days is
      // held through Exec.
      int rc = sqlite3_bind_blob(s.get(), 4, d.Body.data(), static_cast<int>(d.Body.size()), SQLITE_STATIC);
      if (rc != SQLITE_OK) return Fail(DBError(c.get(), rc));
      QOR_RETURN_IF_ERROR(s.Exec());
    }
    // The deletion and every day commit together. Any failure before this line returns before
    // Commit.
    return tx.Commit();
  });
}

}  // namespace qor::store
