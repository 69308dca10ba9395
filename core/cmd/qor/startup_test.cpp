// What a start of the built qor costs and how it ends: the shared libraries
// it asks for, no thread in a short command, and serve's clean stop on each
// signal that ends it.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/qor/needed.hpp"
#include "cmd/qor/serve_fixture_test.hpp"
#include "cmd/qor/testutil_test.hpp"
#include "internal/childproc/childproc.hpp"

namespace qor::cmd {
namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qor-startup-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(StartupTest, LinksOnlyTheAllowedSharedLibraries) {
  auto needed = NeededLibraries(Binary());
  ASSERT_TRUE(needed.has_value()) << "readelf -d " << Binary() << " failed";
  EXPECT_FALSE(needed->empty());
  auto unexpected = UnexpectedLibraries(*needed, kSanitized);
  std::string list;
  for (const auto& l : unexpected) list += " " + l;
  EXPECT_TRUE(unexpected.empty()) << "link these statically or load them on first use:" << list;

  // The check itself: a binary that asks for more is caught.
  EXPECT_EQ(UnexpectedLibraries({"libc.so.6", "libsqlite3.so.0", "libfmt.so.9", "libcrypto.so.3"}, false),
            (std::vector<std::string>{"libsqlite3.so.0", "libfmt.so.9", "libcrypto.so.3"}));
  EXPECT_EQ(UnexpectedLibraries({"libstdc++.so.6", "libm.so.6"}, false), (std::vector<std::string>{"libstdc++.so.6"}));
  EXPECT_EQ(UnexpectedLibraries({"libasan.so.8", "libubsan.so.1"}, false),
            (std::vector<std::string>{"libasan.so.8", "libubsan.so.1"}));
  EXPECT_TRUE(UnexpectedLibraries({"libasan.so.8", "libubsan.so.1", "libstdc++.so.6"}, true).empty());
}

// Runs qor with args in a process where starting a thread fails: clone with
// CLONE_THREAD is refused, clone3 looks absent (so the C library falls back
// to clone). Processes can still be made. Returns the wait status, or -1
// when the child did not end within 30 s.
int RunWithoutThreads(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> argv_s{Binary()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env;
  for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

#if defined(__x86_64__)
  constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3),
      // The flags are clone's first argument; CLONE_THREAD is in its low word.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};

  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      _exit(125);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(126);
  }
  if (pid < 0) return -1;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int ready = poll(&p, 1, 30000);
    close(pidfd);
    if (ready != 1) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return -1;
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(StartupTest, ShortCommandsStartNoThread) {
#if !defined(__x86_64__) && !defined(__aarch64__)
  GTEST_SKIP() << "no seccomp filter written for this architecture";
#else
  TempDir dir;
  const std::vector<std::string> env = {"QOR_KEYCHAIN=off", "HOME=" + dir.path(),
                                        "QOR_CONFIG_DIR=" + dir.path() + "/config",
                                        "QOR_DATA_DIR=" + dir.path() + "/data"};
  struct Case {
    std::vector<std::string> args;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{"emit", "--source", "hook", "--kind", "ping", "--field", "a=b"}, true},
      {{"emit", "--source", "hook", "--kind", "ping", "--extra", "{\"n\":1}"}, true},
      {{"version"}, true},
      {{"--version"}, true},
      // The control: serve needs threads, so the filter must stop it.
      {{"serve", "--addr", "127.0.0.1:0", "--provider", "off"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    int status = RunWithoutThreads(c.args, env);
    ASSERT_NE(status, -1) << "did not end";
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) >= 125) << "could not run under the filter";
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_EQ(ok, c.ok) << "wait status " << status;
  }
#endif
}

// A closed terminal (SIGHUP) stops serve as Ctrl+C (SIGINT) and SIGTERM do:
// a clean shutdown that removes the control socket and exits 0.
class ServeSignals : public ServeFixture {};

TEST_F(ServeSignals, ServeStopsCleanlyOnEachSignal) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    Use(std::string("signal-") + strsignal(sig));
    StartServe();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(fs::exists(data_ + "/control.sock"));
    ASSERT_TRUE(proc_->Signal(sig).has_value());
    auto [wctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(15));
    auto status = proc_->Wait(wctx);
    EXPECT_EQ(status.code, 0) << status.String();
    EXPECT_FALSE(fs::exists(data_ + "/control.sock"));
    proc_.reset();
  }
}

}  // namespace
}  // namespace qor::cmd
