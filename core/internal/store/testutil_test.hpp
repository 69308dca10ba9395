// Shared helpers of the store's tests.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/store/sqlite.hpp"
#include "internal/store/store.hpp"
#include "testing/temp_dir.hpp"

namespace qor::store::testing {

using TempDir = testutil::TempDir;

// Opens the store at path with a background context and moves the store out of the result. On
// error it records a non-fatal failure with the message and returns null, so the test goes on and
// each caller must check the pointer before use.
inline std::unique_ptr<Store> MustOpen(const std::string& path, bool read_only = false) {
  auto s = Open(Context::Background(), path, read_only);
  if (!s) {
    ADD_FAILURE() << "open: " << s.error().Message();
    return nullptr;
  }
  return std::move(*s);
}

// A second, raw connection to the same file, as another program would have.
class RawDB {
 public:
  // Opens read-write without the create flag, so the file must already exist, normally created
  // first by MustOpen. A failed open is recorded but does not stop the test.
  explicit RawDB(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "raw open: " << sqlite3_errmsg(db_);
    }
    // Waits up to five seconds for locks held by the store's own connection instead of failing at
    // once with SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 5000);
  }
  // RawDB owns the handle and closes it here, so copying is deleted: two copies would close the
  // same handle twice.
  ~RawDB() { sqlite3_close_v2(db_); }
  RawDB(const RawDB&) = delete;
  RawDB& operator=(const RawDB&) = delete;

  // Runs every statement in sql and discards any rows. The error text is allocated by SQLite and
  // freed after it is reported; freeing null does nothing.
  void Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << "exec " << sql << ": " << (err ? err : "?");
    }
    sqlite3_free(err);
  }
  // Gives the first column of the first row. It gives -1 when preparing fails, when stepping fails
  // or when there is no row, so a stored -1 looks the same as a miss.
  int64_t Int(const std::string& sql) {
    auto s = Stmt::Prepare(db_, sql);
    if (!s) {
      ADD_FAILURE() << s.error().Message();
      return -1;
    }
    auto row = s->Step();
    // The outer test catches a failed step, the inner one the end of the rows.
    if (!row || !*row) return -1;
    return s->Int(0);
  }
  // Gathers the first column of each row in order. A failed step ends the loop quietly and keeps
  // the texts read so far.
  std::vector<std::string> Texts(const std::string& sql) {
    std::vector<std::string> out;
    auto s = Stmt::Prepare(db_, sql);
    if (!s) {
      ADD_FAILURE() << s.error().Message();
      return out;
    }
    while (true) {
      auto row = s->Step();
      if (!row || !*row) break;
      out.push_back(s->Text(0));
    }
    return out;
  }
  // Lends the raw handle for direct SQLite calls; RawDB keeps ownership.
  sqlite3* get() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Builds a focus observation on host "host" at ts_ms Unix milliseconds, which must be a value
// FromUnixMilli accepts. Title, extra and app default to empty.
inline model::Observation Obs(int64_t ts_ms, std::string source, std::string title = "", std::string extra = "",
                              std::string app = "") {
  model::Observation o;
  o.TS = *Time::FromUnixMilli(ts_ms);
  o.Host = "host";
  o.Source = std::move(source);
  o.Kind = "focus";
  o.App = std::move(app);
  o.Title = std::move(title);
  o.Extra = std::move(extra);
  return o;
}

}  // namespace qor::store::testing
