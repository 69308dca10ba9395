#include "internal/childproc/childproc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "internal/base/defer.hpp"
#include "internal/base/file.hpp"
#include "internal/base/text.hpp"
#include "internal/base/unique_fd.hpp"

extern char** environ;

namespace qor::childproc {

namespace {

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// A pipe whose ends are close-on-exec and above the standard descriptors, so
// a dup2 onto 0-2 in the child always clears close-on-exec.
Result<Pipe> MakeChildPipe() {
  QOR_ASSIGN_OR_RETURN(Pipe p, MakePipe());
  for (UniqueFd* end : {&p.read, &p.write}) {
    if (end->Get() < 3) {
      int moved = ::fcntl(end->Get(), F_DUPFD_CLOEXEC, 3);
      if (moved < 0) return Fail(SysError("pipe", errno));
      end->Reset(moved);
    }
  }
  return p;
}

Status SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return Fail(SysError("fcntl", errno));
  return OK();
}

std::string_view EnvName(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// Guarded by kept_mu: the names KeepFromChildren was given.
std::mutex kept_mu;
std::vector<std::string>& KeptNames() {
  static auto* names = new std::vector<std::string>;  // never destroyed: children may start during exit
  return *names;
}

// The inherited environment, less the kept names, with the caller's entries
// laid over it: one entry per name, an inherited variable replaced in place,
// new ones appended.
std::vector<std::string> BuildEnv(const Command& cmd) {
  std::vector<std::string> kept;
  {
    std::lock_guard lock(kept_mu);
    kept = KeptNames();
  }
  std::vector<std::string> env;
  std::map<std::string, size_t, std::less<>> index;
  auto put = [&](std::string_view entry) {
    std::string_view name = EnvName(entry);
    if (auto it = index.find(name); it != index.end()) {
      env[it->second] = std::string(entry);
      return;
    }
    index.emplace(std::string(name), env.size());
    env.emplace_back(entry);
  };
  if (cmd.inherit_env && environ != nullptr) {
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::find(kept.begin(), kept.end(), EnvName(*e)) == kept.end()) put(*e);
    }
  }
  for (const auto& e : cmd.env) put(e);
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::string SignalName(int sig) {
#if defined(__GLIBC__)
  const char* d = ::sigdescr_np(sig);
#else
  const char* d = ::strsignal(sig);
#endif
  if (d == nullptr) return "signal " + std::to_string(sig);
  std::string s = d;
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

ExitStatus FromWaitStatus(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
#ifdef WCOREDUMP
    s.core_dumped = WCOREDUMP(st);
#endif
  }
  return s;
}

// write() to a pipe whose reader may be gone, without SIGPIPE reaching the
// process: the signal is blocked on this thread and a pending one we caused
// is consumed.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t n) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t w = ::write(fd, data, n);
  int saved = errno;
  if (w < 0 && saved == EPIPE && !was_pending) {
#if defined(__APPLE__)
    // No sigtimedwait there. The signal a failed write raises is pending on
    // this thread by now, so sigwait returns at once; it is only called when
    // the signal is seen pending, so it never blocks.
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      int sig = 0;
      sigwait(&pipe_set, &sig);
    }
#else
    struct timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
#endif
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return w;
}

// Reads what is available; false at end of input or on error.
bool Drain(int fd, std::string& into, int& err) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    err = errno;
    return false;
  }
}

// A pipe that a context's end writes to, to wake a poll loop.
class Waker {
 public:
  Status Open(const Context& ctx) {
    QOR_ASSIGN_OR_RETURN(pipe_, MakePipe(/*non_blocking=*/true));
    reg_ = ctx.OnCancel([w = pipe_.write.Get()] {
      char b = 1;
      [[maybe_unused]] ssize_t n = ::write(w, &b, 1);
    });
    return OK();
  }
  int ReadFd() const { return pipe_.read.Get(); }
  void Clear() {
    char buf[64];
    while (::read(pipe_.read.Get(), buf, sizeof buf) > 0) {
    }
  }
  ~Waker() {
    reg_.Reset();  // no callback writes after this; the pipe closes next
  }

 private:
  Pipe pipe_;
  CancelRegistration reg_;
};

}  // namespace

std::string ExitStatus::String() const {
  if (signal != 0) return "signal: " + SignalName(signal) + (core_dumped ? " (core dumped)" : "");
  return "exit status " + std::to_string(code);
}

Status ExitStatus::Err() const {
  if (Success()) return OK();
  return Fail(Error::WithPayload(String(), *this));
}

Result<std::string> LookPath(std::string_view name) {
  std::string n(name);
  if (n.find('/') != std::string::npos) return n;
  if (!n.empty()) {
    const char* path = std::getenv("PATH");
    for (const auto& dir : Split(path ? path : "", ":")) {
      // Relative entries would run whatever sits in the working folder.
      if (dir.empty() || dir.front() != '/') continue;
      std::string candidate = JoinPath(dir, n);
      struct stat st{};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
  }
  return Fail(Wrap(ErrNotFound, "exec: {}", Quote(n)));
}

Result<std::unique_ptr<Process>> Start(const Command& cmd, Stdio in, Stdio out, Stdio err) {
  QOR_ASSIGN_OR_RETURN(std::string path, LookPath(cmd.path));

  std::vector<std::string> argv_s;
  argv_s.push_back(cmd.path);
  argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
  std::vector<std::string> env_s = BuildEnv(cmd);
  std::vector<char*> argv = CStrings(argv_s);
  std::vector<char*> envp = CStrings(env_s);

  auto proc = std::unique_ptr<Process>(new Process());
  // The child's ends close here once it has them (or on any early return).
  UniqueFd null_fd;
  UniqueFd child_ends[3];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  Defer destroy_spawn_state([&actions, &attr] {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  });

  const Stdio stdio[3] = {in, out, err};
  int* parent_ends[3] = {&proc->stdin_fd_, &proc->stdout_fd_, &proc->stderr_fd_};
  for (int target = 0; target < 3; ++target) {
    const Stdio& s = stdio[target];
    int source = -1;
    switch (s.kind) {
      case Stdio::Kind::kInherit:
        continue;
      case Stdio::Kind::kNull:
        if (!null_fd) {
          null_fd.Reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
          if (!null_fd) return Fail(SysError("open", "/dev/null", errno));
          if (null_fd.Get() < 3) {
            // Keep it out of the standard slots it is duplicated into.
            null_fd.Reset(::fcntl(null_fd.Get(), F_DUPFD_CLOEXEC, 3));
            if (!null_fd) return Fail(SysError("open", "/dev/null", errno));
          }
        }
        source = null_fd.Get();
        break;
      case Stdio::Kind::kFd:
        source = s.fd;
        break;
      case Stdio::Kind::kPipe: {
        QOR_ASSIGN_OR_RETURN(Pipe p, MakeChildPipe());
        // The child gets the read end of stdin and the write end of the others.
        child_ends[target] = std::move(target == 0 ? p.read : p.write);
        *parent_ends[target] = (target == 0 ? p.write : p.read).Release();
        source = child_ends[target].Get();
        break;
      }
    }
    // The caller's own descriptor 0-2 in its own slot is simply inherited.
    if (source != target) posix_spawn_file_actions_adddup2(&actions, source, target);
  }
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, cmd.dir.c_str());
#if defined(__GLIBC__)
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  if (cmd.process_group || cmd.join_group > 0) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, cmd.process_group ? 0 : cmd.join_group);
  }
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  if (rc != 0) return Fail(SysError("fork/exec", path, rc));
  proc->pid_ = pid;
  proc->own_group_ = cmd.process_group;
  return proc;
}

Process::~Process() {
  if (pid_ > 0 && !Exited()) {
    (void)Kill();
    Wait(Context::Background());
  }
  releaseGuard();
  CloseFd(stdin_fd_);
  CloseFd(stdout_fd_);
  CloseFd(stderr_fd_);
}

void Process::CloseStdin() { CloseFd(stdin_fd_); }

int Process::ReleaseStdout() { return std::exchange(stdout_fd_, -1); }
int Process::ReleaseStderr() { return std::exchange(stderr_fd_, -1); }

std::optional<ExitStatus> Process::Exited() const {
  std::lock_guard lock(mu_);
  return status_;
}

ExitStatus Process::Wait(const Context& ctx) { return wait(ctx, std::nullopt); }

ExitStatus Process::WaitGroup(const Context& ctx, Duration grace) { return wait(ctx, grace); }

ExitStatus Process::wait(const Context& ctx, std::optional<Duration> group_grace) {
  auto reg = ctx.OnCancel([this] { (void)Kill(); });
  std::unique_lock lock(mu_);
  while (!status_) {
    if (reaping_) {
      cv_.wait(lock);
      continue;
    }
    reaping_ = true;
    lock.unlock();
    // Wait without reaping, so the id stays ours (a zombie) until the
    // status is recorded under the lock: Kill never hits a reused id.
    siginfo_t info{};
    int waited;
    while ((waited = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT)) != 0 &&
           errno == EINTR) {
    }
    // Exited but still unreaped, so the group's id is still this child's.
    if (waited == 0 && group_grace && own_group_) endGroup(ctx, *group_grace);
    lock.lock();
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
    }
    status_ = r == pid_ ? FromWaitStatus(st) : ExitStatus{};
    reaping_ = false;
    cv_.notify_all();
  }
  ExitStatus status = *status_;
  lock.unlock();
  releaseGuard();
  return status;
}

namespace {

// Whether a process other than the two given is alive in group pgid, by the
// system's process table; nullopt where the system gives no such table. A
// zombie counts as gone: it has ended, and reaping it is its parent's task.
std::optional<bool> OthersInGroup(pid_t pgid, pid_t leader, pid_t guard) {
#if defined(__linux__)
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  Defer close_dir([proc] { ::closedir(proc); });
  while (const dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == leader || pid == guard) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) continue;  // it ended meanwhile
    char buf[512];
    ssize_t n = ::read(fd.Get(), buf, sizeof buf - 1);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (name) state ppid pgrp ...": the name may hold anything, also
    // ")", so the fields are read after its last ")".
    const char* close = std::strrchr(buf, ')');
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (close == nullptr || std::sscanf(close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
#else
  (void)pgid;
  (void)leader;
  (void)guard;
  return std::nullopt;
#endif
}

}  // namespace

void Process::endGroup(const Context& ctx, Duration grace) {
  auto guard_pid = [this] {
    std::lock_guard lock(mu_);
    return guard_ ? guard_->Pid() : pid_t{-1};
  };
  const std::optional<bool> others = OthersInGroup(pid_, pid_, guard_pid());
  if (others.has_value() && !*others) return;  // the usual case: nothing sent, no wait
  // The guard ignores SIGTERM and the exited child cannot take it.
  (void)::kill(-pid_, SIGTERM);
  if (!others) return;  // no way to see who is left: they were asked to go
  const SteadyTime until = std::chrono::steady_clock::now() + grace;
  Duration step = std::chrono::milliseconds(5);
  while (OthersInGroup(pid_, pid_, guard_pid()).value_or(false)) {
    const SteadyTime now = std::chrono::steady_clock::now();
    if (now >= until || !ctx.SleepFor(std::min<Duration>(step, until - now))) {
      // The guard goes too; releaseGuard then only reaps it.
      (void)::kill(-pid_, SIGKILL);
      return;
    }
    step = std::min<Duration>(step * 2, std::chrono::milliseconds(100));
  }
}

void Process::releaseGuard() {
  std::unique_ptr<Process> guard;
  UniqueFd lifeline;
  {
    std::lock_guard lock(mu_);
    guard = std::move(guard_);
    lifeline = std::move(lifeline_);
  }
  if (!guard) return;
  // Killed while the lifeline is still open, so it never sees the pipe
  // close and signals nothing; the lifeline closes after.
  (void)guard->Kill();
  guard->Wait(Context::Background());
}

Result<int> Process::OpenExitFd() const {
  std::lock_guard lock(mu_);
  if (status_ || pid_ <= 0) return Fail(ErrProcessDone);
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (fd < 0) return Fail(SysError("pidfd_open", errno));
  return fd;
}

Status Process::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (status_ || pid_ <= 0) return Fail(ErrProcessDone);
  if (::kill(pid_, sig) != 0) return Fail(SysError("kill", errno));
  return OK();
}

Status Process::Kill() {
  std::lock_guard lock(mu_);
  if (status_ || pid_ <= 0) return Fail(ErrProcessDone);
  if (::kill(own_group_ ? -pid_ : pid_, SIGKILL) != 0) return Fail(SysError("kill", errno));
  return OK();
}

Status Process::SignalGroup(int sig) {
  std::lock_guard lock(mu_);
  if (status_ || pid_ <= 0) return Fail(ErrProcessDone);
  if (::kill(own_group_ ? -pid_ : pid_, sig) != 0) return Fail(SysError("kill", errno));
  return OK();
}

Result<Output> Run(const Context& ctx, const Command& cmd, std::string_view input) {
  QOR_ASSIGN_OR_RETURN(auto proc,
                       Start(cmd, input.empty() ? Stdio::Null() : Stdio::Pipe(), Stdio::Pipe(), Stdio::Pipe()));
  Output result;
  Waker waker;
  Status io = waker.Open(ctx);
  int fds[3] = {proc->StdinFd(), proc->StdoutFd(), proc->StderrFd()};
  for (int fd : fds) {
    if (io && fd >= 0) io = SetNonBlocking(fd);
  }
  if (!io) {
    (void)proc->Kill();
    proc->Wait(Context::Background());
    return Fail(io.error());
  }

  size_t written = 0;
  bool stdin_open = proc->StdinFd() >= 0, out_open = true, err_open = true;
  int read_err = 0;
  while (out_open || err_open || stdin_open) {
    pollfd p[4];
    int n = 0;
    int in_i = -1, out_i = -1, err_i = -1;
    p[n++] = {waker.ReadFd(), POLLIN, 0};
    if (stdin_open) p[in_i = n++] = {proc->StdinFd(), POLLOUT, 0};
    if (out_open) p[out_i = n++] = {proc->StdoutFd(), POLLIN, 0};
    if (err_open) p[err_i = n++] = {proc->StderrFd(), POLLIN, 0};
    if (::poll(p, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      read_err = errno;
      break;
    }
    if (p[0].revents != 0) {
      // The context ended: kill, and stop reading; a grandchild holding the
      // pipes must not keep us here.
      (void)proc->Kill();
      break;
    }
    if (in_i >= 0 && p[in_i].revents != 0) {
      while (written < input.size()) {
        ssize_t w = WriteNoSigpipe(proc->StdinFd(), input.data() + written,
                                   std::min<size_t>(input.size() - written, 65536));
        if (w > 0) {
          written += static_cast<size_t>(w);
          continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // EPIPE: the child stopped reading, which is its business.
        written = input.size();
      }
      if (written >= input.size()) {
        proc->CloseStdin();
        stdin_open = false;
      }
    }
    if (out_i >= 0 && p[out_i].revents != 0) out_open = Drain(proc->StdoutFd(), result.out, read_err);
    if (err_i >= 0 && p[err_i].revents != 0) err_open = Drain(proc->StderrFd(), result.err, read_err);
    if (read_err != 0) break;
  }
  if (read_err != 0) {
    (void)proc->Kill();
    proc->Wait(Context::Background());
    return Fail(SysError("read", read_err));
  }
  result.status = proc->Wait(ctx);
  return result;
}

Result<std::optional<std::string>> LineReader::Next(const Context& ctx) {
  std::optional<Waker> waker;
  while (true) {
    if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return std::optional<std::string>(std::move(line));
    }
    if (buf_.size() > max_line_) return Fail(Errorf("line longer than {} bytes", max_line_));
    if (eof_) {
      if (buf_.empty()) return std::optional<std::string>();
      return std::optional<std::string>(std::exchange(buf_, {}));
    }
    QOR_RETURN_IF_ERROR(ctx.Err());
    if (!waker) {
      waker.emplace();
      QOR_RETURN_IF_ERROR(waker->Open(ctx));
    }
    pollfd p[2] = {{waker->ReadFd(), POLLIN, 0}, {fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("poll", errno));
    }
    if (p[0].revents != 0) {
      waker->Clear();
      continue;  // the ctx.Err() check above reports it
    }
    if (p[1].revents == 0) continue;
    char buf[65536];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
      buf_.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      eof_ = true;
    } else if (errno != EINTR && errno != EAGAIN) {
      return Fail(SysError("read", errno));
    }
  }
}

void ApplyProcAttr(Command& cmd) {
#if defined(__linux__)
  cmd.process_group = true;
#else
  (void)cmd;
#endif
}

Status Terminate(Process& process) {
#if defined(__linux__)
  // What the child started in its group is asked too, not left to run on.
  return process.SignalGroup(SIGTERM);
#else
  return process.Signal(SIGTERM);
#endif
}

Status Terminate(pid_t pid) {
  // 0 and negative ids name process groups, or every process we may signal.
  if (pid <= 0) return Fail(Errorf("invalid process id {}", pid));
  if (::kill(pid, SIGTERM) != 0) {
    if (errno == ESRCH) return Fail(ErrProcessDone);
    return Fail(SysError("kill", errno));
  }
  return OK();
}

namespace {

// The guard's program. It ignores the signals a usual stop sends the group,
// waits for its standard input (the lifeline) to end, and then stops the
// group as the tracker would have: SIGTERM, 5 s, SIGKILL (itself included).
constexpr const char* kGuardScript =
    "trap '' HUP INT TERM; read -r _; kill -s TERM 0; sleep 5; kill -s KILL 0";

}  // namespace

Status BindToParent(Process& process) {
#if defined(__linux__)
  {
    std::lock_guard lock(process.mu_);
    if (process.status_ || process.pid_ <= 0 || process.guard_) return OK();
  }
  if (!process.own_group_) return Fail(Errorf("process {} leads no process group of its own", process.pid_));
  QOR_ASSIGN_OR_RETURN(Pipe lifeline, MakeChildPipe());
  // The guard is given nothing of this process's environment: it needs
  // only the shell's own tools.
  Command guard{.path = "/bin/sh",
                .args = {"-c", kGuardScript, "qor-guard"},
                .env = {"PATH=/usr/bin:/bin"},
                .inherit_env = false,
                .join_group = process.pid_};
  auto started = Start(guard, Stdio::Fd(lifeline.read.Get()));
  if (!started) return Fail(Wrap(started.error(), "guard process {}", process.pid_));
  lifeline.read.Reset();
  bool reaped = false;
  {
    std::lock_guard lock(process.mu_);
    process.guard_ = std::move(*started);
    process.lifeline_ = std::move(lifeline.write);
    reaped = process.status_.has_value();
  }
  // Another thread's Wait reaped the child meanwhile: nothing is left to guard.
  if (reaped) process.releaseGuard();
#else
  (void)process;
#endif
  return OK();
}

void KeepFromChildren(std::string name) {
  std::lock_guard lock(kept_mu);
  KeptNames().push_back(std::move(name));
}

}  // namespace qor::childproc
