/*
 * Runs Runtime end to end in a temporary directory, with fake connectors, fixed or scripted power
 * readers and a logger that stores each line in memory. RuntimeTest builds the options, and each
 * test calls New, often Start, drives changes through UpdateConfig, SetTracking and Pause, then
 * waits, with a bound, on condition variables, polled outcomes or log lines before it asserts. The
 * cases cover the instance lock, the start and close lifecycle, configuration checks, screenshot
 * sealing, connector reconciliation and pass outcomes, battery handling, hand edits and races on
 * config.toml, run-only overrides, pausing, language listeners, the debug re-entry check and the
 * summary hook.
 */
#include "runtime/runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/ai/manager.hpp"
#include "internal/base/defer.hpp"
#include "internal/base/file.hpp"
#include "internal/http/client.hpp"
#include "internal/connectors/claudecode/claudecode.hpp"
#include "internal/screenshots/vault.hpp"
#include "internal/store/store.hpp"
#include "runtime/fakes_test.hpp"

namespace qor::runtime {
namespace {

namespace fs = std::filesystem;

// A connector that counts its runs and waits for its context.
class FakeConnector : public connector::Connector {
 public:
  // With fail set, Run counts the start and returns an error at once; otherwise it blocks until
  // its context ends, so each restart shows up as exactly one more start.
  explicit FakeConnector(std::string id, bool fail = false) : id_(std::move(id)), fail_(fail) {}
  model::Source Describe() override { return model::Source{.ID = id_, .Title = "Fake " + id_}; }
  std::string ID() override { return id_; }
  // The counters are updated under mu before notify_all, so a waiter woken on cv always sees the
  // new count and the options that came with it.
  qor::Status Run(const Context& ctx, const connector::RunOptions& opts, const connector::Emit&) override {
    {
      std::lock_guard g(mu);
      ++starts;
      last_interval = opts.Interval;
      // The options are kept as their JSON text, so assertions compare plain strings.
      last_options = opts.Options.dump();
    }
    cv.notify_all();
    if (fail_) return Fail("bad options");
    ctx.Wait();
    return OK();
  }
  int Starts() {
    std::lock_guard g(mu);
    return starts;
  }
  std::mutex mu;
  std::condition_variable cv;
  int starts = 0;
  Duration last_interval{0};
  std::string last_options;

 private:
  std::string id_;
  bool fail_;
};

using fakes::NoIdle;

class FixedPower : public power::Reader {
 public:
  // Returns whatever state holds at the moment of the call; tests set state before New so that
  // Start's first reading sees it.
  Result<power::State> Read(const Context&) override {
    std::lock_guard g(mu);
    return state;
  }
  std::mutex mu;
  power::State state{true, false, 80};
};

// A power source that answers from a script, one reading a call, and waits
// (honouring the context) for more once the script is used up.
class ScriptedPower : public power::Reader {
 public:
  // Each call is counted and announced before it waits, so WaitCalls(n) also sees a reader that is
  // now blocked on an empty script.
  Result<power::State> Read(const Context& ctx) override {
    std::unique_lock l(mu);
    ++calls;
    cv.notify_all();
    // Once the script is used up the reader waits until more is pushed, or fails with the
    // context's error when the loops are cancelled.
    if (!WaitUntil(ctx, l, cv, std::nullopt, [&] { return !script.empty(); })) {
      return Fail(ctx.Err().error());
    }
    // Readings are handed out in the order pushed, one for each call.
    Result<power::State> next = script.front();
    script.erase(script.begin());
    return next;
  }
  void Push(std::vector<Result<power::State>> readings) {
    std::lock_guard g(mu);
    for (auto& r : readings) script.push_back(std::move(r));
    cv.notify_all();
  }
  // Whether the reader was asked n times within the bound; the readings
  // before the last ask have then all been acted on.
  bool WaitCalls(int n) {
    std::unique_lock l(mu);
    // Gives up after 20 seconds; the predicate is checked under mu, so calls cannot change while
    // it is read.
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return calls >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Result<power::State>> script;
  int calls = 0;
};

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's with a unique name, so every test works in a fresh directory that
    // TearDown removes.
    char tmpl[] = "/tmp/qor-rt-XXXXXX";
    dir_ = mkdtemp(tmpl);
    dirs_ = paths::Dirs{dir_ + "/config", dir_ + "/data"};
    setenv("QOR_KEYCHAIN", "off", 1);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Connectors is always set, even to an empty list, so no built-in connector is registered; idle
  // detection is off, and every line is logged at debug level into lines_.
  RuntimeOptions Opts(std::vector<std::shared_ptr<connector::Connector>> cs = {}) {
    RuntimeOptions o;
    o.Dirs = dirs_;
    o.Connectors = std::move(cs);
    o.Idle = std::make_shared<NoIdle>();
    o.Power = power_;
    o.Log = log::Logger::ToSink([this](std::string_view l) {
      {
        std::lock_guard g(log_mu_);
        lines_.emplace_back(l);
      }
      // Notified after the lock is released; WaitLine rechecks every stored line under log_mu_, so
      // no line is missed.
      log_cv_.notify_all();
    }, log::Level::kDebug);
    return o;
  }
  // Returns a copy, so callers can inspect it while more lines arrive.
  std::vector<std::string> Lines(std::string_view needle) {
    std::lock_guard g(log_mu_);
    std::vector<std::string> out;
    for (auto& l : lines_) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::string dir_;
  paths::Dirs dirs_;
  std::shared_ptr<FixedPower> power_ = std::make_shared<FixedPower>();
  // Whether a line holding needle arrived within the bound.
  bool WaitLine(std::string_view needle) {
    std::unique_lock l(log_mu_);
    return log_cv_.wait_for(l, std::chrono::seconds(20), [&] {
      for (auto& line : lines_) {
        if (line.find(needle) != std::string::npos) return true;
      }
      return false;
    });
  }
  std::mutex log_mu_;
  std::condition_variable log_cv_;
  std::vector<std::string> lines_;
};

TEST_F(RuntimeTest, LockIsSingleInstanceAndStaysOnDisk) {
  auto o = Opts();
  o.Lock = true;
  // The first runtime holds the lock until its Close below.
  auto first = Runtime::New(o);
  ASSERT_TRUE(first.has_value()) << ErrText(first);
  // Same data directory, lock asked for again: refused with the lock package's sentinel.
  auto second = Runtime::New(o);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(Is(second.error(), ErrAlreadyRunning));
  o.Lock = false;
  // The runtime without the lock is a temporary, closed at the end of this statement, while the
  // first still holds the lock.
  EXPECT_TRUE(Runtime::New(o).has_value());  // capture-style runtimes take no lock
  ASSERT_TRUE((*first)->Close().has_value());
  EXPECT_TRUE((*first)->Close().has_value());  // twice is fine
  // The lock file is left on disk after Close, and its mere presence does not stop the third
  // runtime below from taking the lock.
  EXPECT_TRUE(fs::exists(dirs_.LockFile()));
  o.Lock = true;
  auto third = Runtime::New(o);
  EXPECT_TRUE(third.has_value()) << ErrText(third);
}

TEST_F(RuntimeTest, LockHeldByAnotherProcessOpensNoDatabase) {
  if (access("/usr/bin/flock", X_OK) != 0) GTEST_SKIP() << "no flock(1)";
  ASSERT_TRUE(MakeDirs(dirs_.Data).has_value());
  std::string ready = dir_ + "/ready";
  // flock(1) holds the lock file in the background for three seconds and touches ready once it has
  // the lock.
  std::string cmd = "/usr/bin/flock -n " + dirs_.LockFile() + " -c 'touch " + ready + "; sleep 3' &";
  ASSERT_EQ(system(cmd.c_str()), 0);
  // Polls for up to two seconds (200 times 10 ms) until the other process holds the lock.
  for (int i = 0; i < 200 && !fs::exists(ready); ++i) usleep(10000);
  auto o = Opts();
  o.Lock = true;
  auto r = Runtime::New(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrAlreadyRunning));
  EXPECT_EQ(r.error().Message(), "another qor instance is already running for this data directory");
  // No database file proves the lock is tried before the store is opened.
  EXPECT_FALSE(fs::exists(dirs_.DBFile()));
}

TEST_F(RuntimeTest, StartCloseLifecycle) {
  auto r = Runtime::New(Opts());
  ASSERT_TRUE(r.has_value());
  auto& rt = **r;
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE(rt.Start(ctx).has_value());
  // A second Start is refused and leaves the first one running.
  EXPECT_EQ(ErrText(rt.Start(ctx)), "runtime is already started");
  ASSERT_TRUE(rt.Close().has_value());
  // After Close even a Start on a runtime that was started reports "closed", since that check
  // comes first.
  EXPECT_EQ(ErrText(rt.Start(ctx)), "runtime is closed");
  cancel();
}

TEST_F(RuntimeTest, InvalidConfigurationsAreRefused) {
  auto o = Opts();
  config::Config bad = config::Defaults();
  // Two invalid settings in a Config given directly: New refuses it before anything opens.
  bad.Recording.IdleSecs = -5;
  bad.Server.Addr = "10.0.0.1:80";
  o.Config = bad;
  auto r = Runtime::New(o);
  ASSERT_FALSE(r.has_value());
  // Errors from a given Config are returned without the "config:" prefix.
  EXPECT_EQ(r.error().Message().find("config:"), std::string::npos);  // not wrapped
  ASSERT_TRUE(MakeDirs(dirs_.Config).has_value());
  // An unterminated table header, so the file does not parse; errors from reading the file do
  // carry the prefix.
  ASSERT_TRUE(WriteFile(dirs_.ConfigFile(), "[recording\n", 0600).has_value());
  auto loaded = Runtime::New(Opts());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().Message().rfind("config: ", 0), 0u) << loaded.error().Message();
}

TEST_F(RuntimeTest, StartSealsPlainScreenshotsKeepingMtime) {
  std::string shot = dirs_.ShotsDir() + "/2026/10/01/1.jpg";
  ASSERT_TRUE(screenshots::WriteAtomic(shot, "plain jpeg").has_value());
  // An hour old: kept by the janitor, which runs at start too.
  time_t then = time(nullptr) - 3600;
  struct timespec old[2] = {{then, 0}, {then, 0}};
  utimensat(AT_FDCWD, shot.c_str(), old, 0);
  auto r = Runtime::New(Opts());
  ASSERT_TRUE(r.has_value());
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE((*r)->Start(ctx).has_value());
  // Polls for up to five seconds (500 times 10 ms) for the sealing pass to log.
  for (int i = 0; i < 500 && Lines("screenshots encrypted").empty(); ++i) usleep(10000);
  // Exactly one line, reporting one file, proves the one plain shot was sealed in a single pass.
  EXPECT_EQ(Lines("msg=\"screenshots encrypted\" files=1").size(), 1u);
  EXPECT_TRUE(screenshots::Sealed(*ReadFile(shot)));
  struct stat st{};
  stat(shot.c_str(), &st);
  // Sealing keeps the file's modification time, which the day-based janitor uses to decide what to
  // delete.
  EXPECT_EQ(st.st_mtim.tv_sec, then);
  cancel();
  ASSERT_TRUE((*r)->Close().has_value());
}

TEST_F(RuntimeTest, ReconcileFollowsTheConfiguration) {
  auto fake = std::make_shared<FakeConnector>("fake");
  auto failing = std::make_shared<FakeConnector>("failing", true);
  auto r = Runtime::New(Opts({fake, failing}));
  ASSERT_TRUE(r.has_value()) << ErrText(r);
  auto& rt = **r;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Before Start nothing runs, even when enabled.
  ASSERT_TRUE(rt.UpdateConfig([](config::Config& c) { c.Connectors["fake"].Enabled = true; return OK(); }).has_value());
  EXPECT_EQ(fake->Starts(), 0);
  ASSERT_TRUE(rt.Start(ctx).has_value());
  // Waits up to five seconds for the fake's start count to reach n, under the fake's own mutex.
  auto wait_starts = [&](int n) {
    std::unique_lock l(fake->mu);
    return fake->cv.wait_for(l, std::chrono::seconds(5), [&] { return fake->starts >= n; });
  };
  ASSERT_TRUE(wait_starts(1));
  // Unchanged save: nothing happens.
  ASSERT_TRUE(rt.UpdateConfig([](config::Config&) { return OK(); }).has_value());
  // An option change restarts it.
  ASSERT_TRUE(rt.UpdateConfig([](config::Config& c) {
    c.Connectors["fake"].Options.Mutable()["k"] = "v";
    return OK();
  }).has_value());
  ASSERT_TRUE(wait_starts(2));
  // The new options reach the connector as JSON.
  EXPECT_EQ(fake->last_options, "{\"k\":\"v\"}");
  ASSERT_TRUE(rt.UpdateConfig([](config::Config& c) { c.Connectors["fake"].IntervalSecs = 5; return OK(); }).has_value());
  ASSERT_TRUE(wait_starts(3));
  EXPECT_EQ(fake->last_interval, std::chrono::seconds(5));
  // Disabling stops it.
  ASSERT_TRUE(rt.UpdateConfig([](config::Config& c) { c.Connectors["fake"].Enabled = false; return OK(); }).has_value());
  // Three stops: the two restarts for options and interval, and the final disable.
  EXPECT_EQ(Lines("msg=\"connector stopped\" id=fake").size(), 3u);
  EXPECT_EQ(fake->Starts(), 3);

  // A failing Run logs once and is not started again until its entry changes.
  ASSERT_TRUE(rt.UpdateConfig([](config::Config& c) { c.Connectors["failing"].Enabled = true; return OK(); }).has_value());
  // A connector whose Run fails is logged at ERROR level, exactly once.
  for (int i = 0; i < 500 && Lines("level=ERROR msg=\"connector stopped\" id=failing").empty(); ++i) usleep(10000);
  EXPECT_EQ(Lines("level=ERROR msg=\"connector stopped\" id=failing err=\"bad options\"").size(), 1u);
  ASSERT_TRUE(rt.UpdateConfig([](config::Config&) { return OK(); }).has_value());
  // The unchanged save above did not start the failed connector again.
  EXPECT_EQ(failing->Starts(), 1);
  // Changing its interval is a change to its entry, so it is started again.
  ASSERT_TRUE(rt.UpdateConfig([](config::Config& c) { c.Connectors["failing"].IntervalSecs = 9; return OK(); }).has_value());
  for (int i = 0; i < 500 && failing->Starts() < 2; ++i) usleep(10000);
  EXPECT_EQ(failing->Starts(), 2);

  auto infos = rt.Connectors();
  // Only the two given connectors exist, listed by id, so "failing" comes before "fake".
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].ID, "failing");
  EXPECT_EQ(infos[1].ID, "fake");
  EXPECT_EQ(infos[1].Title, "Fake fake");
  EXPECT_FALSE(infos[1].Enabled);
  cancel();
  ASSERT_TRUE(rt.Close().has_value());
}

// A connector whose passes end as the test pushes them, told through
// RunOptions::Outcome one at a time.
class ScriptedPasses : public connector::Connector {
 public:
  model::Source Describe() override { return model::Source{.ID = "imp", .Title = "Importer"}; }
  std::string ID() override { return "imp"; }
  // Reports each scripted pass through opts.Outcome with mu released, so recording the outcome
  // never waits on this mutex; returns OK when the context ends.
  qor::Status Run(const Context& ctx, const connector::RunOptions& opts, const connector::Emit&) override {
    std::unique_lock l(mu);
    for (;;) {
      if (!WaitUntil(ctx, l, cv, std::nullopt, [&] { return !script.empty(); })) return OK();
      qor::Status pass = script.front();
      script.erase(script.begin());
      l.unlock();
      opts.Outcome(pass);
      l.lock();
    }
  }
  void Push(qor::Status pass) {
    std::lock_guard g(mu);
    script.push_back(std::move(pass));
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<qor::Status> script;
};

TEST_F(RuntimeTest, EachRunningConnectorsLastPassIsKeptWithItsFailuresInARow) {
  auto imp = std::make_shared<ScriptedPasses>();
  auto failing = std::make_shared<FakeConnector>("failing", true);
  auto r = Runtime::New(Opts({imp, failing}));
  ASSERT_TRUE(r.has_value()) << ErrText(r);
  auto& rt = **r;
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE(rt.Start(ctx).has_value());
  ASSERT_TRUE(rt.UpdateConfig([](config::Config& c) {
    c.Connectors["imp"].Enabled = true;
    c.Connectors["failing"].Enabled = true;
    return OK();
  }).has_value());
  // Reads the pass through the public Connectors() listing, as API clients would.
  auto pass_of = [&](const std::string& id) -> std::optional<connector::PassOutcome> {
    for (const auto& info : rt.Connectors()) {
      if (info.ID == id) return info.LastPass;
    }
    return std::nullopt;
  };
  // Waits until id's last pass is the one wanted; what it is then.
  auto await = [&](const std::string& id, bool ok, int64_t failures) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      auto p = pass_of(id);
      if ((p && p->OK == ok && p->Failures == failures) || std::chrono::steady_clock::now() > until) return p;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  // A running connector that has not finished a pass yet has no outcome.
  EXPECT_FALSE(pass_of("imp").has_value()) << "no pass yet";

  imp->Push(Fail("HTTP 401"));
  imp->Push(Fail("HTTP 401 (the token is wrong or expired)"));
  // Two failures in a row: Failures counts them, and Error is the latest one's text.
  auto p = await("imp", false, 2);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Failures, 2);
  EXPECT_EQ(p->Error, "HTTP 401 (the token is wrong or expired)");
  EXPECT_LE(p->At, Time::Now());
  imp->Push(OK());
  p = await("imp", true, 0);
  // One successful pass resets the count to zero and clears the error.
  ASSERT_TRUE(p.has_value() && p->OK) << "a pass that went well ends the run of failures";
  EXPECT_EQ(p->Error, "");
  imp->Push(Fail("connection refused"));
  p = await("imp", false, 1);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Failures, 1);
  // A plain error carries no http::Reason, so ReasonKind stays empty.
  EXPECT_EQ(p->ReasonKind, "") << "a failure the http client did not give has no reason";
  // One that reached no server keeps the http client's reason, also wrapped.
  imp->Push(Fail(Wrap(Error::WithPayload("Get \"http://127.0.0.1:9/\": refused",
                                         http::Reason{"cannot_connect", "127.0.0.1:9"}),
                      "poll")));
  // Failures is 2 because the previous pass also failed.
  p = await("imp", false, 2);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->ReasonKind, "cannot_connect");
  EXPECT_EQ(p->ReasonHost, "127.0.0.1:9");

  // A Run that fails at once says so as its last word.
  p = await("failing", false, 1);
  ASSERT_TRUE(p.has_value()) << "the failed Run left no outcome";
  EXPECT_EQ(p->Error, "bad options");

  // Restarted with new options, or switched off, the old outcome is gone.
  ASSERT_TRUE(rt.UpdateConfig([](config::Config& c) {
    c.Connectors["imp"].Options.Mutable()["repos"] = "new";
    return OK();
  }).has_value());
  EXPECT_FALSE(pass_of("imp").has_value());
  ASSERT_TRUE(rt.UpdateConfig([](config::Config& c) {
    c.Connectors["failing"].Enabled = false;
    return OK();
  }).has_value());
  // Disabling removes the connector's outcome as well.
  EXPECT_FALSE(pass_of("failing").has_value());
  cancel();
  ASSERT_TRUE(rt.Close().has_value());
}

// interval_secs has no upper bound: seconds that no nanosecond count holds
// reach the connector as the longest interval, never as a wrapped one.
TEST_F(RuntimeTest, HugeIntervalReachesTheConnectorSaturated) {
  auto fake = std::make_shared<FakeConnector>("fake");
  auto r = Runtime::New(Opts({fake}));
  ASSERT_TRUE(r.has_value()) << ErrText(r);
  auto& rt = **r;
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE(rt.Start(ctx).has_value());
  // The longest Duration rounded down to whole seconds, which is what a saturated interval must
  // equal.
  const Duration longest = std::chrono::seconds(std::chrono::duration_cast<std::chrono::seconds>(Duration::max()));
  int starts = 0;
  // From far beyond the limit down to just past it; each value must saturate to the same interval.
  for (int64_t secs : {INT64_MAX, INT64_MAX / 1000, int64_t{9'223'372'037}}) {
    SCOPED_TRACE(secs);
    ASSERT_TRUE(rt.UpdateConfig([secs](config::Config& c) {
      c.Connectors["fake"] = {true, secs, {}};
      return OK();
    }).has_value());
    // The lock is released at the end of each iteration, so the connector is never blocked by it
    // between saves.
    std::unique_lock l(fake->mu);
    // Equal saturated intervals do not restart the connector.
    if (starts == 0) {
      ASSERT_TRUE(fake->cv.wait_for(l, std::chrono::seconds(5), [&] { return fake->starts >= 1; }));
      starts = 1;
    }
    EXPECT_EQ(fake->starts, 1);
    EXPECT_EQ(fake->last_interval, longest);
  }
  cancel();
  ASSERT_TRUE(rt.Close().has_value());
}

TEST_F(RuntimeTest, BatteryModeRaisesTheWindowInterval) {
  auto window = std::make_shared<FakeConnector>("window");
  auto o = Opts({window});
  config::Config cfg = config::Defaults();
  cfg.Connectors["window"].Enabled = true;
  cfg.Connectors["window"].IntervalSecs = 60;
  cfg.Battery.Enabled = true;
  cfg.Battery.WindowIntervalSecs = 300;
  o.Config = cfg;
  // On battery at 50 percent before New, so Start's own reading puts the runtime in battery mode.
  power_->state = power::State{true, true, 50};
  auto r = Runtime::New(o);
  ASSERT_TRUE(r.has_value()) << ErrText(r);
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE((*r)->Start(ctx).has_value());
  {
    std::unique_lock l(window->mu);
    ASSERT_TRUE(window->cv.wait_for(l, std::chrono::seconds(5), [&] { return window->starts >= 1; }));
    // The very first start already has the battery interval of 300 seconds instead of the
    // configured 60, because battery mode is applied before connectors are reconciled.
    EXPECT_EQ(window->last_interval, std::chrono::seconds(300));
  }
  auto st = (*r)->RecordingStatus(Context::Background());
  // The status reports battery mode and the power reading it is based on.
  EXPECT_TRUE(st.BatteryMode);
  ASSERT_TRUE(st.Power.has_value());
  EXPECT_EQ(st.Power->Percent, 50);
  // Battery mode off by setting: back to one minute.
  ASSERT_TRUE((*r)->UpdateConfig([](config::Config& c) { c.Battery.Enabled = false; return OK(); }).has_value());
  {
    std::unique_lock l(window->mu);
    ASSERT_TRUE(window->cv.wait_for(l, std::chrono::seconds(5), [&] { return window->starts >= 2; }));
    EXPECT_EQ(window->last_interval, std::chrono::seconds(60));
  }
  cancel();
  ASSERT_TRUE((*r)->Close().has_value());
}

TEST_F(RuntimeTest, ScreenshotsPutOffOnBatteryAreClassifiedBackOnMains) {
  auto o = Opts();
  config::Config cfg = config::Defaults();
  cfg.Battery.Enabled = true;
  cfg.Battery.DeferAI = true;
  // A server that refuses at once: each try is stored with its error.
  cfg.AI.Provider = "external";
  cfg.AI.External.BaseURL = "http://127.0.0.1:1/v1";
  cfg.AI.External.Model = "m";
  cfg.AI.Context.Enabled = false;
  o.Config = cfg;
  power_->state = power::State{true, true, 50};
  auto r = Runtime::New(o);
  ASSERT_TRUE(r.has_value()) << ErrText(r);
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE((*r)->Start(ctx).has_value());
  ASSERT_TRUE(MakeDirs(dirs_.ShotsDir()).has_value());
  ASSERT_TRUE(WriteFile(dirs_.ShotsDir() + "/a.jpg", "not really a picture", 0600).has_value());
  // Emitted straight into the pipeline while on battery with deferral on.
  auto put_off = (*r)->Pipeline()->EmitResult(
      Context::Background(), model::Observation{.Source = "window", .Kind = "focus", .ScreenshotRef = "a.jpg"});
  ASSERT_TRUE(put_off.has_value()) << ErrText(put_off);
  // Nothing is queued for the AI while deferral is active.
  EXPECT_EQ((*r)->Pipeline()->QueuedJobs(), 0u);
  // Deferral switched off: one backlog run over the range.
  ASSERT_TRUE((*r)->UpdateConfig([](config::Config& c) { c.Battery.DeferAI = false; return OK(); }).has_value());
  ASSERT_TRUE(WaitLine("screenshots put off on battery classified"));
  EXPECT_NE(Lines("screenshots put off on battery classified")[0].find("count=1"), std::string::npos)
      << Lines("screenshots put off on battery classified")[0];
  auto rows = (*r)->Store().ClassificationsFor(Context::Background(), {put_off->Observation.ID});
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ((*rows)[put_off->Observation.ID].size(), 1u);
  // The stored classification carries the refused connection's error and names the external
  // provider.
  EXPECT_NE((*rows)[put_off->Observation.ID][0].Error, "");
  EXPECT_EQ((*rows)[put_off->Observation.ID][0].Provider, "external");
  cancel();
  ASSERT_TRUE((*r)->Close().has_value());
}

TEST_F(RuntimeTest, ThePowerWatchFollowsTheReadings) {
  auto window = std::make_shared<FakeConnector>("window");
  auto o = Opts({window});
  auto reader = std::make_shared<ScriptedPower>();
  o.Power = reader;
  // One millisecond between readings, so the watch moves through the script almost at once.
  o.PowerEvery = std::chrono::milliseconds(1);
  config::Config cfg = config::Defaults();
  cfg.Connectors["window"].Enabled = true;
  cfg.Connectors["window"].IntervalSecs = 60;
  cfg.Battery.Enabled = true;
  cfg.Battery.WindowIntervalSecs = 300;
  cfg.Battery.DeferAI = true;
  // A server that refuses at once: each try is stored with its error.
  cfg.AI.Provider = "external";
  cfg.AI.External.BaseURL = "http://127.0.0.1:1/v1";
  cfg.AI.External.Model = "m";
  cfg.AI.Context.Enabled = false;
  o.Config = cfg;
  const power::State mains{true, false, 100}, battery{true, true, 40};
  const Error unreadable = Errorf("pmset: exit status 1");
  // Start's own reading, then the watch's: one failure warned about once.
  reader->Push({mains, Fail(unreadable), Fail(unreadable), battery});
  auto r = Runtime::New(o);
  ASSERT_TRUE(r.has_value()) << ErrText(r);
  Runtime& rt = **r;
  ASSERT_TRUE(rt.Start(Context::Background()).has_value());
  // The fifth call waits on an empty script, so all four readings before it have been acted on.
  ASSERT_TRUE(reader->WaitCalls(5));
  const std::string warning = "the power source cannot be read: treated as plugged in";
  // Two failures in a row, one warning.
  EXPECT_EQ(Lines(warning).size(), 1u);
  // The battery reading after the failures turned battery mode on.
  EXPECT_TRUE(rt.RecordingStatus(Context::Background()).BatteryMode);
  {
    std::unique_lock l(window->mu);
    // Started first at 60 seconds on mains, then restarted at 300 seconds when the battery reading
    // arrived.
    ASSERT_TRUE(
        window->cv.wait_for(l, std::chrono::seconds(5), [&] { return window->starts >= 2; }));
    EXPECT_EQ(window->last_interval, std::chrono::seconds(300)) << "restarted at the battery floor";
  }

  // On battery nothing is queued for the AI.
  ASSERT_TRUE(MakeDirs(dirs_.ShotsDir()).has_value());
  std::vector<int64_t> ids;
  // Each shot differs from the last, so none is taken as a duplicate.
  auto shoot = [&](const std::string& shot, Time at) {
    ASSERT_TRUE(WriteFile(dirs_.ShotsDir() + "/" + shot, "not really a picture: " + shot, 0600)
                    .has_value());
    auto put_off = rt.Pipeline()->EmitResult(
        Context::Background(),
        model::Observation{.TS = at, .Source = "window", .Kind = "focus", .ScreenshotRef = shot});
    ASSERT_TRUE(put_off.has_value()) << ErrText(put_off);
    ids.push_back(put_off->Observation.ID);
  };
  shoot("a.jpg", Time::Now());
  // Taken at the start of a millisecond, in which mains power returns:
  // shots are stored to the millisecond, and this one is still put off.
  const Time last = *Time::FromUnixMilli(Time::Now().UnixMilli() + 2);
  shoot("b.jpg", last);
  // Spins until last has passed, so the mains reading pushed next comes after b.jpg's millisecond
  // and b.jpg falls inside the deferred range.
  while (Time::Now() < last) {
  }
  EXPECT_EQ(rt.Pipeline()->QueuedJobs(), 0u);

  // Back on mains: one backlog run over exactly those two; after a good
  // reading the same failure is warned about again.
  reader->Push({mains, Fail(unreadable)});
  ASSERT_TRUE(WaitLine("screenshots put off on battery classified"));
  auto done = Lines("screenshots put off on battery classified");
  ASSERT_EQ(done.size(), 1u);
  // Exactly the two shots taken on battery were classified, in one run.
  EXPECT_NE(done[0].find("count=2"), std::string::npos) << done[0];
  auto rows = rt.Store().ClassificationsFor(Context::Background(), ids);
  ASSERT_TRUE(rows.has_value());
  // Each deferred observation got exactly one classification, so none was done twice.
  for (int64_t id : ids) EXPECT_EQ((*rows)[id].size(), 1u) << "observation " << id;
  // The seventh call means the failure after mains has been handled, so its warning must be logged
  // by now.
  ASSERT_TRUE(reader->WaitCalls(7));
  EXPECT_EQ(Lines(warning).size(), 2u);
  EXPECT_EQ(rt.Pipeline()->QueuedJobs(), 0u);
  EXPECT_FALSE(rt.RecordingStatus(Context::Background()).BatteryMode);
  {
    std::unique_lock l(window->mu);
    ASSERT_TRUE(
        window->cv.wait_for(l, std::chrono::seconds(5), [&] { return window->starts >= 3; }));
    // Back on mains, window is restarted at its own 60 seconds.
    EXPECT_EQ(window->last_interval, std::chrono::seconds(60));
  }
  ASSERT_TRUE(rt.Close().has_value());
}

TEST_F(RuntimeTest, InvalidChangeLeavesEverythingAsItWas) {
  auto r = Runtime::New(Opts());
  ASSERT_TRUE(r.has_value());
  // Writes config.toml first, so there is a saved file to compare against.
  ASSERT_TRUE((*r)->SetTracking(true).has_value());
  std::string before = *ReadFile(dirs_.ConfigFile());
  // The change is invalid as a whole, so the valid part in it (window disabled) must not be
  // applied either.
  auto bad = (*r)->UpdateConfig([](config::Config& c) {
    c.Recording.IdleSecs = -1;
    c.Connectors["window"].Enabled = false;
    return OK();
  });
  ASSERT_FALSE(bad.has_value());
  // The refused change leaves the file byte for byte as it was.
  EXPECT_EQ(*ReadFile(dirs_.ConfigFile()), before);
  EXPECT_TRUE((*r)->TrackingEnabled());
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dirs_.Config)) ++entries;
  // Only config.toml is in the directory, so no temporary file from the save was left behind.
  EXPECT_EQ(entries, 1u);  // no temporary file left
}

// config.toml edited by hand while the tracker runs: the next save of
// another setting keeps the edit, in the file and in the running settings,
// also when the edit keeps the file's size and time.
TEST_F(RuntimeTest, HandEditsSurviveTheNextSave) {
  struct Case {
    const char* name;
    const char* edit;
    bool same_time;
    int64_t idle_secs;
    std::vector<std::string> exclude_titles;
  } cases[] = {
      {"another size and time", "# mine\n[recording]\nidle_secs = 600\nexclude_titles = [\"Bank\"]\n", false, 600,
       {"Bank"}},
      {"the same size and time", "[recording]\nidle_secs = 900\n", true, 900, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh directory and a fresh runtime.
    fs::remove_all(dir_);
    ASSERT_TRUE(MakeDirs(dirs_.Config).has_value());
    ASSERT_TRUE(WriteFile(dirs_.ConfigFile(), "[recording]\nidle_secs = 300\n", 0600).has_value());
    auto r = Runtime::New(Opts());
    ASSERT_TRUE(r.has_value()) << ErrText(r);
    auto& rt = **r;
    struct stat st{};
    ASSERT_EQ(stat(dirs_.ConfigFile().c_str(), &st), 0);
    ASSERT_TRUE(WriteFile(dirs_.ConfigFile(), c.edit, 0600).has_value());
    if (c.same_time) {
      // Restores the access and modification times from before the edit, so only the contents
      // differ.
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      ASSERT_EQ(utimensat(AT_FDCWD, dirs_.ConfigFile().c_str(), times, 0), 0);
    }
    // A save of another setting, made after the hand edit.
    ASSERT_TRUE(rt.SetTracking(true).has_value());

    auto file = config::ReadFileSettings(dirs_.ConfigFile());
    ASSERT_TRUE(file.has_value()) << ErrText(file);
    config::Config want = config::Defaults();
    want.Recording.IdleSecs = c.idle_secs;
    want.Recording.ExcludeTitles = c.exclude_titles;
    // SetTracking(true) enables window; everything else is the default except what the hand edit
    // set.
    want.Connectors["window"].Enabled = true;
    EXPECT_EQ(config::ToJSONText(file->Settings, 2), config::ToJSONText(want, 2));
    // The running settings take the hand edit too, not only the file.
    EXPECT_EQ(config::ToJSONText(rt.Config(), 2), config::ToJSONText(want, 2));
    ASSERT_TRUE(rt.Close().has_value());
  }
  // One "changed since" line for each case.
  EXPECT_EQ(Lines("config.toml was changed since qor read it").size(), 2u);
}

// A hand edit that does not read, or is not valid, is neither saved over nor
// taken: the change is refused with what to do, and goes through once the
// file is mended.
TEST_F(RuntimeTest, AHandEditThatCannotBeTakenRefusesTheSave) {
  auto r = Runtime::New(Opts());
  ASSERT_TRUE(r.has_value()) << ErrText(r);
  auto& rt = **r;
  // Saves a file first, so later hand edits replace one that qor wrote.
  ASSERT_TRUE(rt.SetTracking(true).has_value());
  // A file that does not read may still be being written; one that reads
  // but is not valid is the user's to correct.
  struct {
    const char* edit;
    std::string starts, holds;
  } cases[] = {
      {"[recording\nidle_secs = 600\n", dirs_.ConfigFile() + " is being written; try again (or, if it was edited "
                                                              "by hand, correct it: parse ",
       dirs_.ConfigFile()},
      {"[recording]\nidle_secs = 10\n", dirs_.ConfigFile() + " was changed since qor read it and ",
       "nothing was saved: correct the file, then change the setting again: "},
  };
  for (const auto& [edit, starts, holds] : cases) {
    SCOPED_TRACE(edit);
    ASSERT_TRUE(WriteFile(dirs_.ConfigFile(), edit, 0600).has_value());
    auto off = rt.SetTracking(false);
    ASSERT_FALSE(off.has_value());
    EXPECT_EQ(off.error().Message().rfind(starts, 0), 0u) << off.error().Message();
    EXPECT_NE(off.error().Message().find(holds), std::string::npos) << off.error().Message();
    // A refused save leaves the hand edit in place and the running setting unchanged.
    EXPECT_EQ(*ReadFile(dirs_.ConfigFile()), edit);
    EXPECT_TRUE(rt.TrackingEnabled());
  }
  ASSERT_TRUE(WriteFile(dirs_.ConfigFile(), "[recording]\nidle_secs = 600\n", 0600).has_value());
  // Once the file is mended the same change goes through and takes the file's idle time.
  ASSERT_TRUE(rt.SetTracking(false).has_value());
  EXPECT_EQ(rt.Config().Recording.IdleSecs, 600);
  EXPECT_FALSE(rt.TrackingEnabled());
}

// Another program writing config.toml at the moment a save reads it (an
// editor that saves in place truncates, then writes), or just after the save
// renamed its own file into place: the save takes only a finished file,
// refuses while the file is being written, and an edit never gives way to
// settings qor wrote before it.
TEST_F(RuntimeTest, EditsRacingASaveAreKeptOrRefusedNeverLost) {
  // One writer's step: the file's next text, given the one it holds now.
  using Step = std::function<std::string(const std::string& now)>;
  // A step that ignores what the file holds and always writes t.
  auto text = [](std::string t) -> Step { return [t](const std::string&) { return t; }; };
  const std::string edit = "[recording]\nidle_secs = 600\n[screenshots]\nttl_days = 9\n";
  struct Case {
    const char* name;
    std::vector<Step> steps;  // one at each read, from the first read on
    bool after_rename = false;  // the steps begin once qor's own file is in place
    bool by_rename = false;  // each step replaces the file instead of rewriting it in place
    bool endless = false;  // then a new text at every read, without end
    bool refused = false;
    int64_t idle_secs = 0, ttl_days = 0;  // what the saves keep when not refused
  } cases[] = {
      {.name = "truncated at the read", .steps = {text("")}, .refused = true},
      {.name = "read while half written, cut inside a table name",
       .steps = {text(""), text(edit.substr(0, edit.find("[screenshots]") + 7)), text(edit)},
       .idle_secs = 600, .ttl_days = 9},
      {.name = "read while half written, a prefix that reads",
       .steps = {text(""), text(edit.substr(0, edit.find("[screenshots]"))), text(edit)},
       .idle_secs = 600, .ttl_days = 9},
      {.name = "rewritten at every read", .endless = true, .refused = true},
      {.name = "replaced just after the save's rename",
       .steps = {[](std::string now) {
         // Edits qor's own saved file in place of replacing it wholesale, so the edit rides on top
         // of what the save just wrote.
         size_t at = now.find("idle_secs = 300");
         return at == std::string::npos ? now : now.replace(at, 15, "idle_secs = 1234");
       }},
       .after_rename = true, .by_rename = true, .idle_secs = 1234, .ttl_days = 30},
      {.name = "a whole edit before the read", .steps = {text(edit)}, .idle_secs = 600, .ttl_days = 9},
  };
  // The settings the steps and the saves touch.
  auto shown = [](const config::Config& cfg) {
    auto window = cfg.Connectors.find("window");
    return fmt::format("idle_secs={} ttl_days={} dedup={} window={}", cfg.Recording.IdleSecs,
                       cfg.Screenshots.TTLDays, cfg.Screenshots.Dedup,
                       window != cfg.Connectors.end() && window->second.Enabled);
  };
  const std::string path = dirs_.ConfigFile();
  const std::string initial = "[recording]\nidle_secs = 300\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    ASSERT_TRUE(MakeDirs(dirs_.Config).has_value());
    ASSERT_TRUE(WriteFile(path, initial, 0600).has_value());
    auto r = Runtime::New(Opts());
    ASSERT_TRUE(r.has_value()) << ErrText(r);
    auto& rt = **r;
    const config::Config live_before = rt.Config();
    const size_t kept_before = Lines("config.toml was changed since qor read it").size();

    size_t next = 0;
    int endless = 0;
    std::string last_written;
    // Runs at each read of config.toml by the save and changes the file just then, as another
    // writer would.
    config::internal::SetReadHook([&](const std::string&) {
      std::string now = ReadFile(path).value_or("");
      // In the after-rename case, reads that still see the initial text are skipped, so the step
      // begins once qor's own file is in place.
      if (c.after_rename && next == 0 && now == initial) return;
      std::string t;
      if (c.endless) {
        // A new idle time at every read, so two reads never agree.
        t = fmt::format("[recording]\nidle_secs = {}\n", 600 + endless++);
      } else if (next < c.steps.size()) {
        t = c.steps[next++](now);
      } else {
        return;
      }
      // by_rename replaces the file in one step; otherwise it is rewritten in place, which a
      // reader can catch half written.
      ASSERT_TRUE((c.by_rename ? WriteFileAtomic(path, t) : WriteFile(path, t, 0600)).has_value());
      last_written = t;
    });
    // Clears the hook when the case ends, even after a failed assertion, so it never reaches the
    // next case or test.
    Defer unhook([] { config::internal::SetReadHook(nullptr); });

    auto on = rt.SetTracking(true);
    if (c.refused) {
      EXPECT_FALSE(on.has_value()) << "the save took the file as it was being written";
      // A refused save tells the user that the file is being written and to try again.
      EXPECT_EQ(ErrText(on).rfind(path + " is being written; try again", 0), 0u) << ErrText(on);
      // The file still holds the hook's last text, so the refused save wrote nothing.
      EXPECT_TRUE(*ReadFile(path) == last_written) << "a refused save wrote config.toml";
      // A refused save also leaves the running settings as they were.
      EXPECT_EQ(shown(rt.Config()), shown(live_before));
      size_t entries = 0;
      for ([[maybe_unused]] auto& e : fs::directory_iterator(dirs_.Config)) ++entries;
      EXPECT_EQ(entries, 1u) << "no temporary file left";
    } else {
      EXPECT_TRUE(on.has_value()) << ErrText(on);
      // A second save, of another setting, must not lay the first one's
      // reading of the file over what is there now.
      auto dedup = rt.UpdateConfig([](config::Config& cfg) {
        cfg.Screenshots.Dedup = false;
        return OK();
      });
      EXPECT_TRUE(dedup.has_value()) << ErrText(dedup);
      const std::string want =
          fmt::format("idle_secs={} ttl_days={} dedup=false window=true", c.idle_secs, c.ttl_days);
      auto file = config::ReadFileSettings(path);
      EXPECT_TRUE(file.has_value()) << ErrText(file);
      if (file) {
        EXPECT_EQ(shown(file->Settings), want) << "in the file";
      }
      EXPECT_EQ(shown(rt.Config()), want) << "in the running settings";
      // Each case that is not refused logs exactly one "changed since" line.
      EXPECT_EQ(Lines("config.toml was changed since qor read it").size(), kept_before + 1);
    }
    ASSERT_TRUE(rt.Close().has_value());
  }
}

// What a run takes from the environment (QOR_WINDOW_ENABLED=1) and from
// serve's flags (--provider off) holds for the run and never reaches the
// file, also after a hand edit; a setting the user then changes is theirs,
// and written.
TEST_F(RuntimeTest, RunOnlyOverridesNeverReachTheFile) {
  ASSERT_TRUE(MakeDirs(dirs_.Config).has_value());
  ASSERT_TRUE(WriteFile(dirs_.ConfigFile(), "[screenshots]\nttl_days = 30\n", 0600).has_value());
  // An environment override enabling window, unset again when the test ends.
  setenv("QOR_WINDOW_ENABLED", "1", 1);
  Defer unset([] { unsetenv("QOR_WINDOW_ENABLED"); });
  // As serve builds it.
  auto file = config::ReadFileSettings(dirs_.ConfigFile());
  ASSERT_TRUE(file.has_value()) << ErrText(file);
  auto cfg = config::Effective(file->Settings, config::ProcessEnv());
  ASSERT_TRUE(cfg.has_value()) << ErrText(cfg);
  // Set on the effective configuration only, as a command-line flag would; the file read into File
  // does not have it.
  cfg->AI.Provider = "off";
  RuntimeOptions o = Opts();
  o.Config = *cfg;
  o.File = *file;
  auto r = Runtime::New(o);
  ASSERT_TRUE(r.has_value()) << ErrText(r);
  auto& rt = **r;
  auto saved = [&] {
    auto f = config::ReadFileSettings(dirs_.ConfigFile());
    EXPECT_TRUE(f.has_value()) << ErrText(f);
    return f ? f->Settings : config::Config{};
  };

  ASSERT_TRUE(rt.UpdateConfig([](config::Config& c) {
    c.Screenshots.Dedup = false;
    return OK();
  }).has_value());
  // After a save, the file has neither override: window is still off and the provider is still
  // bundled.
  EXPECT_FALSE(saved().Connectors["window"].Enabled);
  EXPECT_EQ(saved().AI.Provider, "bundled");
  // The setting the user actually changed is written.
  EXPECT_FALSE(saved().Screenshots.Dedup);

  // A hand edit between saves.
  ASSERT_TRUE(WriteFile(dirs_.ConfigFile(), "[screenshots]\nttl_days = 7\ndedup = false\n", 0600).has_value());
  ASSERT_TRUE(rt.UpdateConfig([](config::Config& c) {
    c.Recording.IdleSecs = 600;
    return OK();
  }).has_value());
  config::Config live = rt.Config();
  // The run keeps both overrides and takes the hand-edited TTL.
  EXPECT_TRUE(live.Connectors["window"].Enabled);
  EXPECT_EQ(live.AI.Provider, "off");
  EXPECT_EQ(live.Screenshots.TTLDays, 7);
  config::Config own = saved();
  // The file has the hand edit and the new idle time, but neither override.
  EXPECT_FALSE(own.Connectors["window"].Enabled);
  EXPECT_EQ(own.AI.Provider, "bundled");
  EXPECT_EQ(own.Screenshots.TTLDays, 7);
  EXPECT_EQ(own.Recording.IdleSecs, 600);

  // Tracking switched off and on by the user: written, and no longer
  // overridden by a later save of something else.
  ASSERT_TRUE(rt.SetTracking(false).has_value());
  ASSERT_TRUE(rt.UpdateConfig([](config::Config& c) {
    c.Recording.IdleSecs = 900;
    return OK();
  }).has_value());
  // A later save of another setting does not bring back the environment's window setting.
  EXPECT_FALSE(rt.TrackingEnabled());
  ASSERT_TRUE(rt.SetTracking(true).has_value());
  // Switching tracking back on is written to the file; the provider override still stays out of
  // it.
  EXPECT_TRUE(saved().Connectors["window"].Enabled);
  EXPECT_EQ(saved().AI.Provider, "bundled");
  ASSERT_TRUE(rt.Close().has_value());

  // A runtime that reads the file itself keeps the environment out as well.
  ASSERT_TRUE(WriteFile(dirs_.ConfigFile(), "", 0600).has_value());
  auto own_load = Runtime::New(Opts());
  ASSERT_TRUE(own_load.has_value()) << ErrText(own_load);
  ASSERT_TRUE((*own_load)->UpdateConfig([](config::Config& c) {
    c.Recording.IdleSecs = 600;
    return OK();
  }).has_value());
  // The environment still enables window for this run.
  EXPECT_TRUE((*own_load)->TrackingEnabled());
  // Yet the save leaves window disabled in the file.
  EXPECT_FALSE(saved().Connectors["window"].Enabled);
}

TEST_F(RuntimeTest, TrackingAndPause) {
  auto r = Runtime::New(Opts());
  ASSERT_TRUE(r.has_value());
  auto& rt = **r;
  config::Config none = rt.Config();
  // Removing the window entry completely counts as tracking off.
  none.Connectors.erase("window");
  ASSERT_TRUE(rt.UpdateConfig([&](config::Config& c) { c = none; return OK(); }).has_value());
  EXPECT_FALSE(rt.TrackingEnabled());
  auto on = rt.SetTracking(true);
  ASSERT_TRUE(on.has_value());
  // Switching tracking on with no entry creates one with a 60-second interval.
  EXPECT_EQ(on->Connectors["window"].IntervalSecs, 60);
  ASSERT_TRUE(rt.UpdateConfig([](config::Config& c) { c.Connectors["window"].IntervalSecs = 300; return OK(); }).has_value());
  // Switching it off keeps the interval the user set.
  EXPECT_EQ(rt.SetTracking(false)->Connectors["window"].IntervalSecs, 300);

  EXPECT_EQ(ErrText(rt.Pause(-std::chrono::seconds(1))), "pause duration must not be negative");
  Time before = Time::Now();
  auto st = rt.Pause(std::chrono::seconds(90));
  ASSERT_TRUE(st.has_value()) << ErrText(st);
  EXPECT_TRUE(st->Paused);
  auto until = rt.Config().Recording.PausedUntil;
  ASSERT_TRUE(until.has_value());
  // The pause end has no fraction of a second, and lies 90 seconds, give or take one, after the
  // call.
  EXPECT_EQ(until->UnixNano() % 1'000'000'000, 0);
  EXPECT_GE(until->Unix(), before.Unix() + 89);
  EXPECT_LE(until->Unix(), before.Unix() + 91);
  // The pause is mirrored into the database: an observation of now is skipped.
  EXPECT_TRUE(*rt.Store().PausedAt(Context::Background(), Time::Now()));
  auto ing = rt.Ingest(Context::Background(), model::Observation{.Source = "git", .Kind = "commit"});
  ASSERT_TRUE(ing.has_value());
  // An observation during the pause is not stored; the result names "paused" as the reason it was
  // skipped.
  EXPECT_EQ(ing->Skipped, "paused");
  EXPECT_FALSE(rt.Resume()->Paused);
  // Resume removes the pause end from the configuration.
  EXPECT_FALSE(rt.Config().Recording.PausedUntil.has_value());
}

TEST_F(RuntimeTest, LanguageListenersMayReadTheConfiguration) {
  auto r = Runtime::New(Opts());
  ASSERT_TRUE(r.has_value());
  auto& rt = **r;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> langs, prefs;
  rt.OnLanguageChange([&](const std::string& l) {
    // Listeners run on their own threads outside every lock, so calling Config here cannot
    // deadlock.
    std::string seen = rt.Config().UI.Language;  // may call Config from inside
    std::lock_guard g(mu);
    langs.push_back(l + "/" + seen);
    cv.notify_all();
  });
  rt.OnLanguagePreferenceChange([&](const std::string& l) {
    std::lock_guard g(mu);
    prefs.push_back(l);
    cv.notify_all();
  });
  ASSERT_TRUE(rt.UpdateConfig([](config::Config& c) { c.UI.Language = "de"; return OK(); }).has_value());
  ASSERT_TRUE(rt.UpdateConfig([](config::Config& c) { c.UI.Language = "fr"; return OK(); }).has_value());
  std::unique_lock l(mu);
  // Waits up to five seconds for two calls to each listener.
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return langs.size() >= 2 && prefs.size() >= 2; }));
  // Listeners for different saves run on different threads and may finish in any order, so the
  // entries are sorted before checking.
  std::sort(langs.begin(), langs.end());
  ASSERT_EQ(langs.size(), 2u);
  EXPECT_EQ(langs[0].rfind("de/", 0), 0u);
  EXPECT_EQ(langs[1].rfind("fr/", 0), 0u);
  // Only the presence of "fr" is checked among the preference calls.
  EXPECT_NE(std::find(prefs.begin(), prefs.end(), "fr"), prefs.end());
  l.unlock();
  ASSERT_TRUE(rt.Close().has_value());
}

TEST_F(RuntimeTest, CaptureWithoutWindowConnector) {
  auto r = Runtime::New(Opts());
  ASSERT_TRUE(r.has_value());
  // With no connectors given, none can capture on demand.
  EXPECT_EQ(ErrText((*r)->Capture(Context::Background(), false)), "no connector can capture on demand");
  auto out = (*r)->ReadScreenshot("../x.jpg");
  ASSERT_FALSE(out.has_value());
  // A reference that climbs out of the screenshots directory is refused before anything is read.
  EXPECT_EQ(out.error().Message(), "screenshot reference \"../x.jpg\" points outside the screenshots directory");
}

}  // namespace
}  // namespace qor::runtime

namespace qor::runtime {
namespace {

#ifndef NDEBUG
TEST_F(RuntimeTest, ChangeFunctionCallingBackIntoTheRuntimeFailsLoudly) {
  // The threadsafe style runs the statement in a newly started child process, so the runtime's
  // threads do not upset the death check.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto r = Runtime::New(Opts());
        if (r) {
          auto& rt = **r;
          (void)rt.UpdateConfig([&](config::Config&) {
            (void)rt.RecordingStatus(Context::Background());
            return OK();
          });
        }
      },
      "lifecycle lock taken twice");
}
#endif

}  // namespace
}  // namespace qor::runtime

namespace qor::runtime {
namespace {

// A connector that asks for the summary hook and keeps it.
class SummaryUser : public FakeConnector, public connector::SummarizerSetter {
 public:
  SummaryUser() : FakeConnector("summaries") {}
  // New hands the hook over while it registers the connector, so it is set before any Start.
  void SetSummarizer(connector::Summarizer s) override { summarize = std::move(s); }
  connector::Summarizer summarize;
};

TEST_F(RuntimeTest, TheSummaryHookSaysWhenNoLocalAICanWrite) {
  struct Case {
    const char* provider;
    const Error& cause;
  };
  // With AI off the cause is ErrOff; with the bundled provider it is ErrNotInstalled.
  const Case cases[] = {{"off", ai::ErrOff}, {"bundled", ai::ErrNotInstalled}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    auto user = std::make_shared<SummaryUser>();
    RuntimeOptions o = Opts({user});
    config::Config cfg = config::Defaults();
    cfg.AI.Provider = c.provider;
    o.Config = cfg;
    auto rt = Runtime::New(std::move(o));
    ASSERT_TRUE(rt.has_value()) << rt.error().Message();
    ASSERT_TRUE(user->summarize);
    // Called straight after New, without Start.
    auto got = user->summarize(Context::Background(), "a session", "fixed the parser", false);
    ASSERT_FALSE(got.has_value());
    // Both the connector's sentinel and the manager's cause stay testable.
    EXPECT_TRUE(got.error().Is(claudecode::ErrNoLocalAI)) << got.error().Message();
    EXPECT_TRUE(got.error().Is(c.cause)) << got.error().Message();
    // The message is the sentinel's text, a colon, then the cause's.
    EXPECT_EQ(got.error().Message(), "no local AI to write a summary: " + c.cause.Message());
    EXPECT_TRUE((*rt)->Close());
  }
}

}  // namespace
}  // namespace qor::runtime
