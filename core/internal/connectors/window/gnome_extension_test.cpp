#include "internal/connectors/window/gnome_extension.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <regex>

#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/childproc/childproc.hpp"
#include "testing/gnome/session_env.hpp"

namespace qor::window {
namespace {

using gnometest::SessionEnv;

const std::string kUUID(kGnomeExtensionUUID);

std::string Embedded(std::string_view name) {
  const embed::File* f = embed::Find(GnomeExtensionFiles(), name);
  return f != nullptr ? std::string(f->data) : std::string();
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(GVariantList, Parse) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
    std::string err;  // empty: success
  };
  const Case cases[] = {
      {"@as []", {}, ""},
      {"  @as [ ]\n", {}, ""},
      {"[]", {}, ""},
      {"['a@b.c', \"d'e\"]\n", {"a@b.c", "d'e"}, ""},
      {"['one']", {"one"}, ""},
      {"['a' , 'b',]", {"a", "b"}, ""},
      {"['a' 'b']", {}, "not a string list near \"'b'\""},
      {"['a', b]", {}, "not a string list near \"b\""},
      {"['a', 'b]", {}, "unterminated string in \"'b\""},
      {"", {}, "not a string list: \"\""},
      {"@as", {}, "not a string list: \"\""},
      {"@as ['x']", {"x"}, ""},
      {"true", {}, "not a string list: \"true\""},
      {"['a'", {}, "not a string list: \"['a'\""},
  };
  for (const auto& c : cases) {
    auto got = ParseGVariantList(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << Quote(c.text) << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << Quote(c.text);
    } else {
      ASSERT_FALSE(got.has_value()) << Quote(c.text);
      EXPECT_EQ(got.error().Message(), c.err) << Quote(c.text);
    }
  }
}

TEST(GVariantList, FormatRoundTrips) {
  EXPECT_EQ(FormatGVariantList({}), "[]");
  EXPECT_EQ(FormatGVariantList({"a@b", "it's"}), "['a@b', 'its']");
  auto back = ParseGVariantList(FormatGVariantList({"x@y", "", "z"}));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (std::vector<std::string>{"x@y", "", "z"}));
}

TEST(GnomeExtensionJSON, OptionalMembers) {
  GnomeExtension e{.Dir = "/d", .Installed = true};
  EXPECT_EQ(DumpJSON(ToJSON(e)),
            R"({"dir":"/d","installed":true,"current":false,"enabled":false,"running":false})");
  e.UserExtensionsOff = true;
  e.Note = "n";
  EXPECT_EQ(DumpJSON(ToJSON(e)),
            R"({"dir":"/d","installed":true,"current":false,"enabled":false,"running":false,)"
            R"("user_extensions_off":true,"note":"n"})");
}

// The three places that must agree on the extension's names: the metadata,
// the program and the caller's constants; and the embedded bytes are the
// files in the tree.
TEST(GnomeExtensionFiles, AgreeWithCaller) {
  const char* src = std::getenv("QOR_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  for (const char* name : {"metadata.json", "extension.js"}) {
    auto on_disk = ReadFile(std::string(src) + "/core/internal/connectors/window/gnome/" + name);
    ASSERT_TRUE(on_disk.has_value()) << on_disk.error().Message();
    EXPECT_EQ(Embedded(name), *on_disk) << name;
  }

  auto meta = ParseJSON(Embedded("metadata.json"));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ((*meta)["uuid"], kUUID);
  EXPECT_EQ((*meta)["name"], "qorvane");
  EXPECT_EQ((*meta)["shell-version"], Json::parse(R"(["45","46","47","48","49"])"));
  EXPECT_EQ((*meta)["version"], 1);
  EXPECT_FALSE((*meta)["description"].get<std::string>().empty());
  EXPECT_TRUE(StartsWith((*meta)["url"].get<std::string>(), "https://"));

  std::string js = Embedded("extension.js");
  EXPECT_NE(js.find(fmt::format("const OBJECT_PATH = '{}';", kGnomeObjectPath)), std::string::npos);
  EXPECT_NE(js.find(fmt::format("<interface name=\"{}\">", kGnomeInterface)), std::string::npos);
  EXPECT_NE(js.find("export default class QorvaneExtension extends Extension"), std::string::npos);
}

class GnomeInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    auto env = SessionEnv::Start();
    ASSERT_TRUE(env.has_value()) << env.error().Message();
    env_ = std::move(*env);
    dir_ = env_->DataHome() + "/gnome-shell/extensions/" + kUUID;
  }
  void TearDown() override { ::umask(old_umask_); }

  std::vector<std::string> EnabledList() {
    auto out = env_->Gsettings({"get", "org.gnome.shell", "enabled-extensions"});
    EXPECT_TRUE(out.has_value()) << out.error().Message();
    auto list = ParseGVariantList(out.value_or("[]"));
    EXPECT_TRUE(list.has_value());
    return list.value_or(std::vector<std::string>{});
  }

  std::unique_ptr<SessionEnv> env_;
  std::string dir_;
  mode_t old_umask_ = 0;
};

TEST_F(GnomeInstall, FolderFromEnvironment) {
  EXPECT_EQ(GnomeExtensionDir().value_or(""), dir_);
  env_->Set("XDG_DATA_HOME", "");
  EXPECT_EQ(GnomeExtensionDir().value_or(""),
            env_->Home() + "/.local/share/gnome-shell/extensions/" + kUUID);
  // A relative value is ignored, as the XDG rules say.
  env_->Set("XDG_DATA_HOME", "relative/data");
  EXPECT_EQ(GnomeExtensionDir().value_or(""),
            env_->Home() + "/.local/share/gnome-shell/extensions/" + kUUID);
  env_->Set("HOME", std::nullopt);
  auto none = GnomeExtensionDir();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "$HOME is not defined");
  EXPECT_FALSE(GnomeExtensionStatus().has_value());
  EXPECT_FALSE(InstallGnomeExtension().has_value());
  EXPECT_FALSE(UninstallGnomeExtension().has_value());
}

TEST_F(GnomeInstall, FileModesDoNotDependOnTheUmask) {
  ::umask(077);
  ASSERT_TRUE(InstallGnomeExtension().has_value());
  for (const char* name : {"metadata.json", "extension.js"}) {
    struct stat st{};
    ASSERT_EQ(::stat((dir_ + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << name;
  }
}

// An existing file is overwritten in place and keeps the mode the user gave
// it; only a file the install creates gets 0644.
TEST_F(GnomeInstall, ExistingFilesKeepTheirMode) {
  struct Case {
    mode_t umask;
    mode_t metadata;  // mode of the file before the install; 0: absent
    mode_t extension;
  } cases[] = {
      {022, 0640, 0},
      {077, 0, 0600},
      {000, 0664, 0660},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("umask {:o}, before {:o} {:o}", c.umask, c.metadata, c.extension));
    ASSERT_TRUE(UninstallGnomeExtension().has_value());
    ASSERT_TRUE(MakeDirs(dir_, 0755).has_value());
    const std::pair<const char*, mode_t> files[] = {{"metadata.json", c.metadata},
                                                    {"extension.js", c.extension}};
    for (const auto& [name, mode] : files) {
      if (mode == 0) continue;
      std::string path = dir_ + "/" + name;
      ASSERT_TRUE(WriteFile(path, "// old\n", 0600).has_value());
      ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    ::umask(c.umask);
    auto installed = InstallGnomeExtension();
    ::umask(022);
    ASSERT_TRUE(installed.has_value()) << installed.error().Message();
    EXPECT_TRUE(installed->Current);
    for (const auto& [name, mode] : files) {
      std::string path = dir_ + "/" + name;
      EXPECT_EQ(ReadFile(path).value_or(""), Embedded(name)) << name;
      EXPECT_EQ(ModeOf(path), mode == 0 ? 0644u : mode) << name;
    }
  }
}

TEST_F(GnomeInstall, InstallTwiceThenUninstall) {
  auto before = GnomeExtensionStatus();
  ASSERT_TRUE(before.has_value()) << before.error().Message();
  EXPECT_FALSE(before->Installed);
  EXPECT_EQ(before->Note, "not installed: run `qor gnome-extension install`");

  ASSERT_TRUE(env_->Gsettings({"set", "org.gnome.shell", "enabled-extensions", "['other@x.org']"}));
  auto first = InstallGnomeExtension();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  std::string token = ReadFile(dir_ + "/token").value_or("");
  auto second = InstallGnomeExtension();
  ASSERT_TRUE(second.has_value()) << second.error().Message();

  EXPECT_EQ(second->Dir, dir_);
  EXPECT_TRUE(second->Installed);
  EXPECT_TRUE(second->Current);
  EXPECT_TRUE(second->Enabled);
  EXPECT_FALSE(second->Running);  // no shell on this session's bus
  EXPECT_FALSE(second->UserExtensionsOff);
  EXPECT_EQ(second->Note, "installed; GNOME loads it after you log out and back in");
  EXPECT_EQ(EnabledList(), (std::vector<std::string>{"other@x.org", kUUID}));

  EXPECT_EQ(ReadFile(dir_ + "/metadata.json").value_or(""), Embedded("metadata.json"));
  EXPECT_EQ(ReadFile(dir_ + "/extension.js").value_or(""), Embedded("extension.js"));
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{48}\n"))) << Quote(token);
  EXPECT_EQ(ReadFile(dir_ + "/token").value_or(""), token) << "a second install keeps the token";
  EXPECT_EQ(ModeOf(dir_), 0755u);
  EXPECT_EQ(ModeOf(dir_ + "/metadata.json"), 0644u);
  EXPECT_EQ(ModeOf(dir_ + "/extension.js"), 0644u);
  EXPECT_EQ(ModeOf(dir_ + "/token"), 0600u);

  // Entered twice by hand: every entry goes.
  ASSERT_TRUE(env_->Gsettings({"set", "org.gnome.shell", "enabled-extensions",
                               FormatGVariantList({kUUID, "other@x.org", kUUID})}));
  ASSERT_TRUE(UninstallGnomeExtension().has_value());
  EXPECT_EQ(EnabledList(), (std::vector<std::string>{"other@x.org"}));
  EXPECT_FALSE(FileExists(dir_));
  EXPECT_TRUE(UninstallGnomeExtension().has_value()) << "removing nothing succeeds";
}

TEST_F(GnomeInstall, TokenKeptOnlyWhenLongEnough) {
  struct Case {
    std::optional<std::string> old_token;  // nullopt: no file
    mode_t old_mode;
    bool kept;
  };
  const Case cases[] = {
      {std::nullopt, 0, false},
      {std::string(40, 'k') + "\n", 0640, true},
      {"  " + std::string(32, 'k') + "\n", 0600, true},
      {" " + std::string(31, 'k') + " \n\n", 0644, false},
      {"", 0600, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(MakeDirs(dir_, 0755));
    std::string path = dir_ + "/token";
    ::unlink(path.c_str());
    if (c.old_token) {
      ASSERT_TRUE(WriteFile(path, *c.old_token, c.old_mode));
      ASSERT_EQ(::chmod(path.c_str(), c.old_mode), 0);
    }
    ASSERT_TRUE(InstallGnomeExtension().has_value());
    std::string now = ReadFile(path).value_or("");
    SCOPED_TRACE(Quote(c.old_token.value_or("(none)")));
    if (c.kept) {
      EXPECT_EQ(now, *c.old_token);
      EXPECT_EQ(ModeOf(path), c.old_mode);
    } else {
      EXPECT_TRUE(std::regex_match(now, std::regex("[0-9a-f]{48}\n"))) << Quote(now);
      EXPECT_EQ(ModeOf(path), 0600u);
    }
  }
}

TEST_F(GnomeInstall, StatusNotes) {
  ASSERT_TRUE(InstallGnomeExtension().has_value());

  // Edited by hand: installed, not current. The note about logging in comes
  // first, since the shell is not running it.
  ASSERT_TRUE(WriteFile(dir_ + "/extension.js", "// edited\n", 0644));
  auto edited = GnomeExtensionStatus();
  ASSERT_TRUE(edited.has_value());
  EXPECT_TRUE(edited->Installed);
  EXPECT_FALSE(edited->Current);

  ASSERT_TRUE(env_->Gsettings({"set", "org.gnome.shell", "disable-user-extensions", "true"}));
  auto off = GnomeExtensionStatus();
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(off->UserExtensionsOff);
  EXPECT_EQ(off->Note,
            "GNOME extensions are switched off for this user (Extensions app, or gsettings set "
            "org.gnome.shell disable-user-extensions false)");

  // A missing metadata file alone also makes it not current.
  ASSERT_TRUE(InstallGnomeExtension().has_value());
  ::unlink((dir_ + "/metadata.json").c_str());
  auto no_meta = GnomeExtensionStatus();
  ASSERT_TRUE(no_meta.has_value());
  EXPECT_TRUE(no_meta->Installed);
  EXPECT_FALSE(no_meta->Current);
}

TEST_F(GnomeInstall, WithoutGsettings) {
  env_->Set("PATH", env_->Root());  // a folder without programs
  auto ext = InstallGnomeExtension();
  ASSERT_TRUE(ext.has_value()) << ext.error().Message();
  EXPECT_TRUE(ext->Installed);
  EXPECT_TRUE(ext->Current);
  EXPECT_FALSE(ext->Enabled);
  EXPECT_EQ(ext->Note,
            "installed, but not enabled: gsettings is not installed (is this GNOME?); enable it in "
            "the Extensions app after logging in again");
  EXPECT_TRUE(FileExists(dir_ + "/token"));

  ASSERT_TRUE(UninstallGnomeExtension().has_value());
  EXPECT_FALSE(FileExists(dir_));
}

TEST_F(GnomeInstall, GsettingsFailureNamesTheCall) {
  env_->Set("GSETTINGS_SCHEMA_DIR", env_->Root());  // no compiled schema here
  auto ext = InstallGnomeExtension();
  ASSERT_TRUE(ext.has_value()) << ext.error().Message();
  EXPECT_TRUE(StartsWith(ext->Note,
                         "installed, but not enabled: gsettings get org.gnome.shell "
                         "enabled-extensions: "))
      << ext->Note;
  EXPECT_TRUE(EndsWith(ext->Note, "; enable it in the Extensions app after logging in again"));
  auto err = GSettings({"get", "org.gnome.shell", "enabled-extensions"});
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message().find('\n'), std::string::npos) << "output is trimmed";
}

TEST_F(GnomeInstall, WriteFailureGivesTheError) {
  // A file where the extensions folder should be.
  ASSERT_TRUE(MakeDirs(env_->DataHome() + "/gnome-shell"));
  ASSERT_TRUE(WriteFile(env_->DataHome() + "/gnome-shell/extensions", "x", 0644));
  auto ext = InstallGnomeExtension();
  ASSERT_FALSE(ext.has_value());
  EXPECT_EQ(ext.error().Message(),
            "mkdir " + env_->DataHome() + "/gnome-shell/extensions: not a directory");
  EXPECT_EQ(EnabledList(), std::vector<std::string>{}) << "nothing enabled after a failure";
}

}  // namespace
}  // namespace qor::window
