// The update manager's state machine against a releases service on
// 127.0.0.1: the main path from a check to a hand-over, the refusals, the
// checks that keep or clear a downloaded installer, a check while a
// download runs, and Close during a download.
#include "internal/update/manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/time.hpp"
#include "internal/update/testutil_test.hpp"
#include "testing/temp_dir.hpp"

namespace qor::update {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testutil::DebName;
using testutil::FakeReleases;
using testutil::KeyPair;

// Waits, bounded, until pred holds for the manager's status.
::testing::AssertionResult WaitFor(const Manager& m, const std::function<bool(const Status&)>& pred) {
  // Polls a copy of the status every 2 ms for up to 60 seconds; on timeout the failure message
  // shows the last status as JSON.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred(m.Status())) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return ::testing::AssertionFailure() << "status stayed " << DumpJSON(OrderedJson(m.Status()));
}

bool StateIs(const Status& s, std::string_view state) { return s.State == state; }

// Waits until the server has seen n requests of path.
::testing::AssertionResult WaitRequests(const rangedserver::RangedServer& srv, const std::string& path,
                                        size_t n) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    // Same bounded polling as WaitFor, counting the requests the server has recorded for path.
    if (srv.Requests(path).size() >= n) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return ::testing::AssertionFailure() << "fewer than " << n << " requests of " << path;
}

class ManagerTest : public ::testing::Test {
 protected:
  // Defaults to a current version older than the published 1.4.0 and to the deb kind. Without a
  // key the client is unsigned, as FreshStatusJSON checks.
  std::unique_ptr<Manager> Make(std::string current = "1.3.0", Kind kind = "deb", const KeyPair* key = nullptr) {
    return NewManager(fake_.MakeClient(key), std::move(current), std::move(kind), dir_);
  }
  // Check, Download, and the wait for "ready".
  void DownloadToReady(Manager& m) {
    ASSERT_EQ(m.Check(ctx_).State, kStateAvailable);
    auto [st, err] = m.Download();
    ASSERT_TRUE(err) << err.error().Message();
    ASSERT_EQ(st.State, kStateDownloading);
    ASSERT_TRUE(WaitFor(m, [](const Status& s) { return !StateIs(s, kStateDownloading); }));
    ASSERT_EQ(m.Status().State, kStateReady) << m.Status().Error;
  }

  FakeReleases fake_;
  Context ctx_;
  qor::testutil::TempDir tmp_;
  // tmp_ is declared before dir_, so it already exists when dir_ is initialized.
  std::string dir_ = tmp_.Join("updates");
  // 200000 bytes, which both Done and Total must equal after a full download.
  const std::string body_ = std::string(200000, 'i');
};

TEST_F(ManagerTest, FreshStatusJSON) {
  // A fresh status leaves out every empty or zero optional field; signed is false without a key.
  EXPECT_EQ(DumpJSON(OrderedJson(Make()->Status())),
            R"({"current":"1.3.0","state":"idle","kind":"deb","can_install":false,"signed":false})");
  // An empty kind also drops the kind key.
  EXPECT_EQ(DumpJSON(OrderedJson(Make("1.3.0", "")->Status())),
            R"({"current":"1.3.0","state":"idle","can_install":false,"signed":false})");
  KeyPair key;
  EXPECT_TRUE(Make("1.3.0", "deb", &key)->Status().Signed);
}

TEST_F(ManagerTest, CheckDownloadInstallAndFail) {
  fake_.Publish("1.4.0", body_);
  auto m = Make();
  Status st = m->Check(ctx_);
  EXPECT_EQ(st.State, kStateAvailable);
  EXPECT_TRUE(st.CanInstall);
  ASSERT_TRUE(st.Latest);
  EXPECT_EQ(st.Latest->Version, "1.4.0");
  // CheckedAt must parse as a time.
  EXPECT_TRUE(Time::Parse(st.CheckedAt)) << st.CheckedAt;
  EXPECT_EQ(st.Error, "");

  // Nothing to hand over before the download.
  EXPECT_FALSE(m->BeginInstall());
  // Download returns at once, in downloading, with progress reset to zero.
  auto [started, err] = m->Download();
  ASSERT_TRUE(err) << err.error().Message();
  EXPECT_EQ(started.State, kStateDownloading);
  EXPECT_EQ(started.Done, 0);
  EXPECT_EQ(started.Total, 0);
  ASSERT_TRUE(WaitFor(*m, [](const Status& s) { return !StateIs(s, kStateDownloading); }));
  st = m->Status();
  ASSERT_EQ(st.State, kStateReady) << st.Error;
  // The installer lands in dir_ under the deb name for 1.4.0.
  const std::string path = dir_ + "/" + DebName("1.4.0");
  EXPECT_EQ(st.Path, path);
  EXPECT_EQ(st.Done, static_cast<int64_t>(body_.size()));
  EXPECT_EQ(st.Total, static_cast<int64_t>(body_.size()));
  OrderedJson j = st;
  EXPECT_EQ(j["path"], path);
  EXPECT_EQ(j["latest"]["version"], "1.4.0");

  // In "ready" a download starts nothing; a check of the same version
  // keeps the installer.
  const std::string asset = fake_.AssetPath(DebName("1.4.0"));
  // In ready, Download reports success without starting a task.
  auto [again, err2] = m->Download();
  EXPECT_TRUE(err2);
  EXPECT_EQ(again.State, kStateReady);
  // Checking the same version again keeps the path and returns to ready.
  EXPECT_EQ(m->Check(ctx_).Path, path);
  EXPECT_EQ(m->Status().State, kStateReady);
  // Exactly one request of the asset shows that neither call downloaded again.
  EXPECT_EQ(fake_.srv->Requests(asset).size(), 1u);

  auto handed = m->BeginInstall();
  ASSERT_TRUE(handed) << handed.error().Message();
  EXPECT_EQ(handed->first, path);
  EXPECT_EQ(handed->second, "deb");
  // BeginInstall hands over the path and the kind and moves to installing.
  EXPECT_EQ(m->Status().State, kStateInstalling);

  // While installing, checks and downloads are refused without a request.
  const size_t checks = fake_.srv->Requests(fake_.LatestPath()).size();
  // The refused check returns the installing status, and the request count stays the same.
  EXPECT_EQ(m->Check(ctx_).State, kStateInstalling);
  EXPECT_EQ(fake_.srv->Requests(fake_.LatestPath()).size(), checks);
  auto [busy, err3] = m->Download();
  ASSERT_FALSE(err3);
  EXPECT_EQ(err3.error().Message(), "an update is being downloaded or installed");
  EXPECT_EQ(busy.State, kStateInstalling);

  // Fail returns to ready with the message and keeps the path; the next BeginInstall hands it over
  // again and clears the error.
  m->Fail(Errorf("the installer exited with 1"));
  st = m->Status();
  EXPECT_EQ(st.State, kStateReady);
  EXPECT_EQ(st.Error, "the installer exited with 1");
  handed = m->BeginInstall();
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->first, path);
  EXPECT_EQ(m->Status().Error, "");
}

TEST_F(ManagerTest, ChecksAfterADownload) {
  fake_.Publish("1.4.0", body_);
  auto m = Make();
  DownloadToReady(*m);
  const std::string path = m->Status().Path;

  // A failed check keeps "ready" and the installer, and shows the failure.
  fake_.srv->Put(fake_.LatestPath(), "", {.Status = 500});
  Status st = m->Check(ctx_);
  EXPECT_EQ(st.State, kStateReady);
  EXPECT_EQ(st.Path, path);
  EXPECT_EQ(st.Error, "update: GitHub answered 500 Internal Server Error");
  ASSERT_TRUE(st.Latest);
  EXPECT_TRUE(st.CanInstall);

  // An even newer version: the old installer no longer counts.
  fake_.Publish("1.5.0", body_);
  st = m->Check(ctx_);
  EXPECT_EQ(st.State, kStateAvailable);
  EXPECT_EQ(st.Path, "");
  EXPECT_EQ(st.Error, "");
  EXPECT_EQ(st.Latest->Version, "1.5.0");
  // Only the path is dropped; the older file stays on disk.
  EXPECT_TRUE(FileExists(path));

  // The release is withdrawn: nothing newer is known.
  fake_.srv->Put(fake_.LatestPath(), "", {.Status = 404});
  st = m->Check(ctx_);
  EXPECT_EQ(st.State, kStateIdle);
  EXPECT_FALSE(st.Latest);
  EXPECT_FALSE(st.CanInstall);
  // With latest_ cleared, Download refuses.
  auto [_, err] = m->Download();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "there is no update to install here");
}

TEST_F(ManagerTest, FailedCheckFromIdleReturnsToIdle) {
  // A failed check from idle restores idle but still records CheckedAt.
  fake_.srv->Put(fake_.LatestPath(), "", {.Status = 503});
  auto m = Make();
  Status st = m->Check(ctx_);
  EXPECT_EQ(st.State, kStateIdle);
  EXPECT_EQ(st.Error, "update: GitHub answered 503 Service Unavailable");
  EXPECT_FALSE(st.CheckedAt.empty());
  // The next successful check clears the earlier error.
  fake_.Publish("1.4.0", body_);
  st = m->Check(ctx_);
  EXPECT_EQ(st.State, kStateAvailable);
  EXPECT_EQ(st.Error, "");
}

TEST_F(ManagerTest, NothingNewerEndsIdle) {
  fake_.Publish("1.4.0", body_);
  // A development build never sees a newer release; nor does the same
  // or a later version.
  for (const char* current : {"dev", "1.4.0", "1.4.1", "v2.0.0"}) {
    // Per these expectations, "dev", the same version, a later one and a v-prefixed later one all
    // leave nothing newer than current.
    SCOPED_TRACE(current);
    auto m = Make(current);
    Status st = m->Check(ctx_);
    EXPECT_EQ(st.State, kStateIdle);
    EXPECT_FALSE(st.Latest);
    EXPECT_EQ(st.Error, "");
  }
}

TEST_F(ManagerTest, NoInstallerForThisKind) {
  fake_.Publish("1.4.0", body_);
  // This test expects no installer for rpm in the published release; an empty kind builds no name
  // at all. Either way CanInstall is false.
  for (const char* kind : {"rpm", ""}) {
    SCOPED_TRACE(kind);
    auto m = Make("1.3.0", kind);
    Status st = m->Check(ctx_);
    EXPECT_EQ(st.State, kStateAvailable);
    EXPECT_FALSE(st.CanInstall);
    EXPECT_EQ(DumpJSON(OrderedJson(st)).find("\"can_install\":false") != std::string::npos, true);
    auto [after, err] = m->Download();
    // Download refuses and the state stays available.
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Message(), "there is no update to install here");
    EXPECT_EQ(after.State, kStateAvailable);
    // BeginInstall refuses because the state is not ready.
    auto begin = m->BeginInstall();
    ASSERT_FALSE(begin);
    EXPECT_EQ(begin.error().Message(), "the update is not downloaded yet");
  }
}

TEST_F(ManagerTest, FailedDownloadReturnsToAvailableAndStartsOver) {
  fake_.Publish("1.4.0", body_);
  // The checksum file now pairs the deb name with the hash of other content, so the download must
  // fail verification.
  fake_.srv->Put(fake_.AssetPath("SHA256SUMS"), testutil::Sha256Hex("x") + "  " + DebName("1.4.0") + "\n");
  auto m = Make();
  ASSERT_EQ(m->Check(ctx_).State, kStateAvailable);
  ASSERT_TRUE(m->Download().second);
  ASSERT_TRUE(WaitFor(*m, [](const Status& s) { return !StateIs(s, kStateDownloading); }));
  Status st = m->Status();
  // Back to available with no path and, as ListDir checks, nothing left in dir_.
  EXPECT_EQ(st.State, kStateAvailable);
  EXPECT_THAT(st.Error, HasSubstr("checksum mismatch"));
  EXPECT_EQ(st.Path, "");
  EXPECT_THAT(testutil::ListDir(dir_), IsEmpty());

  // Publishing again restores matching checksums; a new Download from available clears the old
  // error and reaches ready.
  fake_.Publish("1.4.0", body_);
  auto [again, err] = m->Download();
  ASSERT_TRUE(err);
  EXPECT_EQ(again.Error, "");
  ASSERT_TRUE(WaitFor(*m, [](const Status& s) { return !StateIs(s, kStateDownloading); }));
  EXPECT_EQ(m->Status().State, kStateReady) << m->Status().Error;
}

TEST_F(ManagerTest, CheckDuringADownloadMakesNoRequestAndCloseCancels) {
  fake_.Publish("1.4.0", body_);
  const std::string asset = fake_.AssetPath(DebName("1.4.0"));
  // Hang keeps the asset request open, so the download runs until it is cancelled.
  fake_.srv->Put(asset, body_, {.Hang = true});
  auto m = Make();
  ASSERT_EQ(m->Check(ctx_).State, kStateAvailable);
  ASSERT_TRUE(m->Download().second);
  // Waits until the task has reached the server, so the download is really in flight before
  // checking.
  ASSERT_TRUE(WaitRequests(*fake_.srv, asset, 1));

  const size_t checks = fake_.srv->Requests(fake_.LatestPath()).size();
  // Check is refused while downloading, so the count of latest requests stays the same.
  EXPECT_EQ(m->Check(ctx_).State, kStateDownloading);
  EXPECT_EQ(fake_.srv->Requests(fake_.LatestPath()).size(), checks);
  auto [busy, err] = m->Download();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "an update is being downloaded or installed");

  // Close cancels the download's context; the task then records available with the cancellation
  // text and leaves dir_ empty.
  m->Close();
  ASSERT_TRUE(WaitFor(*m, [](const Status& s) { return !StateIs(s, kStateDownloading); }));
  Status st = m->Status();
  EXPECT_EQ(st.State, kStateAvailable);
  EXPECT_THAT(st.Error, HasSubstr("context canceled"));
  EXPECT_THAT(testutil::ListDir(dir_), IsEmpty());
}

// A download started while a check waits for the service: the check's end
// leaves "downloading", so that download stays the only one and can still
// be cancelled.
TEST_F(ManagerTest, CheckEndingDuringADownloadKeepsDownloading) {
  fake_.Publish("1.4.0", body_);
  const std::string asset = fake_.AssetPath(DebName("1.4.0"));
  fake_.srv->Put(asset, body_, {.Hang = true});
  auto m = Make();
  ASSERT_EQ(m->Check(ctx_).State, kStateAvailable);

  // The next check hangs on the latest request, so it can be caught while in checking.
  fake_.srv->Put(fake_.LatestPath(), "", {.Hang = true});
  const size_t checks = fake_.srv->Requests(fake_.LatestPath()).size();
  auto [check_ctx, cancel_check] = WithCancel(ctx_);
  Status checked;
  // Check runs on its own thread, bounded by check_ctx.
  std::jthread checker([&] { checked = m->Check(check_ctx); });
  ASSERT_TRUE(WaitRequests(*fake_.srv, fake_.LatestPath(), checks + 1));
  ASSERT_EQ(m->Status().State, kStateChecking);
  // Download is allowed in checking because latest_ and CanInstall remain from the first check.
  auto [started, err] = m->Download();
  ASSERT_TRUE(err) << err.error().Message();
  EXPECT_EQ(started.State, kStateDownloading);
  // Cancelling ends the check with an error while the download runs. Check then keeps downloading
  // and records only the error and CheckedAt.
  cancel_check();
  checker.join();

  Status st = m->Status();
  EXPECT_EQ(st.State, kStateDownloading);
  EXPECT_THAT(st.Error, HasSubstr("context canceled"));
  EXPECT_FALSE(st.CheckedAt.empty());
  // The download is still the only one, so a second Download is refused.
  auto [busy, err2] = m->Download();
  EXPECT_FALSE(err2);

  m->Close();
  ASSERT_TRUE(WaitFor(*m, [](const Status& s) { return !StateIs(s, kStateDownloading); }));
  EXPECT_EQ(m->Status().State, kStateAvailable);
}

// Destroying a manager mid-download cancels and joins its task.
TEST_F(ManagerTest, DestroyedDuringADownload) {
  fake_.Publish("1.4.0", body_);
  const std::string asset = fake_.AssetPath(DebName("1.4.0"));
  fake_.srv->Put(asset, body_, {.Hang = true});
  auto m = Make();
  ASSERT_EQ(m->Check(ctx_).State, kStateAvailable);
  ASSERT_TRUE(m->Download().second);
  ASSERT_TRUE(WaitRequests(*fake_.srv, asset, 1));
  // Resetting runs the destructor, which cancels and joins the task, so the directory is checked
  // only after the task ended.
  m.reset();
  EXPECT_THAT(testutil::ListDir(dir_), IsEmpty());
}

}  // namespace
}  // namespace qor::update
