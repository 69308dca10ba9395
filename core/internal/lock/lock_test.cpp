/*
 * Checks that the lock excludes a second holder in the same process and a holder in another
 * process. The other process is flock(1), run over the same file. A second check covers failures
 * other than contention, which must not read as another instance running.
 */
#include "internal/lock/lock.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/childproc/childproc.hpp"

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
  // flock conflicts between separate open file descriptions even within one process, so this
  // second Acquire fails.
  EXPECT_TRUE(Is(Acquire(path), ErrAlreadyRunning));
  (*first)->Release();
  EXPECT_TRUE(std::filesystem::exists(path));  // the file stays
  auto again = Acquire(path);
  ASSERT_TRUE(again.has_value());
  // Destroying the Lock releases it before another process is asked to take it.
  again->reset();

  // Held by another process (flock(1) from util-linux), which says so only
  // once it holds the lock: the command it runs under it prints the line.
  if (access("/usr/bin/flock", X_OK) == 0) {
    auto holder = childproc::Start(
        childproc::Command{.path = "/usr/bin/flock",
                           .args = {"-n", path, "-c", "echo held; exec sleep 60"},
                           .process_group = true},
        childproc::Stdio::Null(), childproc::Stdio::Pipe(), childproc::Stdio::Null());
    ASSERT_TRUE(holder.has_value()) << ErrText(holder);
    childproc::LineReader out((*holder)->StdoutFd());
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
    // Acquire is tried only after "held" arrives, which flock's command prints once the lock is
    // taken; the wait is bounded at 30 seconds.
    auto line = out.Next(ctx);
    cancel();
    ASSERT_TRUE(line.has_value() && line->has_value() && **line == "held")
        << "flock did not say within 30 s that it holds the lock";
    EXPECT_TRUE(Is(Acquire(path), ErrAlreadyRunning));
    // flock and the command under it go together.
    ASSERT_TRUE((*holder)->Kill().has_value());
    auto [wctx, wcancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
    // Waiting reaps the child, so no process is left holding the lock when the directory is
    // removed.
    EXPECT_EQ((*holder)->Wait(wctx).signal, SIGKILL) << "flock did not end within 30 s of its kill";
    wcancel();
  }
  std::filesystem::remove_all(dir);
}

TEST(Lock, OtherFailuresAreWrapped) {
  // A directory under /proc cannot be created, so Acquire fails before any flock.
  auto r = Acquire("/proc/qor-no-such/qor.lock");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(Is(r.error(), ErrAlreadyRunning));
}

}  // namespace
}  // namespace qor::lock
