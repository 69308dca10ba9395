#include "internal/http/hangup_watcher.hpp"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace qor::http {
namespace {

using namespace std::chrono_literals;

std::set<int> Threads() {
  std::set<int> out;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') out.insert(std::atoi(e->d_name));
  }
  ::closedir(d);
  return out;
}

// How often a thread of this process has been switched to after waiting.
long Wakeups(int tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atol(line.c_str() + 24);
  }
  return -1;
}

// Waits (checking every millisecond) until done() holds, for at most 10 s.
template <typename F>
bool WaitFor(F done) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct Pair {
  int fds[2] = {-1, -1};
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~Pair() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void ClosePeer() {
    ::close(fds[1]);
    fds[1] = -1;
  }
};

// Watches that end before a hang-up cost the watcher's thread nothing: a
// busy server adds and removes one for every request.
TEST(HangupWatcher, WatchesAddedAndRemovedDoNotWakeItsThread) {
  HangupWatcher w;
  Pair p;
  const std::set<int> before = Threads();
  w.Remove(w.Add(p.fds[0], [] {}));
  int watcher = -1;
  ASSERT_TRUE(WaitFor([&] {
    for (int t : Threads()) {
      if (!before.contains(t)) watcher = t;
    }
    return watcher > 0;
  }));
  // Settled in its wait: two readings a moment apart agree.
  long settled = Wakeups(watcher);
  ASSERT_TRUE(WaitFor([&] {
    std::this_thread::sleep_for(20ms);
    long now = Wakeups(watcher);
    bool same = now == settled;
    settled = now;
    return same;
  }));
  // Spaced as requests come, so that each would find the thread waiting.
  for (int i = 0; i < 50; ++i) {
    w.Remove(w.Add(p.fds[0], [] {}));
    std::this_thread::sleep_for(1ms);
  }
  // A few for the scheduler's own reasons, not one or two a watch.
  EXPECT_LT(Wakeups(watcher) - settled, 10);
}

// A hang-up cancels the watch on that socket only, once; a watch removed
// before its peer goes is never cancelled.
TEST(HangupWatcher, AHangupCancelsItsOwnWatchOnly) {
  HangupWatcher w;
  Pair hung, kept, removed;
  std::atomic<int> hung_calls = 0, kept_calls = 0, removed_calls = 0;
  w.Add(hung.fds[0], [&] { ++hung_calls; });
  uint64_t kept_id = w.Add(kept.fds[0], [&] { ++kept_calls; });
  w.Remove(w.Add(removed.fds[0], [&] { ++removed_calls; }));
  removed.ClosePeer();
  hung.ClosePeer();
  ASSERT_TRUE(WaitFor([&] { return hung_calls.load() == 1; }));
  // The socket stays hung up: a level-triggered watch left in the set would
  // fire again. A fresh watch on the kept socket still works.
  w.Remove(kept_id);
  std::atomic<int> again = 0;
  w.Add(kept.fds[0], [&] { ++again; });
  kept.ClosePeer();
  ASSERT_TRUE(WaitFor([&] { return again.load() == 1; }));
  EXPECT_EQ(hung_calls.load(), 1);
  EXPECT_EQ(kept_calls.load(), 0);
  EXPECT_EQ(removed_calls.load(), 0);
}

}  // namespace
}  // namespace qor::http
