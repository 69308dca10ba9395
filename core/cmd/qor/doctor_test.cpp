// qor doctor from the built binary.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/qor/testutil_test.hpp"
#include "internal/childproc/childproc.hpp"
#include "testing/temp_dir.hpp"

namespace qor::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

class Doctor : public ::testing::Test {
 protected:
  childproc::Output Run(std::vector<std::string> args) {
    // No session bus: the window and idle probes answer quickly that there
    // is none.
    auto c = QorCommand(std::move(args), dir_.Join("config"), dir_.Join("data"),
                        {"HOME=" + dir_.path(), "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_.Join("no-bus")});
    auto r = childproc::Run(Context::Background(), c);
    EXPECT_TRUE(r.has_value()) << ErrText(r);
    return r ? *r : childproc::Output{};
  }
  testutil::TempDir dir_{"qor-doctor-cmd"};
};

TEST_F(Doctor, ABrokenConfigurationPrintsEveryCheckAndFails) {
  std::filesystem::create_directories(dir_.Join("config"));
  std::ofstream(dir_.Join("config/config.toml")) << "[ai\nprovider = 1\n";
  auto r = Run({"doctor"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.err, "qor: some checks failed\n");
  EXPECT_THAT(r.out, MatchesRegex("qor [^ ]+ — linux/amd64\n\n\\[info\\] platform: linux/amd64, gcc [0-9.]+\n"
                                  "\\[FAIL\\] config: [^\n]+\n"
                                  "       -> Fix or delete [^\n]+config.toml\n"
                                  "\\[ ok \\] rules: [^\n]+ \\(missing file = no rules\\)\n(.|\n)*"));
  EXPECT_THAT(r.out, Not(HasSubstr("secrets:")));
  EXPECT_THAT(r.out, HasSubstr("\n[info] database: not created yet (it appears on first use)\n"));
  // The manager was made over the defaults: the built-in engine, not yet
  // downloaded here.
  EXPECT_THAT(r.out, HasSubstr("\n[warn] ai: provider bundled, state not_installed"));
}

TEST_F(Doctor, JSONIsTheReportAndStillFailsWhenACheckFails) {
  auto r = Run({"doctor", "--json"});
  EXPECT_EQ(r.status.code, 0) << r.err << r.out;
  auto j = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(j["os"], "linux");
  ASSERT_TRUE(j["checks"].is_array());
  EXPECT_EQ(j["checks"][0]["name"], "platform");
  EXPECT_FALSE(j["checks"][0].contains("hints"));
  EXPECT_EQ(j["checks"].back()["name"], "ocr");

  // A data "folder" that is a file: the data directory check fails.
  std::ofstream(dir_.Join("plain")) << "x";
  r = Run({"--data-dir", dir_.Join("plain"), "doctor", "--json"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.err, "qor: some checks failed\n");
  j = nlohmann::ordered_json::parse(r.out);
  bool found = false;
  for (const auto& c : j["checks"]) {
    if (c["name"] == "data directory") {
      found = true;
      EXPECT_EQ(c["status"], "fail");
    }
  }
  EXPECT_TRUE(found);
}

// Loading ignores what it does not know, so a misspelt key silently sets
// nothing; out of the box tracking is off. The doctor says both, and what
// to do, and neither fails it.
TEST_F(Doctor, IgnoredKeysNoDesktopSessionAndTrackingOffComeWithWhatToDo) {
  std::filesystem::create_directories(dir_.Join("config/connectors/mine"));
  std::ofstream(dir_.Join("config/connectors/mine/connector.toml"))
      << "id = \"mine\"\ncommand = [\"./run.sh\"]\nmode = \"interval\"\n";
  std::ofstream(dir_.Join("config/config.toml"))
      << "[connectors.windows]\nenabled = true\n"
         "[connectors.git]\nenabeld = true\n"
         "[connectors.mine]\nenabled = false\n"
         "[connectors.mine.options]\nanything = 1\n"
         "[recordin]\npaused = true\n"
         "[ai]\nprovider = \"off\"\n"
         "[ai.external]\nmodle = \"m\"\nextra_body = { top_k = 3 }\n";
  auto r = Run({"doctor"});
  EXPECT_EQ(r.status.code, 0) << r.err << r.out;
  const std::string cfg = dir_.Join("config/config.toml");
  EXPECT_THAT(r.out, HasSubstr("\n[warn] config: " + cfg +
                               " (loaded; ignored, as qor does not know them: ai.external.modle, "
                               "connectors.git.enabeld, connectors.windows, recordin)\n"
                               "       -> Correct or remove these keys in " + cfg +
                               ": what they set has no effect (tracking, for example, is enabled = "
                               "true under [connectors.window]).\n"));
  // No session bus, as over ssh or from cron: where to run, not "unsupported".
  EXPECT_THAT(r.out, MatchesRegex("(.|\n)*\n\\[warn\\] window connector: no session bus \\([^\n]+\\): qor "
                                  "must run inside your desktop session; tracking is off: no window is "
                                  "recorded\n"
                                  "       -> Start qor from your desktop session [^\n]+\n"
                                  "       -> Turn tracking on with the play button [^\n]+\\[connectors.window\\] in "
                                  "config.toml.\n(.|\n)*"));
  EXPECT_THAT(r.out, Not(HasSubstr("window connector: not supported")));

  // With tracking on and every key known, both checks say no more than that.
  std::ofstream(dir_.Join("config/config.toml")) << "[connectors.window]\nenabled = true\n[ai]\nprovider = \"off\"\n";
  r = Run({"doctor"});
  EXPECT_THAT(r.out, HasSubstr("\n[ ok ] config: " + cfg + " (loaded)\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("tracking is off")));
}

// getcwd gives the real path, so the folders are compared with the temp
// folder's canonical form.
TEST_F(Doctor, RelativeFoldersAreNamedInFull) {
  std::filesystem::create_directories(dir_.Join("config"));
  std::ofstream(dir_.Join("config/config.toml")) << "[ui]\nlanguage = 'en'\n";
  auto c = QorCommand({"doctor", "--json"}, "config", "data",
                      {"HOME=" + dir_.path(), "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_.Join("no-bus")});
  c.path = std::filesystem::absolute(c.path).string();  // the binary is named from here
  c.dir = dir_.path();
  auto r = childproc::Run(Context::Background(), c);
  ASSERT_TRUE(r.has_value()) << ErrText(r);
  auto j = nlohmann::ordered_json::parse(r->out);
  std::map<std::string, std::string> detail;
  for (const auto& k : j["checks"]) detail[k["name"]] = k["detail"];
  const std::string abs = std::filesystem::canonical(dir_.path()).string();
  EXPECT_EQ(detail["config"], abs + "/config/config.toml (loaded)");
  EXPECT_EQ(detail["data directory"], abs + "/data");
}

}  // namespace
}  // namespace qor::cmd
