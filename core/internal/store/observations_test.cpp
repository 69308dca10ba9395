// Sources and observations.
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/store/sqlite.hpp"
#include "internal/store/store.hpp"
#include "internal/store/testutil_test.hpp"

namespace qor::store {
namespace {

using testing::MustOpen;
using testing::Obs;
using testing::RawDB;
using testing::TempDir;

// Each test gets a new database file in its own temporary directory, opened through MustOpen.
class ObservationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Join("qor.db");
    store_ = MustOpen(path_);
    ASSERT_TRUE(store_);
  }
  // Returns the id that InsertObservation wrote into the copy. A failure is recorded as a test
  // failure, and in that case whatever id Obs gave is returned.
  int64_t Insert(model::Observation o) {
    auto st = store_->InsertObservation(bg_, o);
    EXPECT_TRUE(st) << st.error().Message();
    return o.ID;
  }
  // Keeps the list order of the ids. A failed listing records a failure and returns no ids.
  std::vector<int64_t> Ids(const ObservationQuery& q) {
    auto list = store_->ListObservations(bg_, q);
    EXPECT_TRUE(list) << list.error().Message();
    std::vector<int64_t> ids;
    if (list) {
      for (const auto& o : *list) ids.push_back(o.ID);
    }
    return ids;
  }
  // Rows written in one transaction through another connection, for sizes
  // that would be slow one insert at a time.
  void Bulk(const std::string& sql) {
    // Registers 'window' and 'git' with INSERT OR IGNORE and runs the given SQL, all in one
    // transaction. The SQL passed in must not open or close a transaction of its own.
    RawDB raw(path_);
    raw.Exec("BEGIN; INSERT OR IGNORE INTO sources (id, created_at, updated_at) VALUES "
             "('window', 0, 0), ('git', 0, 0); " +
             sql + "; COMMIT");
  }

  // Members are destroyed in reverse order, so store_ goes before path_ and dir_.
  TempDir dir_;
  std::string path_;
  std::unique_ptr<Store> store_;
  Context bg_;
};

TEST_F(ObservationsTest, InsertRegistersSourceAndRoundTrips) {
  // 1714564800123 ms is the instant the Format check below spells out. The asserts show that Obs
  // fills in host "host" and kind "focus". An empty extra is read back as "{}".
  auto o = Obs(1714564800123, "newsrc", "Title", "");
  o.ScreenshotRef = "2024/05/01/a.jpg";
  o.App = "Editor";
  ASSERT_TRUE(store_->InsertObservation(bg_, o));
  EXPECT_GT(o.ID, 0);

  auto got = store_->GetObservation(bg_, o.ID);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->TS, *Time::FromUnixMilli(1714564800123));
  EXPECT_EQ(got->TS.Format(), "2024-05-01T12:00:00.123Z");
  EXPECT_EQ(got->Host, "host");
  EXPECT_EQ(got->Source, "newsrc");
  EXPECT_EQ(got->Kind, "focus");
  EXPECT_EQ(got->App, "Editor");
  EXPECT_EQ(got->Title, "Title");
  EXPECT_EQ(got->ScreenshotRef, "2024/05/01/a.jpg");
  EXPECT_EQ(got->Extra, "{}");

  auto src = store_->GetSource(bg_, "newsrc");
  ASSERT_TRUE(src) << src.error().Message();
  EXPECT_EQ(src->Title, "");
  EXPECT_EQ(src->Description, "");
  EXPECT_EQ(src->ExtraSchema, "");

  // A later description fills the row and keeps created_at.
  RawDB raw(path_);
  // Sets both times to 7 so the upsert can be seen to move updated_at past 7 while leaving
  // created_at at 7.
  raw.Exec("UPDATE sources SET created_at = 7, updated_at = 7 WHERE id = 'newsrc'");
  ASSERT_TRUE(store_->UpsertSource(bg_, {.ID = "newsrc", .Title = "New", .Description = "Desc",
                                         .ExtraSchema = "{ \"type\": \"object\" }"}));
  src = store_->GetSource(bg_, "newsrc");
  ASSERT_TRUE(src);
  EXPECT_EQ(src->Title, "New");
  EXPECT_EQ(src->Description, "Desc");
  EXPECT_EQ(src->ExtraSchema, "{ \"type\": \"object\" }");  // as received
  EXPECT_GT(src->UpdatedAt.UnixMilli(), 7);
  EXPECT_EQ(raw.Int("SELECT created_at FROM sources WHERE id = 'newsrc'"), 7);

  // Another observation leaves the described source alone.
  Insert(Obs(2, "newsrc"));
  // The source already exists, so the new insert does not overwrite its title.
  EXPECT_EQ(store_->GetSource(bg_, "newsrc")->Title, "New");

  // An empty schema is stored as NULL.
  ASSERT_TRUE(store_->UpsertSource(bg_, {.ID = "newsrc", .Title = "New"}));
  EXPECT_EQ(raw.Int("SELECT extra_schema IS NULL FROM sources WHERE id = 'newsrc'"), 1);
  EXPECT_EQ(store_->GetSource(bg_, "newsrc")->ExtraSchema, "");
}

TEST_F(ObservationsTest, UpsertSourceRefusesBadInput) {
  struct Case {
    model::Source src;
    std::string want;
  };
  // "Window" fails on its capital and the empty id fails outright. "{" is not complete JSON.
  std::vector<Case> cases = {
      {{.ID = "Window"}, "invalid source id \"Window\""},
      {{.ID = ""}, "invalid source id \"\""},
      {{.ID = "git", .ExtraSchema = "{"}, "extra_schema is not valid JSON"},
  };
  for (const auto& c : cases) {
    auto st = store_->UpsertSource(bg_, c.src);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
  // No source row exists, so none of the refused calls wrote anything.
  EXPECT_EQ(store_->ListSources(bg_)->size(), 0u);
}

TEST_F(ObservationsTest, MissingRowsAreErrNotFound) {
  Insert(Obs(1, "window"));
  EXPECT_TRUE(Is(store_->GetObservation(bg_, 999), ErrNotFound));
  EXPECT_TRUE(Is(store_->GetSource(bg_, "nosuch"), ErrNotFound));
}

TEST_F(ObservationsTest, ListSourcesCountsAndNewestTimes) {
  EXPECT_TRUE(store_->ListSources(bg_)->empty());
  ASSERT_TRUE(store_->UpsertSource(bg_, {.ID = "b-empty", .Title = "B"}));
  Insert(Obs(5000, "c"));
  Insert(Obs(9000, "c"));
  // Inserted out of time order. LastTS has to be the largest time (9000), not the time of the last
  // insert.
  Insert(Obs(7000, "c"));
  Insert(Obs(1000, "a"));

  auto list = store_->ListSources(bg_);
  ASSERT_TRUE(list) << list.error().Message();
  // Sources are listed by id. b-empty is included even though it has no observations.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, "a");
  EXPECT_EQ((*list)[0].ObservationCount, 1);
  EXPECT_EQ((*list)[0].LastTS, *Time::FromUnixMilli(1000));
  EXPECT_EQ((*list)[1].ID, "b-empty");
  EXPECT_EQ((*list)[1].Title, "B");
  EXPECT_EQ((*list)[1].ObservationCount, 0);
  EXPECT_FALSE((*list)[1].LastTS.has_value());
  EXPECT_EQ((*list)[2].ID, "c");
  EXPECT_EQ((*list)[2].ObservationCount, 3);
  EXPECT_EQ((*list)[2].LastTS, *Time::FromUnixMilli(9000));
}

TEST_F(ObservationsTest, CountsAndMaxIDs) {
  auto ids = store_->MaxIDs(bg_);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ(*store_->CountObservations(bg_), 0);
  Insert(Obs(1, "window"));
  int64_t last = Insert(Obs(2, "window"));
  model::Classification c{.ObservationID = last, .Provider = "p"};
  ASSERT_TRUE(store_->InsertClassification(bg_, c));
  // Both ids come from separate tables, and each is the last one written.
  EXPECT_EQ(*store_->MaxIDs(bg_), std::make_pair(last, c.ID));
  EXPECT_EQ(*store_->CountObservations(bg_), 2);
}

TEST_F(ObservationsTest, ListLimits) {
  // 1200 rows, more than any limit tested. A limit of 0 or -3 gives 50 rows, 5000 is cut to 1000,
  // and 7 gives 7.
  Bulk("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
       "INSERT INTO observations (ts, source, kind) SELECT i, 'window', 'focus' FROM n");
  for (auto [limit, want] : std::vector<std::pair<int, size_t>>{{0, 50}, {-3, 50}, {5000, 1000}, {7, 7}}) {
    EXPECT_EQ(Ids({.Limit = limit}).size(), want) << "limit " << limit;
  }
}

TEST_F(ObservationsTest, ListOrderFiltersAndPaging) {
  int64_t a = Insert(Obs(1000, "window", "a"));
  int64_t b = Insert(Obs(2000, "window", "b"));
  int64_t c = Insert(Obs(2000, "window", "c"));  // same time, higher id first
  int64_t d = Insert(Obs(3000, "git", "d"));
  int64_t e = Insert(Obs(4000, "window", "e"));

  // Newest time first. For equal times, the higher id comes first, so c comes before b.
  EXPECT_EQ(Ids({}), (std::vector<int64_t>{e, d, c, b, a}));
  EXPECT_EQ(Ids({.Source = "window"}), (std::vector<int64_t>{e, c, b, a}));
  // The From bound is included and the To bound is excluded, so e at 4000 is left out.
  EXPECT_EQ(Ids({.From = *Time::FromUnixMilli(2000), .To = *Time::FromUnixMilli(4000)}),
            (std::vector<int64_t>{d, c, b}));
  EXPECT_EQ(Ids({.Source = "window", .From = *Time::FromUnixMilli(2000)}), (std::vector<int64_t>{e, c, b}));

  // Paging continues after the last observation seen.
  EXPECT_EQ(Ids({.Limit = 2}), (std::vector<int64_t>{e, d}));
  // The page starts after the cursor row d, in the same order as the full list.
  EXPECT_EQ(Ids({.BeforeID = d, .Limit = 2}), (std::vector<int64_t>{c, b}));
  // An import stored later with an older time has a higher id; the page
  // after c still shows it, in its place by time.
  int64_t late = Insert(Obs(1500, "window", "imported"));
  // late has the highest id but time 1500, so it appears between b (2000) and a (1000).
  EXPECT_EQ(Ids({.BeforeID = c}), (std::vector<int64_t>{b, late, a}));
  EXPECT_EQ(Ids({.BeforeID = late}), (std::vector<int64_t>{a}));
  EXPECT_EQ(Ids({}), (std::vector<int64_t>{e, d, c, b, late, a}));
  // A cursor whose observation is gone goes on from the one below it by id,
  // included (b here): the answer the id bound gave while ids followed time.
  RawDB(path_).Exec("DELETE FROM observations WHERE id = " + std::to_string(c));
  EXPECT_EQ(Ids({.BeforeID = c}), (std::vector<int64_t>{b, late, a}));
  // No row has this id, so the list goes on from the highest id below it, which is late, and
  // includes it.
  EXPECT_EQ(Ids({.BeforeID = late + 5}), (std::vector<int64_t>{late, a}));
  // a is the last row in order, so nothing follows it.
  EXPECT_EQ(Ids({.BeforeID = a}), (std::vector<int64_t>{}));
}

TEST_F(ObservationsTest, PagingByBeforeIDSeesEveryRowOnceWhateverTheIdOrder) {
  // 128 rows whose ids run against time in blocks, as imports of the past
  // leave them, with runs of equal times.
  Bulk("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 127) "
       "INSERT INTO observations (ts, source, kind) SELECT ((i * 37) % 128) / 2 * 1000, 'window', "
       "'focus' FROM n");
  std::vector<int64_t> seen;
  // A cursor of 0 is the first page. Ten-row pages cover 128 rows in 13 pages, and the page limit
  // of 100 stops the loop if it never ends.
  int64_t cursor = 0;
  for (int page = 0; page < 100; ++page) {
    std::vector<int64_t> ids = Ids({.BeforeID = cursor, .Limit = 10});
    if (ids.empty()) break;
    seen.insert(seen.end(), ids.begin(), ids.end());
    cursor = ids.back();
  }
  // The pages joined together must equal one full listing, with no row missed or repeated.
  EXPECT_EQ(seen, Ids({.Limit = 1000}));
  EXPECT_EQ(seen.size(), 128u);
}

TEST_F(ObservationsTest, Search) {
  auto title = [&](std::string t, std::string extra = "") { return Insert(Obs(1000, "window", t, extra)); };
  int64_t ru_lower = title("план: отчёт за май");
  int64_t ru_upper = title("ОТЧЁТ ГОДОВОЙ");
  int64_t ru_title = title("Отчёт");
  int64_t ru_private = title("отчёт secret", R"({"private":true})");
  int64_t pct = title("50% done");
  title("500 done");
  int64_t under = title("a_b file");
  title("axb file");
  int64_t backslash = title(R"(C:\temp)");
  title("C:temp");
  int64_t pid = title("shell", R"({"pid":42})");
  int64_t pid_public = title("other", R"({"pid":1,"private":false})");
  title("hidden", R"({"pid":2,"private":1})");
  int64_t by_app = Insert(Obs(1000, "window", "x", "", "Quarterly Planner"));
  // This observation matches only through the Activity of a classification whose Error is set.
  int64_t by_activity = title("y");
  model::Classification failed{.ObservationID = by_activity, .Provider = "p", .Activity = "writing the quarterly memo",
                               .Error = "timeout"};
  ASSERT_TRUE(store_->InsertClassification(bg_, failed));

  auto sorted = [&](std::string search) {
    auto ids = Ids({.Search = search});
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  struct Case {
    std::string search;
    std::vector<int64_t> want;
  };
  // The cases show that search ignores case in Cyrillic, and that %, _ and a backslash match as
  // literal characters. "pid" matches text in extra. "QUARTERLY" matches both the app and a
  // classification's activity. Rows marked private by extra are not matched: ru_private and
  // "hidden" are left out, while private:false is kept.
  std::vector<Case> cases = {
      {"Отчёт", {ru_lower, ru_upper, ru_title}},
      {"отчёт", {ru_lower, ru_upper, ru_title}},
      {"50%", {pct}},
      {"a_b", {under}},
      {R"(C:\temp)", {backslash}},
      {"pid", {pid, pid_public}},
      {"QUARTERLY", {by_app, by_activity}},
      {"nothing like it", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sorted(c.search), c.want) << c.search;
  }
  // Private observations are listed without a search.
  auto all = Ids({.Limit = 100});
  EXPECT_NE(std::find(all.begin(), all.end(), ru_private), all.end());
}

TEST_F(ObservationsTest, KnownExtraValuesInChunks) {
  Bulk("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
       "INSERT INTO observations (ts, source, kind, extra) "
       "SELECT i, 'git', 'commit', json_object('sha', 'v' || i) FROM n; "
       "INSERT INTO observations (ts, source, kind, extra) VALUES "
       "(1, 'git', 'commit', '{\"sha\":5}'), (1, 'window', 'focus', '{\"sha\":\"w1\"}')");

  // A smaller variable limit than any build has: a query with more than the
  // source and 500 values would fail.
  int queries = 0;
  // Counts only the statements whose SQL starts with the extra-values query. ctx points at
  // queries.
  auto trace = [](unsigned, void* ctx, void* p, void*) -> int {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
    if (sql && std::string_view(sql).starts_with("SELECT DISTINCT json_extract")) ++*static_cast<int*>(ctx);
    return 0;
  };
  ASSERT_TRUE(store_->ReadTx(bg_, [&](sqlite3* db) {
    // 501 parameters is exactly the source plus one chunk of 500.
    sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, 501);
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, trace, &queries);
    return OK();
  }));

  std::vector<std::string> values;
  // 7 and 1300 share no factor, so the 1201 values are all different. Those numbered above 1200
  // were never stored.
  for (int i = 0; i < 1201; ++i) values.push_back("v" + std::to_string(i * 7 % 1300));
  values[3] = "5";   // stored as a JSON number only
  values[4] = "w1";  // stored by another source only
  auto got = store_->KnownExtraValues(bg_, "git", "sha", values);
  ASSERT_TRUE(got) << got.error().Message();
  // 1201 values split into chunks of 500, 500 and 201.
  EXPECT_EQ(queries, 3);
  std::set<std::string> want;
  for (const auto& v : values) {
    if (v != "5" && v != "w1" && std::stoi(v.substr(1)) <= 1200) want.insert(v);
  }
  EXPECT_EQ(*got, want);

  queries = 0;
  EXPECT_TRUE(store_->KnownExtraValues(bg_, "git", "sha", {})->empty());
  for (std::string field : std::vector<std::string>{"Key", "a-b", "", "1x", std::string(65, 'a')}) {
    auto bad = store_->KnownExtraValues(bg_, "git", field, {"v1"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "invalid extra field \"" + field + "\"");
  }
  // The empty list and the bad fields all return before any query runs.
  EXPECT_EQ(queries, 0);
  // The longest valid name, starting with an underscore, is accepted. No row has that field, so
  // the set is empty.
  EXPECT_EQ(*store_->KnownExtraValues(bg_, "git", "_" + std::string(63, 'a'), {"v1"}), std::set<std::string>{});
  ASSERT_TRUE(store_->ReadTx(bg_, [](sqlite3* db) {
    // Clears the trace so the callback stops using queries, a local of this test.
    sqlite3_trace_v2(db, 0, nullptr, nullptr);
    return OK();
  }));
}

// A key counts for the item of its row's time only: the same visit id that
// a recreated history gave out again, at another time, is a new item.
TEST_F(ObservationsTest, KnownExtraValuesAtMatchValueAndTime) {
  Bulk("INSERT OR IGNORE INTO sources (id, created_at, updated_at) VALUES ('browser', 0, 0); "
       "INSERT INTO observations (ts, source, kind, extra) VALUES "
       "(1000, 'browser', 'visit', '{\"visit_key\":\"chrome:Default:1\"}'), "
       "(5000, 'browser', 'visit', '{\"visit_key\":\"chrome:Default:1\"}'), "
       "(2000, 'browser', 'visit', '{\"visit_key\":\"chrome:Default:2\"}'), "
       "(3000, 'window', 'focus', '{\"visit_key\":\"chrome:Default:3\"}')");
  auto at = [](std::string v, int64_t ms) { return std::pair{std::move(v), *Time::FromUnixMilli(ms)}; };
  // A time with a fraction of a millisecond is the row its truncation made.
  auto sub_ms = std::pair{std::string("chrome:Default:2"), Time::FromUnixNano(2000'999'999)};
  auto got = store_->KnownExtraValuesAt(bg_, "browser", "visit_key",
                                        {at("chrome:Default:1", 1000), at("chrome:Default:1", 4000),
                                         at("chrome:Default:1", 5000), sub_ms, at("chrome:Default:2", 2001),
                                         at("chrome:Default:3", 3000), at("chrome:Default:9", 1000)});
  ASSERT_TRUE(got) << got.error().Message();
  // Key 1 is stored at 1000 and 5000 but not at 4000. 2001 is not 2000. Key 3 is stored under
  // another source, and key 9 is not stored at all.
  EXPECT_EQ(*got, (std::vector<bool>{true, false, true, true, false, false, false}));

  EXPECT_TRUE(store_->KnownExtraValuesAt(bg_, "browser", "visit_key", {})->empty());
  auto bad = store_->KnownExtraValuesAt(bg_, "browser", "Key", {at("x", 1)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid extra field \"Key\"");

  // More distinct values than one query binds.
  std::vector<std::pair<std::string, Time>> many;
  // 1202 distinct values are split across three queries. Only the last pair matches a stored row.
  for (int i = 0; i < 1201; ++i) many.push_back(at("x" + std::to_string(i), i));
  many.push_back(at("chrome:Default:2", 2000));
  got = store_->KnownExtraValuesAt(bg_, "browser", "visit_key", many);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(std::count(got->begin(), got->end(), true), 1);
  EXPECT_TRUE(got->back());
}

TEST_F(ObservationsTest, ObservationTimes) {
  Insert(Obs(3000, "window"));
  Insert(Obs(1000, "window"));
  Insert(Obs(2000, "git"));
  Insert(Obs(2000, "window"));
  Insert(Obs(4000, "window"));
  auto got = store_->ObservationTimes(bg_, "window", *Time::FromUnixMilli(1000), *Time::FromUnixMilli(4000));
  ASSERT_TRUE(got);
  // The git row at 2000 and the window row at 4000 (the excluded upper bound) are left out.
  EXPECT_EQ(*got, (std::vector<Time>{*Time::FromUnixMilli(1000), *Time::FromUnixMilli(2000),
                                     *Time::FromUnixMilli(3000)}));
}

TEST_F(ObservationsTest, UnclassifiedScreenshots) {
  auto shot = [&](int64_t ts, std::string ref) {
    auto o = Obs(ts, "window");
    o.ScreenshotRef = std::move(ref);
    return Insert(o);
  };
  int64_t late = shot(3000, "c.jpg");
  int64_t early = shot(2000, "b.jpg");
  int64_t tie = shot(2000, "b2.jpg");
  shot(2500, "");             // no screenshot
  int64_t failed = shot(2600, "f.jpg");
  // failed and done are left out of the results below, even though one classification has only an
  // error.
  int64_t done = shot(2700, "d.jpg");
  shot(999, "before.jpg");
  shot(4000, "at-end.jpg");  // the upper bound is exclusive
  model::Classification f{.ObservationID = failed, .Provider = "p", .Error = "boom"};
  model::Classification ok{.ObservationID = done, .Provider = "p", .Category = "coding"};
  ASSERT_TRUE(store_->InsertClassification(bg_, f));
  ASSERT_TRUE(store_->InsertClassification(bg_, ok));

  auto ids = [&](int limit) {
    auto list = store_->UnclassifiedScreenshots(bg_, *Time::FromUnixMilli(1000), *Time::FromUnixMilli(4000), limit);
    EXPECT_TRUE(list);
    std::vector<int64_t> out;
    for (const auto& o : *list) out.push_back(o.ID);
    return out;
  };
  // A limit of 0 uses the default. early and tie share a time and come in id order, oldest time
  // first.
  EXPECT_EQ(ids(0), (std::vector<int64_t>{early, tie, late}));
  EXPECT_EQ(ids(2), (std::vector<int64_t>{early, tie}));
}

TEST_F(ObservationsTest, ObservationsAfter) {
  std::vector<int64_t> ids;
  // Times fall as ids rise. The two rows returned follow ids[1] by id, not by time.
  for (int i = 0; i < 5; ++i) ids.push_back(Insert(Obs(5000 - i, "window")));
  auto got = store_->ObservationsAfter(bg_, ids[1], 2);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ID, ids[2]);
  EXPECT_EQ((*got)[1].ID, ids[3]);
  // Nothing has an id above the last insert, so the result is empty.
  EXPECT_TRUE(store_->ObservationsAfter(bg_, ids[4], 10)->empty());
}

}  // namespace
}  // namespace qor::store
