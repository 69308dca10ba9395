// Classifications, timeline rows, task summaries and pauses.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <tuple>

#include "internal/store/sqlite.hpp"
#include "internal/store/store.hpp"
#include "internal/store/testutil_test.hpp"

namespace qor::store {
namespace {

using testing::MustOpen;
using testing::Obs;
using testing::TempDir;

// Fixture for the store tests: SetUp opens a store on "qor.db" inside the fixture's temporary
// directory. The helpers insert observations and classifications and record a non-fatal failure,
// with the store's message, when an insert fails.
class ClassificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = MustOpen(dir_.Join("qor.db"));
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a null
    // store_.
    ASSERT_TRUE(store_);
  }
  // Returns o.ID as InsertObservation left it, so callers get the new row's id. Because the check
  // is EXPECT rather than ASSERT, a failed insert still returns whatever o.ID held.
  int64_t Insert(model::Observation o) {
    auto st = store_->InsertObservation(bg_, o);
    EXPECT_TRUE(st) << st.error().Message();
    return o.ID;
  }
  // Activity is "act " followed by the timestamp, so a test can tell which classification a
  // timeline row took; for example, ts 200 yields "act 200". Provider, model and confidence 0.5
  // are fixed, and an empty error marks the classification as successful.
  int64_t Classify(int64_t obs, int64_t ts_ms, std::string category, std::string error = "",
                   std::optional<std::string> task = std::nullopt) {
    model::Classification c{.ObservationID = obs,
                            .TS = *Time::FromUnixMilli(ts_ms),
                            .Provider = "builtin",
                            .Model = "m",
                            .Category = std::move(category),
                            .Activity = "act " + std::to_string(ts_ms),
                            .TaskID = std::move(task),
                            .Confidence = 0.5,
                            .Error = std::move(error)};
    auto st = store_->InsertClassification(bg_, c);
    EXPECT_TRUE(st) << st.error().Message();
    return c.ID;
  }

  TempDir dir_;
  std::unique_ptr<Store> store_;
  Context bg_;
};

// The +02:00 offset is shifted to UTC and the fraction is cut to milliseconds, not rounded. So
// 14:00:00.1239+02:00 becomes 12:00:00.123Z, both on the struct and on the row read back.
TEST_F(ClassificationsTest, InsertNormalisesTimeAndRoundTrips) {
  int64_t obs = Insert(Obs(1000, "window"));
  model::Classification c{.ObservationID = obs, .Provider = "external", .Category = "coding"};
  c.TS = *Time::Parse("2024-05-01T14:00:00.1239+02:00");
  ASSERT_TRUE(store_->InsertClassification(bg_, c));
  EXPECT_GT(c.ID, 0);
  // The insert writes the normalised time back into c, along with the new id checked above.
  EXPECT_EQ(c.TS.Format(), "2024-05-01T12:00:00.123Z");

  auto got = store_->ClassificationsFor(bg_, {obs});
  ASSERT_TRUE(got);
  ASSERT_EQ((*got)[obs].size(), 1u);
  const auto& r = (*got)[obs][0];
  EXPECT_EQ(r.ID, c.ID);
  EXPECT_EQ(r.TS.Format(), "2024-05-01T12:00:00.123Z");
  EXPECT_EQ(r.Provider, "external");
  EXPECT_FALSE(r.TaskID.has_value());  // NULL stays absent
  // Extra was left empty on insert and reads back as "{}".
  EXPECT_EQ(r.Extra, "{}");

  // A zero time becomes now.
  Time before = Time::Now().TruncateMilli();
  model::Classification now{.ObservationID = obs, .Provider = "p", .TaskID = "ABC-1", .Extra = R"({"k":1})"};
  ASSERT_TRUE(store_->InsertClassification(bg_, now));
  // before was cut to whole milliseconds, so this holds even though the stored time has no
  // sub-millisecond part.
  EXPECT_GE(now.TS, before);
  EXPECT_LE(now.TS, Time::Now());
  // Only rows with an id after c.ID come back; c itself is excluded and the newer row is the
  // single result. TaskID, Extra and the filled-in time survive the round trip.
  auto after = store_->ClassificationsAfter(bg_, c.ID, 10);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].TaskID, "ABC-1");
  EXPECT_EQ((*after)[0].Extra, R"({"k":1})");
  EXPECT_EQ((*after)[0].TS, now.TS);
}

// An empty id list gives an empty map. Ids with no classifications (bare) or no observation (999)
// get no entry, and the repeated id a yields its rows once. Within a, rows sort by time and then
// by id: a1 at 100 comes first, then a2 and a3, which share 500 and go in insertion order.
TEST_F(ClassificationsTest, ClassificationsForGroupsOldestFirst) {
  EXPECT_TRUE(store_->ClassificationsFor(bg_, {})->empty());
  int64_t a = Insert(Obs(1000, "window"));
  int64_t b = Insert(Obs(2000, "window"));
  int64_t bare = Insert(Obs(3000, "window"));
  int64_t a2 = Classify(a, 500, "coding");
  // a1 has an error and an empty category, yet it is still returned here.
  int64_t a1 = Classify(a, 100, "", "boom");  // failed ones count too
  int64_t a3 = Classify(a, 500, "writing");
  int64_t b1 = Classify(b, 10, "unknown");

  auto got = store_->ClassificationsFor(bg_, {a, bare, b, a, 999});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), 2u);
  EXPECT_EQ(got->count(bare), 0u);
  std::vector<int64_t> ids;
  for (const auto& c : (*got)[a]) ids.push_back(c.ID);
  EXPECT_EQ(ids, (std::vector<int64_t>{a1, a2, a3}));
  ASSERT_EQ((*got)[b].size(), 1u);
  EXPECT_EQ((*got)[b][0].ID, b1);
}

// With 1201 ids and a parameter limit of 500, the ids must be bound in at least three batches
// (500, 500, 201). The classified ids sit in the first, second and third batch, and all three must
// come back.
TEST_F(ClassificationsTest, ClassificationsForManyIdsBindsInChunks) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 1201; ++i) ids.push_back(Insert(Obs(i, "window")));
  Classify(ids[0], 1, "coding");
  Classify(ids[700], 1, "coding");
  Classify(ids[1200], 1, "coding");
  // Lowers SQLite's bound-parameter limit to 500 on the connection ReadTx hands over; the read
  // below relies on that limit being in force.
  ASSERT_TRUE(store_->ReadTx(bg_, [](sqlite3* db) {
    sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, 500);
    return OK();
  }));
  auto got = store_->ClassificationsFor(bg_, ids);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), 3u);
  EXPECT_EQ(got->count(ids[700]), 1u);
}

// For each observation, the row takes the newest classification that has no error and a non-empty
// category; "unknown" counts as usable. Equal times go to the higher id, and the insertion order
// of classifications doesn't matter. The range is [500, 3000), so the rows at 499 and 3000 are
// left out.
TEST_F(ClassificationsTest, TimelineRowsTakeNewestUsableClassification) {
  int64_t mixed = Insert(Obs(1000, "window", "mixed", R"({"branch":"main"})", "Editor"));
  Classify(mixed, 100, "unknown");
  Classify(mixed, 200, "coding", "", "ABC-12");
  Classify(mixed, 300, "writing", "model timed out");  // failed: passed over
  Classify(mixed, 150, "");                            // no category: passed over

  int64_t tie = Insert(Obs(1000, "window", "tie", R"({"private":true})"));
  Classify(tie, 100, "meetings");
  Classify(tie, 100, "browsing");  // same time, higher id wins

  int64_t older_newer = Insert(Obs(2000, "git", "order", R"({"branch":null,"private":false})"));
  Classify(older_newer, 900, "coding");
  Classify(older_newer, 800, "writing");  // stored later but older

  int64_t failed_only = Insert(Obs(2000, "window", "failed", R"({"private":1})"));
  Classify(failed_only, 100, "coding", "boom");

  int64_t none = Insert(Obs(500, "window", "none"));
  Insert(Obs(3000, "window", "at the end"));  // the upper bound is exclusive
  Insert(Obs(499, "window", "before"));

  auto rows = store_->TimelineRows(bg_, *Time::FromUnixMilli(500), *Time::FromUnixMilli(3000));
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 5u);
  const auto& r = *rows;
  // The counting read, which takes the newest of each row's classifications
  // itself, takes the same ones.
  std::vector<std::tuple<int64_t, bool, std::string, std::string, std::string, double>> counting;
  // With an empty list of counted sources, every row goes to the callback and counts gets nothing
  // to tally.
  std::vector<std::vector<RowCount>> counts;
  ASSERT_TRUE(store_->ForEachTimelineRowCounting(
      bg_, {*Time::FromUnixMilli(500), *Time::FromUnixMilli(3000)}, {},
      [&](TimelineRow& row) -> Status {
        counting.emplace_back(row.ID, row.Classified, row.Category, row.Activity, row.TaskID, row.Confidence);
        return OK();
      },
      counts));
  // The two reads must agree on every classification field, row by row.
  ASSERT_EQ(counting.size(), r.size());
  for (size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(counting[i], std::tuple(r[i].ID, r[i].Classified, r[i].Category, r[i].Activity, r[i].TaskID,
                                      r[i].Confidence));
  }
  std::vector<int64_t> order;
  for (const auto& row : r) order.push_back(row.ID);
  // Rows sort by observation time and then by insertion id: mixed before tie at 1000, and
  // older_newer before failed_only at 2000.
  EXPECT_EQ(order, (std::vector<int64_t>{none, mixed, tie, older_newer, failed_only}));

  // none has no classifications, so the row is unclassified with an empty category.
  EXPECT_FALSE(r[0].Classified);
  EXPECT_EQ(r[0].Category, "");

  EXPECT_TRUE(r[1].Classified);
  EXPECT_EQ(r[1].Category, "coding");
  EXPECT_EQ(r[1].Activity, "act 200");
  EXPECT_EQ(r[1].TaskID, "ABC-12");
  EXPECT_DOUBLE_EQ(r[1].Confidence, 0.5);
  // Branch comes from extra and App and Title from the observation, alongside the chosen
  // classification's fields.
  EXPECT_EQ(r[1].Branch, "main");
  EXPECT_EQ(r[1].App, "Editor");
  EXPECT_EQ(r[1].Title, "mixed");
  EXPECT_EQ(r[1].Kind, "focus");
  EXPECT_EQ(r[1].TS, *Time::FromUnixMilli(1000));
  EXPECT_FALSE(r[1].Private);

  EXPECT_EQ(r[2].Category, "browsing");
  // private true in extra sets Private, and a classification without a task id gives "" rather
  // than an absent value.
  EXPECT_TRUE(r[2].Private);
  EXPECT_EQ(r[2].TaskID, "");

  EXPECT_EQ(r[3].Category, "coding");
  EXPECT_EQ(r[3].Source, "git");
  // A JSON null branch reads as "", and private false reads as false.
  EXPECT_EQ(r[3].Branch, "");
  EXPECT_FALSE(r[3].Private);

  // failed_only's only classification carries an error, so classification fields stay zeroed.
  // Private is still read from extra, where the integer 1 counts as true.
  EXPECT_FALSE(r[4].Classified);
  EXPECT_EQ(r[4].Category, "");
  EXPECT_EQ(r[4].Activity, "");
  EXPECT_DOUBLE_EQ(r[4].Confidence, 0);
  EXPECT_TRUE(r[4].Private);
}

// branch and private are what json_extract makes of extra, whichever keys
// the text could hold: written with an escape, nested, or only the words in
// a value.
TEST_F(ClassificationsTest, TimelineRowsReadBranchAndPrivateFromExtra) {
  // want holds the pair the store must produce. nullopt marks escaped key names, where the test
  // only requires agreement with SQLite's own reading.
  struct Case {
    std::string extra;
    std::optional<std::pair<std::string, bool>> want;  // none: as json_extract reads escapes
  };
  // Only top-level keys count, and words inside a value count for nothing. A numeric branch
  // becomes its text ("7"). Private holds only when json_extract yields 1, so the string "true" is
  // false.
  const std::vector<Case> cases = {
      {"{}", std::pair{"", false}},
      {R"({"branch":"main","private":true})", std::pair{"main", true}},
      {R"({"br\u0061nch":"escaped","priv\u0061te":true})", std::nullopt},
      {R"({"a":{"branch":"nested","private":true}})", std::pair{"", false}},
      {R"({"note":"branch private \\ both"})", std::pair{"", false}},
      {R"({"branch":7,"private":1})", std::pair{"7", true}},
      {R"({"private":"true","branch":null})", std::pair{"", false}},
      {R"({"url":"https://example.test/a"})", std::pair{"", false}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Insert(Obs(1000 + static_cast<int64_t>(i), "window", "row " + std::to_string(i), cases[i].extra));
  }
  auto rows = store_->TimelineRows(bg_, *Time::FromUnixMilli(0), *Time::FromUnixMilli(5000));
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].extra);
    std::pair<std::string, bool> plain;
    // The reference pair comes from the same SQL for each case. COALESCE turns a missing or null
    // branch into '', and IS 1 is false for null and for strings.
    auto st = store_->ReadTx(bg_, [&](sqlite3* db) -> Status {
      QOR_ASSIGN_OR_RETURN(
          Stmt s, Stmt::Prepare(db, "SELECT COALESCE(json_extract(?1, '$.branch'), ''), json_extract(?1, '$.private') IS 1"));
      s.Bind(1, cases[i].extra);
      QOR_ASSIGN_OR_RETURN(bool row, s.Step());
      if (row) plain = {s.Text(0), s.Int(1) != 0};
      return OK();
    });
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(std::pair((*rows)[i].Branch, (*rows)[i].Private), plain);
    if (cases[i].want) {
      EXPECT_EQ(plain, *cases[i].want);
    }
  }
}

// The store reads plain extras itself and hands the rest to json_extract:
// on both sides of that line the row holds what json_extract makes of the
// text (first of two equal keys, blanks, literals and numbers as branch,
// private as a fraction or exponent, escapes anywhere, nested containers).
TEST_F(ClassificationsTest, TimelineRowsReadExtraAsJsonExtractDoes) {
  // Each extra is checked against json_extract's reading of the same text, whichever way the store
  // takes for it. The list mixes whitespace, duplicate keys, literals and numbers as branch,
  // non-integer forms of one, nested containers, unicode and escapes.
  const std::vector<std::string> extras = {
      R"({"pid":1003,"branch":"feature/PROJ-12"})",
      " { \"branch\" : \"spaced\" ,\n\t\"private\" :\rtrue } ",
      R"({"branch":"first","branch":"second","private":false,"private":true})",
      R"({"branch":true,"private":1})",
      R"({"branch":false,"private":"x"})",
      R"({"private":1.0})",
      R"({"private":10e-1})",
      R"({"private":-0,"branch":"z"})",
      R"({"branch":12})",
      R"({"branch":-1.5e+3,"private":1e0})",
      R"({"branch":12345678901234567890,"private":2})",
      R"({"branch":{"a":[1,"x}]",{"b":null}]},"private":[true]})",
      R"({"branch":[],"private":{}})",
      R"({"branch":"","private":"1"})",
      R"({"branch":"ünï ☃ – PROJ-9"})",
      R"({"x":"branch","y":"private"})",
      R"({"nested":{"branch":"no","private":true},"branch":"yes"})",
      R"({"private":null,"branch":null})",
      R"({"branch":"a\"b","private":true})",
      R"({"private":true,"note":"caf\u00e9"})",
      R"({"private":1})",
  };
  for (size_t i = 0; i < extras.size(); ++i) {
    Insert(Obs(1000 + static_cast<int64_t>(i), "window", "row " + std::to_string(i), extras[i]));
  }
  auto rows = store_->TimelineRows(bg_, *Time::FromUnixMilli(0), *Time::FromUnixMilli(5000));
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), extras.size());
  for (size_t i = 0; i < extras.size(); ++i) {
    SCOPED_TRACE(extras[i]);
    std::pair<std::string, bool> want;
    auto st = store_->ReadTx(bg_, [&](sqlite3* db) -> Status {
      QOR_ASSIGN_OR_RETURN(
          Stmt s, Stmt::Prepare(db, "SELECT COALESCE(json_extract(?1, '$.branch'), ''), json_extract(?1, '$.private') IS 1"));
      s.Bind(1, extras[i]);
      QOR_ASSIGN_OR_RETURN(bool row, s.Step());
      if (row) want = {s.Text(0), s.Int(1) != 0};
      return OK();
    });
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(std::pair((*rows)[i].Branch, (*rows)[i].Private), want);
  }
  // Fixed expectations on top of the comparison: row 0 keeps the slash in its branch, row 2 takes
  // the first of each duplicate key, and row 16 ignores the nested object's keys.
  EXPECT_EQ((*rows)[0].Branch, "feature/PROJ-12");
  EXPECT_EQ((*rows)[2].Branch, "first");
  EXPECT_FALSE((*rows)[2].Private);
  EXPECT_EQ((*rows)[16].Branch, "yes");
  EXPECT_FALSE((*rows)[16].Private);
}

// Every field of a streamed row is written afresh, whatever the callback
// left in it; a callback's error ends the query and the store stays usable.
TEST_F(ClassificationsTest, ForEachTimelineRowGivesTheListsRows) {
  // Four observations in one range, two of them classified; the one at 1300 has an empty title and
  // app.
  int64_t a = Insert(Obs(1000, "window", "a", R"({"branch":"main","private":true})", "Editor"));
  Classify(a, 100, "coding", "", "ABC-1");
  Insert(Obs(1100, "git", "b"));
  int64_t c = Insert(Obs(1200, "window", "c", "{}", "Term"));
  Classify(c, 100, "writing");
  Insert(Obs(1300, "window", "", "{}", ""));

  // The key covers every TimelineRow field, so a comparison catches a stale value in any of them.
  auto key = [](const TimelineRow& r) {
    return std::tuple(r.ID, r.TS, r.Source, r.Kind, r.App, r.Title, r.Branch, r.Private, r.Classified, r.Category,
                      r.Activity, r.TaskID, r.Confidence);
  };
  auto list = store_->TimelineRows(bg_, *Time::FromUnixMilli(0), *Time::FromUnixMilli(5000));
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 4u);

  std::vector<TimelineRow> got;
  // Each row is copied before the callback overwrites it with junk. Any field the store did not
  // set on the next row would then show up as "junk", -1 or 9 in got and fail the comparison with
  // the list.
  auto st = store_->ForEachTimelineRow(bg_, *Time::FromUnixMilli(0), *Time::FromUnixMilli(5000), [&](TimelineRow& r) {
    got.push_back(r);
    r = TimelineRow{.ID = -1, .TS = *Time::FromUnixMilli(-1), .Source = "junk", .Kind = "junk", .App = "junk",
                    .Title = "junk", .Branch = "junk", .Private = true, .Classified = true, .Category = "junk",
                    .Activity = "junk", .TaskID = "junk", .Confidence = 9};
    return OK();
  });
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(got.size(), list->size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(key(got[i]), key((*list)[i])) << "row " << i;

  // The callback fails on the second row. The read must stop there with exactly two calls and
  // return that same error, and a later TimelineRows still sees all four rows.
  const Error stop = Error::Sentinel("stop here");
  int calls = 0;
  st = store_->ForEachTimelineRow(bg_, *Time::FromUnixMilli(0), *Time::FromUnixMilli(5000), [&](TimelineRow&) -> Status {
    if (++calls == 2) return Fail(stop);
    return OK();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), stop));
  EXPECT_EQ(calls, 2);
  auto again = store_->TimelineRows(bg_, *Time::FromUnixMilli(0), *Time::FromUnixMilli(5000));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->size(), 4u);
}

// jira and youtrack observations supply summaries, and github ones don't, even the newer one at
// 500 keyed ABC-1. Per key, the newest non-empty summary wins, so ABC-2 passes over its entries at
// 300 (empty) and 400 (absent) and keeps "Has one". Unknown and repeated keys add nothing.
TEST_F(ClassificationsTest, TaskSummariesNewestNonEmpty) {
  EXPECT_TRUE(store_->TaskSummaries(bg_, {})->empty());
  // Each task observation has an empty title and carries its key and summary in extra.
  auto task = [&](int64_t ts, std::string source, std::string extra) { Insert(Obs(ts, source, "", extra)); };
  task(100, "jira", R"({"key":"ABC-1","summary":"Old title"})");
  task(200, "jira", R"({"key":"ABC-1","summary":"New title"})");
  task(100, "jira", R"({"key":"ABC-2","summary":"Has one"})");
  task(300, "jira", R"({"key":"ABC-2","summary":""})");  // newest is empty
  task(400, "jira", R"({"key":"ABC-2"})");               // and absent
  task(100, "youtrack", R"({"key":"YT-7","summary":"Track it"})");
  task(100, "github", R"({"key":"GH-1","summary":"Not a task source"})");
  task(500, "github", R"({"key":"ABC-1","summary":"Not a task source"})");

  auto got = store_->TaskSummaries(bg_, {"ABC-1", "ABC-2", "YT-7", "GH-1", "NONE-1", "ABC-1"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::map<std::string, std::string>{
                      {"ABC-1", "New title"}, {"ABC-2", "Has one"}, {"YT-7", "Track it"}}));

  // Many keys bind in chunks.
  std::vector<std::string> keys;
  // 1201 keys under a limit of 500 must be bound in batches. Only YT-7, the last key and so in the
  // last batch, exists.
  for (int i = 0; i < 1200; ++i) keys.push_back("K-" + std::to_string(i));
  keys.push_back("YT-7");
  ASSERT_TRUE(store_->ReadTx(bg_, [](sqlite3* db) {
    sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, 500);
    return OK();
  }));
  got = store_->TaskSummaries(bg_, keys);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{"YT-7", "Track it"}}));
}

TEST_F(ClassificationsTest, PausesFollowTheUser) {
  // m is one minute in milliseconds. t10 = 10 × 60 × m = 36,000,000 ms, which is 10:00 UTC on the
  // epoch day.
  const int64_t m = 60 * 1000;
  const int64_t t10 = 10 * 60 * m;
  auto at = [](int64_t ms) { return *Time::FromUnixMilli(ms); };
  auto paused_at = [&](int64_t ms) {
    auto p = store_->PausedAt(bg_, at(ms));
    EXPECT_TRUE(p) << p.error().Message();
    return p.value_or(false);
  };
  // Lists the pauses table in id order as "start-end", or "start-open" while end_ms is NULL.
  auto pauses = [&] {
    std::vector<std::string> out;
    EXPECT_TRUE(store_->ReadTx(bg_, [&](sqlite3* db) -> Status {
      QOR_ASSIGN_OR_RETURN(
          Stmt s, Stmt::Prepare(db, "SELECT start_ms || '-' || COALESCE(end_ms, 'open') FROM pauses ORDER BY id"));
      for (;;) {
        QOR_ASSIGN_OR_RETURN(bool row, s.Step());
        if (!row) return OK();
        out.push_back(s.Text(0));
      }
    }));
    return out;
  };

  // Resuming with nothing paused changes nothing.
  ASSERT_TRUE(store_->SyncPause(bg_, at(t10), false, std::nullopt));
  // No pause was open, so nothing is written.
  EXPECT_TRUE(pauses().empty());

  // Pause at 10:00 with no end, resume at 10:30.
  ASSERT_TRUE(store_->SyncPause(bg_, at(t10), true, std::nullopt));
  EXPECT_TRUE(paused_at(t10 + 5 * 60 * m));  // open: covers any later time
  // Resuming at 10:30 closes the open pause, with the resume time as its end.
  ASSERT_TRUE(store_->SyncPause(bg_, at(t10 + 30 * m), false, std::nullopt));
  EXPECT_EQ(pauses(), (std::vector<std::string>{std::to_string(t10) + "-" + std::to_string(t10 + 30 * m)}));
  struct Case {
    int64_t ms;
    bool want;
  };
  // A pause covers a half-open range: its start is paused and its end is not. Here 10:00 and 10:30
  // minus 1 ms are paused; 1 ms before 10:00 and 10:30 itself are not.
  for (auto c : std::vector<Case>{{t10 - 1, false}, {t10, true}, {t10 + 30 * m - 1, true}, {t10 + 30 * m, false}}) {
    EXPECT_EQ(paused_at(c.ms), c.want) << c.ms;
  }

  // Pausing again while paused changes the running pause.
  const int64_t t11 = 11 * 60 * m, t12 = 12 * 60 * m, t1030 = t10 + 30 * m;
  // At 10:31, a pause until 11:00 opens a second row. At 10:32, pausing until 12:00 moves that
  // row's end instead of adding a third, so it reads 10:31-12:00.
  ASSERT_TRUE(store_->SyncPause(bg_, at(t1030 + m), true, at(t11)));
  ASSERT_TRUE(store_->SyncPause(bg_, at(t1030 + 2 * m), true, at(t12)));
  auto p = pauses();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1], std::to_string(t1030 + m) + "-" + std::to_string(t12));
  EXPECT_TRUE(paused_at(t12 - 1));
  EXPECT_FALSE(paused_at(t12));

  // After a timed pause has run out, pausing starts a new one.
  ASSERT_TRUE(store_->SyncPause(bg_, at(t12 + m), true, std::nullopt));
  // At 12:01 the 12:00 end has passed, so a third row opens. Resuming at 12:02 closes it as
  // 12:01-12:02.
  EXPECT_EQ(pauses().size(), 3u);
  ASSERT_TRUE(store_->SyncPause(bg_, at(t12 + 2 * m), false, std::nullopt));
  EXPECT_EQ(pauses().back(), std::to_string(t12 + m) + "-" + std::to_string(t12 + 2 * m));
}

// The counting read hands over exactly TimelineRows' rows of the sources it
// does not count, in the same order (rows of several sources at one moment
// included), and counts the others per slice with private as the rows
// themselves read it, whatever the extra's spelling.
TEST_F(ClassificationsTest, CountingReadMatchesTimelineRows) {
  const std::vector<std::string> extras = {"{}", R"({"private":true})", R"({"private":false})",
                                           R"({"private":1.0})", R"({"priv\u0061te":true})", R"({"private":"true"})",
                                           R"({"private":1})"};  // seven: each source meets each
  // Each source is registered before observations refer to it.
  for (const char* id : {"aw", "browser", "git", "window"}) {
    ASSERT_TRUE(store_->UpsertSource(bg_, model::Source{.ID = id}));
  }
  int n = 0;
  // Timestamps run 1000, 1700, … 9400: 13 moments × 4 sources = 52 observations. Every third one
  // is classified at ts+1, and every sixth also gets a newer "writing" at ts+2, which the rows
  // must prefer.
  for (int64_t ts = 1000; ts < 10000; ts += 700) {
    for (const char* source : {"window", "git", "browser", "aw"}) {
      const std::string& extra = extras[static_cast<size_t>(n++) % extras.size()];
      int64_t id = Insert(Obs(ts, source, "t " + std::to_string(n), extra));
      if (n % 3 == 0) Classify(id, ts + 1, "coding", "", "ABC-" + std::to_string(n));
      if (n % 6 == 0) Classify(id, ts + 2, "writing");  // newer: two result rows for one row
    }
  }
  // The bounds make four slices: [500,3000), the empty [3000,3000), [3000,8000) and [8000,9500).
  // The last moment, 9400, falls in the final slice.
  const std::vector<Time> bounds = {*Time::FromUnixMilli(500), *Time::FromUnixMilli(3000), *Time::FromUnixMilli(3000),
                                    *Time::FromUnixMilli(8000), *Time::FromUnixMilli(9500)};
  // "absent" has no observations, so its counts stay zero in every slice.
  const std::vector<std::string> counted = {"browser", "aw", "absent"};

  auto all = store_->TimelineRows(bg_, bounds.front(), bounds.back());
  ASSERT_TRUE(all) << all.error().Message();
  auto key = [](const TimelineRow& r) {
    return std::tuple(r.ID, r.TS, r.Source, r.Kind, r.App, r.Title, r.Branch, r.Private, r.Classified, r.Category,
                      r.Activity, r.TaskID, r.Confidence);
  };
  std::vector<decltype(key(TimelineRow{}))> want_rows;
  // One vector per counted source, each with one RowCount per slice: bounds.size() - 1 = 4.
  std::vector<std::vector<RowCount>> want_counts(counted.size(), std::vector<RowCount>(bounds.size() - 1));
  for (const TimelineRow& r : *all) {
    auto c = std::find(counted.begin(), counted.end(), r.Source);
    if (c == counted.end()) {
      want_rows.push_back(key(r));
      continue;
    }
    // Picks the first slice whose upper bound is above ts. A row at 3100 is not below 3000 in
    // slice 0 or in empty slice 1, so it lands in slice 2.
    size_t slice = 0;
    while (!(r.TS < bounds[slice + 1])) ++slice;
    RowCount& w = want_counts[static_cast<size_t>(c - counted.begin())][slice];
    ++w.Rows;
    if (r.Private) ++w.Private;
  }
  // Index [0][2] is "browser" in [3000,8000).
  ASSERT_GT(want_counts[0][2].Private, 0);  // the fixture has private rows to count apart

  std::vector<decltype(key(TimelineRow{}))> got_rows;
  std::vector<std::vector<RowCount>> got_counts;
  auto st = store_->ForEachTimelineRowCounting(
      bg_, bounds, counted,
      [&](TimelineRow& r) -> Status {
        // Counts are complete before the first row reaches the callback.
        EXPECT_EQ(got_counts.size(), counted.size());  // counted before the first row
        got_rows.push_back(key(r));
        r = TimelineRow{};  // the row is the callback's to change
        return OK();
      },
      got_counts);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(got_rows, want_rows);
  EXPECT_EQ(got_counts, want_counts);

  // The callback's error ends the read and comes back.
  auto stopped = store_->ForEachTimelineRowCounting(
      bg_, bounds, counted, [](TimelineRow&) -> Status { return Fail(Error("enough")); }, got_counts);
  // The first callback error ends the read and is returned as given.
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "enough");

  // Written into the caller's rows, which hold another row's every field
  // beforehand; a row given no place is passed over with all its
  // classifications, and the next one still comes whole.
  TimelineRow junk{.ID = -1, .TS = *Time::FromUnixMilli(-1), .Source = "junk source", .Kind = "junk kind",
                   .App = "junk app", .Title = "a junk title too long to fit in place", .Branch = "junk branch",
                   .Private = true, .Classified = true, .Category = "junk category",
                   .Activity = "junk activity", .TaskID = "JUNK-1", .Confidence = 9};
  // Reserving capacity up front means push_back never reallocates, so each pointer handed to the
  // store stays valid while later rows are placed.
  std::vector<TimelineRow> placed;
  placed.reserve(want_rows.size());
  std::vector<Time> times;
  decltype(want_rows) want_placed;
  // place is asked once per uncounted row, with its time. Returning nullptr on every second call
  // makes the store skip that row. The other rows are written over copies of junk, so every field
  // must be replaced to match the even-indexed expected rows.
  st = store_->FillTimelineRowsCounting(
      bg_, bounds, counted,
      [&](Time ts) -> Result<TimelineRow*> {
        times.push_back(ts);
        if (times.size() % 2 == 0) return nullptr;
        placed.push_back(junk);
        return &placed.back();
      },
      got_counts);
  ASSERT_TRUE(st) << st.error().Message();
  // Exactly one place call per uncounted row, in order, with each row's own time.
  ASSERT_EQ(times.size(), want_rows.size());
  std::vector<decltype(key(TimelineRow{}))> got_placed;
  for (size_t i = 0; i < want_rows.size(); ++i) {
    EXPECT_EQ(times[i], std::get<1>(want_rows[i]));
    if (i % 2 == 0) want_placed.push_back(want_rows[i]);
  }
  for (const TimelineRow& r : placed) got_placed.push_back(key(r));
  EXPECT_EQ(got_placed, want_placed);
  // Skipped rows don't change the counts.
  EXPECT_EQ(got_counts, want_counts);

  stopped = store_->FillTimelineRowsCounting(
      bg_, bounds, counted, [](Time) -> Result<TimelineRow*> { return Fail(Error("no room")); }, got_counts);
  // An error from place ends the read and comes back unchanged.
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "no room");
}

// A read in parts gives each part the rows and counts of its own range, as
// one counting read over it would, all from one snapshot: a write that tries
// to land while the parts' readers start is held off until every reader has
// its snapshot, so no part sees it, whether it is refused at once or waits.
// A read-only store reads the parts one after another; an error in one part
// ends them all and comes back.
TEST_F(ClassificationsTest, PartsReadOneSnapshotWhileAWriterWaits) {
  for (const char* id : {"browser", "git", "window"}) ASSERT_TRUE(store_->UpsertSource(bg_, model::Source{.ID = id}));
  int n = 0;
  // Timestamps 1000 to 8700 in steps of 350: 23 moments × 3 sources = 69 observations. Every
  // fourth is private and every third is classified.
  for (int64_t ts = 1000; ts < 9000; ts += 350) {
    for (const char* source : {"window", "git", "browser"}) {
      int64_t id = Insert(Obs(ts, source, "t " + std::to_string(++n), n % 4 == 0 ? R"({"private":true})" : "{}"));
      if (n % 3 == 0) Classify(id, ts + 1, "coding", "", "ABC-" + std::to_string(n));
    }
  }
  auto ms = [](int64_t v) { return *Time::FromUnixMilli(v); };
  // Part 1 is empty; the others cut slices of their own.
  const std::vector<std::vector<Time>> ranges = {
      {ms(500), ms(2000), ms(4000)}, {ms(4000), ms(4100)}, {ms(4100), ms(6000), ms(6000), ms(9000)}};
  // Only "browser" is counted; the window and git rows are placed.
  const std::vector<std::string> counted = {"browser"};
  auto key = [](const TimelineRow& r) {
    return std::tuple(r.ID, r.TS, r.Source, r.Title, r.Branch, r.Private, r.Classified, r.Category, r.TaskID);
  };
  using Key = decltype(key(TimelineRow{}));
  // The expected rows and counts for each part come from a separate counting read over that part's
  // range alone.
  std::vector<std::vector<Key>> want(ranges.size());
  std::vector<std::vector<std::vector<RowCount>>> want_counts(ranges.size());
  for (size_t p = 0; p < ranges.size(); ++p) {
    ASSERT_TRUE(store_->ForEachTimelineRowCounting(
        bg_, ranges[p], counted,
        [&](TimelineRow& r) -> Status {
          want[p].push_back(key(r));
          return OK();
        },
        want_counts[p]));
  }
  // No timestamp of the form 1000 + 350k lies in [4000,4100); the nearest are 3800 and 4150.
  ASSERT_TRUE(want[1].empty());

  // Each part keeps its rows in a list of its own; done marks the end.
  struct Got {
    std::vector<TimelineRow> rows;
    bool done = false;
  };
  // Runs one read in parts over a store. Each part places rows into its own vector and marks done
  // when it ends, and fail can inject an error before any placement. The per-part checks run only
  // when the whole read succeeded.
  auto read = [&](Store& st, std::vector<Got>& got, std::function<Status(size_t)> fail = nullptr) {
    got.assign(ranges.size(), {});
    std::vector<CountingPart> parts(ranges.size());
    for (size_t p = 0; p < ranges.size(); ++p) {
      parts[p].bounds = ranges[p];
      parts[p].place = [&, p](Time) -> Result<TimelineRow*> {
        if (fail) QOR_RETURN_IF_ERROR(fail(p));
        return &got[p].rows.emplace_back();
      };
      parts[p].done = [&, p]() -> Status {
        got[p].done = true;
        return OK();
      };
    }
    Status s = st.FillTimelineRowsCountingParts(bg_, counted, parts);
    for (size_t p = 0; s && p < ranges.size(); ++p) {
      std::vector<Key> keys;
      for (const TimelineRow& r : got[p].rows) keys.push_back(key(r));
      EXPECT_EQ(keys, want[p]) << "part " << p;
      EXPECT_EQ(parts[p].counts, want_counts[p]) << "part " << p;
      EXPECT_TRUE(got[p].done) << "part " << p;
    }
    return s;
  };

  // A write into the last part's range, tried once the first reader has its
  // snapshot: at once, and by a writer that waits its turn.
  testing::RawDB probe(dir_.Join("qor.db"));
  sqlite3_busy_timeout(probe.get(), 0);
  const std::string insert =
      "INSERT INTO observations (ts, host, source, kind, app, title, screenshot_ref, extra) "
      "VALUES (7000, 'host', 'git', 'focus', '', 'late', '', '{}')";
  int probe_rc = SQLITE_OK;
  std::jthread writer;
  // The hook runs as each reader starts. When reader 0 has started, the probe tries its insert
  // right away, and a thread opens another connection whose Exec blocks until the read lets the
  // write through.
  store_->OnReaderStartedForTest([&](size_t i) {
    if (i != 0) return;
    probe_rc = sqlite3_exec(probe.get(), insert.c_str(), nullptr, nullptr, nullptr);
    writer = std::jthread([&] {
      testing::RawDB waiting(dir_.Join("qor.db"));
      waiting.Exec(insert);
    });
  });
  std::vector<Got> got;
  Status st = read(*store_, got);
  ASSERT_TRUE(st) << st.error().Message();
  // The immediate write must be refused while the readers start.
  EXPECT_EQ(probe_rc, SQLITE_BUSY);
  // Wait for the waiting writer to commit before clearing the hook and reading its row.
  writer.join();
  store_->OnReaderStartedForTest(nullptr);
  auto after = store_->TimelineRows(bg_, ms(6000), ms(9000));
  ASSERT_TRUE(after) << after.error().Message();
  // The waiting writer's row is visible now, yet the part checks above show the read did not see
  // it.
  EXPECT_EQ(std::count_if(after->begin(), after->end(), [](const TimelineRow& r) { return r.Title == "late"; }),
            probe_rc == SQLITE_OK ? 2 : 1);  // committed since, unseen by the read
  // The expected rows now lack the waiting writer's row: drop it for what follows.
  sqlite3_exec(probe.get(), "DELETE FROM observations WHERE title = 'late'", nullptr, nullptr, nullptr);

  // Reopened read-only; the parts, read one after another, must still match the expected rows and
  // counts.
  auto ro = testing::MustOpen(dir_.Join("qor.db"), true);
  ASSERT_TRUE(ro);
  st = read(*ro, got);
  ASSERT_TRUE(st) << st.error().Message();

  // A write lock held elsewhere past the busy wait leaves the single read.
  auto hurried = Open(bg_, dir_.Join("qor.db"), false, std::chrono::milliseconds(50));
  ASSERT_TRUE(hurried) << hurried.error().Message();
  probe.Exec("BEGIN IMMEDIATE");
  st = read(**hurried, got);
  probe.Exec("ROLLBACK");
  ASSERT_TRUE(st) << st.error().Message();

  // Part 2 fails on its first placement; the whole read ends with that error and the per-part
  // checks are skipped.
  st = read(*store_, got, [](size_t p) -> Status {
    if (p == 2) return Fail(Error("no room"));
    return OK();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no room");
}

}  // namespace
}  // namespace qor::store
