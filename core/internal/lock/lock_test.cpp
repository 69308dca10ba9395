#include "internal/lock/lock.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace qor::lock {
namespace {

TEST(Lock, ExclusiveAcrossHoldersAndProcesses) {
  char tmpl[] = "/tmp/qor-lock-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/data/qor.lock";
  auto first = Acquire(path);
  ASSERT_TRUE(first.has_value()) << ErrText(first);
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(Is(Acquire(path), ErrAlreadyRunning));
  (*first)->Release();
  EXPECT_TRUE(std::filesystem::exists(path));  // the file stays
  auto again = Acquire(path);
  ASSERT_TRUE(again.has_value());
  again->reset();

  // Held by another process (flock(1) from util-linux).
  if (access("/usr/bin/flock", X_OK) == 0) {
    std::string cmd = "/usr/bin/flock -n " + path + " -c 'exec 3>&-; echo held; sleep 3' > " + dir +
                      "/out & sleep 0.3";
    ASSERT_EQ(system(cmd.c_str()), 0);
    for (int i = 0; i < 50 && !std::filesystem::exists(dir + "/out"); ++i) usleep(20000);
    EXPECT_TRUE(Is(Acquire(path), ErrAlreadyRunning));
  }
  std::filesystem::remove_all(dir);
}

TEST(Lock, OtherFailuresAreWrapped) {
  auto r = Acquire("/proc/qor-no-such/qor.lock");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(Is(r.error(), ErrAlreadyRunning));
}

}  // namespace
}  // namespace qor::lock
