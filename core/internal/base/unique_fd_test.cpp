/*
 * Tests for the scope guard and the descriptor helpers. They cover Defer running once at scope
 * end, UniqueFd's ownership rules (end, move, self-move, Release, Reset, Close) and MakePipe's
 * flags and data path. Descriptors come from opening /dev/null, and IsOpen asks the kernel whether
 * a number is still open. Most checks therefore test whether an owner closed a descriptor, not
 * what it held.
 */
#include "internal/base/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/defer.hpp"

namespace qor {
namespace {

// Whether fd names an open descriptor of this process.
bool IsOpen(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) != -1; }

int OpenNull() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

// Each case logs its body steps and the deferred action into a fresh log, so the expectation shows
// both whether and when the action ran.
TEST(Defer, RunsOnceWhenTheScopeEndsUnlessCancelled) {
  struct Case {
    std::string name;
    std::function<void(std::vector<std::string>&)> scope;
    std::vector<std::string> want;
  } cases[] = {
      {"normal end",
       [](auto& log) {
         Defer d([&] { log.push_back("ran"); });
         log.push_back("body");
       },
       {"body", "ran"}},
      {"exception",
       [](auto& log) {
         try {
           Defer d([&] { log.push_back("ran"); });
           throw std::runtime_error("x");
         } catch (const std::exception&) {
           log.push_back("caught");
         }
       },
       {"ran", "caught"}},
      {"cancelled",
       [](auto& log) {
         Defer d([&] { log.push_back("ran"); });
         d.Cancel();
       },
       {}},
      {"moved: only the target runs",
       [](auto& log) {
         // After the move only b holds the action, so it runs as the inner block ends, before
         // "outer end"; a's end adds nothing.
         Defer a([&] { log.push_back("ran"); });
         {
           Defer b(std::move(a));
           log.push_back("inner end");
         }
         log.push_back("outer end");
       },
       {"inner end", "ran", "outer end"}},
      {"reverse order of making",
       [](auto& log) {
         Defer first([&] { log.push_back("first"); });
         Defer second([&] { log.push_back("second"); });
       },
       {"second", "first"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    c.scope(log);
    EXPECT_EQ(log, c.want);
  }
}

TEST(UniqueFd, ClosesWhatItOwnsExactlyOnce) {
  {
    int fd = OpenNull();
    { UniqueFd owner(fd); }
    EXPECT_FALSE(IsOpen(fd)) << "closed when its owner ended";
  }
  {
    int fd = OpenNull();
    UniqueFd a(fd);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.Valid());
    EXPECT_EQ(b.Get(), fd);
    EXPECT_TRUE(IsOpen(fd)) << "a move closes nothing";
  }
  {
    // Assigning over an owner closes the descriptor it held.
    int old_fd = OpenNull(), new_fd = OpenNull();
    UniqueFd target(old_fd), source(new_fd);
    target = std::move(source);
    EXPECT_FALSE(IsOpen(old_fd));
    EXPECT_TRUE(IsOpen(new_fd));
    EXPECT_EQ(target.Get(), new_fd);
    // Moving through a reference makes target and source the same object, which must keep its
    // descriptor open.
    auto& self = target;
    target = std::move(self);
    EXPECT_TRUE(IsOpen(new_fd)) << "moving onto itself keeps the descriptor";
  }
  {
    int fd = OpenNull();
    int kept;
    {
      UniqueFd owner(fd);
      // Release leaves the owner empty, so its end closes nothing and the test closes fd itself.
      kept = owner.Release();
      EXPECT_FALSE(owner.Valid());
    }
    EXPECT_EQ(kept, fd);
    EXPECT_TRUE(IsOpen(fd)) << "released: the caller closes it";
    ::close(fd);
  }
  {
    int first = OpenNull(), second = OpenNull();
    UniqueFd owner(first);
    owner.Reset(second);
    EXPECT_FALSE(IsOpen(first));
    EXPECT_TRUE(IsOpen(second));
    // Reset with no argument closes what is held and leaves the owner empty.
    owner.Reset();
    EXPECT_FALSE(IsOpen(second));
    EXPECT_FALSE(owner.Valid());
  }
}

TEST(UniqueFd, CloseReportsItsError) {
  UniqueFd none;
  EXPECT_EQ(none.Close(), 0) << "owning nothing is not a failure";

  int fd = OpenNull();
  UniqueFd owner(fd);
  EXPECT_EQ(owner.Close(), 0);
  EXPECT_FALSE(IsOpen(fd));
  EXPECT_FALSE(owner.Valid());

  // A descriptor someone else closed: the error comes back, and the owner
  // does not try again when it ends.
  int stolen = OpenNull();
  UniqueFd victim(stolen);
  ::close(stolen);
  EXPECT_EQ(victim.Close(), EBADF);
  EXPECT_FALSE(victim.Valid());
}

TEST(MakePipe, ConnectedCloseOnExecEndsAndBlockingAsAsked) {
  for (bool non_blocking : {false, true}) {
    SCOPED_TRACE(non_blocking ? "non-blocking" : "blocking");
    // Both modes run the same checks, and the flags are read back from each end with fcntl.
    auto p = MakePipe(non_blocking);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    for (int fd : {p->read.Get(), p->write.Get()}) {
      EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
      EXPECT_EQ((::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, non_blocking);
    }
    ASSERT_EQ(::write(p->write.Get(), "hi", 2), 2);
    char buf[4];
    ASSERT_EQ(::read(p->read.Get(), buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "hi");
    if (non_blocking) {
      errno = 0;
      // With nothing buffered, a non-blocking read fails with EAGAIN instead of waiting. In
      // blocking mode this read would hang, so it runs only when non_blocking.
      EXPECT_EQ(::read(p->read.Get(), buf, sizeof buf), -1);
      EXPECT_EQ(errno, EAGAIN);
    }
    // The write end's owner ending is what the reader sees as end of input.
    p->write.Reset();
    // Read returns 0 only because no write end remains open; before the Reset this read would
    // block or fail with EAGAIN.
    EXPECT_EQ(::read(p->read.Get(), buf, sizeof buf), 0);
  }
}

}  // namespace
}  // namespace qor
