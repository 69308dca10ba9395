// The GNOME backend against a fake GNOME Shell on a private session bus.
#include "internal/connectors/window/gnome_platform.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/file.hpp"
#include "internal/base/text.hpp"
#include "internal/connectors/window/gnome_extension.hpp"
#include "testing/gnome/fake_shell.hpp"
#include "testing/gnome/private_bus.hpp"
#include "testing/gnome/session_env.hpp"

namespace qor::window {
namespace {

using gnometest::FakeShell;
using gnometest::FakeShellOptions;
using gnometest::PrivateBus;
using gnometest::SessionEnv;

class GnomePlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = SessionEnv::Start();
    ASSERT_TRUE(env.has_value()) << env.error().Message();
    env_ = std::move(*env);
    auto bus = PrivateBus::Start();
    ASSERT_TRUE(bus.has_value()) << bus.error().Message();
    bus_ = std::move(*bus);
    token_path_ = env_->Root() + "/token";
    ASSERT_TRUE(WriteFile(token_path_, std::string(48, 'a') + "\n", 0600));
  }

  std::unique_ptr<FakeShell> StartShell(FakeShellOptions options = {}) {
    options.BusAddress = bus_->Address();
    if (options.TokenPath.empty()) options.TokenPath = token_path_;
    auto shell = FakeShell::Start(std::move(options));
    EXPECT_TRUE(shell.has_value()) << shell.error().Message();
    return shell ? std::move(*shell) : nullptr;
  }

  std::unique_ptr<Platform> Backend(std::string token_path = "") {
    GnomePlatformOptions options;
    options.BusAddress = bus_->Address();
    options.TokenPath = token_path.empty() ? token_path_ : token_path;
    // These tests are not about the time-outs, which a loaded machine can
    // overrun; the one that is sets its own.
    options.CallTimeout = std::chrono::seconds(60);
    options.ScreenshotTimeout = std::chrono::seconds(60);
    return NewGnomePlatform(options);
  }

  Context ctx_;
  std::unique_ptr<SessionEnv> env_;
  std::unique_ptr<PrivateBus> bus_;
  std::string token_path_;
};

TEST_F(GnomePlatformTest, WindowAndScreenshot) {
  auto shell = StartShell();
  ASSERT_NE(shell, nullptr);
  auto p = Backend();

  auto w = p->ActiveWindow(ctx_);
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  EXPECT_EQ(w->App, "Code");
  EXPECT_EQ(w->Title, "main.cpp - editor");
  EXPECT_EQ(w->PID, 4242);
  EXPECT_EQ(w->ID, 94u);
  EXPECT_EQ(w->Bounds, (Rectangle{{0, 0}, {2560, 1600}}));

  auto img = p->Capture(ctx_, *w);
  ASSERT_TRUE(img.has_value()) << img.error().Message();
  EXPECT_EQ(img->Width, 2560);
  EXPECT_EQ(img->Height, 1600);
  EXPECT_EQ(img->At(100, 100), (imaging::Pixel{40, 90, 160, 255}));

  // A window without bounds is taken as the whole screen.
  auto screen = p->Capture(ctx_, Window{.App = "x"});
  ASSERT_TRUE(screen.has_value()) << screen.error().Message();
  EXPECT_EQ(screen->Width, 2560);
  Window moved{.Bounds = {{-10, 20}, {790, 620}}};
  ASSERT_TRUE(p->Capture(ctx_, moved).has_value());
  EXPECT_EQ(shell->Screenshots(),
            (std::vector<FakeShell::Area>{{0, 0, 2560, 1600}, {0, 0, 0, 0}, {-10, 20, 800, 600}}));
  EXPECT_TRUE(p->Close().has_value());
}

TEST_F(GnomePlatformTest, AnswersMappedToWindow) {
  struct Case {
    std::string json;
    std::string app;  // expected App, or the error text when err
    bool err;
  };
  const Case cases[] = {
      {R"({"id":1,"title":"t","wm_class":"firefox","app":"","pid":9,"x":1,"y":2,"width":3,"height":4})",
       "firefox", false},
      {"", "no application window has the focus", true},
      {"not json", "GNOME Shell extension: unreadable window \"not json\"", true},
  };
  for (const auto& c : cases) {
    FakeShellOptions options;
    options.WindowJSON = c.json;
    auto shell = StartShell(options);
    ASSERT_NE(shell, nullptr);
    auto w = Backend()->ActiveWindow(ctx_);
    SCOPED_TRACE(c.json);
    if (c.err) {
      ASSERT_FALSE(w.has_value());
      EXPECT_EQ(w.error().Message(), c.app);
    } else {
      ASSERT_TRUE(w.has_value()) << w.error().Message();
      EXPECT_EQ(w->App, c.app);
      EXPECT_EQ(w->Bounds, (Rectangle{{1, 2}, {4, 6}}));
    }
    shell.reset();
    auto bus = PrivateBus::Start();  // a fresh bus, so the name is free at once
    ASSERT_TRUE(bus.has_value());
    bus_ = std::move(*bus);
  }
}

TEST_F(GnomePlatformTest, WrongTokenRefusedByName) {
  FakeShellOptions options;
  options.TokenPath = env_->Root() + "/shell-token";
  ASSERT_TRUE(WriteFile(options.TokenPath, std::string(48, 'b') + "\n", 0600));
  auto shell = StartShell(options);
  ASSERT_NE(shell, nullptr);
  auto p = Backend();

  auto w = p->ActiveWindow(ctx_);
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(Is(w.error(), ErrGnomeWrongToken)) << w.error().Message();
  auto img = p->Capture(ctx_, Window{.Bounds = {{0, 0}, {10, 10}}});
  ASSERT_FALSE(img.has_value());
  EXPECT_TRUE(Is(img.error(), ErrGnomeWrongToken)) << img.error().Message();
  EXPECT_EQ(shell->Refused(), 2);
  EXPECT_TRUE(shell->Screenshots().empty());
  EXPECT_EQ(GnomeHints(w.error()).size(), 1u);
}

// Which failure a caller sees, from "not GNOME at all" to "installed but not
// loaded".
TEST_F(GnomePlatformTest, FailuresTellWhatIsMissing) {
  std::string missing_token = env_->Root() + "/no-token";
  {
    // The bus is there, but nothing owns org.gnome.Shell.
    for (const std::string& token : {token_path_, missing_token}) {
      auto w = Backend(token)->ActiveWindow(ctx_);
      ASSERT_FALSE(w.has_value());
      EXPECT_TRUE(Is(w.error(), ErrUnsupported)) << w.error().Message();
      EXPECT_TRUE(Is(w.error(), idle::ErrUnsupported));
      EXPECT_TRUE(GnomeHints(w.error()).empty());
    }
  }
  // No session bus: the session's address, or the one given, leads nowhere.
  for (const std::string address : {"", "unix:path=/nonexistent/qor-bus"}) {
    GnomePlatformOptions options;
    options.BusAddress = address;
    options.TokenPath = token_path_;
    auto w = NewGnomePlatform(options)->ActiveWindow(ctx_);
    ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(Is(w.error(), ErrUnsupported)) << w.error().Message();
  }
  {
    auto shell = StartShell();
    ASSERT_NE(shell, nullptr);
    auto w = Backend(missing_token)->ActiveWindow(ctx_);
    ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(Is(w.error(), ErrGnomeExtensionNotInstalled)) << w.error().Message();
    EXPECT_EQ(GnomeHints(w.error()).size(), 1u);
  }
  auto bus = PrivateBus::Start();  // a fresh bus, so the name is free at once
  ASSERT_TRUE(bus.has_value());
  bus_ = std::move(*bus);
  {
    FakeShellOptions options;
    options.Extension = false;
    auto shell = StartShell(options);
    ASSERT_NE(shell, nullptr);
    auto p = Backend();
    auto w = p->ActiveWindow(ctx_);
    ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(Is(w.error(), ErrGnomeExtensionNotRunning)) << w.error().Message();
    EXPECT_EQ(GnomeHints(w.error()).size(), 2u);
    auto img = p->Capture(ctx_, Window{});
    ASSERT_FALSE(img.has_value());
    EXPECT_TRUE(Is(img.error(), ErrGnomeExtensionNotRunning)) << img.error().Message();
  }
}

// A shell that does not answer holds a tick up for the call's time-out only.
TEST_F(GnomePlatformTest, SlowShellIsNotWaitedFor) {
  FakeShellOptions shell_options;
  shell_options.Hang = true;
  auto shell = StartShell(shell_options);
  ASSERT_NE(shell, nullptr);
  GnomePlatformOptions options;
  options.BusAddress = bus_->Address();
  options.TokenPath = token_path_;
  options.CallTimeout = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  auto w = NewGnomePlatform(options)->ActiveWindow(ctx_);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "GNOME Shell did not answer ActiveWindow in time");
  // The shell never answers: any return is the time-out's; the cap only
  // tells it from a wait without end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(GnomePlatformTest, SharedBetweenThreads) {
  auto shell = StartShell();
  ASSERT_NE(shell, nullptr);
  auto p = Backend();
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) {
          if (t % 2 == 0) {
            if (p->ActiveWindow(ctx_).has_value()) ++ok;
          } else {
            if (p->Capture(ctx_, Window{.Bounds = {{0, 0}, {64, 48}}}).has_value()) ++ok;
          }
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), 20);
}

TEST_F(GnomePlatformTest, EndedContextAsksNothing) {
  auto shell = StartShell();
  ASSERT_NE(shell, nullptr);
  auto [ctx, cancel] = WithCancel(ctx_);
  cancel();
  auto img = Backend()->Capture(ctx, Window{});
  ASSERT_FALSE(img.has_value());
  EXPECT_TRUE(Is(img.error(), ErrCanceled));
  EXPECT_TRUE(shell->Screenshots().empty());
}

// The installer, the shell and the default backend meet: the token the
// install writes is the one the shell loads and the backend sends.
TEST_F(GnomePlatformTest, InstalledExtensionRunning) {
  ASSERT_TRUE(InstallGnomeExtension().has_value());
  auto dir = GnomeExtensionDir();
  ASSERT_TRUE(dir.has_value());
  FakeShellOptions options;
  options.TokenPath = *dir + "/token";
  auto shell = StartShell(options);
  ASSERT_NE(shell, nullptr);
  env_->Set("DBUS_SESSION_BUS_ADDRESS", bus_->Address());

  auto status = GnomeExtensionStatus();
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  EXPECT_TRUE(status->Running);
  EXPECT_TRUE(status->Enabled);
  EXPECT_TRUE(status->Current);
  EXPECT_EQ(status->Note, "");

  auto p = NewGnomePlatform();
  auto w = p->ActiveWindow(ctx_);
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  EXPECT_EQ(w->App, "Code");
  auto img = p->Capture(ctx_, *w);
  ASSERT_TRUE(img.has_value()) << img.error().Message();
  EXPECT_EQ(img->Width, 2560);

  // An old extension still running: the last note.
  ASSERT_TRUE(WriteFile(*dir + "/extension.js", "// older\n", 0644));
  status = GnomeExtensionStatus();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->Note,
            "running an older version: run `qor gnome-extension install` and log in again");
}

}  // namespace
}  // namespace qor::window
