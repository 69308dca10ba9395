// The macOS backend driven over a stand-in library that exports the same C
// symbols as CoreGraphics and CoreFoundation, and a stand-in screencapture.
#include "internal/connectors/window/mac_platform.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <thread>

#include "internal/base/file.hpp"
#include "internal/base/text.hpp"

namespace qor::window {
namespace {

// The stand-in's fixture controls.
struct Fake {
  void (*reset)();
  int (*add_window)();
  void (*set_str)(int, const char*, const char*);
  void (*set_num)(int, const char*, int64_t);
  void (*set_rect)(int, const char*, double, double, double, double);
  void (*set_access)(int);
  void (*set_no_list)(int);
  void (*fail_string_create)(int);
  int (*live_lists)();
  int (*bad_calls)();
  int (*requests)();
  uint32_t (*last_options)();
  uint32_t (*last_relative)();

  static Fake& Get() {
    static Fake f = [] {
      void* h = dlopen(QOR_FAKE_FRAMEWORKS, RTLD_NOW | RTLD_GLOBAL);
      if (h == nullptr) std::abort();
      Fake f{};
      auto sym = [h](const char* name, auto& field) {
        void* p = dlsym(h, name);
        if (p == nullptr) std::abort();
        field = reinterpret_cast<std::remove_reference_t<decltype(field)>>(p);
      };
      sym("fake_reset", f.reset);
      sym("fake_add_window", f.add_window);
      sym("fake_set_str", f.set_str);
      sym("fake_set_num", f.set_num);
      sym("fake_set_rect", f.set_rect);
      sym("fake_set_access", f.set_access);
      sym("fake_set_no_list", f.set_no_list);
      sym("fake_fail_string_create", f.fail_string_create);
      sym("fake_live_lists", f.live_lists);
      sym("fake_bad_calls", f.bad_calls);
      sym("fake_requests", f.requests);
      sym("fake_last_options", f.last_options);
      sym("fake_last_relative", f.last_relative);
      return f;
    }();
    return f;
  }
};

struct Rect {
  double x, y, w, h;
};

// One entry of the window server's list; an absent optional leaves the key out.
struct Entry {
  std::optional<std::string> owner;
  std::optional<std::string> name;
  std::optional<int64_t> layer = 0;
  std::optional<int64_t> pid;
  std::optional<int64_t> number;
  std::optional<Rect> bounds;
};

void AddWindow(const Entry& e) {
  Fake& f = Fake::Get();
  int i = f.add_window();
  if (e.owner) f.set_str(i, "kCGWindowOwnerName", e.owner->c_str());
  if (e.name) f.set_str(i, "kCGWindowName", e.name->c_str());
  if (e.layer) f.set_num(i, "kCGWindowLayer", *e.layer);
  if (e.pid) f.set_num(i, "kCGWindowOwnerPID", *e.pid);
  if (e.number) f.set_num(i, "kCGWindowNumber", *e.number);
  if (e.bounds)
    f.set_rect(i, "kCGWindowBounds", e.bounds->x, e.bounds->y, e.bounds->w, e.bounds->h);
}

class MacTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Fake::Get().reset();
    std::string tmpl = (std::filesystem::temp_directory_path() / "qor-mac-test-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    shots_tmp_ = JoinPath(dir_, "tmp");
    ASSERT_TRUE(MakeDirs(shots_tmp_).has_value());
    auto jpeg = imaging::EncodeJPEG(imaging::Image(64, 48), 90);
    ASSERT_TRUE(jpeg.has_value());
    ASSERT_TRUE(WriteFile(JoinPath(dir_, "fixture.jpg"), *jpeg, 0600).has_value());
  }
  void TearDown() override {
    Fake::Get().reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A stand-in screencapture: records its arguments one a line, then runs body.
  std::string Tool(const std::string& body) {
    std::string path = JoinPath(dir_, "screencapture");
    std::string script = "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + ArgsFile() +
                         "'\nfor last in \"$@\"; do :; done\n" + body + "\n";
    EXPECT_TRUE(WriteFile(path, script, 0700).has_value());
    ::chmod(path.c_str(), 0700);
    return path;
  }
  std::string CopyFixture() { return "cp '" + JoinPath(dir_, "fixture.jpg") + "' \"$last\""; }
  std::string ArgsFile() const { return JoinPath(dir_, "args"); }
  std::vector<std::string> Args() {
    auto text = ReadFile(ArgsFile());
    if (!text) return {};
    auto lines = Split(TrimSpace(*text), "\n");
    return lines;
  }
  // Entries left in the capture's temporary folder.
  int Leftovers() {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(shots_tmp_)) {
      (void)e;
      ++n;
    }
    return n;
  }

  MacPlatform Backend(std::string tool = "/nonexistent/screencapture") {
    return MacPlatform(
        MacPlatformOptions{QOR_FAKE_FRAMEWORKS, QOR_FAKE_FRAMEWORKS, std::move(tool), shots_tmp_});
  }

  std::string dir_;
  std::string shots_tmp_;
};

TEST_F(MacTest, PicksTheFrontMostApplicationWindow) {
  struct Case {
    std::string name;
    std::vector<Entry> list;
    std::string want_app;  // empty: no window
  };
  const Rect big{0, 0, 800, 600};
  const Case cases[] = {
      {"menu bar layer is passed over",
       {{"Window Server", "Menubar", 25, 1, 1, big}, {"Editor", "a.txt", 0, 2, 2, big}},
       "Editor"},
      {"no layer is passed over",
       {{"Ghost", "", std::nullopt, 1, 1, big}, {"Editor", "", 0, 2, 2, big}},
       "Editor"},
      {"no owner name is passed over",
       {{std::nullopt, "x", 0, 1, 1, big}, {"", "x", 0, 1, 1, big}, {"Editor", "", 0, 2, 2, big}},
       "Editor"},
      {"no bounds is passed over",
       {{"Ghost", "", 0, 1, 1, std::nullopt}, {"Editor", "", 0, 2, 2, big}},
       "Editor"},
      {"5900 square points are passed over, 6000 are taken",
       {{"Badge", "", 0, 1, 1, Rect{0, 0, 100, 59}}, {"Small", "", 0, 2, 2, Rect{0, 0, 100, 60}}},
       "Small"},
      {"front to back: the first that passes",
       {{"Front", "", 0, 1, 1, big}, {"Back", "", 0, 2, 2, big}},
       "Front"},
      {"only the desktop", {{"Finder", "Desktop", -2147483624, 1, 1, big}}, ""},
      {"empty list", {}, ""},
  };
  Fake& f = Fake::Get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.reset();
    for (const Entry& e : c.list) AddWindow(e);
    MacPlatform m = Backend();
    auto got = m.ActiveWindow(Context());
    if (c.want_app.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), "no application window is on screen");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->App, c.want_app);
    }
    EXPECT_EQ(f.last_options(), 17u);
    EXPECT_EQ(f.last_relative(), 0u);
    EXPECT_EQ(f.live_lists(), 0) << "the copied list is released";
    EXPECT_EQ(f.bad_calls(), 0);
  }

  f.reset();
  f.set_no_list(1);
  MacPlatform m = Backend();
  auto got = m.ActiveWindow(Context());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "CGWindowListCopyWindowInfo returned nothing");
}

TEST_F(MacTest, WindowFields) {
  struct Case {
    std::string name;
    Entry entry;
    Window want;
  };
  const std::string long_title(4096, 't');  // no room for its zero byte
  const std::string longest(4095, 'u');
  const Case cases[] = {
      {"fractions are dropped toward zero",
       {"Editor", "main.cpp", 0, 321, 77, Rect{-10.7, 20.9, 100.2, 80.5}},
       {"Editor", "main.cpp", 321, {{-10, 20}, {89, 101}}, 77}},
      {"a negative size swaps the corners",
       {"Editor", "", 0, 5, 6, Rect{100, 200, -100, -80}},
       {"Editor", "", 5, {{0, 120}, {100, 200}}, 6}},
      {"no pid, no number, no title",
       {"Term", std::nullopt, 0, std::nullopt, std::nullopt, Rect{0, 0, 100, 60}},
       {"Term", "", 0, {{0, 0}, {100, 60}}, 0}},
      {"a title beyond the buffer is empty",
       {"Term", long_title, 0, 1, 2, Rect{0, 0, 100, 60}},
       {"Term", "", 1, {{0, 0}, {100, 60}}, 2}},
      {"the longest title that fits",
       {"Term", longest, 0, 1, 2, Rect{0, 0, 100, 60}},
       {"Term", longest, 1, {{0, 0}, {100, 60}}, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake::Get().reset();
    AddWindow(c.entry);
    MacPlatform m = Backend();
    auto got = m.ActiveWindow(Context());
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->App, c.want.App);
    EXPECT_EQ(got->Title, c.want.Title);
    EXPECT_EQ(got->PID, c.want.PID);
    EXPECT_EQ(got->Bounds, c.want.Bounds);
    EXPECT_EQ(got->ID, c.want.ID);
  }
}

TEST_F(MacTest, WithoutAccessTheWindowIsFoundButTheUserIsAskedOnce) {
  Fake& f = Fake::Get();
  f.set_access(0);
  AddWindow({"Safari", std::nullopt, 0, 9, 10, Rect{0, 0, 800, 600}});
  MacPlatform m = Backend(Tool(CopyFixture()));

  auto w = m.ActiveWindow(Context());
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->Title, "");

  // Two captures at once, then one more: one request in all.
  std::atomic<int> refused{0};
  {
    std::jthread a([&] { refused += Is(m.Capture(Context(), *w), ErrScreenRecording); });
    std::jthread b([&] { refused += Is(m.Capture(Context(), *w), ErrScreenRecording); });
  }
  EXPECT_EQ(refused, 2);
  auto again = m.Capture(Context(), *w);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), ErrScreenRecording);
  EXPECT_EQ(f.requests(), 1);
  EXPECT_FALSE(FileExists(ArgsFile())) << "the tool must not run without access";

  // A new backend (the doctor's probe, a new process) asks again.
  MacPlatform fresh = Backend();
  EXPECT_FALSE(fresh.Capture(Context(), *w).has_value());
  EXPECT_EQ(f.requests(), 2);
}

TEST_F(MacTest, ScreencaptureArguments) {
  struct Case {
    uint64_t id;
    std::vector<std::string> want_head;
  };
  const Case cases[] = {
      {42, {"-x", "-o", "-t", "jpg", "-l", "42"}},
      {0, {"-x", "-o", "-t", "jpg"}},  // the whole screen
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    MacPlatform m = Backend(Tool(CopyFixture()));
    Window w{"Editor", "", 1, {{0, 0}, {64, 48}}, c.id};
    auto img = m.Capture(Context(), w);
    ASSERT_TRUE(img.has_value()) << img.error().Message();
    EXPECT_EQ(img->Width, 64);
    EXPECT_EQ(img->Height, 48);
    std::vector<std::string> args = Args();
    ASSERT_EQ(args.size(), c.want_head.size() + 1);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.end() - 1), c.want_head);
    const std::string out = args.back();
    EXPECT_EQ(BaseName(out), "shot.jpg");
    EXPECT_TRUE(StartsWith(BaseName(DirName(out)), "qor-shot-")) << out;
    EXPECT_EQ(DirName(DirName(out)), shots_tmp_);
    EXPECT_EQ(Leftovers(), 0);
  }
}

TEST_F(MacTest, CaptureFailuresLeaveNothingBehind) {
  struct Case {
    std::string name;
    std::string body;
    Duration timeout;
    std::string want_prefix;
    std::string want_exact;
  };
  const Case cases[] = {
      {"the tool fails",
       "echo '  could not create image from window  ' >&2; echo 'stdout too'; exit 1",
       std::chrono::seconds(30), "",
       "screencapture: exit status 1: stdout too\n  could not create image from window"},
      {"no output file", "exit 0", std::chrono::seconds(30),
       "screencapture produced no image: open ", ""},
      {"not a JPEG", "printf 'GIF89a' > \"$last\"", std::chrono::seconds(30), "", ""},
      {"the context ends", "exec sleep 30", std::chrono::milliseconds(200),
       "screencapture: signal: killed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MacPlatform m = Backend(Tool(c.body));
    auto [ctx, cancel] = WithTimeout(Context(), c.timeout);
    auto started = std::chrono::steady_clock::now();
    auto img = m.Capture(ctx, Window{"Editor", "", 1, {}, 5});
    cancel();
    ASSERT_FALSE(img.has_value());
    const std::string msg = img.error().Message();
    if (!c.want_exact.empty()) {
      EXPECT_EQ(msg, c.want_exact);
    }
    if (!c.want_prefix.empty()) {
      EXPECT_TRUE(StartsWith(msg, c.want_prefix)) << msg;
    }
    if (c.name == "no output file") {
      EXPECT_TRUE(Is(img.error(), ErrNotExist));
    }
    if (c.name == "not a JPEG") {
      EXPECT_FALSE(StartsWith(msg, "screencapture")) << msg;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(Leftovers(), 0);
  }
}

TEST_F(MacTest, AFailedLoadIsKeptForEveryLaterCall) {
  const std::string later = JoinPath(dir_, "CoreGraphics");
  MacPlatform missing(MacPlatformOptions{later, QOR_FAKE_FRAMEWORKS, "/bin/false", shots_tmp_});
  auto first = missing.ActiveWindow(Context());
  ASSERT_FALSE(first.has_value());
  EXPECT_NE(first.error().Message().find(later), std::string::npos) << first.error().Message();
  // The library appearing afterwards changes nothing: loading is not retried.
  std::filesystem::copy_file(QOR_FAKE_FRAMEWORKS, later);
  auto second = missing.Capture(Context(), Window{});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), first.error());

  struct Case {
    std::string name;
    std::string cg;
    bool fail_keys;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"a symbol is missing", QOR_FAKE_FRAMEWORKS_NOREQUEST, false, "load the macOS frameworks: "},
      {"a key cannot be made", QOR_FAKE_FRAMEWORKS, true,
       "load the macOS frameworks: CFStringCreateWithCString(\"kCGWindowOwnerName\") returned "
       "nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake::Get().reset();
    Fake::Get().fail_string_create(c.fail_keys);
    AddWindow({"Editor", "", 0, 1, 1, Rect{0, 0, 800, 600}});
    MacPlatform m(MacPlatformOptions{c.cg, QOR_FAKE_FRAMEWORKS, "/bin/false", shots_tmp_});
    auto a = m.ActiveWindow(Context());
    ASSERT_FALSE(a.has_value());
    EXPECT_TRUE(StartsWith(a.error().Message(), c.want_prefix)) << a.error().Message();
    Fake::Get().fail_string_create(0);
    auto b = m.ActiveWindow(Context());
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error(), a.error());
  }
  EXPECT_EQ(MacPlatform().Close().has_value(), true);
}

}  // namespace
}  // namespace qor::window
