#include "internal/paths/paths.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace qor::paths {
namespace {

Getenv EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::string {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? "" : it->second;
  };
}

TEST(DirsTest, LocationTable) {
  Dirs d{"/c", "/d"};
  struct Case {
    std::string got, want;
  } cases[] = {
      {d.ConfigFile(), "/c/config.toml"},
      {d.RulesFile(), "/c/rules.toml"},
      {d.ScreenshotKeyFile(), "/c/screenshots.key"},
      {d.ConnectorsDir(), "/c/connectors"},
      {d.DBFile(), "/d/qor.db"},
      {d.LockFile(), "/d/qor.lock"},
      {d.ShotsDir(), "/d/shots"},
      {d.ControlSocket(), "/d/control.sock"},
      {d.TokenFile(), "/d/api-token"},
      {d.EngineDir(), "/d/engine"},
      {d.ModelsDir(), "/d/models"},
      {d.RunDir(), "/d/run"},
      {d.SinkStateFile("clickhouse"), "/d/sinks/clickhouse.json"},
      {d.ConnectorStateDir("git"), "/d/connectors/git"},
      {d.ConnectorStateDirFunc()("git"), "/d/connectors/git"},
      // Relative directories stay relative.
      {Dirs{"conf", "data"}.ConfigFile(), "conf/config.toml"},
      {Dirs{"conf", "data"}.RunDir(), "data/run"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(DirsTest, ConnectorStateDirFuncKeepsItsOwnCopy) {
  Dirs d{"/c", "/d"};
  auto f = d.ConnectorStateDirFunc();
  d.Data = "/elsewhere";
  EXPECT_EQ(f("git"), "/d/connectors/git");
}

TEST(DefaultTest, Rules) {
  struct Case {
    const char* name;
    Platform platform;
    std::string home;
    std::map<std::string, std::string> env;
    std::string config, data, err;
  } cases[] = {
      {"macos shares one folder", Platform::kMacOS, "/Users/u", {},
       "/Users/u/Library/Application Support/qorvane", "/Users/u/Library/Application Support/qorvane", ""},
      {"macos ignores XDG", Platform::kMacOS, "/Users/u", {{"XDG_CONFIG_HOME", "/x"}, {"XDG_DATA_HOME", "/y"}},
       "/Users/u/Library/Application Support/qorvane", "/Users/u/Library/Application Support/qorvane", ""},
      {"linux defaults", Platform::kLinux, "/home/u", {},
       "/home/u/.config/qorvane", "/home/u/.local/share/qorvane", ""},
      {"linux XDG", Platform::kLinux, "/home/u", {{"XDG_CONFIG_HOME", "/x/cfg"}, {"XDG_DATA_HOME", "/x/data"}},
       "/x/cfg/qorvane", "/x/data/qorvane", ""},
      {"relative XDG ignored", Platform::kLinux, "/home/u", {{"XDG_CONFIG_HOME", "cfg"}, {"XDG_DATA_HOME", "./d"}},
       "/home/u/.config/qorvane", "/home/u/.local/share/qorvane", ""},
      {"XDG without home", Platform::kLinux, "", {{"XDG_CONFIG_HOME", "/x/cfg"}, {"XDG_DATA_HOME", "/x/data"}},
       "/x/cfg/qorvane", "/x/data/qorvane", ""},
      {"variables win unchanged", Platform::kLinux, "", {{"QOR_CONFIG_DIR", "rel//c/"}, {"QOR_DATA_DIR", "../d"}},
       "rel//c/", "../d", ""},
      {"empty variable is unset", Platform::kMacOS, "/Users/u", {{"QOR_CONFIG_DIR", ""}, {"QOR_DATA_DIR", "/d"}},
       "/Users/u/Library/Application Support/qorvane", "/d", ""},
      {"no home for config", Platform::kMacOS, "", {{"QOR_DATA_DIR", "/d"}}, "", "",
       "locate config dir: $HOME is not defined"},
      {"no home for data", Platform::kLinux, "", {{"XDG_CONFIG_HOME", "/x"}}, "", "",
       "locate data dir: $HOME is not defined"},
      {"no home, relative XDG", Platform::kLinux, "", {{"XDG_CONFIG_HOME", "x"}}, "", "",
       "locate config dir: $HOME is not defined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DefaultFor(c.platform, c.home, EnvOf(c.env));
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Config, c.config);
    EXPECT_EQ(got->Data, c.data);
  }
}

TEST(DefaultTest, MacOSConnectorsShareOneFolder) {
  auto d = DefaultFor(Platform::kMacOS, "/Users/u", EnvOf({}));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->ConnectorsDir(), "/Users/u/Library/Application Support/qorvane/connectors");
  EXPECT_EQ(d->ConnectorStateDir("git"), d->ConnectorsDir() + "/git");
}

class EnsureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qor-paths-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    old_umask_ = umask(022);
  }
  void TearDown() override {
    umask(old_umask_);
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root_, ec);
  }
  static mode_t ModeOf(const std::string& p) {
    struct stat st{};
    if (stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  std::string root_;
  mode_t old_umask_ = 0;
};

TEST_F(EnsureTest, MakesEveryMissingLevel0700) {
  Dirs d{root_ + "/a/b/cfg", root_ + "/x/y/data"};
  ASSERT_TRUE(d.Ensure().has_value());
  for (const char* level : {"/a", "/a/b", "/a/b/cfg", "/x", "/x/y", "/x/y/data"}) {
    EXPECT_EQ(ModeOf(root_ + level), 0700u) << level;
  }
}

TEST_F(EnsureTest, LeavesExistingFoldersAlone) {
  ASSERT_EQ(mkdir((root_ + "/cfg").c_str(), 0755), 0);
  ASSERT_EQ(chmod((root_ + "/cfg").c_str(), 0755), 0);
  Dirs d{root_ + "/cfg", root_ + "/cfg"};
  ASSERT_TRUE(d.Ensure().has_value());
  ASSERT_TRUE(d.Ensure().has_value());
  EXPECT_EQ(ModeOf(root_ + "/cfg"), 0755u);
}

TEST_F(EnsureTest, ConfigFailureStopsBeforeData) {
  // A file where a level should be: fails for any user, root included.
  FILE* f = fopen((root_ + "/file").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  Dirs d{root_ + "/file/cfg", root_ + "/data"};
  auto st = d.Ensure();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "create " + root_ + "/file/cfg: mkdir " + root_ + "/file: not a directory");
  EXPECT_EQ(ModeOf(root_ + "/data"), 0u) << "data directory must not be attempted";
}

TEST_F(EnsureTest, FileInTheWay) {
  FILE* f = fopen((root_ + "/file").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  Dirs d{root_ + "/cfg", root_ + "/file/data"};
  auto st = d.Ensure();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("create " + root_ + "/file/data: ")) << st.error().Message();
  EXPECT_EQ(ModeOf(root_ + "/cfg"), 0700u);
}

}  // namespace
}  // namespace qor::paths
