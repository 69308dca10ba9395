// What the system's process table says, for tests of children that must not
// outlive their owner. Linux only (it reads /proc). A zombie counts as gone:
// who reaps an orphan is not the test's to say. Header-only.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace qor::testutil {

struct ProcStat {
  char state = 0;  // 'R', 'S', 'Z', ...
  long ppid = 0;
  long pgrp = 0;
};

// The state, parent and group of pid, or false when there is no such process.
inline bool ReadProcStat(const std::string& pid, ProcStat& out) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  // The command name in parentheses may hold anything: read after its end.
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return false;
  std::istringstream rest(stat.substr(close + 2));
  return static_cast<bool>(rest >> out.state >> out.ppid >> out.pgrp);
}

// Whether pid names a process that has not ended.
inline bool Running(pid_t pid) {
  ProcStat st;
  return ReadProcStat(std::to_string(pid), st) && st.state != 'Z';
}

// How many processes of the group have not ended.
inline int LiveInGroup(pid_t pgid) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    ProcStat st;
    if (ReadProcStat(e.path().filename().string(), st) && st.pgrp == pgid && st.state != 'Z') ++n;
  }
  return n;
}

// The running test binary, for a test that starts a copy of it as a stand-in
// (the copy acts on a variable the test sets before any test runs).
inline std::string SelfExe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Polls cond every 20 ms until it holds (true) or the bound has passed
// (false). The bound only keeps a failing test from hanging.
inline bool Within(std::chrono::steady_clock::duration bound, const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace qor::testutil
