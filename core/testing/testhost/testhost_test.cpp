// The test host, a built program that embeds the runtime with an install
// hook and a start-at-login entry, driven over its local API: an update
// found on a releases service on 127.0.0.1 is downloaded, verified and
// handed to the hook; start at login writes a well-formed LaunchAgent
// property list that reads back as enabled only while it is unchanged.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/childproc/childproc.hpp"
#include "internal/http/client.hpp"
#include "internal/update/testutil_test.hpp"
#include "testing/temp_dir.hpp"

namespace qor {
namespace {

using update::testutil::FakeReleases;

// The 1.3.0 installer's asset name for this build's architecture; the same name appears in the
// checksum line and in the path the download is expected to land at.
const std::string kInstaller =
    "qorvane_1.3.0_linux_" + std::string(update::BuildArch()) + ".AppImage";

class TestHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeDirs(dir_.Join("config"), 0700));
    // The host reads this file through QOR_CONFIG_DIR, so the runtime starts with the AI provider
    // set to off.
    ASSERT_TRUE(WriteFile(dir_.Join("config/config.toml"), "[ai]\nprovider = \"off\"\n", 0600));
    // A 300000-byte body; SHA256SUMS pairs its hex digest with the asset name in the "HASH  NAME"
    // form, so the host can verify what it downloads.
    body_ = std::string(300000, 'h');
    fake_.srv->Put(fake_.AssetPath(kInstaller), body_);
    fake_.srv->Put(fake_.AssetPath("SHA256SUMS"),
                   update::testutil::Sha256Hex(body_) + "  " + kInstaller + "\n");
    // The latest release is 1.3.0, newer than the 1.2.0 the host is started with, so a check
    // reports an update as available.
    fake_.PutLatest("1.3.0", {{kInstaller, fake_.AssetURL(kInstaller)},
                              {"SHA256SUMS", fake_.AssetURL("SHA256SUMS")}});

    childproc::Command cmd;
    cmd.path = QOR_TESTHOST_BINARY;
    // These are VERSION and INSTALLED-FILE, in the order the host's usage line gives them.
    cmd.args = {"1.2.0", installed_};
    // HOME points at the temporary folder, so a LaunchAgent written by the host lands under dir_
    // rather than the real home.
    cmd.env = {"HOME=" + dir_.Join("home"), "QOR_CONFIG_DIR=" + dir_.Join("config"),
               "QOR_DATA_DIR=" + dir_.Join("data"), "QOR_UPDATE_API=" + fake_.srv->URL("/"),
               // The install kind of a program started from an AppImage.
               "APPIMAGE=" + dir_.Join("qor.AppImage"), "QOR_KEYCHAIN=off",
               "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_.Join("no-bus")};
    // Standard input is a pipe so that TearDown can end the host. Standard output is a pipe so the
    // port line can be read, and standard error is inherited so the host's log shows in the test
    // output.
    auto p = childproc::Start(cmd, childproc::Stdio::Pipe(), childproc::Stdio::Pipe(),
                              childproc::Stdio::Inherit());
    ASSERT_TRUE(p.has_value()) << ErrText(p);
    proc_ = std::move(*p);
    childproc::LineReader lines(proc_->StdoutFd());
    // Waiting for the port line is bounded to 30 seconds; cancel() drops the bound once the line
    // has arrived.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
    auto line = lines.Next(ctx);
    cancel();
    ASSERT_TRUE(line.has_value() && line->has_value()) << "the host's port line";
    ASSERT_TRUE(StartsWith(**line, "port ")) << **line;
    base_ = "http://127.0.0.1:" + (*line)->substr(5);
  }
  void TearDown() override {
    // If SetUp failed before the host started, there is nothing to stop.
    if (!proc_) return;
    proc_->CloseStdin();
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
    childproc::ExitStatus st = proc_->Wait(ctx);
    cancel();
    EXPECT_EQ(st.code, 0) << "the host stops cleanly when its input closes: " << st.String();
  }

  // Sends one request and returns the status together with the parsed JSON body. On a transport or
  // parse failure it records a test failure and returns status 0 or a null Json, so later checks
  // fail instead of crashing.
  std::pair<int, Json> Call(const std::string& method, const std::string& path,
                            const std::string& body = "") {
    http::Client c;
    http::ClientRequest req{.method = method, .url = base_ + path, .body = body};
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    auto r = c.Do(Context::Background(), req);
    EXPECT_TRUE(r.has_value()) << ErrText(r);
    if (!r) return {0, Json()};
    auto v = ParseJSON(r->body);
    EXPECT_TRUE(v.has_value()) << method << " " << path << ": " << r->body;
    return {r->status, v ? *v : Json()};
  }

  testutil::TempDir dir_{"qor-testhost"};
  // A name that must be escaped wherever it lands in XML.
  const std::string installed_ = dir_.Join("installed & <handed>");
  FakeReleases fake_;
  std::string body_;
  std::unique_ptr<childproc::Process> proc_;
  std::string base_;
};

TEST_F(TestHost, AnUpdateIsDownloadedVerifiedAndHandedToTheHook) {
  // A fresh host reports the version from its arguments, the idle state, and the install kind
  // taken from APPIMAGE.
  auto [fresh_status, fresh] = Call("GET", "/api/update");
  EXPECT_EQ(fresh_status, 200);
  EXPECT_EQ(fresh["current"], "1.2.0");
  EXPECT_EQ(fresh["state"], "idle");
  EXPECT_EQ(fresh["kind"], "appimage") << fresh.dump();

  // Install is refused with 409 while nothing has been downloaded.
  auto [early_status, early] = Call("POST", "/api/update/install");
  EXPECT_EQ(early_status, 409);
  EXPECT_EQ(early["error"], "the update is not downloaded yet");

  auto [check_status, checked] = Call("POST", "/api/update/check");
  EXPECT_EQ(check_status, 200);
  EXPECT_EQ(checked["state"], "available") << checked.dump();
  EXPECT_EQ(checked["latest"]["version"], "1.3.0");
  EXPECT_EQ(checked["can_install"], true);

  // The download runs in the background and answers 202. The loop polls every 5 ms for up to 30
  // seconds until the state leaves "downloading".
  auto [dl_status, started] = Call("POST", "/api/update/download");
  EXPECT_EQ(dl_status, 202) << started.dump();
  EXPECT_EQ(started["state"], "downloading");
  Json st;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    st = Call("GET", "/api/update").second;
    if (st["state"] != "downloading") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(st["state"], "ready") << st.dump();
  // The file is stored under the data folder's updates/ using the asset name, and "done" counts
  // all 300000 bytes.
  const std::string path = dir_.Join("data/updates/" + kInstaller);
  EXPECT_EQ(st["path"], path);
  EXPECT_EQ(st["done"], static_cast<int64_t>(body_.size()));
  EXPECT_EQ(ReadFile(path).value_or(""), body_);
  EXPECT_FALSE(FileExists(installed_)) << "nothing handed over before install";

  auto [install_status, installing] = Call("POST", "/api/update/install");
  EXPECT_EQ(install_status, 200) << installing.dump();
  EXPECT_EQ(installing["state"], "installing");
  // The hook appends "KIND PATH\n" on each call, so this exact content shows it was called exactly
  // once.
  EXPECT_EQ(ReadFile(installed_).value_or(""), "appimage " + path + "\n")
      << "the hook got the verified file and the kind, once";

  // The host took over: a further check or download is refused.
  EXPECT_EQ(Call("POST", "/api/update/check").second["state"], "installing");
  auto [again_status, again] = Call("POST", "/api/update/download");
  EXPECT_EQ(again_status, 409);
  EXPECT_EQ(again["error"], "an update is being downloaded or installed");
  // Exactly one request for the installer, so nothing was downloaded a second time.
  EXPECT_EQ(fake_.srv->Requests(fake_.AssetPath(kInstaller)).size(), 1u);
}

TEST_F(TestHost, StartAtLoginWritesAWellFormedLaunchAgent) {
  // The agent's path comes from HOME and the autostart ID.
  const std::string plist = dir_.Join("home/Library/LaunchAgents/dev.qorvane.testhost.plist");
#ifndef __APPLE__
  // Only launchd reads the agent file: elsewhere the host's entry is not offered.
  EXPECT_EQ(Call("GET", "/api/autostart"),
            std::make_pair(200, Json::parse(R"({"available": false, "enabled": false})")));
  // Off Apple, enabling is refused and no file appears; the return skips the launchd checks.
  auto [status, refused] = Call("PUT", "/api/autostart", R"({"enabled": true})");
  EXPECT_EQ(status, 409) << refused.dump();
  EXPECT_FALSE(FileExists(plist));
  return;
#endif
  EXPECT_EQ(Call("GET", "/api/autostart"),
            std::make_pair(200, Json::parse(R"({"available": true, "enabled": false})")));

  EXPECT_EQ(Call("PUT", "/api/autostart", R"({"enabled": true})"),
            std::make_pair(200, Json::parse(R"({"available": true, "enabled": true})")));
  auto text = ReadFile(plist);
  ASSERT_TRUE(text.has_value()) << ErrText(text);
  // Adjacent literals join with the binary's path, showing that the agent runs this program.
  EXPECT_NE(text->find("<string>" QOR_TESTHOST_BINARY "</string>"), std::string::npos) << *text;
  // The installed-file argument appears XML-escaped.
  EXPECT_NE(text->find("installed &amp; &lt;handed&gt;"), std::string::npos) << *text;
  struct stat sb {};
  ASSERT_EQ(::stat(plist.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
  // A missing xmllint counts as a failure, not a skip.
  if (auto lint = childproc::LookPath("xmllint"); lint) {
    auto r = childproc::Run(Context::Background(),
                            childproc::Command{.path = *lint, .args = {"--noout", plist}});
    ASSERT_TRUE(r.has_value()) << ErrText(r);
    EXPECT_TRUE(r->status.Success()) << r->err;
  } else {
    ADD_FAILURE() << "xmllint is missing (apt package libxml2-utils)";
  }
  EXPECT_EQ(Call("GET", "/api/autostart").second["enabled"], true);

  // Enabled means exactly the text this host writes: an edited file is off.
  ASSERT_TRUE(WriteFile(plist, *text + "\n", 0644));
  // An extra trailing newline is enough to make the file differ from what the host writes, so it
  // reads back as disabled.
  EXPECT_EQ(Call("GET", "/api/autostart").second["enabled"], false);

  // Disabling start at login deletes the agent file.
  EXPECT_EQ(Call("PUT", "/api/autostart", R"({"enabled": false})"),
            std::make_pair(200, Json::parse(R"({"available": true, "enabled": false})")));
  EXPECT_FALSE(FileExists(plist));
}

}  // namespace
}  // namespace qor
