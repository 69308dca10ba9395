// Finding repositories on disk: folders with a ".git" entry stand in for
// repositories, since the search never runs git.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/file.hpp"
#include "internal/connectors/git/git.hpp"
#include "testing/temp_dir.hpp"

namespace qor::git {
namespace {

// Each test builds its repositories under a fresh temporary folder held in tmp_.
class Discovery : public ::testing::Test {
 protected:
  // A repository at rel: a folder with a ".git" folder, or a ".git" file as
  // a worktree or submodule has.
  std::string Repo(const std::string& rel, bool git_file = false) {
    std::string dir = tmp_.Join(rel);
    EXPECT_TRUE(MakeDirs(dir));
    if (git_file) {
      EXPECT_TRUE(WriteFile(dir + "/.git", "gitdir: /elsewhere\n", 0644));
    } else {
      EXPECT_TRUE(MakeDirs(dir + "/.git"));
    }
    return dir;
  }
  // The connector gets a logger that discards output, so skipped entries are not printed.
  std::vector<std::string> Discover(std::vector<std::string> repos) {
    Connector c(log::Logger::Discard(), "git", nullptr);
    return internal::Discover(c, repos);
  }

  testutil::TempDir tmp_{"qor-git-discover"};
};

// The walk goes src, then a, then 1, and finds deep at the third level, so "four-down" is one
// level too deep. The repository "inner" is hidden by deep above it, both links are passed over by
// lstat, and the skipped and hidden names are never entered. Sorting puts a1 and a2 before b.
TEST_F(Discovery, FindsRepositoriesThreeLevelsDownInNameOrder) {
  std::string b = Repo("src/b");
  std::string a2 = Repo("src/a/2");
  std::string a1 = Repo("src/a/1/deep", true);
  Repo("src/a/1/deep/inner");   // inside another repository's tree
  Repo("src/x/y/z/four-down");  // depth four
  Repo("src/node_modules/dep");
  Repo("src/vendor/dep");
  Repo("src/.cache/dep");
  Repo("src/w/.hidden/dep");
  ASSERT_TRUE(MakeDirs(tmp_.Join("src/empty")));
  ASSERT_EQ(::symlink(b.c_str(), tmp_.Join("src/link-to-b").c_str()), 0);
  ASSERT_EQ(::symlink(tmp_.Join("src/a").c_str(), tmp_.Join("src/link-to-a").c_str()), 0);

  EXPECT_EQ(Discover({tmp_.Join("src")}), (std::vector<std::string>{a1, a2, b}));
}

// "parent" is walked and finds other first, then top is taken. The padded "top/" trims and cleans
// to top, and "parent/./other/../other" cleans to other, so both are dropped as duplicates,
// leaving the two in first-found order.
TEST_F(Discovery, APathIsTakenOnceAndAsConfigured) {
  std::string top = Repo("top");
  Repo("top/sub");  // never found through the repository above it
  std::string other = Repo("parent/other");
  std::vector<std::string> got =
      Discover({tmp_.Join("parent"), top, "  " + tmp_.Join("top/") + "  ",
                tmp_.Join("parent/./other/../other")});
  EXPECT_EQ(got, (std::vector<std::string>{other, top}));
}

// HOME is saved and set to a fixed value so that each expected path is known.
TEST_F(Discovery, ExpandTakesTheHomeFolderForALeadingTilde) {
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", "/home/someone", 1);
  struct Case {
    std::string in, want;
  } cases[] = {
      {"~", "/home/someone"},
      {" ~/src ", "/home/someone/src"},
      {"~/src/../code/", "/home/someone/code"},
      {"~\\src", "/home/someone/\\src"},
      {"~other/src", AbsPath(".") + "/~other/src"},
      {"/abs//path/.", "/abs/path"},
      {"rel", AbsPath(".") + "/rel"},
  };
  for (const auto& k : cases) {
    auto got = internal::Expand(k.in);
    ASSERT_TRUE(got) << k.in;
    EXPECT_EQ(*got, k.want) << k.in;
  }
  ::setenv("HOME", "", 1);
  // An empty HOME makes a tilde path fail instead of resolving against the root.
  EXPECT_FALSE(internal::Expand("~/src"));
  ::setenv("HOME", saved.c_str(), 1);

  // "~/src" through discovery: the folder src in the home folder.
  ::setenv("HOME", tmp_.path().c_str(), 1);
  // With HOME pointing at the temporary folder, "~/src" is expanded and then walked like any other
  // folder.
  std::string r = Repo("src/r");
  EXPECT_EQ(Discover({"~/src"}), std::vector<std::string>{r});
  ::setenv("HOME", saved.c_str(), 1);
}

// Depth 1 finds only w's direct child, depth 2 also reaches a/2, and a folder that cannot be
// listed returns an error.
TEST_F(Discovery, WalkStopsAtTheDepthGiven) {
  std::string one = Repo("w/1");
  std::string two = Repo("w/a/2");
  std::vector<std::string> found;
  auto take = [&](const std::string& p) { found.push_back(p); };
  EXPECT_TRUE(internal::Walk(tmp_.Join("w"), 0, take));
  EXPECT_TRUE(found.empty());
  EXPECT_TRUE(internal::Walk(tmp_.Join("w"), 1, take));
  EXPECT_EQ(found, std::vector<std::string>{one});
  found.clear();
  EXPECT_TRUE(internal::Walk(tmp_.Join("w"), 2, take));
  EXPECT_EQ(found, (std::vector<std::string>{one, two}));
  EXPECT_FALSE(internal::Walk(tmp_.Join("missing"), 3, take));
}

}  // namespace
}  // namespace qor::git
