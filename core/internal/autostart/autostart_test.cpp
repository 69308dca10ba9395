/*
 * Tests for the launchd agent file that Enable writes, Enabled compares and Disable removes. Each
 * test points Entry.Dir at a fresh temporary folder, or sets HOME through HomeOverride, and then
 * checks the bytes, the modes and the folder listing left behind. Expected texts are built
 * separately from Head, one escaped string line per argument, and kTail. Any change to plist() in
 * autostart.cpp must be made here as well, byte for byte. Listings show that no temporary or
 * unrelated file is made or removed.
 */
#include "internal/autostart/autostart.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/file.hpp"
#include "testing/temp_dir.hpp"

namespace qor::autostart {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Holds no character that xmlEscape changes, so it appears unescaped in every expected text.
const std::string kExe = "/Applications/Qor.app/Contents/MacOS/qor";

// The fixed prefix up to the opening array, with the label already escaped by the caller. Enabled
// compares exact bytes, so a single differing tab or line here would fail every test.
std::string Head(const std::string& label) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "\t<key>Label</key>\n"
         "\t<string>" +
         label +
         "</string>\n"
         "\t<key>ProgramArguments</key>\n"
         "\t<array>\n";
}

// Head, then one "\t\t<string>…</string>\n" per argument, then this tail, is the whole file.
const std::string kTail =
    "\t</array>\n"
    "\t<key>RunAtLoad</key>\n"
    "\t<true/>\n"
    "\t<key>ProcessType</key>\n"
    "\t<string>Interactive</string>\n"
    "</dict>\n"
    "</plist>\n";

// Masking with 07777 keeps the setuid, setgid and sticky bits, so a 0644 check also catches stray
// special bits. A failed stat is reported, and the zeroed struct then yields 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets HOME for one test and puts the old value back.
class HomeOverride {
 public:
  explicit HomeOverride(const std::string& value) {
    // old_ stays empty when HOME was unset, so the destructor unsets HOME rather than setting it
    // to an empty string.
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", value.c_str(), 1);
  }
  ~HomeOverride() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(Enable, WritesThePropertyListByteForByte) {
  struct Case {
    std::string id;
    std::vector<std::string> exec;
    std::string label;              // the escaped ID
    std::vector<std::string> args;  // the escaped Exec elements
  };
  // The CR case shows validate accepting a carriage return in the ID, which is then written as
  // &#xD;. In the invalid case the cut sequence after "c" yields two replacement characters.
  const std::vector<Case> cases = {
      {"com.example.qor", {kExe}, "com.example.qor", {kExe}},
      {"com.example.qor", {kExe, "--hidden", "-v"}, "com.example.qor", {kExe, "--hidden", "-v"}},
      {"a&b<c>\"d'",
       {"/opt/a&b/<qor>"},
       "a&amp;b&lt;c&gt;&#34;d&#39;",
       {"/opt/a&amp;b/&lt;qor&gt;"}},
      {"com.example.qor",
       {kExe, "say \"hi\" 'there'"},
       "com.example.qor",
       {kExe, "say &#34;hi&#34; &#39;there&#39;"}},
      {"cr\rid", {kExe, "tab\tlf\ncr\r"}, "cr&#xD;id", {kExe, "tab&#x9;lf&#xA;cr&#xD;"}},
      {"com.example.zoë",
       {"/Users/zoë/Программы/時間 😀/qor"},
       "com.example.zoë",
       {"/Users/zoë/Программы/時間 😀/qor"}},
      // Invalid bytes, a cut sequence, control characters, NUL and U+FFFE
      // lie outside XML's range: each becomes U+FFFD.
      {"com.example.qor",
       {kExe,
        "a\xff"
        "b\x01"
        "c\xe2\x82",
        std::string("x\0y", 3), "\xef\xbf\xbe"},
       "com.example.qor",
       {kExe, "a\uFFFDb\uFFFDc\uFFFD\uFFFD", "x\uFFFDy", "\uFFFD"}},
  };
  // A separate folder per case keeps the listing check limited to this case's file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.exec.back());
    testutil::TempDir dir("autostart");
    // The "agents" subfolder does not exist yet, so Enable has to create it.
    const Entry entry{c.id, "Qor", c.exec, dir.Join("agents")};
    // The streamed message calls Enable a second time, and only when the first call failed.
    ASSERT_TRUE(Enable(entry)) << Enable(entry).error().Message();

    // The file is named by the ID as given, never escaped.
    const std::string path = dir.Join("agents/" + c.id + ".plist");
    auto got = ReadFile(path);
    ASSERT_TRUE(got) << got.error().Message();
    std::string want = Head(c.label);
    for (const auto& a : c.args) want += "\t\t<string>" + a + "</string>\n";
    want += kTail;
    // Plain string equality, not XML equivalence, because Enabled decides by exact bytes.
    EXPECT_EQ(*got, want);
    EXPECT_EQ(ModeOf(path), 0644);
    EXPECT_THAT(dir.Entries("agents"), ElementsAre(c.id + ".plist"));  // no temporary left

    auto on = Enabled(entry);
    ASSERT_TRUE(on) << on.error().Message();
    EXPECT_TRUE(*on);
  }
}

TEST(Enabled, FollowsEnableAndDisableAndDisableRemovesOnlyItsFile) {
  testutil::TempDir dir("autostart");
  const std::string agents = dir.Join("a/b/agents");
  const Entry entry{"com.example.qor", "Qor", {kExe, "--hidden"}, agents};

  // No folder yet: off, no error.
  auto on = Enabled(entry);
  ASSERT_TRUE(on) << on.error().Message();
  EXPECT_FALSE(*on);

  ASSERT_TRUE(Enable(entry));
  // Both the leaf and an intermediate folder are checked, so each level that MakeDirs creates gets
  // 0755.
  EXPECT_EQ(ModeOf(agents), 0755);
  EXPECT_EQ(ModeOf(dir.Join("a")), 0755);
  ASSERT_TRUE(Enable(entry));  // again: the same file, still on
  EXPECT_EQ(Enabled(entry).value_or(false), true);

  // Neighbours that resemble the agent file: another ID, a suffixed copy, the bare ID, and a name
  // with writeFile's ".autostart-" prefix. Disable must leave all of them.
  for (const char* other : {"com.example.other.plist", "com.example.qor.plist.bak",
                            "com.example.qor", ".autostart-keep"}) {
    ASSERT_TRUE(WriteFile(JoinPath(agents, other), "keep", 0644));
  }
  ASSERT_TRUE(Disable(entry));
  on = Enabled(entry);
  ASSERT_TRUE(on) << on.error().Message();
  EXPECT_FALSE(*on);
  EXPECT_THAT(dir.Entries("a/b/agents"),
              UnorderedElementsAre("com.example.other.plist", "com.example.qor.plist.bak",
                                   "com.example.qor", ".autostart-keep"));
  for (const char* other : {"com.example.other.plist", "com.example.qor.plist.bak"}) {
    EXPECT_EQ(ReadFile(JoinPath(agents, other)).value_or(""), "keep");
  }

  // Nothing left to remove is no error.
  EXPECT_TRUE(Disable(entry));
  // The folder was never made. unlink fails with ENOENT, which Disable treats as success.
  EXPECT_TRUE(Disable(Entry{"com.example.qor", "Qor", {kExe}, dir.Join("never-made")}));
}

TEST(Enabled, AnyOtherContentCountsAsOffUntilEnableRewritesIt) {
  testutil::TempDir dir("autostart");
  const Entry entry{"com.example.qor", "Qor", {kExe, "--hidden"}, dir.path()};
  const std::string path = dir.Join("com.example.qor.plist");
  const std::string exact = Head("com.example.qor") + "\t\t<string>" + kExe +
                            "</string>\n\t\t<string>--hidden</string>\n" + kTail;

  // The search resumes after the inserted text, so replacing "\n" with "\r\n" does not match its
  // own output again.
  auto replace_all = [](std::string s, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
      s.replace(at, from.size(), to);
    }
    return s;
  };
  struct Case {
    const char* what;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"spaces instead of tabs", replace_all(exact, "\t", "  ")},
      {"CRLF line ends", replace_all(exact, "\n", "\r\n")},
      {"no final line feed", exact.substr(0, exact.size() - 1)},
      {"another command line", replace_all(exact, "--hidden", "--debug")},
      {"an argument missing", replace_all(exact, "\t\t<string>--hidden</string>\n", "")},
      {"empty", ""},
      {"exact text and more", exact + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WriteFile(path, c.content, 0644));
    auto on = Enabled(entry);
    ASSERT_TRUE(on) << on.error().Message();
    EXPECT_FALSE(*on);

    // Enable renames over whatever content is present, a foreign file included, and Enabled turns
    // true again.
    ASSERT_TRUE(Enable(entry));
    EXPECT_EQ(ReadFile(path).value_or(""), exact);
    EXPECT_EQ(Enabled(entry).value_or(false), true);
  }
}

TEST(Validate, RefusesABadEntryBeforeAnyFileIsTouched) {
  const std::string kRequired = "autostart: id, name and the executable are required";
  const std::string kChars = "autostart: id and name must not contain slashes or line breaks";
  struct Case {
    Entry entry;  // Dir is filled in per case
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"", "Qor", {kExe}}, kRequired},
      {{"qor", "", {kExe}}, kRequired},
      {{"qor", "Qor", {}}, kRequired},
      {{"qor", "Qor", {"", "--hidden"}}, kRequired},  // later elements do not help
      {{"", "a/b", {}}, kRequired},                   // the first rule is checked first
      {{"com/qor", "Qor", {kExe}}, kChars},
      {{"com\\qor", "Qor", {kExe}}, kChars},
      {{"com\nqor", "Qor", {kExe}}, kChars},
      {{"qor", "Q/or", {kExe}}, kChars},
      {{"qor", "Q\\or", {kExe}}, kChars},
      {{"qor", "Q\nor", {kExe}}, kChars},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.ID + "|" + c.entry.Name);
    testutil::TempDir dir("autostart");
    // A file that Disable of a valid entry would remove, and a folder that
    // Enable would make.
    ASSERT_TRUE(WriteFile(dir.Join("qor.plist"), "x", 0644));
    Entry entry = c.entry;
    entry.Dir = dir.path();
    Entry unmade = c.entry;
    // Had validation passed, Enable would have made this folder; the final listing shows that it
    // did not.
    unmade.Dir = dir.Join("unmade");

    auto on = Enabled(entry);
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error().Message(), c.want);
    auto enabled = Enable(unmade);
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error().Message(), c.want);
    auto disabled = Disable(entry);
    ASSERT_FALSE(disabled);
    EXPECT_EQ(disabled.error().Message(), c.want);

    // Only qor.plist is left: Disable removed nothing and Enable made no folder.
    EXPECT_THAT(dir.Entries(), ElementsAre("qor.plist"));
  }
}

TEST(Enable, DefaultFolderIsLaunchAgentsInTheHomeFolder) {
  testutil::TempDir home("autostart-home");
  const Entry entry{"com.example.qor", "Qor", {kExe}};
  {
    HomeOverride set(home.path());
    ASSERT_TRUE(Enable(entry));
    // The agent file lives under HOME/Library/LaunchAgents, and Enable creates both folder levels.
    const std::string path = home.Join("Library/LaunchAgents/com.example.qor.plist");
    EXPECT_EQ(ReadFile(path).value_or(""),
              Head("com.example.qor") + "\t\t<string>" + kExe + "</string>\n" + kTail);
    EXPECT_EQ(ModeOf(home.Join("Library")), 0755);
    EXPECT_EQ(ModeOf(home.Join("Library/LaunchAgents")), 0755);
    EXPECT_EQ(Enabled(entry).value_or(false), true);
    ASSERT_TRUE(Disable(entry));
    EXPECT_FALSE(FileExists(path));
  }
  {
    // An empty HOME is refused just as an unset one is, and all three operations report it.
    HomeOverride set("");
    EXPECT_EQ(Enabled(entry).error().Message(), "$HOME is not defined");
    EXPECT_EQ(Enable(entry).error().Message(), "$HOME is not defined");
    EXPECT_EQ(Disable(entry).error().Message(), "$HOME is not defined");
    // A set Dir needs no home folder.
    Entry elsewhere = entry;
    elsewhere.Dir = home.Join("elsewhere");
    EXPECT_TRUE(Enable(elsewhere));
  }
}

TEST(FileErrors, AreReportedAndLeaveNoTemporaryFile) {
  testutil::TempDir dir("autostart");
  ASSERT_TRUE(WriteFile(dir.Join("plain"), "a regular file", 0644));

  // A folder under a regular file cannot be made or read, even by root.
  const Entry under_file{"com.example.qor", "Qor", {kExe}, dir.Join("plain/agents")};
  auto enabled = Enable(under_file);
  ASSERT_FALSE(enabled);
  // The text comes from the system's ENOTDIR error when a path passes through a regular file.
  EXPECT_THAT(enabled.error().Message(), HasSubstr("not a directory"));
  auto on = Enabled(under_file);
  // Enabled maps only ErrNotExist to false, so this error has to reach the caller.
  ASSERT_FALSE(on) << "a read error must not read as off";
  EXPECT_THAT(on.error().Message(), HasSubstr("not a directory"));
  auto disabled = Disable(under_file);
  ASSERT_FALSE(disabled);
  EXPECT_THAT(disabled.error().Message(), HasSubstr("not a directory"));
  EXPECT_EQ(ReadFile(dir.Join("plain")).value_or(""), "a regular file");

  // The agent's name taken by a folder that is not empty: the rename fails,
  // and the temporary file goes with the failure.
  const Entry blocked{"com.example.qor", "Qor", {kExe}, dir.Join("agents")};
  ASSERT_TRUE(MakeDirs(dir.Join("agents/com.example.qor.plist")));
  ASSERT_TRUE(WriteFile(dir.Join("agents/com.example.qor.plist/inside"), "x", 0644));
  enabled = Enable(blocked);
  ASSERT_FALSE(enabled);
  // Renaming onto a non-empty folder fails. The listing shows only that folder, so the temporary
  // file was removed.
  EXPECT_THAT(enabled.error().Message(), HasSubstr("rename"));
  EXPECT_THAT(dir.Entries("agents"), ElementsAre("com.example.qor.plist"));
  // Reading the folder fails, and unlink on a folder fails with an error other than ENOENT, so
  // both calls report errors.
  EXPECT_FALSE(Enabled(blocked));
  EXPECT_FALSE(Disable(blocked));
  EXPECT_THAT(dir.Entries("agents/com.example.qor.plist"), ElementsAre("inside"));

  // A NUL in the ID would cut the path short at the system call and reach
  // another file; it is refused instead.
  const Entry nul{std::string("qor\0x", 5), "Qor", {kExe}, dir.Join("nul")};
  EXPECT_THAT(Enable(nul).error().Message(), HasSubstr("NUL"));
  EXPECT_FALSE(Enabled(nul));
  EXPECT_FALSE(Disable(nul));
  // file() refuses the path before MakeDirs runs, so not even the folder is created.
  EXPECT_FALSE(FileExists(dir.Join("nul")));
}

}  // namespace
}  // namespace qor::autostart
