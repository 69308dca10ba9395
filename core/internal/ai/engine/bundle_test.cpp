// Offline bundles: where they are looked for, how automatic choices prefer
// what a bundle holds, and the modes a bundle folder gets.
#include "internal/ai/engine/bundle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/ai/engine/installer_testutil.hpp"
#include "testing/scoped_env.hpp"

namespace qor::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The search order is the variable first, then <program folder>/offline, then the cleaned
// ../Resources/offline.
TEST(OfflineDirsTest, EnvironmentFirstThenBesideTheExecutable) {
  testutil::TempDir dir("qor-offline");
  // A link to the program is resolved to the program's own folder.
  ASSERT_TRUE(MakeDirs(dir.Join("app/bin")));
  ASSERT_TRUE(WriteFile(dir.Join("app/bin/qor"), "", 0755));
  // A link at <tmp>/qor to the real binary, used by the "link resolved" case.
  ASSERT_EQ(::symlink(dir.Join("app/bin/qor").c_str(), dir.Join("qor").c_str()), 0);
  struct Case {
    const char* name;
    std::string env;
    std::optional<std::string> exe;
    std::vector<std::string> want;
  };
  // In the second case the variable's trailing slash is kept as given, while the Resources path is
  // cleaned out of /opt/qor/..; with no executable only the variable's folder remains.
  const std::vector<Case> cases = {
      {"macOS application",
       "",
       "/Applications/X.app/Contents/MacOS/x",
       {"/Applications/X.app/Contents/MacOS/offline",
        "/Applications/X.app/Contents/Resources/offline"}},
      {"variable first",
       "/media/usb/offline/",
       "/opt/qor/qor",
       {"/media/usb/offline/", "/opt/qor/offline", "/opt/Resources/offline"}},
      {"no executable", "/b", std::nullopt, {"/b"}},
      {"link resolved",
       "",
       dir.Join("qor"),
       {dir.Join("app/bin/offline"), dir.Join("app/Resources/offline")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::OfflineDirsFor(c.env, c.exe), c.want);
  }

  // With the variable set, DefaultOfflineDirs gives exactly three folders, the second one beside
  // the running test binary.
  testutil::ScopedEnv env("QOR_OFFLINE_DIR", "/x");
  auto dirs = DefaultOfflineDirs();
  ASSERT_EQ(dirs.size(), 3u);
  EXPECT_EQ(dirs[0], "/x");
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
  ASSERT_GT(n, 0);
  EXPECT_EQ(dirs[1], DirName(std::string(self, n)) + "/offline");
}

// data_ is the installer's data folder; b1_ and b2_ are two bundle folders, searched in that
// order.
class BundleTest : public testfix::Fixture {
 protected:
  std::string data_ = work_.Join("data");
  std::string b1_ = work_.Join("b1");
  std::string b2_ = work_.Join("b2");
};

TEST_F(BundleTest, AutoModelPrefersWhatABundleHoldsAndFits) {
  struct Case {
    const char* name;
    std::vector<std::string> in_b1, in_b2, in_data;
    std::string want;
    std::string from;  // where Installed finds it: "b1", "b2", "data", "" = not installed
  };
  const std::vector<Case> cases = {
      {"bundle model used in place", {"small"}, {}, {}, "small", "b1"},
      {"the planned model already in the data folder", {"small"}, {}, {"mid"}, "mid", "data"},
      {"a bundle model that needs acceleration is never picked", {"big"}, {}, {}, "mid", ""},
      {"the best fitting one of all bundles", {"small"}, {"mid"}, {}, "mid", "b2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // All the cases share these folders, so each case starts from empty ones.
    for (const std::string& d : {data_, b1_, b2_}) std::filesystem::remove_all(d, ec);
    for (const auto& id : c.in_b1) PutModel(b1_, M(id));
    for (const auto& id : c.in_b2) PutModel(b2_, M(id));
    for (const auto& id : c.in_data) PutModel(data_, M(id));
    // The engine is there too, so only the model decides what is missing.
    PutEngine(data_, E("linux", "vulkan"));
    auto in = Make(data_, {b1_, b2_});
    auto plan = in->Plan({}, testfix::Machine());
    ASSERT_TRUE(plan);
    ASSERT_TRUE(plan->Model);
    EXPECT_EQ(plan->Model->ID, c.want);
    // ModelDir always names the data folder, even when Installed finds the files in a bundle.
    EXPECT_EQ(plan->ModelDir, data_ + "/models/" + c.want);
    auto got = in->Installed(*plan);
    if (c.from.empty()) {
      EXPECT_FALSE(got);
      // With the engine already in data_, the download is exactly the model's total size.
      EXPECT_EQ(in->DownloadSize(*plan), M(c.want).TotalSize());
    } else {
      ASSERT_TRUE(got);
      const std::string root = c.from == "b1" ? b1_ : c.from == "b2" ? b2_ : data_;
      EXPECT_EQ(got->GGUF, root + "/models/" + c.want + "/" + c.want + ".gguf");
      EXPECT_EQ(in->DownloadSize(*plan), 0);
    }
  }
  // Nothing is fetched from the fake download server while a plan is made or checked.
  EXPECT_THAT(srv_->Requests(), IsEmpty());
}

TEST_F(BundleTest, AutoEngineTakesABundledBuildOfThisMachine) {
  struct Case {
    const char* name;
    std::string setting;
    std::vector<std::string> bundled;  // variants in b1
    std::string tag = "b7";
    std::string want;
    bool installed;
  };
  // "auto" and "" both choose automatically. A named variant skips the bundles, and a build
  // bundled under tag b6 does not match the catalog's b7.
  const std::vector<Case> cases = {
      {"preferred build missing, another variant bundled", "auto", {"cpu"}, "b7", "cpu", true},
      {"preferred build bundled", "", {"cpu", "vulkan"}, "b7", "vulkan", true},
      {"a named variant does not look at bundles", "cpu", {"vulkan"}, "b7", "cpu", false},
      {"a build of another release is ignored", "auto", {"cpu"}, "b6", "vulkan", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    for (const std::string& d : {data_, b1_}) std::filesystem::remove_all(d, ec);
    for (const auto& v : c.bundled) PutEngine(b1_, E("linux", v), c.tag);
    // A darwin build in the same bundle must be ignored on this linux machine.
    PutEngine(b1_, E("darwin", "metal"));
    auto in = Make(data_, {b1_});
    auto plan = in->Plan({.Model = "small", .Engine = c.setting}, testfix::Machine());
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->Engine->Variant, c.want);
    EXPECT_EQ(plan->EngineDir, data_ + "/engine/b7-linux-amd64-" + c.want);
    // "small" is in no folder, so its size is always part of the download; the engine's size is
    // added only when no usable build was found.
    EXPECT_EQ(in->DownloadSize(*plan),
              (c.installed ? 0 : E("linux", c.want).TotalSize()) + M("small").TotalSize());
  }
}

// An empty bundle list leaves b1's files unread, so the plan keeps the plain defaults, vulkan and
// mid.
TEST_F(BundleTest, NoBundleFoldersReadsNoBundle) {
  PutModel(b1_, M("small"));
  PutEngine(b1_, E("linux", "cpu"));
  auto in = Make(data_, {});
  auto plan = in->Plan({}, testfix::Machine());
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Engine->Variant, "vulkan");
  EXPECT_EQ(plan->Model->ID, "mid");
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // Masks the mode to its permission bits, special bits included, so the expected values compare
  // directly.
  return st.st_mode & 07777;
}

// What the installer wrote becomes readable by everyone; what was there
// before, and what links point at, keeps its mode.
TEST_F(BundleTest, BundleModesTouchOnlyWhatTheInstallerWrote) {
  // The output folder and the files below it exist before the install, with owner-only modes that
  // must survive.
  const std::string out = work_.Join("out");
  ASSERT_TRUE(MakeDirs(out, 0700));
  ASSERT_TRUE(WriteFile(out + "/private.txt", "mine", 0600));
  ASSERT_TRUE(MakeDirs(out + "/models/other", 0700));
  auto in = Make(out, {});
  auto plan = in->Plan({.Model = "small", .Engine = "vulkan"}, testfix::Machine());
  ASSERT_TRUE(plan);
  ASSERT_TRUE(in->Install(Context::Background(), nullptr, *plan));
  const std::string edir = out + "/engine/b7-linux-amd64-vulkan";
  // A link inside the engine folder that points at the private file; the walk must neither follow
  // it nor change the file's mode.
  ASSERT_EQ(::symlink((out + "/private.txt").c_str(), (edir + "/link").c_str()), 0);

  // Only out/engine is listed as created by this run, so out and out/models, which existed before,
  // keep 0700.
  ASSERT_TRUE(MakeBundleReadable(*plan, {out + "/engine"}));
  EXPECT_EQ(ModeOf(out), 0700);
  EXPECT_EQ(ModeOf(out + "/private.txt"), 0600);
  EXPECT_EQ(ModeOf(out + "/models"), 0700);
  EXPECT_EQ(ModeOf(out + "/models/other"), 0700);
  EXPECT_EQ(ModeOf(out + "/engine"), 0755);
  EXPECT_EQ(ModeOf(edir), 0755);
  EXPECT_EQ(ModeOf(edir + "/build/bin"), 0755);
  // The server binary carries the owner-execute bit and gets 0755, while the library without it
  // gets 0644.
  EXPECT_EQ(ModeOf(edir + "/build/bin/llama-server"), 0755);
  EXPECT_EQ(ModeOf(edir + "/build/bin/libggml.so"), 0644);
  EXPECT_EQ(ModeOf(edir + "/installed.json"), 0644);
  EXPECT_EQ(ModeOf(out + "/models/small"), 0755);
  EXPECT_EQ(ModeOf(out + "/models/small/small.gguf"), 0644);
  EXPECT_EQ(ModeOf(out + "/models/small/installed.json"), 0644);
}

}  // namespace
}  // namespace qor::engine
