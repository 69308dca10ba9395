// The query plans of the store's hot paths: every table is reached through an
// index, and the listings stream in index order instead of sorting.
#include <gtest/gtest.h>

#include "internal/store/queries.hpp"
#include "internal/store/sqlite.hpp"
#include "internal/store/store.hpp"
#include "internal/store/testutil_test.hpp"

namespace qor::store {
namespace {

using testing::MustOpen;
using testing::TempDir;

struct PlanRow {
  int id;
  int parent;
  std::string detail;
};

std::vector<PlanRow> Plan(Store& store, const std::string& sql) {
  std::vector<PlanRow> rows;
  auto st = store.ReadTx(Context::Background(), [&](sqlite3* db) -> Status {
    QOR_ASSIGN_OR_RETURN(Stmt s, Stmt::Prepare(db, "EXPLAIN QUERY PLAN " + sql));
    for (;;) {
      QOR_ASSIGN_OR_RETURN(bool row, s.Step());
      if (!row) return OK();
      rows.push_back({static_cast<int>(s.Int(0)), static_cast<int>(s.Int(1)), s.Text(3)});
    }
  });
  EXPECT_TRUE(st) << st.error().Message() << "\n" << sql;
  return rows;
}

std::string Show(const std::vector<PlanRow>& plan) {
  std::string out;
  for (const auto& r : plan) out += std::to_string(r.id) + "/" + std::to_string(r.parent) + " " + r.detail + "\n";
  return out;
}

TEST(PlanTest, HotQueriesUseIndexes) {
  TempDir dir;
  auto store = MustOpen(dir.Join("qor.db"));
  ASSERT_TRUE(store);
  Time t = *Time::FromUnixMilli(1000);

  struct Case {
    std::string name;
    std::string sql;
    std::string index;    // the index the outer table is read through
    bool sorted = false;  // whether a temporary b-tree (sort, distinct) is fine
    std::string inner;    // an index a subquery must be served by alone, unsorted
  };
  std::vector<Case> cases = {
      {"list", sql::ListObservations({}).text, "observations_ts"},
      {"list by time", sql::ListObservations({.From = t, .To = t}).text, "observations_ts"},
      {"list by source", sql::ListObservations({.Source = "window", .From = t}).text, "observations_source_ts"},
      {"list page", sql::ListObservations({.BeforeID = 10}).text, "observations_ts"},
      {"list search", sql::ListObservations({.Search = "Отчёт"}).text, "observations_ts"},
      {"list search page", sql::ListObservations({.From = t, .BeforeID = 5, .Search = "a"}).text,
       "observations_ts"},
      {"list source search", sql::ListObservations({.Source = "git", .Search = "a"}).text,
       "observations_source_ts"},
      {"timeline", sql::kTimelineRows, "observations_ts", false, "classifications_usable"},
      {"times", sql::kObservationTimes, "observations_source_ts"},
      {"unclassified", sql::kUnclassifiedScreenshots, "observations_ts"},
      {"task summaries", sql::TaskSummaries(3), "observations_task_key", true},
      {"classifications for", sql::ClassificationsFor(3), "classifications_observation", true},
      {"sources", sql::kListSources, "sqlite_autoindex_sources_1"},
      {"paused at", sql::kPausedAt, "pauses_start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = Plan(*store, c.sql);
    ASSERT_FALSE(plan.empty());
    std::string shown = Show(plan);
    bool outer_index = false;
    for (const auto& r : plan) {
      bool reads_table = (r.detail.starts_with("SCAN ") || r.detail.starts_with("SEARCH ")) &&
                         r.detail != "SCAN CONSTANT ROW";
      if (reads_table) {
        // A plain "SCAN t" reads the whole table without an index.
        EXPECT_NE(r.detail.find(" USING "), std::string::npos) << shown;
        if (r.detail.find(c.index) != std::string::npos) outer_index = true;
      }
      if (!c.sorted && r.parent == 0) {
        EXPECT_EQ(r.detail.find("TEMP B-TREE"), std::string::npos) << shown;
      }
    }
    EXPECT_TRUE(outer_index) << shown;
    if (!c.inner.empty()) {
      EXPECT_NE(shown.find("USING INDEX " + c.inner + " "), std::string::npos) << shown;
      EXPECT_EQ(shown.find("TEMP B-TREE"), std::string::npos) << shown;
    }
    if (getenv("QOR_SHOW_PLANS")) printf("%s:\n%s\n", c.name.c_str(), shown.c_str());
  }
}

// Every importer's dedupe key is found through an index of its own, for any
// source, so a pass costs its keys' entries, not a decoded extra for every
// row of the source.
TEST(PlanTest, DedupeKeysAreLookedUpThroughTheirOwnIndex) {
  TempDir dir;
  auto store = MustOpen(dir.Join("qor.db"));
  ASSERT_TRUE(store);
  for (const std::string field : {"uid", "aw_key", "visit_key", "sha", "event_id"}) {
    for (const auto& [name, sql] : {std::pair{"known", sql::KnownExtraValues(field, 3)},
                                    std::pair{"known at", sql::KnownExtraValuesAt(field, 3)}}) {
      SCOPED_TRACE(field + " " + name);
      const std::string shown = Show(Plan(*store, sql));
      EXPECT_NE(shown.find("SEARCH observations USING INDEX observations_key_" + field + " (source=? AND <expr>=?)"),
                std::string::npos)
          << shown;
      EXPECT_EQ(shown.find("TEMP B-TREE"), std::string::npos) << shown;
    }
  }
}

// A report reads each source's rows through the source index in order, and
// counts the context sources' rows on indexes: of their rows only the
// private ones are read.
TEST(PlanTest, ReportReadsEachSourceThroughItsIndexAndCountsOnIndexes) {
  TempDir dir;
  auto store = MustOpen(dir.Join("qor.db"));
  ASSERT_TRUE(store);
  struct Case {
    std::string name;
    std::string sql;
    std::vector<std::string> want;  // in the plan's text, each
  };
  const std::vector<Case> cases = {
      {"source rows", sql::kSourceTimelineRows,
       {"SEARCH o USING INDEX observations_source_ts (source=? AND ts>? AND ts<?)",
        "USING INDEX classifications_usable "}},
      {"counts", sql::kCountSourceRows,
       {"SEARCH observations USING COVERING INDEX observations_source_ts (source=? AND ts>? AND ts<?)",
        // Only the private rows' own are read, to check the term again.
        "SEARCH p USING INDEX observations_private (source=? AND ts>? AND ts<?)"}},
      {"sources", sql::kObservationSources,
       {"SEARCH observations USING COVERING INDEX observations_source_ts",
        "SEARCH o USING COVERING INDEX observations_source_ts (source>?)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shown = Show(Plan(*store, c.sql));
    for (const std::string& w : c.want) EXPECT_NE(shown.find(w), std::string::npos) << w << "\n" << shown;
    EXPECT_EQ(shown.find("TEMP B-TREE"), std::string::npos) << shown;
    // Every read of observations goes through an index.
    for (const std::string& bare : {"SCAN o\n", "SCAN p\n", "SCAN observations\n"}) {
      EXPECT_EQ(shown.find(bare), std::string::npos) << shown;
    }
  }
}

}  // namespace
}  // namespace qor::store
