/*
 * Tests for Load, run against a real store in a temporary directory. The fixture registers the
 * sources, then each test inserts observations and classifications and loads report days in the
 * Berlin zone. Small Rows wrappers stand between Load and the store: one counts and records the
 * reads, one fails, one makes up rows, and one exposes only the list read. The checks cover the
 * range that gets read (cut at today), days cut at local midnight, events, context counts, clock
 * changes, and that cutting into runs or streaming gives the same days as a single list read.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/tz/zone.hpp"

#include "internal/base/json.hpp"
#include "internal/report/billing.hpp"
#include "internal/report/report.hpp"
#include "internal/store/store.hpp"
#include "testing/temp_dir.hpp"

namespace qor::report {
namespace {

// Records a non-fatal failure when the text does not parse and returns a default Time, so the test
// goes on and fails on its later checks.
Time MustTime(std::string_view rfc3339) {
  auto t = Time::Parse(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(Time());
}

// Counts the calls and remembers the range asked for.
class CountingRows final : public Rows {
 public:
  explicit CountingRows(Rows& inner) : inner_(inner) {}
  // Only TimelineRows is overridden, so the default streaming, counting and filling methods of
  // Rows, and the default PartsAtOnce of 1, all reach the store through this call. calls therefore
  // counts every read Load makes.
  Result<std::vector<store::TimelineRow>> TimelineRows(const Context& ctx, Time from, Time to) override {
    ++calls;
    asked = {from, to};
    return inner_.TimelineRows(ctx, from, to);
  }
  int calls = 0;
  std::pair<Time, Time> asked;

 private:
  Rows& inner_;
};

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test gets a fresh database file in its own temporary directory, so the observation IDs
    // start anew in each test.
    auto s = store::Open(Context::Background(), dir_.Join("qor.db"), false);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    store_ = std::move(*s);
    // Every source the tests insert under is registered before any observation names it.
    for (const char* id : {"window", "git", "jira", "browser", "activitywatch"}) {
      ASSERT_TRUE(store_->UpsertSource(Context::Background(), model::Source{.ID = id}).has_value());
    }
  }

  // Returns the ID read back from o after the insert, which the tests compare with event and JSON
  // IDs.
  int64_t Add(const char* local_ts, const char* source, std::string title, std::string extra = "{}",
              std::string app = "") {
    model::Observation o;
    o.TS = MustTime(local_ts);
    o.Host = "host";
    o.Source = source;
    o.Kind = "focus";
    o.App = std::move(app);
    o.Title = std::move(title);
    o.Extra = std::move(extra);
    EXPECT_TRUE(store_->InsertObservation(Context::Background(), o).has_value());
    return o.ID;
  }

  void Classify(int64_t id, const char* category, const char* activity) {
    model::Classification c;
    c.ObservationID = id;
    c.TS = *Time::FromUnixMilli(1);
    c.Provider = "test";
    c.Category = category;
    c.Activity = activity;
    c.Confidence = 0.9;
    EXPECT_TRUE(store_->InsertClassification(Context::Background(), c).has_value());
  }

  // Window is the time source. The default now, 2024-05-08 noon in Berlin, makes 2024-05-08 today,
  // so Load stops after that date.
  timeline::Options Opts(const char* now = "2024-05-08T12:00:00+02:00") {
    return timeline::Options{.Source = "window", .Loc = tz::Load("Europe/Berlin").value(), .Now = MustTime(now)};
  }

  testutil::TempDir dir_{"qor-report"};
  std::unique_ptr<store::Store> store_;
};

// The range asks for 05-06 to 05-10, but today is 05-08, so only 05-06 up to the 05-09 midnight is
// read, giving three days. The rows before 05-06 and on 05-09 fall outside the read.
TEST_F(LoadTest, OneQueryCutIntoLocalDaysWithEventsAndContextCounts) {
  int64_t w = Add("2024-05-06T09:00:00+02:00", "window", "Fix ABC-1", "{}", "Editor");
  Classify(w, "coding", "fixing");
  int64_t jira = Add("2024-05-06T10:15:45+02:00", "jira", "PROJ-7 review");
  Add("2024-05-06T11:00:00+02:00", "git", "secret", R"({"private":true})");
  Add("2024-05-06T12:00:00+02:00", "browser", "page");
  Add("2024-05-06T12:01:00+02:00", "browser", "page 2");
  Add("2024-05-06T12:02:00+02:00", "activitywatch", "afk");
  Add("2024-05-06T23:59:59+02:00", "git", "late commit");
  Add("2024-05-07T00:00:00+02:00", "git", "midnight commit");  // 22:00 UTC the day before
  Add("2024-05-07T08:00:00+02:00", "browser", "page");
  Add("2024-05-09T09:00:00+02:00", "git", "after today");
  Add("2024-05-05T23:59:59+02:00", "git", "before the range");

  // CountingRows wraps the store so that the single read and its bounds can be checked.
  StoreRows rows(*store_);
  CountingRows counting(rows);
  auto from_to = ParseRange("2024-05-06", "2024-05-10", tz::Load("Europe/Berlin").value());
  ASSERT_TRUE(from_to.has_value());
  auto days = Load(Context::Background(), counting, from_to->first, from_to->second, Opts());
  ASSERT_TRUE(days.has_value()) << days.error().Message();

  EXPECT_EQ(counting.calls, 1);
  EXPECT_EQ(counting.asked.first, MustTime("2024-05-06T00:00:00+02:00"));
  EXPECT_EQ(counting.asked.second, MustTime("2024-05-09T00:00:00+02:00"));  // stops with today
  ASSERT_EQ(days->size(), 3u);

  const Day& d6 = (*days)[0];
  EXPECT_EQ(d6.Timeline.Day, "2024-05-06");
  EXPECT_EQ(d6.Timeline.Observations, 7);  // the private row included
  ASSERT_EQ(d6.Timeline.Segments.size(), 1u);
  // The task comes from the window row titled "Fix ABC-1". The single segment shows that the rows
  // of the other sources do not form segments.
  EXPECT_EQ(d6.Timeline.Segments[0].Task, "ABC-1");
  // Only the jira row and the late commit become events. The private git row is counted among the
  // observations but left out of the events. The browser and activitywatch rows only add to
  // Context.
  ASSERT_EQ(d6.Events.size(), 2u);
  const Event& e = d6.Events[0];
  EXPECT_EQ(e.ObservationID, jira);
  EXPECT_EQ(e.Time, 615);  // seconds dropped
  EXPECT_EQ(e.Task, "PROJ-7");
  EXPECT_EQ(e.Day, "2024-05-06");
  EXPECT_EQ(DumpJSON(ToJSON(e)),
            R"({"observation_id":)" + std::to_string(jira) +
                R"(,"ts":"2024-05-06T10:15:45+02:00","day":"2024-05-06","time":615,"source":"jira","kind":"focus",)"
                R"("title":"PROJ-7 review","task":"PROJ-7"})");
  // 23:59:59 gives minute 23 × 60 + 59 = 1439, so the last second of the day still belongs to
  // 05-06.
  EXPECT_EQ(d6.Events[1].Title, "late commit");
  EXPECT_EQ(d6.Events[1].Time, 1439);
  EXPECT_EQ(d6.Context, (std::map<std::string, int64_t>{{"activitywatch", 1}, {"browser", 2}}));

  const Day& d7 = (*days)[1];
  ASSERT_EQ(d7.Events.size(), 1u);
  EXPECT_EQ(d7.Events[0].Title, "midnight commit");
  EXPECT_EQ(d7.Events[0].Time, 0);
  // A date without rows still makes a day. Its lists are written [] and its empty Context is left
  // out of the JSON.
  EXPECT_EQ(DumpJSON(ToJSON((*days)[2])),
            R"({"day":"2024-05-08","observations":0,"segments":[],"pauses":[],"journal":[],"events":[]})");
  EXPECT_TRUE(d7.Timeline.Segments.empty());
  EXPECT_EQ(d7.Context, (std::map<std::string, int64_t>{{"browser", 1}}));
  // 8 is the eighth observation inserted here. The event JSON has no "app" or "task" key because
  // both are empty for this row, and the timestamp is written at the +02:00 offset of that moment.
  EXPECT_EQ(DumpJSON(ToJSON(d7)).substr(DumpJSON(ToJSON(d7)).find("\"events\"")),
            R"("events":[{"observation_id":8,"ts":"2024-05-07T00:00:00+02:00","day":"2024-05-07","time":0,)"
            R"("source":"git","kind":"focus","title":"midnight commit"}],"context":{"browser":1}})");
}

// On the days the clocks change, hours, totals and billing count the time
// that passed: nothing for the hour that was skipped, both passes of the
// hour that repeated.
TEST_F(LoadTest, ClockChangeDaysGroupAndBillRealTime) {
  // On 03-29, 01:59 +01:00 and 03:00 +02:00 are one real minute apart, and on 10-25 the 02:10 and
  // 02:11 minutes come twice, an hour apart. Each day therefore has four rows, one real minute
  // each.
  for (const char* ts : {"2026-03-29T01:58:00+01:00", "2026-03-29T01:59:00+01:00", "2026-03-29T03:00:00+02:00",
                         "2026-03-29T03:01:00+02:00", "2026-10-25T02:10:00+02:00", "2026-10-25T02:11:00+02:00",
                         "2026-10-25T02:10:00+01:00", "2026-10-25T02:11:00+01:00"}) {
    Add(ts, "window", "ABC-1 main.cpp", "{}", "Editor");
  }
  StoreRows rows(*store_);
  // Now is set past both dates so neither one is cut by today.
  const timeline::Options opt = Opts("2027-01-01T00:00:00Z");
  struct Case {
    const char* day;
    std::vector<Total> hours;
    int64_t minutes;
  } cases[] = {
      {"2026-03-29", {{"01", 2}, {"03", 2}}, 4},
      {"2026-10-25", {{"02", 4}}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.day);
    // An empty to makes a one-date range.
    auto range = ParseRange(c.day, "", opt.Loc);
    ASSERT_TRUE(range.has_value());
    auto days = Load(Context::Background(), rows, range->first, range->second, opt);
    ASSERT_TRUE(days.has_value()) << days.error().Message();
    auto by_hour = TimeBy(*days, "hour");
    ASSERT_TRUE(by_hour.has_value());
    EXPECT_EQ(*by_hour, c.hours);
    EXPECT_EQ(Summarize(*days, c.day, c.day).Minutes, c.minutes);
    // The bill should come to one line with the same 4 minutes, and an amount equal to those
    // minutes.
    Billing bill = BuildBilling(*days, c.day, c.day, 1, false, 60, {});
    ASSERT_EQ(bill.Lines.size(), 1u);
    EXPECT_EQ(bill.Lines[0].Minutes, c.minutes);
    EXPECT_EQ(bill.Amount, static_cast<double>(c.minutes));
  }
}

// The range starts at the midnight after today, so it is cut to nothing. Load returns no days and
// never reads.
TEST_F(LoadTest, NothingAfterTodayIsLoadedOrAskedFor) {
  StoreRows rows(*store_);
  CountingRows counting(rows);
  Time tomorrow = MustTime("2024-05-09T00:00:00+02:00");
  auto days = Load(Context::Background(), counting, tomorrow, tomorrow.Add(48h), Opts());
  ASSERT_TRUE(days.has_value());
  EXPECT_TRUE(days->empty());
  EXPECT_EQ(counting.calls, 0);
}

TEST_F(LoadTest, TheQueryErrorIsReturnedAsItIs) {
  const Error failure = Error::Sentinel("disk I/O error");
  // Overrides only TimelineRows, so the error has to come back up through every default Rows
  // method that Load uses.
  struct FailingRows final : Rows {
    const Error& err;
    explicit FailingRows(const Error& e) : err(e) {}
    Result<std::vector<store::TimelineRow>> TimelineRows(const Context&, Time, Time) override { return Fail(err); }
  } failing(failure);
  Time day = MustTime("2024-05-06T00:00:00+02:00");
  // From equal to to makes a one-date range.
  auto days = Load(Context::Background(), failing, day, day, Opts());
  ASSERT_FALSE(days.has_value());
  // Is matches the sentinel itself, not just a copy of its message.
  EXPECT_TRUE(Is(days.error(), failure));
}

// A range read and built in runs of dates, each on its own reader and
// thread, gives the days of the single read whatever the number of runs:
// runs that start on the 23-hour day, runs of days without rows, a window
// left open across a run's first midnight, rows at a run's first instant,
// context rows counted per day and private rows.
TEST_F(LoadTest, RunsOfDatesMakeTheDaysOfTheSingleRead) {
  // Window rows are classified with their title as the activity. The rows of the other sources
  // stay unclassified.
  auto add = [&](const char* ts, const char* source, const char* title, const char* extra = "{}") {
    int64_t id = Add(ts, source, title, extra, "Editor");
    if (std::string_view(source) == "window") Classify(id, "coding", title);
  };
  add("2024-03-28T09:00:00+01:00", "window", "Fix ABC-1");
  add("2024-03-28T10:00:00+01:00", "jira", "ABC-1 review");
  add("2024-03-29T23:50:00+01:00", "window", "Late ABC-2");  // open past midnight
  add("2024-03-29T23:55:00+01:00", "browser", "page");
  add("2024-03-30T00:00:00+01:00", "git", "midnight commit");
  add("2024-03-30T00:00:00+01:00", "browser", "secret page", R"({"private":true})");
  add("2024-03-30T12:00:00+01:00", "activitywatch", "afk");
  add("2024-03-31T01:59:00+01:00", "window", "Before the change");
  add("2024-03-31T03:00:00+02:00", "window", "After the change");
  add("2024-03-31T03:01:00+02:00", "git", "secret", R"({"private":true})");
  add("2024-03-31T23:59:59+02:00", "browser", "page");
  // 2024-04-01 and 04-02 hold nothing.
  add("2024-04-03T08:00:00+02:00", "window", "Fix ABC-3");
  add("2024-04-03T08:00:00+02:00", "git", "commit for ABC-3");

  // Today is 04-03, so 04-04 and 04-05 are never built, leaving seven dates from 03-28.
  const timeline::Options opt = Opts("2024-04-03T12:00:00+02:00");
  auto from_to = ParseRange("2024-03-28", "2024-04-05", tz::Load("Europe/Berlin").value());
  ASSERT_TRUE(from_to.has_value());
  StoreRows rows(*store_);
  auto dump = [](const std::vector<Day>& days) {
    std::vector<std::string> out;
    for (const Day& d : days) out.push_back(DumpJSON(ToJSON(d)));
    return out;
  };
  // One part is the reference: the single read whose days every other count of runs must match.
  auto single = internal::LoadInParts(Context::Background(), rows, from_to->first, from_to->second, opt, 1);
  ASSERT_TRUE(single.has_value()) << single.error().Message();
  ASSERT_EQ(single->size(), 7u);  // up to today
  // Day 2 is 03-30, and only the activitywatch row is counted there. The private browser row at
  // its midnight is left out of Context, and the browser row at 23:55 belongs to 03-29.
  EXPECT_EQ((*single)[2].Context, (std::map<std::string, int64_t>{{"activitywatch", 1}}));
  const std::vector<std::string> want = dump(*single);
  // Seven dates: 2 runs cut at 03-31, 3 at 03-30 (after the open window)
  // and 04-01 (no rows), 4 and 5 cut more; 9 make no more runs than dates.
  for (size_t parts : {2, 3, 4, 5, 9}) {
    auto got = internal::LoadInParts(Context::Background(), rows, from_to->first, from_to->second, opt, parts);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // The days are compared as their JSON text, so any field that differs after a cut shows up.
    EXPECT_EQ(dump(*got), want) << parts << " runs";
  }
}

// Rows made up on the spot: one window row at noon UTC of each of `days`
// days from 2024-05-01, streamed, then the failure when one is set.
class DailyRows final : public Rows {
 public:
  // A null failure makes the stream end with OK after the last row.
  DailyRows(int days, const Error* failure) : days_(days), failure_(failure) {}
  // Fails on purpose, so Load only succeeds here by streaming through ForEachTimelineRow.
  Result<std::vector<store::TimelineRow>> TimelineRows(const Context&, Time, Time) override {
    return Fail(Error("not listed"));
  }
  Status ForEachTimelineRow(const Context&, Time, Time,
                            const std::function<Status(store::TimelineRow&)>& fn) override {
    for (int i = 0; i < days_; ++i) {
      // Row i falls at noon UTC on day i from 2024-05-01, with ID i + 1. Even rows are window rows
      // and odd rows are git rows.
      store::TimelineRow r{.ID = i + 1,
                           .TS = MustTime("2024-05-01T12:00:00Z").Add(std::chrono::hours(24) * i),
                           .Source = i % 2 == 0 ? "window" : "git",
                           .Kind = "focus",
                           .Title = "day " + std::to_string(i)};
      // A failing fn ends the stream with its error.
      QOR_RETURN_IF_ERROR(fn(r));
    }
    // The set failure comes only after every row has been handed over, so Load sees it late in the
    // stream.
    if (failure_ != nullptr) return Fail(*failure_);
    return OK();
  }

 private:
  int days_;
  const Error* failure_;
};

// Ranges of many days are built beside the query: the days still come in date
// order, each with its own rows, and an error after many streamed days is
// returned as it is.
TEST_F(LoadTest, ManyDaysComeInOrderAndAStreamErrorEndsThem) {
  const Error failure = Error::Sentinel("disk I/O error");
  auto from_to = ParseRange("2024-05-01", "2024-06-09", tz::Load("Europe/Berlin").value());
  ASSERT_TRUE(from_to.has_value());
  // Now is set after 06-09, so all 40 dates from 05-01 are built.
  const timeline::Options opt = Opts("2024-07-01T12:00:00+02:00");

  DailyRows rows(40, nullptr);
  auto days = Load(Context::Background(), rows, from_to->first, from_to->second, opt);
  ASSERT_TRUE(days.has_value()) << days.error().Message();
  ASSERT_EQ(days->size(), 40u);
  for (size_t i = 0; i < days->size(); ++i) {
    const Day& d = (*days)[i];
    // Days 0 to 30 are May 1 to 31 and later days are June. For example, i = 31 gives 2024-06-01
    // and i = 39 gives 2024-06-09.
    EXPECT_EQ(d.Timeline.Day, fmt::format("2024-{:02}-{:02}", i < 31 ? 5 : 6, i < 31 ? i + 1 : i - 30));
    EXPECT_EQ(d.Timeline.Observations, 1);
    // Even days hold a window row and so get one segment and no events. Odd days hold a git row,
    // which becomes that day's single event.
    if (i % 2 == 0) {
      EXPECT_EQ(d.Timeline.Segments.size(), 1u) << d.Timeline.Day;
      EXPECT_TRUE(d.Events.empty());
    } else {
      ASSERT_EQ(d.Events.size(), 1u) << d.Timeline.Day;
      EXPECT_EQ(d.Events[0].Title, "day " + std::to_string(i));
    }
  }

  DailyRows failing(30, &failure);
  // A failure after 30 streamed days still ends Load with that error and returns no days.
  days = Load(Context::Background(), failing, from_to->first, from_to->second, opt);
  ASSERT_FALSE(days.has_value());
  EXPECT_TRUE(Is(days.error(), failure));
}

// Rows handed over as one list, read through the default streaming over it.
class ListRows final : public Rows {
 public:
  explicit ListRows(store::Store& s) : store_(s) {}
  Result<std::vector<store::TimelineRow>> TimelineRows(const Context& ctx, Time from, Time to) override {
    return store_.TimelineRows(ctx, from, to);
  }

 private:
  store::Store& store_;
};

// The store streams its rows into the days, reusing the rows it hands over;
// the days come out as from the whole list: across a 23-hour day, a day
// without rows and rows at local midnight.
TEST_F(LoadTest, StreamedRowsMakeTheSameDaysAsTheList) {
  int64_t a = Add("2024-03-30T09:00:00+01:00", "window", "Fix ABC-1", R"({"branch":"feature/ABC-1"})", "Editor");
  Classify(a, "coding", "fixing");
  Add("2024-03-30T09:01:00+01:00", "window", "Fix ABC-1", "{}", "Editor");  // carried forward
  Add("2024-03-30T09:02:00+01:00", "window", "Mail", "{}", "Mail");
  Add("2024-03-30T09:03:00+01:00", "jira", "PROJ-7 review");
  Classify(Add("2024-03-30T23:59:00+01:00", "browser", "page"), "research", "reading");
  Add("2024-03-31T00:00:00+01:00", "git", "midnight commit");
  int64_t b = Add("2024-03-31T03:30:00+02:00", "window", "Notes", "{}", "Editor");
  Classify(b, "writing", "notes");
  Add("2024-03-31T03:31:00+02:00", "window", "Secret", R"({"private":true})", "Editor");
  Add("2024-03-31T03:32:00+02:00", "window", "Notes", "{}", "Editor");
  Add("2024-04-02T00:00:00+02:00", "window", "Fix ABC-2", "{}", "Editor");
  Add("2024-04-02T00:00:00+02:00", "activitywatch", "afk");
  Add("2024-04-02T10:00:00+02:00", "git", "commit for ABC-2");

  // The four dates include the 23-hour 03-31 and the empty 04-01.
  auto from_to = ParseRange("2024-03-30", "2024-04-02", tz::Load("Europe/Berlin").value());
  ASSERT_TRUE(from_to.has_value());
  StoreRows streamed(*store_);
  ListRows listed(*store_);
  const timeline::Options opt = Opts("2024-04-03T12:00:00+02:00");
  auto got = Load(Context::Background(), streamed, from_to->first, from_to->second, opt);
  auto want = Load(Context::Background(), listed, from_to->first, from_to->second, opt);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_TRUE(want.has_value()) << want.error().Message();
  ASSERT_EQ(got->size(), 4u);
  std::vector<int64_t> observations;
  for (const Day& d : *got) observations.push_back(d.Timeline.Observations);
  // Context and private rows count as observations: 03-30 has four window or jira rows plus the
  // browser row, and 03-31 has the midnight commit plus three window rows.
  EXPECT_EQ(observations, (std::vector<int64_t>{5, 4, 0, 3}));
  ASSERT_EQ(want->size(), got->size());
  for (size_t i = 0; i < got->size(); ++i) EXPECT_EQ(DumpJSON(ToJSON((*got)[i])), DumpJSON(ToJSON((*want)[i])));
  EXPECT_EQ((*got)[1].Timeline.Segments.size(), 3u);
  EXPECT_EQ((*got)[0].Timeline.Segments.front().Task, "ABC-1");

  // With a context source as the time source, its rows make the timeline
  // and are not counted.
  timeline::Options by_browser = opt;
  by_browser.Source = "browser";
  got = Load(Context::Background(), streamed, from_to->first, from_to->second, by_browser);
  want = Load(Context::Background(), listed, from_to->first, from_to->second, by_browser);
  ASSERT_TRUE(got.has_value() && want.has_value());
  ASSERT_EQ(got->size(), want->size());
  for (size_t i = 0; i < got->size(); ++i) EXPECT_EQ(DumpJSON(ToJSON((*got)[i])), DumpJSON(ToJSON((*want)[i])));
  ASSERT_FALSE((*got)[0].Timeline.Segments.empty());
  // With browser as the time source, the first segment of 03-30 comes from the classified browser
  // row at 23:59.
  EXPECT_EQ((*got)[0].Timeline.Segments.front().Category, "research");
}

}  // namespace
}  // namespace qor::report
