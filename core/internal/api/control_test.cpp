/*
 * Tests how the MCP launch info is chosen, both from injected inputs and through the live /api/mcp
 * route, then the file checks and the strict base64 decoder. MCPInfoFor is given the OS, the
 * running executable's path, a lambda that stands in for the PATH search and a lambda that stands
 * in for getenv, so each case controls everything it sees. The route test instead reads and
 * restores the real process variables. Files and links are built fresh in a temporary folder.
 */
#include "internal/api/control.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/api.hpp"
#include "internal/api/testutil_test.hpp"
#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "testing/temp_dir.hpp"

namespace qor::api::internal {
namespace {

// The search lambda records every name it is asked for, and the test expects exactly one search
// for "qor" per case, even when the executable is already the program.
TEST(MCPInfo, CommandIsTheProgramItselfItsSiblingOrWhatThePathFinds) {
  testutil::TempDir dir;
  // An ASSERT inside this lambda leaves only the lambda, not the test, so a failed setup shows up
  // as later mismatches.
  auto file = [&](const std::string& rel) {
    std::string p = dir.Join(rel);
    ASSERT_TRUE(MakeDirs(DirName(p), 0700).has_value());
    ASSERT_TRUE(WriteFile(p, "#!/bin/sh\n", 0755).has_value());
  };
  file("bin/qor");
  file("tools/helper");
  file("tools/qor");
  file("lone/helper");
  file("win/qor.exe");
  // A folder, not a file, named qor beside odd/helper: the matching case expects the bare word, so
  // a sibling must be a regular file.
  ASSERT_TRUE(MakeDirs(dir.Join("odd/qor"), 0700).has_value());
  file("odd/helper");
  std::filesystem::create_directories(dir.Join("link"));
  // The case for link/qor expects the command bin/qor, so links are resolved before the path is
  // returned.
  std::filesystem::create_symlink(dir.Join("bin/qor"), dir.Join("link/qor"));

  // A command of the bare word "qor" means no program was located; in_path is expected true only
  // where the search result, after links are resolved, is the chosen command.
  struct Case {
    std::string name;
    std::string os;
    std::string exe;                     // relative to dir; "" = unknown
    std::optional<std::string> on_path;  // what the search finds, relative to dir
    std::string command;                 // relative to dir, or the bare word
    bool found;
    bool in_path;
  };
  // Trace "a sibling of a helper binary": the executable is tools/helper and the search finds
  // bin/qor, yet the command is tools/qor with in_path false, so a qor beside the executable wins
  // over the search. On windows only qor.exe is accepted, so bin/qor yields the bare word.
  const std::vector<Case> cases = {
      {"the program itself", "linux", "bin/qor", "bin/qor", "bin/qor", true, true},
      {"a link to the program resolves", "linux", "link/qor", "link/qor", "bin/qor", true, true},
      {"a sibling of a helper binary", "linux", "tools/helper", "bin/qor", "tools/qor", true,
       false},
      {"the search result when nothing is beside it", "linux", "lone/helper", "link/qor", "bin/qor",
       true, true},
      {"a folder named qor is no program", "linux", "odd/helper", std::nullopt, "qor", false,
       false},
      {"nothing known", "linux", "", std::nullopt, "qor", false, false},
      {"unknown program, found on the path", "linux", "", "bin/qor", "bin/qor", true, true},
      {"windows names the program qor.exe", "windows", "win/qor.exe", std::nullopt, "win/qor.exe",
       true, false},
      {"windows does not take plain qor", "windows", "bin/qor", std::nullopt, "qor", false, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> looked;
    // With no on_path the fake search fails, as a PATH lookup does when nothing matches.
    auto look = [&](std::string_view name) -> Result<std::string> {
      looked.emplace_back(name);
      if (!c.on_path) return Fail("exec: \"qor\": executable file not found in $PATH");
      return dir.Join(*c.on_path);
    };
    // An empty exe is passed as "" to mean unknown, and getenv answers "" for every name, so Env
    // must come back empty.
    MCPInfo got = MCPInfoFor(c.os, c.exe.empty() ? "" : dir.Join(c.exe), look,
                          [](std::string_view) { return ""; });
    // Only the bare word is compared as is; every other expected command is a path under dir.
    std::string want = c.command == "qor" ? "qor" : dir.Join(c.command);
    EXPECT_EQ(got.Command, want) << c.name;
    EXPECT_EQ(got.Found, c.found) << c.name;
    EXPECT_EQ(got.InPath, c.in_path) << c.name;
    EXPECT_EQ(got.OS, c.os) << c.name;
    EXPECT_EQ(got.Args, std::vector<std::string>{"mcp"}) << c.name;
    EXPECT_EQ(looked, std::vector<std::string>{"qor"}) << c.name;
    EXPECT_TRUE(got.Env.empty()) << c.name;
  }
}

// Folders given as empty values or unknown variables are dropped, relative ones are joined to the
// working directory and normalised ("./d/../data" becomes cwd + "/data"), and a trailing slash is
// cut.
TEST(MCPInfo, EnvironmentCarriesOnlySetFoldersMadeAbsolute) {
  auto none = [](std::string_view) -> Result<std::string> { return Fail("not found"); };
  std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> want;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{{"QOR_CONFIG_DIR", ""}, {"QOR_DATA_DIR", ""}}, {}},
      {{{"QOR_DATA_DIR", "rel/data"}}, {{"QOR_DATA_DIR", cwd + "/rel/data"}}},
      {{{"QOR_CONFIG_DIR", "/etc/qor/"}, {"QOR_DATA_DIR", "./d/../data"}},
       {{"QOR_CONFIG_DIR", "/etc/qor"}, {"QOR_DATA_DIR", cwd + "/data"}}},
      {{{"QOR_OTHER", "/x"}}, {}},
  };
  for (const auto& c : cases) {
    auto getenv = [&](std::string_view name) -> std::string {
      auto it = c.env.find(std::string(name));
      return it == c.env.end() ? "" : it->second;
    };
    MCPInfo got = MCPInfoFor("linux", "", none, getenv);
    EXPECT_EQ(got.Env, c.want);
    // Parsing the dumped text checks the serialised form, where an empty Env must leave the key
    // out entirely.
    Json j = Json::parse(ToJSON(got).dump());
    EXPECT_EQ(j.contains("env"), !c.want.empty()) << "env is left out when empty";
  }
}

// The route reads this process's own environment, so the two variables are cleared before the
// first request and restored after the last.
TEST(MCPRoute, AnswersWithTheProcessEnvironmentMadeAbsolute) {
  // The variables are this process's; put them back as they were.
  std::map<std::string, std::optional<std::string>> saved;
  // Unset and set-to-empty are kept apart by the optional, so restoring puts back exactly what was
  // there.
  for (const char* name : {"QOR_CONFIG_DIR", "QOR_DATA_DIR"}) {
    const char* v = ::getenv(name);
    saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
    ::unsetenv(name);
  }
  testing::FakeService svc;
  testing::LiveServer srv(New(svc));

  auto res = srv.Do("GET", "/api/mcp");
  EXPECT_EQ(res.status, 200);
  // Matching the start of the raw body checks that "command" is serialised first, which parsing
  // alone would not show.
  EXPECT_TRUE(StartsWith(res.body, R"({"command":)")) << res.body;
  Json bare = Json::parse(res.body);
  EXPECT_FALSE(bare.contains("env")) << bare.dump();
  EXPECT_EQ(bare["args"], Json::array({"mcp"}));
  EXPECT_EQ(bare["os"], "linux");

  ::setenv("QOR_DATA_DIR", "relative/data", 1);
  // A relative QOR_DATA_DIR set after the server started still appears, made absolute, so the
  // route reads the environment on each request.
  Json with = Json::parse(srv.Do("GET", "/api/mcp").body);
  EXPECT_EQ(with["env"],
            Json({{"QOR_DATA_DIR", std::filesystem::current_path().string() + "/relative/data"}}));

  for (const auto& [name, v] : saved) {
    if (v) {
      ::setenv(name.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

// IsFile follows links, so a link to a file counts and a dangling link does not; SameFile compares
// file identity, so a hard link matches while an equal copy does not, and a missing path does not
// match even itself.
TEST(FileChecks, IsFileAndSameFileFollowLinks) {
  testutil::TempDir dir;
  ASSERT_TRUE(WriteFile(dir.Join("a"), "x", 0600).has_value());
  ASSERT_TRUE(WriteFile(dir.Join("b"), "x", 0600).has_value());
  std::filesystem::create_symlink(dir.Join("a"), dir.Join("to-a"));
  std::filesystem::create_symlink(dir.Join("missing"), dir.Join("dangling"));
  // A hard link shares the file itself rather than pointing at a path, which the symlink case
  // alone would not cover.
  ASSERT_EQ(::link(dir.Join("a").c_str(), dir.Join("hard-a").c_str()), 0);

  EXPECT_TRUE(IsFile(dir.Join("a")));
  EXPECT_TRUE(IsFile(dir.Join("to-a")));
  EXPECT_FALSE(IsFile(dir.path()));
  EXPECT_FALSE(IsFile(dir.Join("dangling")));
  EXPECT_FALSE(IsFile(dir.Join("missing")));

  EXPECT_TRUE(SameFile(dir.Join("a"), dir.Join("to-a")));
  EXPECT_TRUE(SameFile(dir.Join("a"), dir.Join("hard-a")));
  EXPECT_FALSE(SameFile(dir.Join("a"), dir.Join("b"))) << "same content, another file";
  EXPECT_FALSE(SameFile(dir.Join("missing"), dir.Join("missing")));
}

// Only the standard alphabet, padded to a multiple of four with no whitespace, decodes; the empty
// text decodes to an empty string, not to none.
TEST(StrictBase64, DecodesOnlyPaddedStandardText) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", std::string()},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"Zm9vYg==", std::string("foob")},
      {"/+8A", std::string("\xff\xef\x00", 3)},
      {"Zg", std::nullopt},      // padding left out
      {"Zg=", std::nullopt},     // padding cut short
      {"Zh==", std::nullopt},    // bits beyond the byte set
      {"Zm9=", std::nullopt},    // the same with one '='
      {"Zm9v\n", std::nullopt},  // a line break
      {"Zm9v\r\nZm9v", std::nullopt},
      {"Zm 9v", std::nullopt},
      {"Zm-_", std::nullopt},  // the URL alphabet
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"Zg==Zg==", std::nullopt},  // padding inside
      {"Zm=v", std::nullopt},
      {"%%%", std::nullopt},
      {std::string("Zm\0v", 4), std::nullopt},
  };
  // Quoting the input in the failure message makes leading or trailing whitespace visible.
  for (const auto& [in, want] : cases) EXPECT_EQ(DecodeBase64(in), want) << '"' << in << '"';
}

}  // namespace
}  // namespace qor::api::internal
