#include "internal/daycache/daycache.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include <random>

#include <fmt/format.h>

#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/childproc/childproc.hpp"
#include "internal/rules/rules.hpp"
#include "internal/store/sqlite.hpp"
#include "internal/store/store.hpp"
#include "internal/tz/zone.hpp"
#include "testing/temp_dir.hpp"

namespace qor::daycache {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

Time MustTime(std::string_view rfc3339) {
  auto t = Time::Parse(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(Time());
}

rules::Set MustRules(std::string_view text) {
  auto s = rules::Parse(text);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
  return s.value_or(rules::Set());
}

std::string Dump(report::DayView days) {
  std::string out;
  for (const report::Day& d : days) out += DumpJSON(report::ToJSON(d)) + "\n";
  return out;
}

// The rows as the one query of every row gives them, counted by report
// itself: what the store's counting read must come to.
class SingleQueryRows final : public report::Rows {
 public:
  explicit SingleQueryRows(store::Store& s) : store_(s) {}
  Result<std::vector<store::TimelineRow>> TimelineRows(const Context& ctx, Time from, Time to) override {
    return store_.TimelineRows(ctx, from, to);
  }

 private:
  store::Store& store_;
};

class DayCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }

  void Reopen() {
    store_.reset();
    auto s = store::Open(Context::Background(), dir_.Join("qor.db"), false);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    store_ = std::move(*s);
    for (const char* id : {"window", "git", "jira", "browser"}) {
      ASSERT_TRUE(store_->UpsertSource(Context::Background(), model::Source{.ID = id}).has_value());
    }
  }

  int64_t Add(Time ts, const char* source, std::string title, std::string app = "", std::string extra = "{}") {
    model::Observation o;
    o.TS = ts;
    o.Host = "host";
    o.Source = source;
    o.Kind = "focus";
    o.App = std::move(app);
    o.Title = std::move(title);
    o.Extra = std::move(extra);
    EXPECT_TRUE(store_->InsertObservation(Context::Background(), o).has_value());
    return o.ID;
  }

  void Classify(int64_t id, std::string category, std::string task) {
    model::Classification c;
    c.ObservationID = id;
    c.Provider = "test";
    c.Category = std::move(category);
    c.Activity = "act " + task;
    c.TaskID = std::move(task);
    c.Confidence = 0.5;
    EXPECT_TRUE(store_->InsertClassification(Context::Background(), c).has_value());
  }

  std::vector<report::Day> Uncached(Time from, Time to, const timeline::Options& opt) {
    report::StoreRows rows(*store_);
    auto days = report::Load(Context::Background(), rows, from, to, opt);
    EXPECT_TRUE(days.has_value()) << days.error().Message();
    return days.value_or(std::vector<report::Day>{});
  }

  std::vector<report::Day> FromOneQuery(Time from, Time to, const timeline::Options& opt) {
    SingleQueryRows rows(*store_);
    auto days = report::Load(Context::Background(), rows, from, to, opt);
    EXPECT_TRUE(days.has_value()) << days.error().Message();
    return days.value_or(std::vector<report::Day>{});
  }

  report::SharedDays Cached(Time from, Time to, const timeline::Options& opt, store::Store* st = nullptr,
                            Memory* memory = nullptr) {
    auto days = Load(Context::Background(), st ? *st : *store_, from, to, opt, memory);
    EXPECT_TRUE(days.has_value()) << days.error().Message();
    return days.value_or(report::SharedDays{});
  }

  std::string CachedSummary(Time from, Time to, const timeline::Options& opt, store::Store* st = nullptr,
                            Memory* memory = nullptr) {
    auto s = Summarize(Context::Background(), st ? *st : *store_, from, to, opt, "a", "b", memory);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? DumpJSON(report::ToJSON(*s)) : std::string();
  }

  testutil::TempDir dir_{"qor-daycache"};
  std::unique_ptr<store::Store> store_;
};

// Random writes into random days of a range across a daylight-saving change
// (inserts of every kind of source, classifications, pauses, deletions by
// another program), with the rules and the interval changing now and then:
// after every step the cached days equal the days built from the rows, for
// the writable store, for a reopened one and for a read-only one with its
// days in memory; the days built from the counting read equal those built
// from the one query of every row; and the summaries, folded afresh or from
// a kept fold, equal the summary of the built days.
TEST_F(DayCacheTest, CachedDaysEqualBuiltDaysUnderRandomWrites) {
  const tz::ZonePtr berlin = tz::Load("Europe/Berlin").value();
  const Time from = MustTime("2026-03-20T00:00:00+01:00");
  const Time to = MustTime("2026-04-05T00:00:00+02:00");
  const int days = 17;
  const std::vector<rules::Set> rule_sets = {
      rules::Set(),
      MustRules("[[rule]]\napp = 'editor'\ncategory = 'coding'\n"),
      MustRules("task_patterns = ['[A-Z]+-[0-9]+']\n[[rule]]\ntitle = 'ABC-([0-9]+)'\ntask = 'ABC-$1'\n"),
  };
  std::mt19937 rng(20260320);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto moment = [&] {
    // Days are 23 to 25 hours here; 26 hours from the start of a day can
    // land on the next one, which is fine.
    return from.Add(std::chrono::hours(24) * pick(days) + std::chrono::seconds(pick(26 * 3600)));
  };
  // "today" is the range's last day but one, so one date is after today.
  timeline::Options opt{.Source = "window", .Loc = berlin, .Now = MustTime("2026-04-04T12:00:00+02:00")};
  std::vector<int64_t> ids;
  auto read_only = store::Open(Context::Background(), dir_.Join("qor.db"), true);
  ASSERT_TRUE(read_only.has_value()) << read_only.error().Message();
  Memory memory;
  Memory folded;  // used by summaries alone

  // The first steps fill the days; later ones write a few rows each, so most
  // days are read from the cache and each write has to be seen on its own.
  for (int step = 0; step < 150; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    for (int n = step < 3 ? 60 : pick(3); n > 0; --n) {
      static const char* kApps[] = {"editor", "browser", "terminal"};
      static const char* kTitles[] = {"ABC-1 fix", "ABC-22 review", "mail", "notes"};
      switch (pick(10)) {
        case 0: ids.push_back(Add(moment(), "git", kTitles[pick(4)])); break;
        case 1:
          ids.push_back(Add(moment(), "browser", "page", "", pick(3) == 0 ? R"({"private":true})" : "{}"));
          break;
        case 2: ids.push_back(Add(moment(), "window", "secret", "editor", R"({"private":true})")); break;
        case 3:
          if (!ids.empty()) Classify(ids[pick(static_cast<int>(ids.size()))], "coding", pick(2) ? "ABC-1" : "");
          break;
        case 4: {
          Time t = moment();
          ASSERT_TRUE(store_->SyncPause(Context::Background(), t, pick(2) == 0, std::nullopt).has_value());
          break;
        }
        default: ids.push_back(Add(moment(), "window", kTitles[pick(4)], kApps[pick(3)])); break;
      }
    }
    if (pick(8) == 0 && !ids.empty()) {
      // Another program deletes an observation with its classifications.
      size_t at = static_cast<size_t>(pick(static_cast<int>(ids.size())));
      int64_t id = ids[at];
      ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(at));
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(dir_.Join("qor.db").c_str(), &db), SQLITE_OK);
      sqlite3_busy_timeout(db, 10000);
      std::string sql = "PRAGMA foreign_keys = ON; DELETE FROM observations WHERE id = " + std::to_string(id);
      EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
      sqlite3_close(db);
    }
    if (pick(6) == 0) opt.Rules = rule_sets[pick(3)];
    if (pick(10) == 0) opt.Interval = pick(2) ? 30s : 0s;
    if (pick(15) == 0) Reopen();

    // Part of the range or all of it, so that runs of kept and missing days mix.
    Time a = from.Add(std::chrono::hours(24) * pick(days));
    Time b = pick(2) ? to : a.Add(std::chrono::hours(24) * pick(5));
    const std::vector<report::Day> uncached = Uncached(a, b, opt);
    const std::string want = Dump(uncached);
    EXPECT_EQ(Dump(FromOneQuery(a, b, opt)), want);
    EXPECT_EQ(Dump(Cached(a, b, opt)), want);
    EXPECT_EQ(Dump(Cached(a, b, opt, read_only->get(), &memory)), want);
    // The summary, folded afresh and then from the kept fold of the past days.
    const std::string want_summary = DumpJSON(report::ToJSON(report::Summarize(uncached, "a", "b")));
    // Before the days are loaded: kept days read from the store, those this
    // step changed built between them, and what an earlier step left in
    // memory.
    EXPECT_EQ(CachedSummary(a, b, opt, nullptr, &folded), want_summary);
    for (int repeat = 0; repeat < 2; ++repeat) {
      EXPECT_EQ(CachedSummary(a, b, opt), want_summary) << "repeat " << repeat;
      EXPECT_EQ(CachedSummary(a, b, opt, read_only->get(), &memory), want_summary) << "repeat " << repeat;
    }
  }
}

TEST_F(DayCacheTest, PastDaysAreKeptAcrossARestartAndTodayNever) {
  const tz::ZonePtr utc = tz::UTC();
  timeline::Options opt{.Source = "window", .Loc = utc, .Now = MustTime("2026-05-03T10:00:00Z")};
  Add(MustTime("2026-05-01T09:00:00Z"), "window", "a", "editor");
  Add(MustTime("2026-05-03T09:00:00Z"), "window", "b", "editor");
  Time from = MustTime("2026-05-01T00:00:00Z"), to = MustTime("2026-05-03T00:00:00Z");
  ASSERT_EQ(Cached(from, to, opt).size(), 3u);

  Reopen();
  std::vector<std::string> kept;
  ASSERT_TRUE(store_
                  ->ReadTx(Context::Background(),
                           [&](sqlite3* db) -> Status {
                             QOR_ASSIGN_OR_RETURN(store::Stmt s, store::Stmt::Prepare(db, "SELECT day FROM report_days ORDER BY day"));
                             for (;;) {
                               QOR_ASSIGN_OR_RETURN(bool row, s.Step());
                               if (!row) return OK();
                               kept.push_back(s.Text(0));
                             }
                           })
                  .has_value());
  EXPECT_EQ(kept, (std::vector<std::string>{"2026-05-01", "2026-05-02"}));

  // A later write into today and into a kept day both show.
  Add(MustTime("2026-05-03T09:30:00Z"), "window", "c", "terminal");
  Add(MustTime("2026-05-01T09:30:00Z"), "window", "d", "terminal");
  EXPECT_EQ(Dump(Cached(from, to, opt)), Dump(Uncached(from, to, opt)));
}

// A summary over days kept in the store reads them one at a time and keeps
// none of them in memory (the fold is what it keeps), so a fresh process
// touches the room of one day, not of the range. A day changed since it was
// kept is built between the others, and a kept day that does not read is
// built instead; the summary is always that of the days built from the rows.
TEST_F(DayCacheTest, SummaryReadsKeptDaysOneAtATimeAndBuildsTheOthers) {
  timeline::Options opt{.Source = "window", .Loc = tz::UTC(), .Now = MustTime("2026-06-01T12:00:00Z")};
  const Time from = MustTime("2026-05-01T00:00:00Z"), to = MustTime("2026-05-30T00:00:00Z");
  // More events of one task, and without one, than a summary keeps, spread
  // over the days, so the kept ones come from days already dropped.
  for (int d = 0; d < 30; ++d) {
    const Time day = from.Add(24h * d);
    for (int i = 0; i < 6; ++i) {
      const int64_t id = Add(day.Add(9h + 10min * i), "window", fmt::format("ABC-{} work", i % 3), "editor");
      if (i % 2 == 0) Classify(id, "coding", "");
    }
    for (int i = 0; i < 4; ++i) {
      Add(day.Add(10h + 1min * i), "git", fmt::format("commit {} of day {}{}", i, d, i % 2 ? " ABC-1" : ""));
    }
  }
  ASSERT_EQ(Cached(from, to, opt).size(), 30u);  // the tracker keeps them
  Reopen();
  auto read_only = store::Open(Context::Background(), dir_.Join("qor.db"), true);
  ASSERT_TRUE(read_only.has_value()) << read_only.error().Message();
  auto damage = [&](const char* day) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.Join("qor.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    std::string sql = fmt::format("UPDATE report_days SET body = x'02000000' WHERE day = '{}'", day);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    store::Store* store;
    std::optional<size_t> remembered;  // days memory holds after it; unchecked when absent
  };
  const Case cases[] = {
      {"every day kept", [] {}, store_.get(), 0},
      {"a day in the middle changed", [&] { Add(MustTime("2026-05-11T15:00:00Z"), "window", "late", "term"); },
       store_.get(), 1},
      {"the first and the last day changed",
       [&] {
         Add(MustTime("2026-05-01T15:00:00Z"), "git", "first ABC-1");
         Add(MustTime("2026-05-30T15:00:00Z"), "git", "last");
       },
       store_.get(), 2},
      {"a kept day that does not read", [&] { damage("2026-05-20"); }, store_.get(), std::nullopt},
      {"a read-only store", [] {}, read_only->get(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    const std::string want = DumpJSON(report::ToJSON(report::Summarize(Uncached(from, to, opt), "a", "b")));
    Memory memory;
    EXPECT_EQ(CachedSummary(from, to, opt, c.store, &memory), want);
    if (c.remembered) EXPECT_EQ(memory.Size(), *c.remembered);
    EXPECT_EQ(CachedSummary(from, to, opt, c.store, &memory), want) << "from the kept fold";
  }
}

// Two databases with the same versions but other rows: the days one store
// left in the process's memory are never given for the other.
TEST_F(DayCacheTest, RememberedDaysBelongToTheirStore) {
  timeline::Options opt{.Source = "window", .Loc = tz::UTC(), .Now = MustTime("2026-05-03T10:00:00Z")};
  const Time from = MustTime("2026-05-01T00:00:00Z"), to = MustTime("2026-05-02T00:00:00Z");
  Add(MustTime("2026-05-01T09:00:00Z"), "window", "first store", "editor");
  const std::string first = Dump(Cached(from, to, opt));

  testutil::TempDir other_dir{"qor-daycache-other"};
  auto other = store::Open(Context::Background(), other_dir.Join("qor.db"), false);
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  ASSERT_TRUE((*other)->UpsertSource(Context::Background(), model::Source{.ID = "window"}).has_value());
  model::Observation o{.TS = MustTime("2026-05-01T09:00:00Z"), .Host = "host", .Source = "window", .Kind = "focus",
                       .App = "terminal", .Title = "second store", .Extra = "{}"};
  ASSERT_TRUE((*other)->InsertObservation(Context::Background(), o).has_value());
  report::StoreRows rows(**other);
  auto want = report::Load(Context::Background(), rows, from, to, opt);
  ASSERT_TRUE(want.has_value());
  EXPECT_NE(Dump(*want), first);
  EXPECT_EQ(Dump(Cached(from, to, opt, other->get())), Dump(*want));
  EXPECT_EQ(Dump(Cached(from, to, opt)), first);
}

TEST(DayCacheMemory, KeepsWithinItsBoundsAndOnlyForTheSameStoreKeyAndStamp) {
  auto kept = [](std::string date, int64_t stamp, size_t weight) {
    report::Day d;
    d.Timeline.Day = date;
    return Memory::Kept{std::move(date), stamp, std::make_shared<const report::Day>(std::move(d)), weight};
  };
  Memory m;
  m.Put(1, "k", {kept("2026-05-01", 3, 10), kept("2026-05-02", 4, 10)});
  EXPECT_TRUE(m.Get(1, "k", "2026-05-01", 3) != nullptr);
  EXPECT_FALSE(m.Get(1, "k", "2026-05-01", 4) != nullptr);  // written since
  EXPECT_FALSE(m.Get(2, "k", "2026-05-01", 3) != nullptr);  // another store
  EXPECT_FALSE(m.Get(1, "j", "2026-05-01", 3) != nullptr);  // other options

  // Days that fit the bound alone push out what was kept; a batch larger
  // than the bound leaves what is kept and adds what fits beside it.
  m.Put(1, "k", {kept("2026-05-03", 1, Memory::kMemoryBytes - 5)});
  EXPECT_FALSE(m.Get(1, "k", "2026-05-01", 3) != nullptr);
  EXPECT_TRUE(m.Get(1, "k", "2026-05-03", 1) != nullptr);
  EXPECT_EQ(m.Room(1, "k", Memory::kMemoryBytes + 1), 5u);
  m.Put(1, "k", {kept("2026-05-04", 1, 3), kept("2026-05-05", 1, Memory::kMemoryBytes)});
  EXPECT_TRUE(m.Get(1, "k", "2026-05-03", 1) != nullptr);
  EXPECT_TRUE(m.Get(1, "k", "2026-05-04", 1) != nullptr);
  EXPECT_FALSE(m.Get(1, "k", "2026-05-05", 1) != nullptr);
  EXPECT_EQ(m.Size(), 2u);

  // Another key forgets everything.
  m.Put(1, "j", {kept("2026-05-05", 1, 1)});
  EXPECT_FALSE(m.Get(1, "k", "2026-05-03", 1) != nullptr);
  EXPECT_EQ(m.Size(), 1u);

  std::vector<Memory::Kept> many;
  for (size_t i = 0; i < Memory::kMemoryDays + 5; ++i) many.push_back(kept(fmt::format("d{:04d}", i), 1, 1));
  m.Put(1, "j", std::move(many));
  EXPECT_EQ(m.Size(), Memory::kMemoryDays);
}

TEST(DayCacheCodec, RoundTripsEveryFieldAndRefusesDamage) {
  report::Day d;
  d.Timeline.Day = "2026-05-01";
  d.Timeline.Observations = 7;
  d.Timeline.Segments = {{60, 120, "coding", "editor", "ABC-1"}, {130, 131, "", "", ""}};
  d.Timeline.Pauses = {{120, 130}};
  d.Timeline.Journal = {{42, 61, "editor", "t\0itle", "act", "coding", 0.25, "ABC-1", true}};
  d.Timeline.TaskTitles = {{"ABC-1", "Fix"}};
  d.Events = {{9, Time::FromUnixNano(1'777'000'000'123'456'789), 7200, "2026-05-01", 615, "git", "commit", "",
               "msg", "ABC-1"}};
  d.Context = {{"browser", 3}};
  const Time s = MustTime("2026-05-01T00:00:00Z"), e = MustTime("2026-05-02T00:00:00Z");
  const std::string body = internal::Encode(s, e, d);
  auto back = internal::Decode(body, s, e);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(internal::Encode(s, e, *back), body);
  EXPECT_EQ(back->Events[0].TS, d.Events[0].TS);
  EXPECT_EQ(back->Timeline.Journal, d.Timeline.Journal);
  EXPECT_EQ(DumpJSON(report::ToJSON(*back)), DumpJSON(report::ToJSON(d)));

  EXPECT_FALSE(internal::Decode(body, s, e.Add(1h)).has_value());  // other bounds: a zone changed
  for (size_t n = 0; n < body.size(); ++n) {
    EXPECT_FALSE(internal::Decode(std::string_view(body).substr(0, n), s, e).has_value()) << n;
  }
  EXPECT_FALSE(internal::Decode(body + "x", s, e).has_value());

  // Read over a day that held more, and over one a damaged body left half
  // read, a day is the same as read afresh.
  report::Day reused;
  report::Day bigger = d;
  bigger.Timeline.Segments.resize(5, d.Timeline.Segments[0]);
  bigger.Timeline.Journal.resize(4, d.Timeline.Journal[0]);
  bigger.Timeline.TaskTitles["XYZ-9"] = "other";
  bigger.Events.resize(3, d.Events[0]);
  bigger.Context["activitywatch"] = 1;
  ASSERT_TRUE(internal::DecodeInto(internal::Encode(s, e, bigger), s, e, reused).has_value());
  ASSERT_TRUE(internal::DecodeInto(body, s, e, reused).has_value());
  EXPECT_EQ(DumpJSON(report::ToJSON(reused)), DumpJSON(report::ToJSON(d)));
  EXPECT_FALSE(internal::DecodeInto(std::string_view(body).substr(0, body.size() / 2), s, e, reused).has_value());
  ASSERT_TRUE(internal::DecodeInto(body, s, e, reused).has_value());
  EXPECT_EQ(DumpJSON(report::ToJSON(reused)), DumpJSON(report::ToJSON(d)));

  // Numbers at their limits and going backwards come back as they were.
  report::Day odd = d;
  odd.Timeline.Segments = {{INT64_MAX, INT64_MIN, "", "", ""}, {-5, 3, "", "", ""}};
  odd.Timeline.Journal[0].ObservationID = INT64_MIN;
  odd.Events.push_back(odd.Events[0]);
  odd.Events[1].ObservationID = INT64_MAX;
  odd.Events[1].TS = Time::FromUnixNano(-1);
  odd.Events[1].TSOffset = -36000;
  odd.Context["browser"] = INT64_MIN;
  auto odd_back = internal::Decode(internal::Encode(s, e, odd), s, e);
  ASSERT_TRUE(odd_back.has_value()) << odd_back.error().Message();
  EXPECT_EQ(internal::Encode(s, e, *odd_back), internal::Encode(s, e, odd));
  EXPECT_EQ(odd_back->Timeline.Segments[0].End, INT64_MIN);
  EXPECT_EQ(odd_back->Events[1].TS, odd.Events[1].TS);
  EXPECT_EQ(DumpJSON(report::ToJSON(*odd_back)), DumpJSON(report::ToJSON(odd)));

  // A text met again is stored by number: a day's repeated titles, apps and
  // dates cost little beyond their first time.
  report::Day many = d;
  const std::string title(200, 't');
  many.Events.assign(100, d.Events[0]);
  for (report::Event& ev : many.Events) ev.Title = title;
  EXPECT_LT(internal::Encode(s, e, many).size(), body.size() + title.size() + 100 * 40);
}

// A long range read in parts gives Load's days, a week at most at a time,
// up to today and across a daylight-saving change; its past days come from
// the cache the second time, and memory keeps what it held.
TEST_F(DayCacheTest, PartsGiveLoadsDaysAWeekAtATime) {
  const tz::ZonePtr berlin = tz::Load("Europe/Berlin").value();
  const Time from = MustTime("2026-03-10T00:00:00+01:00");
  const Time now = MustTime("2026-04-08T15:00:00+02:00");
  for (Time t = from; t.Before(now); t = t.Add(7h + 13min)) {
    const int64_t id = Add(t, "window", "edit", "Editor");
    Classify(id, "coding", "ABC-1");
    Add(t.Add(3min), "git", "commit ABC-1");
  }
  timeline::Options opt{.Source = "window", .Loc = berlin, .Now = now};
  const std::string want = Dump(Uncached(from, MustTime("2026-04-20T00:00:00+02:00"), opt));
  Memory memory;
  // What a report keeps stays kept.
  (void)Cached(from, MustTime("2026-03-12T00:00:00+01:00"), opt, nullptr, &memory);
  const size_t kept = memory.Size();
  ASSERT_EQ(kept, 3u);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Parts parts(*store_, from, MustTime("2026-04-20T00:00:00+02:00"), opt, &memory);
    std::string got;
    std::vector<size_t> sizes;
    for (;;) {
      auto part = parts.Next(Context::Background());
      ASSERT_TRUE(part.has_value()) << ErrText(part);
      if (part->empty()) break;
      sizes.push_back(part->size());
      got += Dump(*part);
    }
    EXPECT_EQ(got, want);
    // 30 dates from the 10th of March to the 8th of April, today included.
    EXPECT_EQ(sizes, (std::vector<size_t>{7, 7, 7, 7, 2}));
    EXPECT_GE(memory.Size(), kept);
  }
}

// A caller that goes away gets no further part: the next one is not read.
TEST_F(DayCacheTest, PartsStopWhenTheContextEnds) {
  const Time from = MustTime("2026-03-01T00:00:00Z");
  for (int d = 0; d < 20; ++d) Add(from.Add(std::chrono::hours(24 * d + 9)), "window", "edit", "Editor");
  timeline::Options opt{.Source = "window", .Loc = tz::UTC(), .Now = MustTime("2026-04-01T12:00:00Z")};
  auto [ctx, cancel] = WithCancel(Context::Background());
  Parts parts(*store_, from, MustTime("2026-03-31T00:00:00Z"), opt);
  auto first = parts.Next(ctx);
  ASSERT_TRUE(first.has_value()) << ErrText(first);
  EXPECT_EQ(first->size(), 7u);
  cancel();
  auto second = parts.Next(ctx);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(Is(second.error(), ErrCanceled)) << second.error().Message();
}

// The turns parts share: no more than their number at once, and a wait for
// one ends with the waiter's context.
TEST(DayCacheTurns, HoldAtMostTheirNumberAndAWaitEndsWithItsContext) {
  internal::Turns turns(2);
  ASSERT_TRUE(turns.Take(Context::Background()).has_value());
  ASSERT_TRUE(turns.Take(Context::Background()).has_value());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  Status third = turns.Take(ctx);
  cancel();
  ASSERT_FALSE(third.has_value()) << "a third turn was given while two were held";
  EXPECT_TRUE(Is(third.error(), ErrDeadlineExceeded));
  Status fourth;
  std::jthread waiter([&] {
    auto [wctx, wcancel] = WithTimeout(Context::Background(), 30s);
    fourth = turns.Take(wctx);
  });
  turns.Give();
  waiter.join();
  EXPECT_TRUE(fourth.has_value()) << "a turn given back did not reach the waiter within 30 s";
}

TEST(DayCacheKey, ChangesWithZoneOptionsAndRules) {
  timeline::Options base{.Source = "window", .Loc = tz::UTC(), .Now = MustTime("2026-05-03T10:00:00Z")};
  base = base.WithDefaults();
  const std::string k = internal::Key(base);
  auto with = [&](auto change) {
    timeline::Options o = base;
    change(o);
    return internal::Key(o);
  };
  EXPECT_EQ(with([](timeline::Options& o) { o.Now = o.Now.Add(1h); }), k);
  EXPECT_NE(with([](timeline::Options& o) { o.Loc = tz::Load("Europe/Berlin").value(); }), k);
  EXPECT_NE(with([](timeline::Options& o) { o.Interval = 30s; }), k);
  EXPECT_NE(with([](timeline::Options& o) { o.Source = "other"; }), k);
  EXPECT_NE(with([](timeline::Options& o) { o.Rules = MustRules("[[rule]]\napp = 'a'\ncategory = 'coding'\n"); }), k);
  EXPECT_NE(with([](timeline::Options& o) { o.Rules = MustRules("[[rule]]\napp = 'b'\ncategory = 'coding'\n"); }),
            with([](timeline::Options& o) { o.Rules = MustRules("[[rule]]\napp = 'a'\ncategory = 'coding'\n"); }));
  // Days built by another program are another program's.
  EXPECT_EQ(internal::Key(base, internal::ProgramIdentity()), k);
  EXPECT_NE(internal::Key(base, "qor 1.4.0 sources 0123456789abcdef"), internal::Key(base, "qor 1.4.0 sources 0123456789abcdee"));
  EXPECT_NE(internal::Key(base, "qor 1.4.0 sources 0123456789abcdef"), internal::Key(base, "qor 1.4.1 sources 0123456789abcdef"));
}

// The program's identity is fixed when it is built, from its version and
// its sources, never read from the executable file (whose size and time a
// rebuild can keep, and which some systems cannot stat by that path).
TEST(DayCacheKey, ProgramIdentityIsTheVersionAndTheSourcesId) {
  const std::string id = internal::ProgramIdentity();
  EXPECT_EQ(id.rfind("qor ", 0), 0u) << id;
  const std::string_view source = internal::SourceID();
  EXPECT_EQ(source.size(), 16u);
  EXPECT_EQ(source.find_first_not_of("0123456789abcdef"), std::string_view::npos) << source;
  EXPECT_NE(id.find(" sources " + std::string(source) + " "), std::string::npos) << id;
}

// The sources id follows the code alone: a copy of the same tree elsewhere
// gets the same id, a changed byte or a new file another, and tests do
// not count.
TEST(DayCacheKey, SourcesIdChangesWithTheCodeNotWithWhereItIsBuilt) {
  testutil::TempDir dir("qor-source-id");
  const std::string script = std::string(std::getenv("QOR_SOURCE_DIR")) + "/cmake/source_id.cmake";
  auto write = [&](const std::string& root, const std::string& rel, const std::string& text) {
    ASSERT_TRUE(MakeDirs(fs::path(root + "/" + rel).parent_path().string(), 0700).has_value());
    ASSERT_TRUE(WriteFile(root + "/" + rel, text, 0600).has_value());
  };
  auto id_of = [&](const std::string& root) -> std::string {
    const std::string out = dir.Join("id.cpp");
    auto r = childproc::Run(Context::Background(),
                            childproc::Command{.path = QOR_CMAKE,
                                               .args = {"-DROOT=" + root, "-DOUT=" + out, "-P", script}});
    EXPECT_TRUE(r.has_value()) << ErrText(r);
    if (!r) return "";
    EXPECT_TRUE(r->status.Success()) << r->err;
    auto text = ReadFile(out);
    EXPECT_TRUE(text.has_value());
    std::smatch m;
    const std::string body = text.value_or("");
    EXPECT_TRUE(std::regex_search(body, m, std::regex("return \"([0-9a-f]{16})\"")) ) << body;
    return m.size() > 1 ? m[1].str() : "";
  };
  for (const std::string& root : {dir.Join("a/core"), dir.Join("b/core")}) {
    write(root, "internal/timeline/timeline.cpp", "int Build() { return 1; }\n");
    write(root, "internal/store/migrations/0001_init.sql", "CREATE TABLE t(x);\n");
    write(root, "cmd/qor/main.cpp", "int main() {}\n");
  }
  const std::string a = id_of(dir.Join("a/core"));
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(id_of(dir.Join("b/core")), a);
  write(dir.Join("b/core"), "internal/timeline/timeline_test.cpp", "TEST() {}\n");
  EXPECT_EQ(id_of(dir.Join("b/core")), a);
  write(dir.Join("b/core"), "internal/timeline/timeline.cpp", "int Build() { return 2; }\n");
  const std::string changed = id_of(dir.Join("b/core"));
  EXPECT_NE(changed, a);
  write(dir.Join("b/core"), "internal/timeline/zone.cpp", "\n");
  EXPECT_NE(id_of(dir.Join("b/core")), changed);
  write(dir.Join("a/core"), "internal/store/migrations/0001_init.sql", "CREATE TABLE t(y);\n");
  EXPECT_NE(id_of(dir.Join("a/core")), a);
}

}  // namespace
}  // namespace qor::daycache
