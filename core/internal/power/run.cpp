/*
 * Spawns a program directly, with a pipe as its standard output and /dev/null for input and
 * errors. It reads the pipe into a string capped at kMaxOutput bytes, then waits for the child and
 * turns the way it ended into a result. Cancellation of ctx reaches the child through a callback
 * that kills the child's whole process group. That callback is registered only after the spawn
 * succeeds, and it is removed once the child has exited but before the child is reaped.
 */
#include "internal/power/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "internal/base/file.hpp"

extern char** environ;

namespace qor::power {

namespace {

// Bytes past this cap are still read, so the child never stalls on a full pipe, but they are
// dropped.
constexpr size_t kMaxOutput = size_t{1} << 20;

// Closes the descriptor on scope exit, so every early return after pipe2 releases both pipe ends.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

Result<std::string> RunOutput(const Context& ctx, const std::string& program,
                              const std::vector<std::string>& args) {
  QOR_RETURN_IF_ERROR(ctx.Err());
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  Fd rd{fds[0]}, wr{fds[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, wr.fd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Descriptors from 3 up are closed in the child, so it keeps neither pipe end nor anything else
  // inherited beyond the dup2 copy on descriptor 1.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 makes a new group whose id is the child's pid, which is what lets kill(-pid) reach the
  // child and its descendants.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(SysError("fork/exec", program, rc));
  // The parent's write end must be closed, or read would never see end of file after the child
  // exits.
  close(wr.fd);
  wr.fd = -1;

  // Killing the group closes the pipe, which ends the read loop below.
  auto reg = ctx.OnCancel([pid] { kill(-pid, SIGKILL); });
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(rd.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() < kMaxOutput) out.append(buf, std::min(static_cast<size_t>(n), kMaxOutput - out.size()));
  }
  // Wait without reaping, so the process group cannot be reused by another
  // process while the cancel callback may still signal it.
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  reg.Reset();
  int status = 0;
  // Reaps the child only after the cancel callback is removed.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A cancelled context takes precedence over the status, since the kill makes the child end by
  // SIGKILL.
  if (ctx.Done()) return Fail(ctx.Err().error());
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return Fail(Errorf("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    // Lower-cases only the first letter of strsignal's text, for example "Killed" becomes
    // "killed".
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return Fail("signal: " + name);
  }
  return out;
}

}  // namespace qor::power
