// Child processes started with posix_spawn: a clean signal state in the
// child, no inherited descriptors beyond 0-2, an environment without
// duplicate names, pipes drained with poll, and a kill when the caller's
// context ends.
//
// Two forms:
//   Run(ctx, cmd, input)  runs to completion and returns stdout, stderr and
//                         how the child ended.
//   Start(cmd, stdio)     starts a long-lived child; Process gives its pipes,
//                         Wait(ctx), Signal, Kill.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/unique_fd.hpp"

namespace qor::childproc {

// Wrapped by the error of a program name not found on PATH.
inline const Error ErrNotFound = Error::Sentinel("executable file not found in $PATH");
// Returned when signalling a child that has already been waited for.
inline const Error ErrProcessDone = Error::Sentinel("os: process already finished");

struct Command {
  // The program: a path, or a bare name looked up on this process's PATH. A
  // relative path with a "/" is taken relative to dir when dir is set.
  std::string path;
  std::vector<std::string> args;  // argv[1...]; argv[0] is path
  std::string dir;                // working folder; empty = this process's
  // "NAME=value" entries laid over the inherited environment: a name given
  // here replaces the inherited variable of that name (the last entry wins).
  std::vector<std::string> env;
  bool inherit_env = true;     // false: the child sees only env
  bool process_group = false;  // the child leads a process group of its own
  // Above 0: the child joins this existing group of this session instead.
  pid_t join_group = 0;
};

// From now on no child inherits the variable `name`; an entry for it in
// Command::env still reaches the child. For variables this process sets for
// itself alone. Safe from any thread.
void KeepFromChildren(std::string name);

// How a child ended.
struct ExitStatus {
  int code = -1;         // exit code, -1 when ended by a signal
  int signal = 0;        // the ending signal, 0 when it exited
  bool core_dumped = false;

  bool Success() const { return code == 0; }
  // "exit status N", "signal: killed", "signal: terminated (core dumped)".
  std::string String() const;
  // OK on success, else an error with String() as text carrying this status
  // as its payload (As<ExitStatus>).
  Status Err() const;
};

struct Output {
  std::string out;  // standard output
  std::string err;  // standard error
  ExitStatus status;
};

// Runs cmd to completion. input is fed to the child's stdin (stdin is
// /dev/null when input is empty) while stdout and stderr are drained, so no
// amount of output in any order blocks either side. When ctx ends the child
// (its group, with process_group) is killed, reading stops and the status
// says "signal: killed"; callers tell a time-out apart with ctx.Err(). Fails
// only when the child cannot be started or a pipe fails; a child that ran
// reports how it ended in status (status.Err() for the Go-style error).
Result<Output> Run(const Context& ctx, const Command& cmd, std::string_view input = {});

// One of the child's standard descriptors for Start.
struct Stdio {
  enum class Kind { kNull, kInherit, kPipe, kFd };
  Kind kind = Kind::kNull;
  int fd = -1;  // for kFd: duplicated into the child; the caller keeps it

  static Stdio Null() { return {}; }
  static Stdio Inherit() { return {Kind::kInherit, -1}; }
  static Stdio Pipe() { return {Kind::kPipe, -1}; }
  static Stdio Fd(int fd) { return {Kind::kFd, fd}; }
};

class Process {
 public:
  ~Process();  // a child never waited for is killed and reaped
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  bool OwnGroup() const { return own_group_; }

  // This side of the pipes asked for with Stdio::Pipe(), else -1. The
  // descriptors are close-on-exec and blocking; the Process owns them.
  int StdinFd() const { return stdin_fd_; }
  int StdoutFd() const { return stdout_fd_; }
  int StderrFd() const { return stderr_fd_; }
  void CloseStdin();
  // Hands a pipe's descriptor to the caller, who then closes it.
  int ReleaseStdout();
  int ReleaseStderr();

  // Waits for the child to end and reaps it. When ctx ends first the child
  // is killed and the wait goes on. Safe to call from several threads; all
  // get the same status. A guard that BindToParent set is let go once the
  // child is reaped.
  ExitStatus Wait(const Context& ctx);
  // Wait, and then, for a child that leads its own group, ends what it left
  // running there (a job it sent to the background with its output elsewhere)
  // before the child is reaped: when anyone but the child and its guard is
  // still in the group, SIGTERM to the group, up to `grace` for them to go,
  // then SIGKILL (at once when ctx ends). Until the child is reaped its id,
  // which names the group, cannot pass to another process, so the group
  // signalled is always this child's. For other children it is Wait.
  ExitStatus WaitGroup(const Context& ctx, Duration grace);
  // The status once the child has been waited for.
  std::optional<ExitStatus> Exited() const;

  // A descriptor that polls readable once the child has exited, reaped or
  // not; the caller owns and closes it. ErrProcessDone once waited for; an
  // error where the system cannot give one.
  Result<int> OpenExitFd() const;

  // Sends sig to the child (not its group). ErrProcessDone once waited for.
  Status Signal(int sig);
  // SIGKILL to the child, or to its whole group when it leads one.
  Status Kill();
  // sig to the child's whole group when it leads one, else to the child.
  // ErrProcessDone once waited for, so a reused id is never hit.
  Status SignalGroup(int sig);

 private:
  friend Result<std::unique_ptr<Process>> Start(const Command&, Stdio, Stdio, Stdio);
  friend Status BindToParent(Process& process);
  Process() = default;
  ExitStatus wait(const Context& ctx, std::optional<Duration> group_grace);
  // The group's end for WaitGroup, between the child's exit and its reaping.
  void endGroup(const Context& ctx, Duration grace);
  // Ends the guard without letting it signal the group, and reaps it.
  void releaseGuard();

  pid_t pid_ = -1;
  bool own_group_ = false;
  int stdin_fd_ = -1, stdout_fd_ = -1, stderr_fd_ = -1;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_:
  bool reaping_ = false;  // a thread is in waitid
  std::optional<ExitStatus> status_;
  // The guard BindToParent started in the child's group, and this end of
  // its lifeline: while it is open the guard waits; once the last holder
  // (this process) is gone, it ends the group.
  std::unique_ptr<Process> guard_;
  UniqueFd lifeline_;
};

// Starts cmd with the given standard descriptors (all /dev/null by default).
// Errors: ErrNotFound inside `exec: "name": ...` for a name not on PATH;
// "fork/exec <path>: <reason>" when the system refuses to start it.
Result<std::unique_ptr<Process>> Start(const Command& cmd, Stdio in = Stdio::Null(),
                                       Stdio out = Stdio::Null(), Stdio err = Stdio::Null());

// The path of a program found on this process's PATH, like a shell finds it.
Result<std::string> LookPath(std::string_view name);

// Reads a pipe line by line with a context, for children that stream their
// output. Does not own the descriptor.
class LineReader {
 public:
  explicit LineReader(int fd, size_t max_line = 1 << 20) : fd_(fd), max_line_(max_line) {}
  // The next line without its "\n"; nullopt at end of input (a last line
  // without "\n" is returned first). Fails when ctx ends (its error), on a
  // read error, or with "line longer than N bytes".
  Result<std::optional<std::string>> Next(const Context& ctx);

 private:
  int fd_;
  size_t max_line_;
  std::string buf_;
  bool eof_ = false;
};

// The engine supervisor's platform steps.
// Prepares a command before it starts: on Linux the child leads its own
// process group (a terminal's Ctrl-C then reaches only the tracker, which
// stops the child itself); elsewhere nothing changes.
void ApplyProcAttr(Command& cmd);
// Asks a child to stop with SIGTERM: on Linux its whole group when it leads
// one, as the guard would after a crash, elsewhere the child alone. The
// system's error when it has ended.
Status Terminate(Process& process);
// The same for a process known only by its id (an engine left running).
Status Terminate(pid_t pid);
// Ties a started child's life to this process where the system allows it.
// On Linux a child that leads its own group gets a guard: a small shell in
// that group holding the read end of a pipe whose only writer is this
// process. When this process ends, however it ends (SIGKILL included), the
// pipe closes and the guard sends SIGTERM to the group, and SIGKILL 5 s
// later, so neither the child nor what it started outlives a crash. (The
// parent-death signal would not do: it fires when the spawning thread ends
// and reaches the child alone, not its group.) Wait and the destructor let
// the guard go quietly. A child without a group of its own cannot be tied
// (an error); for one already waited for, and on other systems, nothing is
// done and no error returned.
Status BindToParent(Process& process);

}  // namespace qor::childproc
