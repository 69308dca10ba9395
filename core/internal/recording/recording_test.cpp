/*
 * Tests Policy against a fixture whose settings, clock and idle reading are plain fields. Each
 * test edits those fields between calls, and the policy sees the change on its next read. The
 * cases cover exclusion matching, the exact end of a pause, the idle threshold in whole seconds,
 * idle errors and the masking that Apply does.
 */
#include "internal/recording/recording.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "internal/base/json.hpp"

namespace qor::recording {
namespace {

class FakeIdle : public idle::Detector {
 public:
  qor::Status Close() override { return OK(); }
  Result<Duration> Since(const Context&) override {
    ++calls;
    if (fail) return Fail("load CoreGraphics: missing");
    return idle;
  }
  Duration idle{0};
  bool fail = false;
  // Atomic because the policy may call the detector from several threads.
  std::atomic<int> calls{0};
};

// A fixed instant keeps the clock and the JSON output reproducible.
Time T0() { return *Time::Parse("2026-10-01T12:00:00Z"); }

struct Fixture {
  config::Recording rec;
  std::shared_ptr<FakeIdle> idle = std::make_shared<FakeIdle>();
  Time now = T0();
  // The lambdas read rec and now through this, so edits to the fixture reach the policy without
  // rebuilding it.
  Policy policy{[this] { return rec; }, idle, [this] { return now; }};
};

TEST(Policy, ExcludedTable) {
  Fixture f;
  // Entries carry padding, mixed case and Cyrillic to exercise trimming and Unicode lower-casing;
  // the lone ".exe" normalizes to "" and must match nothing.
  f.rec.ExcludeApps = {"  KeePassXC.EXE ", "1Password", "Телеграм", ".exe"};
  // The blank title entry must be skipped rather than matching every title.
  f.rec.ExcludeTitles = {"private browsing", "   ", "ВХОД"};
  struct Case {
    std::string app, title;
    bool want;
  } cases[] = {
      {"keepassxc", "", true},
      {"KeePassXC.exe", "db", true},
      {"keepassxc-browser", "", false},  // whole names only
      {"телеграм", "", true},            // upper-case Cyrillic entry
      {"exe", "", false},                // ".exe" kept on short names
      {"", "", false},
      {"Firefox", "Mozilla — PRIVATE BROWSING mode", true},
      {"Firefox", "Страница входа", true},
      {"Firefox", "News", false},
      {"Firefox", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(f.policy.Excluded(c.app, c.title), c.want) << c.app << "|" << c.title;
  EXPECT_EQ(NormApp(" Code.EXE "), "code");
  EXPECT_EQ(NormApp(".exe"), "");
  EXPECT_EQ(NormApp("a.exe"), "a");
}

TEST(Policy, PausedBoundaries) {
  Fixture f;
  f.rec.Paused = true;
  EXPECT_TRUE(f.policy.Paused());
  f.rec.PausedUntil = f.now;
  EXPECT_FALSE(f.policy.Paused());  // exactly at the end: no longer paused
  f.rec.PausedUntil = f.now.Add(std::chrono::milliseconds(1));
  EXPECT_TRUE(f.policy.Paused());
  f.rec.PausedUntil = f.now.Add(-std::chrono::seconds(1));
  auto st = f.policy.GetStatus(Context::Background());
  EXPECT_FALSE(st.Paused);
  EXPECT_EQ(DumpJSON(ToJSON(st)), R"({"paused":false,"idle_secs":0,"away":false,"battery_mode":false})");
  f.rec.PausedUntil = f.now.Add(std::chrono::seconds(90));
  EXPECT_EQ(DumpJSON(ToJSON(f.policy.GetStatus(Context::Background()))),
            R"({"paused":true,"paused_until":"2026-10-01T12:01:30Z","idle_secs":0,"away":false,"battery_mode":false})");
}

TEST(Policy, AwayAndIdleErrors) {
  Fixture f;
  f.idle->idle = std::chrono::seconds(300);
  EXPECT_FALSE(f.policy.Away(Context::Background()));
  EXPECT_EQ(f.idle->calls.load(), 0);  // idle_secs 0: never sampled
  f.rec.IdleSecs = 300;
  EXPECT_TRUE(f.policy.Away(Context::Background()));  // equal counts as away
  // 299.5 seconds truncates to 299 whole seconds, below the threshold of 300.
  f.idle->idle = std::chrono::milliseconds(299500);
  EXPECT_FALSE(f.policy.Away(Context::Background()));
  auto st = f.policy.GetStatus(Context::Background());
  ASSERT_TRUE(st.IdleFor.has_value());
  EXPECT_DOUBLE_EQ(*st.IdleFor, 299.5);
  f.idle->fail = true;
  EXPECT_FALSE(f.policy.Away(Context::Background()));
  st = f.policy.GetStatus(Context::Background());
  EXPECT_FALSE(st.IdleFor.has_value());
  EXPECT_EQ(st.IdleError, "load CoreGraphics: missing");
  // With no idle detector, Away is false even with a positive threshold.
  Policy no_idle([] { return config::Recording{.IdleSecs = 1}; }, nullptr);
  EXPECT_FALSE(no_idle.Away(Context::Background()));
}

// idle_secs has no upper bound; a threshold beyond any nanosecond count is
// never reached (as nanoseconds it would wrap and make every moment away).
TEST(Policy, HugeIdleThresholdIsNeverReached) {
  Fixture f;
  f.idle->idle = std::chrono::hours(24 * 365);
  // INT64_MAX nanoseconds is about 9223372036.85 seconds, so the middle value is the first whole
  // second beyond it.
  for (int64_t secs : {INT64_MAX, int64_t{9'223'372'037}, INT64_MAX / 1000}) {
    f.rec.IdleSecs = secs;
    EXPECT_FALSE(f.policy.Away(Context::Background())) << secs;
  }
}

TEST(Policy, ApplyMasksOrSkips) {
  Fixture f;
  f.rec.ExcludeApps = {"Bank"};
  model::Observation o{.Host = "h", .Source = "window", .Kind = "focus", .App = "bank",
                       .Title = "Account 42", .ScreenshotRef = "2026/10/01/1.jpg",
                       .Extra = R"({"pid":1})"};
  o.TS = f.now;
  EXPECT_EQ(f.policy.Apply(o), "");
  EXPECT_EQ(o.App, "bank");
  EXPECT_EQ(o.Title, "");
  EXPECT_EQ(o.ScreenshotRef, "");
  EXPECT_EQ(o.Extra, R"({"private":true})");
  // Sixteen bytes is exactly the marker, so the earlier pid data is replaced, not merged.
  EXPECT_EQ(o.Extra.size(), 16u);
  EXPECT_EQ(o.Source, "window");

  f.rec.Paused = true;
  model::Observation p{.Source = "git", .Kind = "commit", .App = "bank", .Title = "x"};
  EXPECT_EQ(f.policy.Apply(p), "paused");
  EXPECT_EQ(p.Title, "x");  // unchanged while paused
  // With no policy, Apply changes nothing and reports "".
  EXPECT_EQ(Apply(nullptr, p), "");
}

}  // namespace
}  // namespace qor::recording
