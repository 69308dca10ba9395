#include "internal/connector/connector.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/sync.hpp"
#include "internal/connector/run_options.hpp"

namespace qor::connector {
namespace {

class Fake : public Connector {
 public:
  Fake(std::string id, std::string described) : id_(std::move(id)), described_(std::move(described)) {}
  model::Source Describe() override {
    ++describes;
    return model::Source{.ID = described_};
  }
  std::string ID() override { return id_; }
  Status Run(const Context&, const RunOptions&, const Emit&) override { return OK(); }
  int describes = 0;

 private:
  std::string id_, described_;
};

TEST(Registry, RegisterRules) {
  Registry r;
  auto bad = std::make_shared<Fake>("Window", "Window");
  EXPECT_EQ(ErrText(r.Register(bad)),
            "connector id \"Window\" is not valid: want [a-z0-9][a-z0-9._-]{0,63}");
  EXPECT_EQ(bad->describes, 0);  // refused before Describe

  auto liar = std::make_shared<Fake>("git", "github");
  EXPECT_EQ(ErrText(r.Register(liar)), "connector \"git\" describes itself as \"github\"");
  EXPECT_EQ(r.Get("git"), nullptr);

  EXPECT_TRUE(r.All().empty());
  auto first = std::make_shared<Fake>("window", "window");
  for (const char* id : {"window", "git", "activitywatch"}) {
    auto c = std::string(id) == "window" ? first : std::make_shared<Fake>(id, id);
    ASSERT_TRUE(r.Register(c).has_value()) << id;
  }
  EXPECT_EQ(ErrText(r.Register(std::make_shared<Fake>("window", "window"))),
            "connector \"window\" is already registered");
  EXPECT_EQ(r.Get("window"), first);
  std::vector<std::string> ids;
  for (auto& c : r.All()) ids.push_back(c->ID());
  EXPECT_EQ(ids, (std::vector<std::string>{"activitywatch", "git", "window"}));
}

// A clock that jumps straight to the wake-up time; passes move it forward by
// what they pretend to take.
class FakeClock : public LoopClock {
 public:
  SteadyTime Now() override { return now; }
  bool SleepUntil(const Context& ctx, SteadyTime t) override {
    if (ctx.Done()) return false;
    sleeps.push_back(t - origin);
    now = t;
    return true;
  }
  SteadyTime origin = SteadyTime{} + std::chrono::hours(1000);
  SteadyTime now = origin;
  std::vector<SteadyTime::duration> sleeps;
};

using std::chrono::seconds;

TEST(Loop, FirstPassAtOnceThenTicksWithOneCatchUp) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<SteadyTime::duration> starts;
  Loop(ctx, log::Logger::Discard(), seconds(10), [&](const Context&) -> Status {
    starts.push_back(clock.now - clock.origin);
    if (starts.size() == 3) clock.now += seconds(35);  // overrun: ticks at 30, 40 missed
    if (starts.size() == 6) cancel();
    return OK();
  }, &clock);
  // 0: first pass; 10, 20: ticks; the pass at 20 runs to 55; the tick due at 30
  // is delivered at once (55); later ticks keep the phase: 60, 70.
  std::vector<SteadyTime::duration> want = {seconds(0), seconds(10), seconds(20),
                                            seconds(55), seconds(60), seconds(70)};
  EXPECT_EQ(starts, want);
}

TEST(Loop, NonPositiveIntervalMeansOneMinute) {
  for (Duration d : {Duration(0), Duration(-5)}) {
    FakeClock clock;
    auto [ctx, cancel] = WithCancel(Context::Background());
    int passes = 0;
    Loop(ctx, log::Logger::Discard(), d, [&](const Context&) -> Status {
      if (++passes == 2) cancel();
      return OK();
    }, &clock);
    ASSERT_EQ(clock.sleeps.size(), 1u);
    EXPECT_EQ(clock.sleeps[0], seconds(60));
  }
}

// Intervals whose ticks lie beyond the clock's range: the sum must saturate
// ("hardly ever"), never wrap into the past and run passes back to back.
TEST(Loop, HugeIntervalsNeverRunBackToBack) {
  // A clock on which the end of its range never comes: waiting for it ends
  // the test.
  class EndlessClock : public FakeClock {
   public:
    explicit EndlessClock(CancelFunc cancel) : cancel_(std::move(cancel)) {}
    bool SleepUntil(const Context& ctx, SteadyTime t) override {
      if (t == SteadyTime::max()) {
        cancel_();
        return false;
      }
      return FakeClock::SleepUntil(ctx, t);
    }

   private:
    CancelFunc cancel_;
  };
  const auto range = SteadyTime::max() - (SteadyTime{} + std::chrono::hours(1000));
  struct Case {
    const char* name;
    Duration interval;
    int passes;  // the first at once, then the ticks that fit in the range
  } cases[] = {
      {"the largest interval", Duration::max(), 1},
      {"seconds as large as a nanosecond count holds",
       std::chrono::seconds(std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count()), 1},
      {"one tick past the range", range + Duration(1), 1},
      {"the first tick fits, the second does not", range / 2 + Duration(1), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithCancel(Context::Background());
    EndlessClock clock(cancel);
    int passes = 0;
    Loop(ctx, log::Logger::Discard(), c.interval, [&](const Context&) -> Status {
      if (++passes == 10) cancel();  // a wrapped sum would go on for ever
      return OK();
    }, &clock);
    EXPECT_EQ(passes, c.passes);
    EXPECT_TRUE(ctx.Done());
  }
}

TEST(Loop, LogsFailuresOnlyWhileRunningAndStopsPromptly) {
  std::vector<std::string> lines;
  auto logger = log::Logger::ToSink([&](std::string_view l) { lines.emplace_back(l); },
                                    log::Level::kDebug);
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  int passes = 0;
  Loop(ctx, logger, seconds(1), [&](const Context&) -> Status {
    if (++passes == 2) cancel();  // this pass fails after cancellation
    return Fail("boom");
  }, &clock);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN msg=\"collection failed\" err=boom"), std::string::npos);

  // With the real clock, cancelling while waiting for a tick returns at once.
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  std::atomic<int> runs{0};
  auto start = std::chrono::steady_clock::now();
  std::jthread t([&] {
    Loop(ctx2, log::Logger::Discard(), std::chrono::hours(1), [&](const Context&) -> Status {
      runs++;
      return OK();
    });
  });
  while (runs.load() == 0) std::this_thread::yield();
  cancel2();
  t.join();
  // Far below the hour a tick would have waited.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(runs.load(), 1);
}

// The runtime keeps the last outcome: every pass that ends while the loop
// runs is told, a failed one with its error; one that its context ended is not.
TEST(Loop, TellsTheOutcomeOfEachPassWhileRunning) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<std::string> told;
  RunOptions opts;
  opts.Interval = seconds(1);
  opts.Outcome = [&](const Status& pass) { told.push_back(pass ? "ok" : pass.error().Message()); };
  int passes = 0;
  Loop(ctx, log::Logger::Discard(), opts, [&](const Context&) -> Status {
    ++passes;
    if (passes == 2) return Fail("HTTP 401");
    if (passes == 3) cancel();  // ended by the context: not an outcome
    return OK();
  }, &clock);
  EXPECT_EQ(told, (std::vector<std::string>{"ok", "HTTP 401"}));
}

// Stored keys: by the key, else by the former key on a row of the item's
// own time; the former form is asked only for items their key did not find,
// and a lookup's failure is the answer.
TEST(StoredKeys, KeyFirstThenFormerKeyAtTheItemsTime) {
  const Time t = *Time::FromUnixMilli(1000);
  const std::vector<ItemKey> items = {{"a@1", "a", t},  // stored under its key
                                      {"b@1", "b", t},  // stored under its former key at t
                                      {"c@1", "c", t},  // its former key keyed another item
                                      {"@1", "", t},    // no former form
                                      {"d@1", "d", *Time::FromUnixMilli(2000)}};  // nowhere
  std::vector<std::string> asked_former;
  KnownFunc known = [](const Context&, const std::string& field,
                       const std::vector<std::string>& v) -> Result<std::set<std::string>> {
    EXPECT_EQ(field, "k");
    EXPECT_EQ(v, (std::vector<std::string>{"a@1", "b@1", "c@1", "@1", "d@1"}));
    return std::set<std::string>{"a@1"};
  };
  KnownAtFunc known_at = [&](const Context&, const std::string& field,
                             const std::vector<KeyAt>& keys) -> Result<std::vector<bool>> {
    EXPECT_EQ(field, "k");
    std::vector<bool> out;
    for (const KeyAt& k : keys) {
      asked_former.push_back(k.value);
      out.push_back(k.value == "b" && k.ts == *Time::FromUnixMilli(1000));
    }
    return out;
  };
  auto got = StoredKeys(Context::Background(), known, known_at, "k", items);
  ASSERT_TRUE(got) << ErrText(got);
  EXPECT_EQ(*got, (std::set<std::string>{"a@1", "b@1"}));
  EXPECT_EQ(asked_former, (std::vector<std::string>{"b", "c", "d"}));

  EXPECT_EQ(*StoredKeys(Context::Background(), {}, {}, "k", items), std::set<std::string>{});
  KnownAtFunc failing = [](const Context&, const std::string&,
                           const std::vector<KeyAt>&) -> Result<std::vector<bool>> {
    return Fail(Error("database is locked"));
  };
  EXPECT_EQ(ErrText(StoredKeys(Context::Background(), known, failing, "k", items)),
            "database is locked");
}

TEST(DecodeOptions, StrictAndCaseInsensitive) {
  struct Opts {
    std::string url = "preset";
    std::vector<std::string> repos;
  } o;
  JsonFields f;
  f.Field("url", &o.url).Field("repos", &o.repos);
  EXPECT_TRUE(DecodeOptions(Json::object(), f).has_value());
  EXPECT_TRUE(DecodeOptions(Json(), f).has_value());
  EXPECT_EQ(o.url, "preset");
  EXPECT_TRUE(DecodeOptions(Json{{"URL", "http://x"}}, f).has_value());
  EXPECT_EQ(o.url, "http://x");
  EXPECT_EQ(ErrText(DecodeOptions(Json{{"x", 1}}, f)), "json: unknown field \"x\"");
  EXPECT_FALSE(DecodeOptions(Json{{"repos", "a"}}, f).has_value());
}

}  // namespace
}  // namespace qor::connector
