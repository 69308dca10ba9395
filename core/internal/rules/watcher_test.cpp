#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/file.hpp"
#include "internal/rules/rules.hpp"

namespace qor::rules {
namespace {

constexpr const char* kGood = "[[rule]]\nsource = 'a'\ncategory = 'coding'\n";
constexpr const char* kOther = "[[rule]]\nsource = 'b'\ncategory = 'coding'\n";  // same size as kGood
constexpr const char* kBroken = "[[rule]]\nsource = 'a'\ncolour = 'redder'\n";

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qor-rules-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/rules.toml";
    watcher_ = NewWatcher(path_, [this] { return now_; });
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes contents and gives the file the modification time sec.nsec, so
  // tests control what the watcher sees regardless of the file system's
  // timestamp granularity.
  void Write(std::string_view contents, time_t sec, long nsec = 0) {
    ASSERT_TRUE(WriteFile(path_, contents, 0600).has_value());
    struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  }
  void Tick(Duration d) { now_ = now_.Add(d); }

  // Which rule source the current set matches: "a", "b", "" for no match,
  // "none" for no set.
  std::string InForce(const State& s) {
    if (!s.Set) return "none";
    for (const char* src : {"a", "b"}) {
      if (s.Set.Match(src, "", "").Matched) return src;
    }
    return "";
  }

  std::string dir_;
  std::string path_;
  Time now_ = *Time::FromUnix(1800000000);
  std::unique_ptr<Watcher> watcher_;
};

TEST_F(WatcherTest, LooksAtTheFileAtMostOnceASecond) {
  EXPECT_EQ(watcher_->Path(), path_);
  State s = watcher_->Current();  // no file: no rules, no complaint
  EXPECT_EQ(InForce(s), "none");
  EXPECT_FALSE(s.Err);

  Write(kGood, 1000);
  Tick(999ms);
  EXPECT_EQ(InForce(watcher_->Current()), "none");  // within the second: not looked at
  Tick(1ms);
  EXPECT_EQ(InForce(watcher_->Current()), "a");

  // Same size, new modification time (nanoseconds only): seen after the second.
  Write(kOther, 1000, 1);
  Tick(500ms);
  EXPECT_EQ(InForce(watcher_->Current()), "a");
  Tick(500ms);
  EXPECT_EQ(InForce(watcher_->Current()), "b");

  // Unchanged time and size: not read again, even though the bytes differ.
  Write(kGood, 1000, 1);
  Tick(5s);
  EXPECT_EQ(InForce(watcher_->Current()), "b");
}

TEST_F(WatcherTest, BrokenFileKeepsTheLastGoodSet) {
  Write(kGood, 1000);
  EXPECT_EQ(InForce(watcher_->Current()), "a");

  Write(kBroken, 2000);
  for (int i = 0; i < 3; ++i) {  // reported on every call, the good set still in force
    Tick(1s);
    State s = watcher_->Current();
    EXPECT_EQ(InForce(s), "a");
    ASSERT_TRUE(s.Err);
    EXPECT_EQ(s.Err->Message(), path_ + ": line 3, column 1: unknown key \"rule.colour\"");
  }

  // Fixed with the same size and time as the broken file: not read again, so
  // the error stays until the file really changes.
  std::string fixed = "[[rule]]\nsource = 'b'\ncategory='coding'\n";
  ASSERT_EQ(fixed.size(), std::string_view(kBroken).size());
  Write(fixed, 2000);
  Tick(1s);
  EXPECT_TRUE(watcher_->Current().Err);

  Write(fixed, 2001);
  Tick(1s);
  State s = watcher_->Current();
  EXPECT_EQ(InForce(s), "b");
  EXPECT_FALSE(s.Err);

  // A broken file first of all: no set, and the error.
  auto fresh = NewWatcher(path_, [this] { return now_; });
  Write(kBroken, 3000);
  s = fresh->Current();
  EXPECT_EQ(InForce(s), "none");
  EXPECT_TRUE(s.Err);
}

TEST_F(WatcherTest, DeletedFileMeansNoRulesUntilWrittenAgain) {
  Write(kBroken, 1000);
  Tick(1s);
  ASSERT_TRUE(watcher_->Current().Err);
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  Tick(1s);
  State s = watcher_->Current();
  EXPECT_EQ(InForce(s), "none");
  EXPECT_FALSE(s.Err);

  // Written again with the very time and size it had: read, since the
  // deletion forgot them.
  Write(kBroken, 1000);
  Tick(1s);
  EXPECT_TRUE(watcher_->Current().Err);
  Write(kGood, 1001);
  Tick(1s);
  EXPECT_EQ(InForce(watcher_->Current()), "a");
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  Tick(1s);
  EXPECT_EQ(InForce(watcher_->Current()), "none");
}

TEST_F(WatcherTest, ReadAndLookupFailuresKeepTheLastGoodSet) {
  Write(kGood, 1000);
  EXPECT_EQ(InForce(watcher_->Current()), "a");

  // The path becomes a folder: looked up fine, cannot be read.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
  Tick(1s);
  State s = watcher_->Current();
  EXPECT_EQ(InForce(s), "a");
  ASSERT_TRUE(s.Err);
  EXPECT_NE(s.Err->Message().find(path_), std::string::npos) << s.Err->Message();
  EXPECT_NE(s.Err->Message().find("is a directory"), std::string::npos) << s.Err->Message();

  // A lookup that fails for another reason than a missing file.
  ASSERT_TRUE(WriteFile(dir_ + "/plain", "x", 0600).has_value());
  auto w = NewWatcher(dir_ + "/plain/rules.toml", [this] { return now_; });
  s = w->Current();
  EXPECT_EQ(InForce(s), "none");
  ASSERT_TRUE(s.Err);
  EXPECT_EQ(s.Err->Message(), "stat " + dir_ + "/plain/rules.toml: not a directory");
}

// A failure that passes without the file changing is not reported for good.
TEST_F(WatcherTest, PassingLookupFailureClearsWithoutAnEdit) {
  std::string sub = dir_ + "/sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  std::string file = sub + "/rules.toml";
  ASSERT_TRUE(WriteFile(file, kGood, 0600).has_value());
  auto w = NewWatcher(file, [this] { return now_; });
  EXPECT_EQ(InForce(w->Current()), "a");
  // The folder is moved away and a plain file stands in its place.
  ASSERT_EQ(::rename(sub.c_str(), (dir_ + "/away").c_str()), 0);
  ASSERT_TRUE(WriteFile(sub, "x", 0600).has_value());
  Tick(1s);
  State s = w->Current();
  ASSERT_TRUE(s.Err);
  EXPECT_EQ(InForce(s), "a");
  // Everything is put back exactly as it was.
  ASSERT_EQ(::unlink(sub.c_str()), 0);
  ASSERT_EQ(::rename((dir_ + "/away").c_str(), sub.c_str()), 0);
  Tick(1s);
  s = w->Current();
  EXPECT_FALSE(s.Err) << s.Err->Message();
  EXPECT_EQ(InForce(s), "a");
}

TEST_F(WatcherTest, ClockGoingBackwardsDoesNotFreezeTheAnswer) {
  EXPECT_EQ(InForce(watcher_->Current()), "none");
  Write(kGood, 1000);
  Tick(-1h);
  EXPECT_EQ(InForce(watcher_->Current()), "a");
}

TEST(Watcher, AbsentWatcherGivesNothing) {
  State s = Current(nullptr);
  EXPECT_FALSE(s.Set);
  EXPECT_FALSE(s.Err);
}

}  // namespace
}  // namespace qor::rules
