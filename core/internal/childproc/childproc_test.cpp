#include "internal/childproc/childproc.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/file.hpp"
#include "testing/procs.hpp"

namespace qor::childproc {
namespace {

using namespace std::chrono_literals;

// Set for the test binary started as the owner stand-in of
// TiedChildrenEndWithTheirKilledOwner: the script to start and tie.
constexpr const char* kTiedScriptVar = "QOR_TEST_TIED_SCRIPT";

// In the owner stand-in, before any test runs: start the script in a group
// of its own, tie it, print its group and wait to be killed.
[[maybe_unused]] const bool kOwnerStandIn = [] {
  const char* script = std::getenv(kTiedScriptVar);
  if (script == nullptr) return false;
  auto p = Start(Command{.path = "/bin/sh", .args = {"-c", script}, .process_group = true});
  if (!p || !BindToParent(**p)) ::_exit(2);
  std::printf("%d\n", static_cast<int>((*p)->Pid()));
  std::fflush(stdout);
  for (;;) ::pause();
}();

Command Sh(std::string script) { return Command{.path = "/bin/sh", .args = {"-c", std::move(script)}}; }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Blocks (and optionally ignores) SIGTERM on this thread for the test's
// length, as a parent that handles its own signals would.
class SigtermBlocked {
 public:
  explicit SigtermBlocked(bool ignore) : ignore_(ignore) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
    if (ignore_) {
      struct sigaction ign{};
      ign.sa_handler = SIG_IGN;
      sigaction(SIGTERM, &ign, &old_action_);
    }
  }
  ~SigtermBlocked() {
    if (ignore_) sigaction(SIGTERM, &old_action_, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

 private:
  bool ignore_;
  sigset_t old_mask_;
  struct sigaction old_action_{};
};

TEST(ChildprocTest, ChildDiesOnSigtermWhileParentBlocksIt) {
  for (bool ignore : {false, true}) {
    SCOPED_TRACE(ignore ? "blocked and ignored" : "blocked");
    SigtermBlocked blocked(ignore);
    auto proc = Start(Command{.path = "sleep", .args = {"30"}});
    ASSERT_TRUE(proc.has_value()) << proc.error().Message();
    ASSERT_TRUE(Terminate(**proc).has_value());
    // Bounded: a child that ignores SIGTERM gets killed by the deadline.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    ExitStatus st = (*proc)->Wait(ctx);
    EXPECT_EQ(st.String(), "signal: terminated");
    EXPECT_EQ(st.signal, SIGTERM);
  }
}

TEST(ChildprocTest, NoDescriptorLeaksIntoTheChild) {
  // Descriptors opened without close-on-exec, as a library might.
  int loose = ::open("/dev/null", O_RDONLY);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_GE(loose, 3);
  // Lists the shell's own descriptors; the trailing command keeps the shell
  // from exec-ing ls in its place.
  auto out = childproc::Run(Context::Background(), Sh("ls /proc/$$/fd; true"));
  ::close(loose);
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(Lines(out->out), (std::vector<std::string>{"0", "1", "2"})) << out->err;
}

TEST(ChildprocTest, ContextEndKillsTheChild) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  auto begin = std::chrono::steady_clock::now();
  auto out = childproc::Run(ctx, Command{.path = "sleep", .args = {"30"}});
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(out->status.String(), "signal: killed");
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);

  auto [done, cancel_now] = WithCancel(Context::Background());
  cancel_now();
  out = childproc::Run(done, Command{.path = "sleep", .args = {"30"}});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->status.String(), "signal: killed");
}

TEST(ChildprocTest, ContextEndKillsTheWholeGroup) {
  // The grandchild holds stdout open: end of input on it means the group
  // kill reached the grandchild too.
  Command cmd = Sh("sleep 30 & echo started; wait");
  cmd.process_group = true;
  auto proc = Start(cmd, Stdio::Null(), Stdio::Pipe());
  ASSERT_TRUE(proc.has_value()) << proc.error().Message();
  auto [bound, cancel_bound] = WithTimeout(Context::Background(), 10s);
  LineReader lines((*proc)->StdoutFd());
  auto first = lines.Next(bound);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(**first, "started");

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ((*proc)->Wait(ctx).String(), "signal: killed");
  auto end = lines.Next(bound);
  ASSERT_TRUE(end.has_value()) << end.error().Message();
  EXPECT_FALSE(end->has_value());
}

TEST(ChildprocTest, CallerVariableReplacesInheritedOne) {
  ::setenv("QOR_CHILDPROC_VAR", "inherited", 1);
  Command cmd{.path = "env", .env = {"QOR_CHILDPROC_VAR=mine", "QOR_CHILDPROC_NEW=1", "QOR_CHILDPROC_NEW=2"}};
  auto out = childproc::Run(Context::Background(), cmd);
  ::unsetenv("QOR_CHILDPROC_VAR");
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  std::vector<std::string> ours;
  for (const auto& line : Lines(out->out)) {
    if (line.starts_with("QOR_CHILDPROC_")) ours.push_back(line);
  }
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(ours, (std::vector<std::string>{"QOR_CHILDPROC_NEW=2", "QOR_CHILDPROC_VAR=mine"}));

  cmd = Command{.path = "/usr/bin/env", .env = {"A=1", "B=2"}, .inherit_env = false};
  out = childproc::Run(Context::Background(), cmd);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->out, "A=1\nB=2\n");
}

TEST(ChildprocTest, KeptVariableIsNotInheritedButCanBeGiven) {
  ::setenv("QOR_CHILDPROC_KEPT", "ours", 1);
  ::setenv("QOR_CHILDPROC_PASSED", "yes", 1);
  KeepFromChildren("QOR_CHILDPROC_KEPT");
  auto ours = [](const Command& cmd) {
    auto out = childproc::Run(Context::Background(), cmd);
    EXPECT_TRUE(out.has_value()) << out.error().Message();
    std::vector<std::string> lines;
    for (const auto& line : Lines(out ? out->out : "")) {
      if (line.starts_with("QOR_CHILDPROC_KEPT") || line.starts_with("QOR_CHILDPROC_PASSED")) lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  EXPECT_EQ(ours({.path = "env"}), (std::vector<std::string>{"QOR_CHILDPROC_PASSED=yes"}));
  EXPECT_EQ(ours({.path = "env", .env = {"QOR_CHILDPROC_KEPT=given"}}),
            (std::vector<std::string>{"QOR_CHILDPROC_KEPT=given", "QOR_CHILDPROC_PASSED=yes"}));
  // A name that only begins like a kept one is inherited.
  ::setenv("QOR_CHILDPROC_KEPT_NOT", "1", 1);
  auto out = childproc::Run(Context::Background(), {.path = "env"});
  ::unsetenv("QOR_CHILDPROC_KEPT");
  ::unsetenv("QOR_CHILDPROC_KEPT_NOT");
  ::unsetenv("QOR_CHILDPROC_PASSED");
  ASSERT_TRUE(out.has_value());
  EXPECT_NE(out->out.find("QOR_CHILDPROC_KEPT_NOT=1\n"), std::string::npos);
}

TEST(ChildprocTest, MegabytesOnEveryPipeDoNotDeadlock) {
  // stderr fills before the child reads stdin, and again after it echoed
  // stdin to stdout: a runner that writes all input first, or reads one
  // pipe to its end before the other, blocks forever (bounded here).
  std::string input(1 << 20, 'x');
  for (size_t i = 0; i < input.size(); i += 4096) input[i] = static_cast<char>('a' + i / 4096 % 26);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  auto out = childproc::Run(ctx, Sh("head -c 1048576 /dev/zero >&2; cat; head -c 1048576 /dev/zero >&2"), input);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(out->status.String(), "exit status 0");
  EXPECT_TRUE(out->out == input) << "stdout differs, " << out->out.size() << " bytes";
  EXPECT_EQ(out->err.size(), 2u << 20);
}

TEST(ChildprocTest, InputTheChildNeverReads) {
  // The child exits without reading: the write fails with EPIPE, which must
  // neither raise SIGPIPE in this process nor fail the run.
  std::string input(4 << 20, 'x');
  auto out = childproc::Run(Context::Background(), Command{.path = "true"}, input);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_TRUE(out->status.Success());
}

TEST(ChildprocTest, ExitStatusTexts) {
  struct Case {
    std::string script, text;
    int code, signal;
  } cases[] = {
      {"exit 0", "exit status 0", 0, 0},
      {"echo oops >&2; exit 3", "exit status 3", 3, 0},
      {"kill -TERM $$", "signal: terminated", -1, SIGTERM},
      {"kill -KILL $$", "signal: killed", -1, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto out = childproc::Run(Context::Background(), Sh(c.script));
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    EXPECT_EQ(out->status.String(), c.text);
    EXPECT_EQ(out->status.code, c.code);
    EXPECT_EQ(out->status.signal, c.signal);
    auto err = out->status.Err();
    if (c.code == 0) {
      EXPECT_TRUE(err.has_value());
      continue;
    }
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().Message(), c.text);
    ASSERT_NE(As<ExitStatus>(err.error()), nullptr);
    EXPECT_EQ(As<ExitStatus>(err.error())->code, c.code);
  }
  auto out = childproc::Run(Context::Background(), Sh("echo oops >&2; exit 3"));
  EXPECT_EQ(out->err, "oops\n");
}

TEST(ChildprocTest, StartFailures) {
  auto missing = childproc::Run(Context::Background(), Command{.path = "qor-no-such-program"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotFound));
  EXPECT_EQ(missing.error().Message(), "exec: \"qor-no-such-program\": executable file not found in $PATH");

  auto absent = childproc::Run(Context::Background(), Command{.path = "/nonexistent/prog"});
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().Message(), "fork/exec /nonexistent/prog: no such file or directory");
  EXPECT_TRUE(Is(absent.error(), ErrNotExist));

  auto bad_dir = childproc::Run(Context::Background(), Command{.path = "/bin/true", .dir = "/nonexistent"});
  ASSERT_FALSE(bad_dir.has_value());
  EXPECT_TRUE(Is(bad_dir.error(), ErrNotExist)) << bad_dir.error().Message();
}

TEST(ChildprocTest, WorkingFolderAndRelativeProgram) {
  auto out = childproc::Run(Context::Background(), Command{.path = "pwd", .dir = "/usr"});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->out, "/usr\n");
  // A relative path with a slash is found from the working folder.
  out = childproc::Run(Context::Background(), Command{.path = "./true", .dir = "/bin"});
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_TRUE(out->status.Success());
}

TEST(ChildprocTest, WaitFromSeveralThreadsAndSignalsAfterward) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::fcntl(p[0], F_SETFD, FD_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(p[1], F_SETFD, FD_CLOEXEC), 0);
  // The child ends when its stdin (our write end) closes.
  auto proc = Start(Command{.path = "sh", .args = {"-c", "read x; exit 7"}}, Stdio::Fd(p[0]));
  ::close(p[0]);
  ASSERT_TRUE(proc.has_value());
  Process& child = **proc;
  ExitStatus a, b;
  {
    std::jthread t1([&] { a = child.Wait(Context::Background()); });
    std::jthread t2([&] { b = child.Wait(Context::Background()); });
    ::close(p[1]);
  }
  EXPECT_EQ(a.String(), "exit status 7");
  EXPECT_EQ(b.String(), "exit status 7");
  ASSERT_TRUE(child.Exited().has_value());
  EXPECT_TRUE(Is(Terminate(child), ErrProcessDone));
  EXPECT_TRUE(Is(child.Kill(), ErrProcessDone));
  EXPECT_TRUE(BindToParent(child).has_value());

  for (pid_t bad : {0, -1}) {
    auto st = Terminate(bad);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "invalid process id " + std::to_string(bad));
  }
}

TEST(ChildprocTest, DestroyingARunningProcessKillsIt) {
  pid_t pid;
  {
    auto proc = Start(Command{.path = "sleep", .args = {"30"}});
    ASSERT_TRUE(proc.has_value());
    pid = (*proc)->Pid();
  }
  // Reaped by the destructor: the id no longer names our child.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildprocTest, LineReaderStreamsAndHonoursTheContext) {
  auto proc = Start(Sh("echo one; echo; printf 'two\\nlast'"), Stdio::Null(), Stdio::Pipe());
  ASSERT_TRUE(proc.has_value());
  LineReader lines((*proc)->StdoutFd());
  std::vector<std::string> got;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  while (true) {
    auto line = lines.Next(ctx);
    ASSERT_TRUE(line.has_value()) << line.error().Message();
    if (!line->has_value()) break;
    got.push_back(**line);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "", "two", "last"}));
  EXPECT_TRUE((*proc)->Wait(ctx).Success());

  auto quiet = Start(Command{.path = "sleep", .args = {"30"}}, Stdio::Null(), Stdio::Pipe());
  ASSERT_TRUE(quiet.has_value());
  auto [short_ctx, cancel_short] = WithTimeout(Context::Background(), 100ms);
  LineReader silent((*quiet)->StdoutFd());
  auto r = silent.Next(short_ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));

  auto flood = Start(Sh("head -c 100000 /dev/zero"), Stdio::Null(), Stdio::Pipe());
  ASSERT_TRUE(flood.has_value());
  LineReader capped((*flood)->StdoutFd(), 1000);
  r = capped.Next(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "line longer than 1000 bytes");
}

// The owner is killed with SIGKILL, so nothing of its own can stop the
// child: the guard stops the child's whole group, with SIGKILL for what
// ignores SIGTERM.
TEST(ChildprocTest, TiedChildrenEndWithTheirKilledOwner) {
  const std::string self = testutil::SelfExe();
  ASSERT_FALSE(self.empty());
  struct Case {
    const char* name;
    const char* script;
  };
  for (const Case& c : {Case{"obeys SIGTERM", "sleep 1000 & wait"},
                        Case{"ignores SIGTERM", "trap '' TERM; sleep 1000 & wait"}}) {
    SCOPED_TRACE(c.name);
    Command owner_cmd{.path = self, .env = {std::string(kTiedScriptVar) + "=" + c.script}};
    auto owner = Start(owner_cmd, Stdio::Null(), Stdio::Pipe());
    ASSERT_TRUE(owner.has_value()) << owner.error().Message();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    auto line = LineReader((*owner)->StdoutFd()).Next(ctx);
    ASSERT_TRUE(line.has_value() && line->has_value()) << "the owner printed no group";
    const pid_t group = std::stoi(**line);
    ASSERT_TRUE(testutil::Within(60s, [&] { return testutil::LiveInGroup(group) >= 3; }))
        << "the child, its sleep and the guard never ran together";
    ASSERT_TRUE((*owner)->Signal(SIGKILL).has_value());
    (*owner)->Wait(Context::Background());
    EXPECT_TRUE(testutil::Within(60s, [&] { return testutil::LiveInGroup(group) == 0; }))
        << "group " << group << " of the killed owner's child still has " << testutil::LiveInGroup(group)
        << " live processes";
    ::kill(-group, SIGKILL);
  }
}

// While this process lives the guard only waits, and once the child is
// waited for it goes with it: no guard outlives the child it guards.
TEST(ChildprocTest, TheGuardWaitsInTheGroupAndGoesWithTheChild) {
  auto proc = Start(Command{.path = "sleep", .args = {"1000"}, .process_group = true});
  ASSERT_TRUE(proc.has_value());
  ASSERT_TRUE(BindToParent(**proc).has_value());
  ASSERT_TRUE(BindToParent(**proc).has_value()) << "a second tie changes nothing";
  const pid_t group = (*proc)->Pid();
  EXPECT_TRUE(testutil::Within(60s, [&] { return testutil::LiveInGroup(group) == 2; }))
      << "the guard is not in the child's group";
  ASSERT_TRUE((*proc)->Signal(SIGTERM).has_value());
  EXPECT_EQ((*proc)->Wait(Context::Background()).String(), "signal: terminated");
  EXPECT_EQ(testutil::LiveInGroup(group), 0) << "the guard outlived the child";

  auto plain = Start(Command{.path = "sleep", .args = {"1000"}});
  ASSERT_TRUE(plain.has_value());
  auto st = BindToParent(**plain);
  ASSERT_FALSE(st.has_value()) << "a child in this process's own group cannot be guarded";
  EXPECT_NE(st.error().Message().find("leads no process group of its own"), std::string::npos)
      << st.error().Message();
}

// A child that exits leaving a job of its own running in its group, with
// the job's output sent elsewhere: WaitGroup ends the job before it returns,
// with SIGKILL after the grace when the job ignores SIGTERM, guarded or not.
TEST(ChildprocTest, WaitGroupEndsWhatTheChildLeftInItsGroup) {
  struct Case {
    const char* name;
    const char* before;  // run before the job starts: the job inherits an ignored signal
    bool guarded;
    Duration grace;
  };
  const Case cases[] = {
      {"obeys SIGTERM", "", false, 60s},
      {"obeys SIGTERM, guarded", "", true, 60s},
      {"ignores SIGTERM, guarded", "trap '' TERM;", true, 300ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Command cmd = Sh(std::string(c.before) + "sleep 1000 >/dev/null 2>&1 </dev/null & trap - TERM; echo $!");
    cmd.process_group = true;
    auto proc = Start(cmd, Stdio::Null(), Stdio::Pipe());
    ASSERT_TRUE(proc.has_value()) << proc.error().Message();
    if (c.guarded) {
      ASSERT_TRUE(BindToParent(**proc).has_value());
    }
    auto [bound, cancel] = WithTimeout(Context::Background(), 60s);
    auto line = LineReader((*proc)->StdoutFd()).Next(bound);
    ASSERT_TRUE(line.has_value() && line->has_value()) << "the child printed no job";
    const pid_t job = std::stoi(**line), group = (*proc)->Pid();
    ASSERT_TRUE(testutil::Running(job));

    auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE((*proc)->WaitGroup(Context::Background(), c.grace).Success());
    auto took = std::chrono::steady_clock::now() - began;
    // Killed is not yet gone: the job may take a moment to be taken down.
    EXPECT_TRUE(testutil::Within(60s, [&] { return testutil::LiveInGroup(group) == 0; }))
        << "the job " << job << " the child left still runs";
    if (c.grace < 1s) {
      EXPECT_GE(took, c.grace) << "the job was killed before its grace";
    } else {
      EXPECT_LT(took, 30s) << "a job that obeys SIGTERM was waited for the whole grace";
    }
    if (testutil::Running(job)) ::kill(job, SIGKILL);
  }
}

// Terminate asks the child's whole group, so a stop reaches what the child
// started there even when the child itself is not the one to pass it on.
TEST(ChildprocTest, TerminateReachesTheWholeGroupOfALeader) {
  Command cmd = Sh("sleep 1000 >/dev/null 2>&1 & echo $!; wait");
  cmd.process_group = true;
  auto proc = Start(cmd, Stdio::Null(), Stdio::Pipe());
  ASSERT_TRUE(proc.has_value()) << proc.error().Message();
  auto [bound, cancel] = WithTimeout(Context::Background(), 60s);
  auto line = LineReader((*proc)->StdoutFd()).Next(bound);
  ASSERT_TRUE(line.has_value() && line->has_value()) << "the child printed no job";
  const pid_t job = std::stoi(**line);
  ASSERT_TRUE(Terminate(**proc).has_value());
  (*proc)->Wait(bound);
  EXPECT_TRUE(testutil::Within(60s, [&] { return !testutil::Running(job); }))
      << "the job " << job << " of the terminated child still runs";
  if (testutil::Running(job)) ::kill(job, SIGKILL);
}

TEST(ChildprocTest, ApplyProcAttrGivesTheEngineItsOwnGroup) {
  Command cmd{.path = "sleep", .args = {"30"}};
  ApplyProcAttr(cmd);
  auto proc = Start(cmd);
  ASSERT_TRUE(proc.has_value());
  EXPECT_EQ(::getpgid((*proc)->Pid()), (*proc)->Pid());
  EXPECT_TRUE(Terminate((*proc)->Pid()).has_value());
  EXPECT_EQ((*proc)->Wait(Context::Background()).String(), "signal: terminated");
}

}  // namespace
}  // namespace qor::childproc
