// Self-update through a real runtime against a releases service on
// 127.0.0.1: the update loop runs only for a host with a release version and
// follows the live updates.check, and the install hook receives the verified
// installer (or fails and leaves it ready for another try).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/file.hpp"
#include "internal/update/manager.hpp"
#include "internal/update/testutil_test.hpp"
#include "runtime/fakes_test.hpp"
#include "runtime/runtime.hpp"
#include "testing/log_lines.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace qor::runtime {
namespace {

using update::testutil::FakeReleases;

using fakes::NoIdle;
using fakes::PluggedIn;
std::string AppImageName(std::string_view version) {
  return update::InstallerName(update::kKindAppImage, version, update::BuildArch());
}

// Publishes version with its AppImage installer holding body and the
// SHA256SUMS that lists it.
void PublishAppImage(FakeReleases& fake, std::string_view version, const std::string& body,
                     rangedserver::Faults faults = {}) {
  const std::string name = AppImageName(version);
  fake.srv->Put(fake.AssetPath(name), body, faults);
  fake.srv->Put(fake.AssetPath("SHA256SUMS"),
                update::testutil::Sha256Hex(body) + "  " + name + "\n");
  fake.PutLatest(version,
                 {{name, fake.AssetURL(name)}, {"SHA256SUMS", fake.AssetURL("SHA256SUMS")}});
}

// Waits, bounded, until pred holds.
::testing::AssertionResult Eventually(const std::function<bool()>& pred, std::string_view what) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return ::testing::AssertionFailure() << "never: " << what;
}

bool HasLine(testutil::LogLines& log, std::string_view a, std::string_view b = "") {
  std::lock_guard g(log.mu);
  for (const auto& l : log.lines) {
    if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return true;
  }
  return false;
}

// One runtime in a folder of its own, talking to fake's releases service.
struct Tracker {
  Tracker(FakeReleases& fake, std::string version, Installer hook, bool check) {
    testutil::ScopedEnv api("QOR_UPDATE_API", fake.srv->URL("/"));
    // The install kind of a program started from an AppImage, which a test
    // binary can claim.
    testutil::ScopedEnv appimage("APPIMAGE", dir.Join("qor.AppImage"));
    RuntimeOptions o;
    o.Dirs = paths::Dirs{dir.Join("config"), dir.Join("data")};
    o.Connectors = std::vector<std::shared_ptr<connector::Connector>>{};
    o.Idle = std::make_shared<NoIdle>();
    o.Power = std::make_shared<PluggedIn>();
    o.Log = log.Logger();
    o.Version = std::move(version);
    o.Install = std::move(hook);
    o.UpdateFirstWait = std::chrono::milliseconds(0);
    o.UpdateEvery = std::chrono::milliseconds(20);
    config::Config cfg = config::Defaults();
    cfg.Updates.Check = check;
    o.Config = std::move(cfg);
    auto r = Runtime::New(std::move(o));
    EXPECT_TRUE(r.has_value()) << ErrText(r);
    if (r) rt = std::move(*r);
  }
  testutil::TempDir dir{"qor-rt-update"};
  testutil::LogLines log;
  std::unique_ptr<Runtime> rt;
};

class RuntimeUpdates : public ::testing::Test {
 protected:
  void SetUp() override { setenv("QOR_KEYCHAIN", "off", 1); }
  static qor::Status NoInstall(const std::string&, const std::string&) { return OK(); }
};

TEST_F(RuntimeUpdates, TheLoopChecksOnlyForAHostWithAReleaseVersionWhileUpdatesCheckIsOn) {
  struct Case {
    std::string name;
    std::string version;
    bool hook;
    bool check;
  };
  const std::vector<Case> cases = {
      {"host with a release version", "v1.2.0", true, true},
      {"qor serve: no install hook", "1.2.0", false, true},
      {"a development build", "dev", true, true},
      {"updates.check off", "1.2.0", true, false},
  };
  std::vector<std::unique_ptr<FakeReleases>> fakes;
  std::vector<std::unique_ptr<Tracker>> trackers;
  for (const auto& c : cases) {
    fakes.push_back(std::make_unique<FakeReleases>());
    PublishAppImage(*fakes.back(), "1.3.0", "installer");
    trackers.push_back(std::make_unique<Tracker>(
        *fakes.back(), c.version, c.hook ? Installer(NoInstall) : Installer(), c.check));
    ASSERT_TRUE(trackers.back()->rt);
  }
  for (auto& t : trackers) ASSERT_TRUE(t->rt->Start(Context::Background()));
  auto checks = [&](size_t i) { return fakes[i]->srv->Requests(fakes[i]->LatestPath()).size(); };

  // The first one checks at once and again at each wake; the others have
  // had as long as three of its rounds.
  ASSERT_TRUE(Eventually([&] { return checks(0) >= 3; }, "three checks of the host's loop"));
  EXPECT_TRUE(HasLine(trackers[0]->log, "update available", "version=1.3.0"));
  for (size_t i = 1; i < cases.size(); ++i) EXPECT_EQ(checks(i), 0u) << cases[i].name;

  // Without a loop a check on request still asks the service.
  update::Status st = trackers[1]->rt->CheckUpdate(Context::Background());
  EXPECT_EQ(checks(1), 1u);
  EXPECT_EQ(st.State, "available");
  EXPECT_EQ(st.Kind, "") << "no hook, no install kind";
  EXPECT_FALSE(st.CanInstall);
  auto [refused_st, refused] = trackers[1]->rt->DownloadUpdate();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "there is no update to install here");

  // The loop that found the switch off reads it afresh at its next wake.
  ASSERT_TRUE(trackers[3]->rt->UpdateConfig([](config::Config& c) {
    c.Updates.Check = true;
    return OK();
  }));
  EXPECT_TRUE(Eventually([&] { return checks(3) >= 1; }, "a check once updates.check is on"));

  // A failing service is warned about with the status's error.
  fakes[0]->srv->Put(fakes[0]->LatestPath(), "down", {.Status = 502});
  EXPECT_TRUE(Eventually([&] { return HasLine(trackers[0]->log, "update check", "502"); },
                         "the warning of a failed check"));
  for (auto& t : trackers) ASSERT_TRUE(t->rt->Close());
}

TEST_F(RuntimeUpdates, TheHookGetsTheVerifiedInstallerAndAFailureLeavesItReady) {
  FakeReleases fake;
  const std::string body(100000, 'q');
  PublishAppImage(fake, "1.3.0", body);
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> handed;  // guarded by mu
  std::atomic<bool> fail{true};
  Tracker t(
      fake, "1.2.0",
      [&](const std::string& path, const std::string& kind) -> qor::Status {
        std::lock_guard g(mu);
        handed.emplace_back(path, kind);
        // The file is complete and in place when the host gets it.
        auto bytes = ReadFile(path);
        if (!bytes || *bytes != body) return Fail("the installer is not the published one");
        if (fail.load()) return Fail("the installer exited with 1");
        return OK();
      },
      false);
  ASSERT_TRUE(t.rt);
  Runtime& rt = *t.rt;

  auto [early_st, early] = rt.InstallUpdate();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Message(), "the update is not downloaded yet");

  update::Status st = rt.CheckUpdate(Context::Background());
  ASSERT_EQ(st.State, "available") << st.Error;
  EXPECT_EQ(st.Kind, "appimage");
  EXPECT_TRUE(st.CanInstall);
  auto [started, err] = rt.DownloadUpdate();
  ASSERT_TRUE(err) << err.error().Message();
  EXPECT_EQ(started.State, "downloading");
  ASSERT_TRUE(
      Eventually([&] { return rt.UpdateStatus().State != "downloading"; }, "the download's end"));
  st = rt.UpdateStatus();
  ASSERT_EQ(st.State, "ready") << st.Error;
  const std::string path = JoinPath(rt.DataDir(), "updates/" + AppImageName("1.3.0"));
  EXPECT_EQ(st.Path, path);

  auto [failed_st, failed] = rt.InstallUpdate();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "the installer exited with 1");
  EXPECT_EQ(failed_st.State, "ready") << "back to ready, to be tried again";
  EXPECT_EQ(failed_st.Error, "the installer exited with 1");
  EXPECT_EQ(failed_st.Path, path);
  EXPECT_TRUE(HasLine(t.log, "installing update", "the installer exited with 1"));

  fail = false;
  auto [done_st, done] = rt.InstallUpdate();
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done_st.State, "installing");
  EXPECT_EQ(done_st.Error, "");
  {
    std::lock_guard g(mu);
    const std::vector<std::pair<std::string, std::string>> want = {{path, "appimage"},
                                                                   {path, "appimage"}};
    EXPECT_EQ(handed, want);
  }
  EXPECT_TRUE(HasLine(t.log, "installing update", "kind=appimage"));
  // The host took over: nothing more is checked or downloaded.
  EXPECT_EQ(rt.CheckUpdate(Context::Background()).State, "installing");
  ASSERT_TRUE(rt.Close());
}

TEST_F(RuntimeUpdates, CloseCancelsARunningDownload) {
  FakeReleases fake;
  PublishAppImage(fake, "1.3.0", std::string(1 << 20, 'q'),
                  {.ThrottleBytes = 1024, .ThrottlePause = std::chrono::milliseconds(50)});
  Tracker t(fake, "1.2.0", NoInstall, false);
  ASSERT_TRUE(t.rt);
  ASSERT_TRUE(t.rt->Start(Context::Background()));
  ASSERT_EQ(t.rt->CheckUpdate(Context::Background()).State, "available");
  ASSERT_TRUE(t.rt->DownloadUpdate().second);
  ASSERT_TRUE(t.rt->Close());
  ASSERT_TRUE(Eventually([&] { return t.rt->UpdateStatus().State != "downloading"; },
                         "the download's end"));
  update::Status st = t.rt->UpdateStatus();
  EXPECT_EQ(st.State, "available");
  EXPECT_NE(st.Error, "") << "the cancellation's text";
  EXPECT_EQ(update::testutil::ListDir(JoinPath(t.rt->DataDir(), "updates")),
            std::vector<std::string>{})
      << "no partial file is left";
}

}  // namespace
}  // namespace qor::runtime
