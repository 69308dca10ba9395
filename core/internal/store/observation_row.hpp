// The statements that write one observation and its source, shared by the
// single insert and the group commit so the two cannot drift apart.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/model/model.hpp"
#include "internal/store/queries.hpp"
#include "internal/store/sqlite.hpp"

namespace qor::store::internal {

// Inside the caller's transaction: adds the source when it is missing
// (unless the caller knows it is there), then the row. Returns the new
// row's id.
inline Result<int64_t> InsertObservationRow(Conn& c, const model::Observation& o,
                                            bool source_known = false) {
  if (!source_known) {
    QOR_ASSIGN_OR_RETURN(Stmt s, c.Cached(sql::kInsertSourceIfMissing));
    s.BindAll(o.Source, Time::Now().UnixMilli());
    QOR_RETURN_IF_ERROR(s.Exec());
  }
  QOR_ASSIGN_OR_RETURN(Stmt s, c.Cached(sql::kInsertObservation));
  s.BindAll(o.TS.UnixMilli(), o.Host, o.Source, o.Kind, o.App, o.Title, o.ScreenshotRef,
            o.Extra.empty() ? std::string("{}") : o.Extra);
  QOR_RETURN_IF_ERROR(s.Exec());
  return sqlite3_last_insert_rowid(c.get());
}

}  // namespace qor::store::internal
