#include "internal/connectors/window/window.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/connectors/window/gnome_platform.hpp"
#include "internal/connectors/window/mac_platform.hpp"
#include "internal/idle/idle.hpp"
#include "internal/screenshots/vault.hpp"
#include "testing/temp_dir.hpp"

namespace qor::window {
namespace {

using TempDir = testutil::TempDir;

imaging::Image Picture(int w, int h) {
  imaging::Image img(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      img.Set(x, y, {static_cast<uint8_t>(x), static_cast<uint8_t>(y), 128, 255});
    }
  }
  return img;
}

class FakePlatform final : public Platform {
 public:
  Result<Window> window = Window{"Editor", "main.cpp", 4242, {{-10, 20}, {2550, 1620}}, 77};
  std::function<Result<imaging::Image>(const Context&, const Window&)> capture =
      [](const Context&, const Window&) -> Result<imaging::Image> { return Picture(2560, 1600); };
  std::atomic<int> finds{0};
  std::atomic<int> captures{0};

  Result<Window> ActiveWindow(const Context&) override {
    ++finds;
    return window;
  }
  Result<imaging::Image> Capture(const Context& ctx, const Window& w) override {
    ++captures;
    return capture(ctx, w);
  }
  Status Close() override { return OK(); }
};

class FakeGate final : public connector::Gate {
 public:
  std::atomic<bool> away{false};
  std::atomic<bool> paused{false};
  std::atomic<bool> excluded{false};
  std::string asked_app, asked_title;

  bool Away(const Context&) override { return away; }
  bool Excluded(const std::string& app, const std::string& title) override {
    asked_app = app;
    asked_title = title;
    return excluded;
  }
  bool Paused() override { return paused; }
};

// Collects what the connector emits, as the pipeline would receive it.
struct Collector {
  std::vector<model::Observation> got;
  Status answer = OK();
  connector::Emit emit() {
    return [this](const Context&, model::Observation o) -> Status {
      got.push_back(std::move(o));
      return answer;
    };
  }
};

// Log lines without their time stamp.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  log::Logger logger() {
    return log::Logger::ToSink(
        [this](std::string_view line) {
          std::lock_guard lock(mu);
          std::string s(line.substr(line.find("level=")));
          if (!s.empty() && s.back() == '\n') s.pop_back();
          lines.push_back(s);
        },
        log::Level::kInfo);
  }
};

const Time kMoment = *Time::Parse("2026-03-14T21:30:00.123Z");

struct Rig {
  TempDir dir;
  std::shared_ptr<FakePlatform> backend = std::make_shared<FakePlatform>();
  std::shared_ptr<FakeGate> gate = std::make_shared<FakeGate>();
  LogLines log;
  Connector conn;
  std::string shots() const { return JoinPath(dir.path(), "shots"); }

  explicit Rig(Time moment = kMoment)
      : conn(JoinPath(dir.path(), "shots"), log.logger(), backend, [moment] { return moment; }) {
    conn.SetGate(gate);
  }
};

TEST(Fit, LongerSideAtMost1280) {
  struct Case {
    int w, h, want_w, want_h;
  };
  const Case cases[] = {
      {2560, 1600, 1280, 800}, {1000, 3000, 426, 1280}, {1280, 720, 1280, 720},
      {5000, 2, 1280, 1},      {2, 5000, 1, 1280},      {1280, 1280, 1280, 1280},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{}", c.w, c.h));
    imaging::Image src = Picture(c.w, c.h);
    auto got = Fit(src, kMaxSide);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Width, c.want_w);
    EXPECT_EQ(got->Height, c.want_h);
    if (c.w == c.want_w && c.h == c.want_h) {
      EXPECT_EQ(got->Pix, src.Pix);  // not redrawn
    }
  }
}

TEST(Describe, SourceRecordAndSchemaLayout) {
  Rig s;
  EXPECT_EQ(s.conn.ID(), "window");
  model::Source src = s.conn.Describe();
  EXPECT_EQ(src.ID, "window");
  EXPECT_EQ(src.Title, "Active window");
  EXPECT_EQ(src.Description,
            "The application and window title that had the user's attention, plus a screenshot "
            "of that window (screenshot_ref) when the OS allows capturing it. Recorded on a timer "
            "by the built-in window connector.");
  EXPECT_TRUE(src.UpdatedAt.IsZero());

  EXPECT_EQ(src.ExtraSchema.size(), 958u);
  EXPECT_EQ(src.ExtraSchema.back(), '}');
  auto schema = ParseOrderedJSON(src.ExtraSchema);
  ASSERT_TRUE(schema.has_value()) << schema.error().Message();
  EXPECT_EQ((*schema)["type"], "object");
  EXPECT_FALSE(schema->contains("required"));
  EXPECT_FALSE(schema->contains("additionalProperties"));
  std::vector<std::string> members;
  for (const auto& [key, value] : (*schema)["properties"].items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"pid", "window_id", "bounds", "screenshot",
                                               "capture_error", "private"}));
  // "bounds" and "screenshot" spread over three lines, everything else on one.
  EXPECT_NE(src.ExtraSchema.find(
                "\n      \"properties\": {\"x\": {\"type\": \"integer\"}, \"y\": {\"type\": "
                "\"integer\"}, \"w\": {\"type\": \"integer\"}, \"h\": {\"type\": \"integer\"}}\n"),
            std::string::npos);
}

TEST(Snapshot, StoresSealedScaledScreenshotAndNamesItsSize) {
  Rig s;
  auto vault = std::make_shared<screenshots::Vault>(JoinPath(s.dir.path(), "screenshots.key"),
                                                    [] { return true; });
  s.conn.SetVault(vault);
  Collector c;
  ASSERT_TRUE(s.conn.Snapshot(Context(), c.emit()).has_value());
  ASSERT_EQ(c.got.size(), 1u);
  const model::Observation& o = c.got[0];
  EXPECT_EQ(o.Source, "window");
  EXPECT_EQ(o.Kind, "focus");
  EXPECT_EQ(o.TS, kMoment);
  EXPECT_EQ(o.App, "Editor");
  EXPECT_EQ(o.Title, "main.cpp");
  EXPECT_EQ(o.Host, "");
  const std::string ref = fmt::format("2026/03/14/{}.jpg", kMoment.UnixMilli());
  EXPECT_EQ(o.ScreenshotRef, ref);

  auto stored = ReadFile(JoinPath(s.shots(), ref));
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  EXPECT_TRUE(screenshots::Sealed(*stored));
  auto jpeg = vault->Open(*stored);
  ASSERT_TRUE(jpeg.has_value());
  auto img = imaging::DecodeJPEG(*jpeg);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->Width, 1280);
  EXPECT_EQ(img->Height, 800);

  EXPECT_EQ(o.Extra, fmt::format(R"({{"bounds":{{"h":1600,"w":2560,"x":-10,"y":20}},"pid":4242,)"
                                 R"("screenshot":{{"bytes":{},"height":800,"width":1280}},)"
                                 R"("window_id":77}})",
                                 jpeg->size()));
}

TEST(Snapshot, ExtraMembers) {
  struct Case {
    std::string name;
    Window window;
    std::function<Result<imaging::Image>()> capture;
    bool shots_dir_is_file = false;
    std::string want;  // "{bytes}" stands for the stored file's length
    bool want_ref = false;
  };
  const Case cases[] = {
      {"no access: app, title the system gives, the permission error",
       Window{"Safari", "", 0, {}, 0},
       [] { return Result<imaging::Image>(Fail(ErrScreenRecording)); }, false,
       "{\"capture_error\":" + DumpJSON(Json(ErrScreenRecording.Message())) + "}"},
      {"flat window, no number: no bounds, no window_id; small shot unscaled",
       Window{"Term", "zsh", 7, {{0, 5}, {300, 5}}, 0},
       [] { return Result<imaging::Image>(Picture(100, 50)); }, false,
       R"({"pid":7,"screenshot":{"bytes":{bytes},"height":50,"width":100}})", true},
      {"empty picture: the encoding error", Window{"Term", "zsh", 0, {{1, 2}, {11, 22}}, 9},
       [] { return Result<imaging::Image>(imaging::Image()); }, false,
       "encode screenshot: ", false},
      {"store fails: its error", Window{"Term", "zsh", 0, {}, 9},
       [] { return Result<imaging::Image>(Picture(10, 10)); }, true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig s;
    if (c.shots_dir_is_file) {
      ASSERT_TRUE(WriteFile(s.shots(), "x", 0600).has_value());
    }
    s.backend->window = c.window;
    s.backend->capture = [&](const Context&, const Window&) { return c.capture(); };
    Collector col;
    ASSERT_TRUE(s.conn.Snapshot(Context(), col.emit()).has_value());
    ASSERT_EQ(col.got.size(), 1u);
    const model::Observation& o = col.got[0];
    EXPECT_EQ(o.App, c.window.App);
    EXPECT_EQ(o.Title, c.window.Title);
    EXPECT_EQ(o.ScreenshotRef.empty(), !c.want_ref);
    std::string want = c.want;
    if (c.want_ref) {
      auto stored = ReadFile(JoinPath(s.shots(), o.ScreenshotRef));
      ASSERT_TRUE(stored.has_value());
      want.replace(want.find("{bytes}"), 7, std::to_string(stored->size()));
    }
    if (c.shots_dir_is_file) {
      auto j = ParseJSON(o.Extra);
      ASSERT_TRUE(j.has_value());
      EXPECT_EQ(j->size(), 2u) << o.Extra;  // window_id and capture_error
      EXPECT_NE((*j)["capture_error"].get<std::string>(), "");
    } else if (EndsWith(want, ": ")) {
      EXPECT_TRUE(
          StartsWith(o.Extra, R"({"bounds":{"h":20,"w":10,"x":1,"y":2},"capture_error":")" + want))
          << o.Extra;
    } else {
      EXPECT_EQ(o.Extra, want);
    }
  }
}

TEST(Snapshot, MidnightEastOfUTCLandsInThePreviousUTCDay) {
  const char* old = ::getenv("TZ");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TZ", "<+03>-3", 1);
  ::tzset();
  const Time moment = *Time::Parse("2026-03-15T00:30:00+03:00");
  Rig s(moment);
  Collector c;
  Status st = s.conn.Snapshot(Context(), c.emit());
  if (saved)
    ::setenv("TZ", saved->c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  ASSERT_TRUE(st.has_value());
  ASSERT_EQ(c.got.size(), 1u);
  const std::string ref = fmt::format("2026/03/14/{}.jpg", moment.UnixMilli());
  EXPECT_EQ(c.got[0].ScreenshotRef, ref);
  EXPECT_TRUE(FileExists(JoinPath(s.shots(), ref)));
  EXPECT_EQ(ScreenshotRef(*Time::Parse("1999-12-31T23:59:59.999Z")), "1999/12/31/946684799999.jpg");
}

TEST(Snapshot, ExcludedWindowIsRecordedByItsAppAlone) {
  Rig s;
  s.gate->excluded = true;
  Collector c;
  ASSERT_TRUE(s.conn.Snapshot(Context(), c.emit()).has_value());
  EXPECT_EQ(s.gate->asked_app, "Editor");
  EXPECT_EQ(s.gate->asked_title, "main.cpp");
  EXPECT_EQ(s.backend->captures, 0);
  ASSERT_EQ(c.got.size(), 1u);
  EXPECT_EQ(c.got[0].Extra, R"({"private":true})");
  EXPECT_EQ(c.got[0].App, "Editor");
  EXPECT_EQ(c.got[0].Title, "");
  EXPECT_EQ(c.got[0].ScreenshotRef, "");
  EXPECT_EQ(c.got[0].Source, "window");
  EXPECT_EQ(c.got[0].Kind, "focus");
  EXPECT_FALSE(std::filesystem::exists(s.shots()));
}

TEST(Snapshot, PausedIsASkipThatSurvivesWrapping) {
  Rig s;
  s.gate->paused = true;
  Collector c;
  Status st = s.conn.Snapshot(Context(), c.emit());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "not recorded: paused");
  Error wrapped = Wrap(st.error(), "capture");
  const SkipError* skip = As<SkipError>(wrapped);
  ASSERT_NE(skip, nullptr);
  EXPECT_EQ(skip->Reason, "paused");
  EXPECT_EQ(s.backend->finds, 0);
  EXPECT_TRUE(c.got.empty());
}

TEST(Snapshot, Failures) {
  const Error no_window = Error::Sentinel("no application window is on screen");
  {
    SCOPED_TRACE("no window");
    Rig s;
    s.backend->window = Fail(no_window);
    Collector c;
    Status st = s.conn.Snapshot(Context(), c.emit());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "find the active window: no application window is on screen");
    EXPECT_TRUE(Is(st.error(), no_window));
    EXPECT_TRUE(c.got.empty());
  }
  {
    SCOPED_TRACE("the run ends during the capture");
    Rig s;
    auto [ctx, cancel] = WithCancel(Context());
    s.backend->capture = [&cancel](const Context&, const Window&) -> Result<imaging::Image> {
      cancel();
      return Fail("screencapture: signal: killed: ");
    };
    Collector c;
    Status st = s.conn.Snapshot(ctx, c.emit());
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(Is(st.error(), ErrCanceled));
    EXPECT_TRUE(c.got.empty());
  }
  {
    SCOPED_TRACE("the emit fails");
    Rig s;
    const Error refused = Error::Sentinel("store is closed");
    Collector c;
    c.answer = Fail(refused);
    Status st = s.conn.Snapshot(Context(), c.emit());
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(Is(st.error(), refused));
  }
}

TEST(Run, HeldStretchesAreLoggedWhenTheyBeginAndEnd) {
  enum Step { kAway, kPaused, kRecorded, kNoWindow };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"away three ticks, then recorded",
       {kAway, kAway, kAway, kRecorded, kRecorded},
       {R"(level=INFO msg="window not recorded" reason=idle)",
        R"(level=INFO msg="window recording resumed" was=idle)"}},
      {"paused, then idle",
       {kPaused, kAway},
       {R"(level=INFO msg="window not recorded" reason=paused)",
        R"(level=INFO msg="window not recorded" reason=idle)"}},
      {"a failure ends a paused stretch",
       {kPaused, kPaused, kNoWindow, kNoWindow},
       {R"(level=INFO msg="window not recorded" reason=paused)",
        R"(level=INFO msg="window recording resumed" was=paused)"}},
      {"recorded ticks log nothing", {kRecorded, kNoWindow, kRecorded}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig s;
    s.backend->capture = [](const Context&, const Window&) -> Result<imaging::Image> {
      return Picture(64, 48);
    };
    Collector col;
    size_t recorded = 0;
    for (Step step : c.steps) {
      s.gate->away = step == kAway;
      s.gate->paused = step == kPaused;
      s.backend->window = step == kNoWindow ? Result<Window>(Fail("no window"))
                                            : Result<Window>(Window{"Editor", "a", 1, {}, 0});
      Status st = internal::Pass(s.conn, Context(), col.emit());
      EXPECT_EQ(st.has_value(), step != kNoWindow);
      if (step == kRecorded) ++recorded;
    }
    EXPECT_EQ(col.got.size(), recorded);
    EXPECT_EQ(s.log.lines, c.want);
  }
}

TEST(Run, PassesOnEveryTickUntilTheContextEnds) {
  Rig s;
  s.backend->capture = [](const Context&, const Window&) -> Result<imaging::Image> {
    return Picture(64, 48);
  };
  auto [ctx, cancel] = WithCancel(Context());
  std::mutex mu;
  std::condition_variable cv;
  int emitted = 0;
  connector::Emit emit = [&](const Context&, model::Observation) -> Status {
    std::lock_guard lock(mu);
    if (++emitted == 3) cancel();
    cv.notify_all();
    return OK();
  };
  connector::RunOptions opts;
  opts.Interval = std::chrono::milliseconds(1);
  std::optional<Status> result;
  std::jthread run([&] {
    Status st = s.conn.Run(ctx, opts, emit);
    std::lock_guard lock(mu);
    result = st;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return result.has_value(); }));
  EXPECT_TRUE(result->has_value());
  EXPECT_EQ(emitted, 3);
}

TEST(Probe, ShotAndHints) {
  const std::vector<std::string> mac_hints = {
      "Screenshots and window titles of other apps need Screen Recording access: System Settings "
      "→ Privacy & Security → Screen & System Audio Recording.",
      "A build that is not code-signed gets a new identity on every rebuild, so macOS asks "
      "again; use a stable signature for development."};
  const std::vector<std::string> unsupported_hint = {
      "This platform or display server is not supported by the window connector yet. Other "
      "connectors and `qor emit` still work."};
  // One value for both packages.
  EXPECT_TRUE(Is(ErrUnsupported, idle::ErrUnsupported));

  struct Case {
    std::string name;
    Result<Window> window;
    Result<imaging::Image> shot;
    ProbeResult want;
  };
  const Window w{"Editor", "main.cpp", 1, {}, 2};
  const Case cases[] = {
      {"captured", w, Picture(2560, 1600), {true, "Editor", "main.cpp", "2560x1600", "", {}}},
      {"unsupported",
       Fail(WrapText(idle::ErrUnsupported, "not supported on this platform: not GNOME")),
       imaging::Image(),
       {false, "", "", "", "not supported on this platform: not GNOME", unsupported_hint}},
#if defined(__linux__)
      // Here the macOS advice would mislead: other failures get none.
      {"no window",
       Fail("no application window is on screen"),
       imaging::Image(),
       {false, "", "", "", "no application window is on screen", {}}},
#else
      {"no window",
       Fail("no application window is on screen"),
       imaging::Image(),
       {false, "", "", "", "no application window is on screen", mac_hints}},
#endif
      {"no access",
       w,
       Fail(ErrScreenRecording),
       {false, "Editor", "main.cpp", ErrScreenRecording.Message(), "", mac_hints}},
      {"extension missing",
       Fail(ErrGnomeExtensionNotInstalled),
       imaging::Image(),
       {false, "", "", "", ErrGnomeExtensionNotInstalled.Message(),
        GnomeHints(ErrGnomeExtensionNotInstalled)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform backend;
    backend.window = c.window;
    backend.capture = [&](const Context&, const Window&) { return c.shot; };
    ProbeResult got = ProbeWith(Context(), backend);
    EXPECT_EQ(got.OK, c.want.OK);
    EXPECT_EQ(got.App, c.want.App);
    EXPECT_EQ(got.Title, c.want.Title);
    EXPECT_EQ(got.Shot, c.want.Shot);
    EXPECT_EQ(got.Error, c.want.Error);
    EXPECT_EQ(got.Hints, c.want.Hints);
  }
}

}  // namespace
}  // namespace qor::window
