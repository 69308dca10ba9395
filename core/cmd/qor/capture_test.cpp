// qor capture and qor gnome-extension end to end: the built binary against a
// fake GNOME Shell on a private session bus.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "cmd/qor/desktop_test.hpp"
#include "cmd/qor/testutil_test.hpp"
#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/childproc/childproc.hpp"
#include "internal/http/listener.hpp"
#include "internal/connectors/window/gnome_extension.hpp"
#include "internal/imaging/imaging.hpp"
#include "internal/screenshots/vault.hpp"
#include "internal/store/store.hpp"
#include "testing/fake_llama/fake_llama.hpp"
#include "testing/gnome/fake_shell.hpp"
#include "testing/gnome/private_bus.hpp"
#include "testing/gnome/session_env.hpp"

namespace qor::cmd {
namespace {

namespace fs = std::filesystem;

// Each test gets its own session environment and private bus, and cfg_ and data_ sit under the
// session root, so removing that root in TearDown clears both.
class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    StartSession(env_, bus_);
    // A failed ASSERT inside StartSession only returns from the helper, so this check stops SetUp
    // before it reads from an env_ that was never set.
    if (HasFatalFailure()) return;
    cfg_ = env_->Root() + "/qor-config";
    data_ = env_->Root() + "/qor-data";
  }
  void TearDown() override {
    // The shell and the bus go before the session environment. The root path is copied out first
    // because env_ is reset before its folder is removed.
    shell_.reset();
    bus_.reset();
    std::string root = env_->Root();
    env_.reset();
    fs::remove_all(root);
  }
  // Runs the built binary with this test's config and data folders. A process that could not be
  // run is recorded as a failure and yields an empty Output, so callers can still read its fields.
  childproc::Output Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    auto c = QorCommand(std::move(args), cfg_, data_, std::move(env));
    auto r = childproc::Run(Context::Background(), c);
    EXPECT_TRUE(r.has_value()) << ErrText(r);
    return r ? *r : childproc::Output{};
  }
  void InstallAndStartShell() {
    // The extension is installed first because StartShell takes the token from the extension
    // folder that the install writes.
    StartShell(Run({"gnome-extension", "install"}), *bus_, shell_);
  }
  std::unique_ptr<gnometest::SessionEnv> env_;
  std::unique_ptr<gnometest::PrivateBus> bus_;
  std::unique_ptr<gnometest::FakeShell> shell_;
  std::string cfg_, data_;
};

TEST_F(Capture, InstallThenStatusShowsRunning) {
  InstallAndStartShell();
  auto st = Run({"gnome-extension"});
  ASSERT_EQ(st.status.code, 0) << st.err;
  auto j = ParseJSON(st.out);
  ASSERT_TRUE(j.has_value()) << st.out;
  EXPECT_EQ((*j)["installed"], true);
  EXPECT_EQ((*j)["running"], true) << st.out;
}

TEST_F(Capture, StoresASealedScaledScreenshot) {
  InstallAndStartShell();
  // With --no-classify no AI runs, so only the window lookup, the screenshot and the store are
  // exercised.
  auto r = Run({"capture", "--no-classify"});
  ASSERT_EQ(r.status.code, 0) << r.err;
  auto j = ParseJSON(r.out);
  ASSERT_TRUE(j.has_value()) << r.out;
  auto& o = (*j)["observation"];
  EXPECT_GT(o["id"].get<int64_t>(), 0);
  EXPECT_EQ(o["source"], "window");
  EXPECT_EQ(o["app"], "Code");
  std::string ref = o["screenshot_ref"];
  // The reference is compared only by length against an example of its shape, because its folders
  // and stamp depend on when the test runs.
  EXPECT_EQ(ref.size(), std::string("2026/12/15/1765780000000.jpg").size()) << ref;
  std::string path = data_ + "/shots/" + ref;
  auto bytes = ReadFile(path);
  ASSERT_TRUE(bytes.has_value());
  // The stored file begins with the vault's header, so it is sealed. Opening it with the key kept
  // in the config folder gives back an image that can be decoded.
  EXPECT_EQ(bytes->rfind("QORENC1\n", 0), 0u);
  screenshots::Vault v(cfg_ + "/screenshots.key", [] { return true; });
  auto plain = v.Open(*bytes);
  ASSERT_TRUE(plain.has_value()) << ErrText(plain);
  auto img = imaging::Decode(*plain);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->Width, 1280);
  EXPECT_EQ(img->Height, 800);
  // The printed observation reports the same width as the decoded image.
  EXPECT_NE(r.out.find("\"width\": 1280"), std::string::npos) << r.out;

  // Every built-in connector is a source; the window one with its schema.
  auto s = store::Open(Context::Background(), data_ + "/qor.db", true);
  ASSERT_TRUE(s.has_value());
  auto src = (*s)->GetSource(Context::Background(), "window");
  ASSERT_TRUE(src.has_value());
  EXPECT_EQ(src->ExtraSchema.size(), 958u);
  (void)(*s)->Close();
}

TEST_F(Capture, ExcludedAppAndPause) {
  InstallAndStartShell();
  ASSERT_TRUE(MakeDirs(cfg_).has_value());
  // The shell's app is "Code" and the rule says "code", so the exclusion matches regardless of
  // case. The observation is still stored, but it is marked private and has no screenshot
  // reference.
  ASSERT_TRUE(WriteFile(cfg_ + "/config.toml", "[recording]\nexclude_apps = [\"code\"]\n", 0600).has_value());
  auto r = Run({"capture", "--no-classify"});
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"extra\": {\n      \"private\": true\n    }"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("screenshot_ref"), std::string::npos);
  // The first four characters of the formatted time name the top shots folder that a screenshot
  // would have gone into. That folder must not exist.
  EXPECT_FALSE(fs::exists(data_ + "/shots/" + Time::Now().Format().substr(0, 4)));

  // This config replaces the exclusion. A paused capture prints only the skip reason.
  ASSERT_TRUE(WriteFile(cfg_ + "/config.toml", "[recording]\npaused = true\n", 0600).has_value());
  r = Run({"capture", "--no-classify"});
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"skipped\": \"paused\"\n}\n");
}

TEST_F(Capture, NoSessionBus) {
  // The bus address names a socket that does not exist, so the window lookup fails at once instead
  // of waiting.
  const std::string no_bus = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + env_->Root() + "/none";
  auto r = Run({"capture", "--no-classify"}, {no_bus});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.err.rfind("qor: find the active window: ", 0), 0u) << r.err;
  // The error is a single line: the wrapped context followed by the cause.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  // Nothing was stored, so nothing was created either.
  EXPECT_FALSE(fs::exists(data_ + "/qor.db"));

  // Paused, the capture needs no window: it reports the skip as before.
  ASSERT_TRUE(MakeDirs(cfg_).has_value());
  // capture checks the pause before it probes for a window, so this run succeeds even without a
  // bus.
  ASSERT_TRUE(WriteFile(cfg_ + "/config.toml", "[recording]\npaused = true\n", 0600).has_value());
  r = Run({"capture", "--no-classify"}, {no_bus});
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"skipped\": \"paused\"\n}\n");
}

TEST_F(Capture, ClassifiesWithTheUsersServer) {
  InstallAndStartShell();
  auto fake = fakellama::FakeLlama::Start(
      {.Replies = R"(["{\"category\":\"debugging\",\"activity\":\"Steps through main\",)"
                  R"(\"task_id\":\"ABC-42\",\"confidence\":0.7}"])"});
  ASSERT_TRUE(fake.has_value()) << ErrText(fake);
  ASSERT_TRUE(MakeDirs(cfg_).has_value());
  // The external provider points at the fake server. OCR is turned on so the stored extra can
  // record what recognition found.
  ASSERT_TRUE(WriteFile(cfg_ + "/config.toml",
                        "[ai]\nprovider = \"external\"\n[ai.external]\nbase_url = \"" + (*fake)->BaseURL() +
                            "\"\nmodel = \"user-model\"\n[ai.ocr]\nenabled = true\nengine = \"tesseract\"\n",
                        0600)
                  .has_value());
  // A commit a minute before the capture becomes its recent-activity context
  // and vouches for the task id the model names.
  auto emitted = Run({"emit", "--source", "git", "--kind", "commit", "--title", "ABC-42 fix the parser", "--ts",
                      Time::Now().Add(-std::chrono::seconds(60)).Format()});
  // The commit is stored before the capture, so classification can find it as recent context. Its
  // title also carries the task id that the model's reply names.
  ASSERT_EQ(emitted.status.code, 0) << emitted.err;

  auto r = Run({"capture"});
  ASSERT_EQ(r.status.code, 0) << r.err;
  auto j = ParseJSON(r.out);
  ASSERT_TRUE(j.has_value()) << r.out;
  ASSERT_TRUE(j->contains("classification")) << r.out;
  auto& c = (*j)["classification"];
  EXPECT_EQ(c["category"], "debugging") << r.out;
  EXPECT_EQ(c["activity"], "Steps through main");
  EXPECT_EQ(c["task_id"], "ABC-42");
  EXPECT_EQ(c["provider"], "external");
  EXPECT_FALSE(j->contains("classification_error")) << r.out;
  int64_t obs = (*j)["observation"]["id"];

  auto s = store::Open(Context::Background(), data_ + "/qor.db", true);
  ASSERT_TRUE(s.has_value()) << ErrText(s);
  auto stored = (*s)->ClassificationsFor(Context::Background(), {obs});
  (void)(*s)->Close();
  ASSERT_TRUE(stored.has_value()) << ErrText(stored);
  ASSERT_EQ((*stored)[obs].size(), 1u);
  auto extra = ParseJSON((*stored)[obs][0].Extra);
  ASSERT_TRUE(extra.has_value()) << (*stored)[obs][0].Extra;
  // The context line places the commit one minute before the capture, which follows from the --ts
  // offset of 60 seconds.
  EXPECT_EQ((*extra)["context"], Json::array({"[1 min before] git commit: ABC-42 fix the parser"})) << extra->dump();
  // The fake screen is one flat colour: recognition ran and found no text.
  if (childproc::LookPath("tesseract").has_value()) {
    // Checked only when tesseract is on PATH, since recognition cannot run without it.
    EXPECT_EQ((*extra)["ocr_chars"], 0) << extra->dump();
    EXPECT_TRUE((*extra)["ocr_ms"].is_number_integer()) << extra->dump();
  }
  // One request reached the user's server, carrying the screenshot.
  auto reqs = (*fake)->Requests();
  // Exactly one request was made. Its body holds the commit title, so the context reached the
  // model along with the screenshot.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Path, "/v1/chat/completions");
  EXPECT_NE(reqs[0].Body.find("ABC-42 fix the parser"), std::string::npos);
}

// The user's own server may take its key in its address (user information,
// a query). When it cannot be reached, every text that names the address
// (the classification error qor prints, stores and logs, the AI status, the
// doctor's check) shows it without either.
TEST_F(Capture, AnUnreachableServerIsNamedWithoutTheSecretsInItsAddress) {
  InstallAndStartShell();
  // Port 0 gets a free port from the kernel. Closing the listener straight away leaves a port with
  // nothing listening on it, so connections are refused.
  auto closed = http::ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(closed.has_value()) << ErrText(closed);
  const std::string hostport = "127.0.0.1:" + std::to_string(closed->Port());
  closed->Close();
  ASSERT_TRUE(MakeDirs(cfg_).has_value());
  // The base URL carries a user and password before the host and a key in its query. Neither may
  // appear in any output.
  ASSERT_TRUE(WriteFile(cfg_ + "/config.toml",
                        "[ai]\nprovider = \"external\"\n[ai.external]\nbase_url = \"http://me:pw-9f3a@" + hostport +
                            "/v1?key=secret-5c1e\"\nmodel = \"m\"\n",
                        0600)
                  .has_value());
  auto keeps_secrets = [](const std::string& where, const std::string& text) {
    EXPECT_EQ(text.find("pw-9f3a"), std::string::npos) << where << ": " << text;
    EXPECT_EQ(text.find("secret-5c1e"), std::string::npos) << where << ": " << text;
  };
  // In the masked form the scheme, host, port and path stay. The user information and the query
  // are each replaced by an ellipsis.
  const std::string shown = "http://…@" + hostport + "/v1?…";

  auto r = Run({"capture"});
  // The capture still succeeds. The failed classification is reported in the JSON as
  // classification_error rather than as a failed command.
  ASSERT_EQ(r.status.code, 0) << r.err;
  keeps_secrets("capture", r.out + r.err);
  auto j = ParseJSON(r.out);
  ASSERT_TRUE(j.has_value()) << r.out;
  const std::string err = j->value("classification_error", "");
  EXPECT_NE(err.find("is the server running? Its address is ai.external.base_url = \"" + shown + "\""),
            std::string::npos)
      << err;
  int64_t obs = (*j)["observation"]["id"];
  auto s = store::Open(Context::Background(), data_ + "/qor.db", true);
  ASSERT_TRUE(s.has_value()) << ErrText(s);
  auto stored = (*s)->ClassificationsFor(Context::Background(), {obs});
  (void)(*s)->Close();
  ASSERT_TRUE(stored.has_value()) << ErrText(stored);
  ASSERT_EQ((*stored)[obs].size(), 1u);
  // The stored classification carries the same masked error text that was printed.
  EXPECT_EQ((*stored)[obs][0].Error, err);

  // Both commands reach the server themselves. They must name the bare host and port in the
  // connection error, and show the masked address elsewhere.
  for (std::vector<std::string> args : {std::vector<std::string>{"ai", "status"}, {"doctor", "--json"}}) {
    auto out = Run(args);
    keeps_secrets(args[0], out.out + out.err);
    EXPECT_NE(out.out.find("cannot reach " + hostport + ": "), std::string::npos) << out.out;
    EXPECT_NE(out.out.find(shown), std::string::npos) << out.out;
  }
}

}  // namespace
}  // namespace qor::cmd
