// Entry point: for the commands that run long, signals become cancellation
// of the root context; a failed command prints one "qor: <error>" line and
// exits 1, or with the status its error carries.
//
// Short commands (emit, version, ...) start no thread: they keep the default
// signal actions, so Ctrl+C ends them at once. That is sound because what
// they change is changed in SQLite transactions or by atomic renames, which a
// killed process leaves whole, and they own no child processes. A handler
// that only set a flag would not be enough anyway: a busy wait or a blocking
// read would not look at it.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <optional>
#include <string_view>
#include <thread>

#include <CLI/CLI.hpp>

#include "cmd/qor/root.hpp"

namespace {

// The commands that get the signal watcher: serve runs until it is stopped;
// capture and ai test may run the AI engine as a child in its own process
// group, which a Ctrl+C at the terminal would not reach, so it must be stopped
// through the context (ai install then stops its download the same way); mcp
// ends its session (and closes its store) when the context ends.
constexpr std::string_view kLongRunning[] = {"serve", "capture", "mcp", "ai"};

// Turns SIGINT, SIGTERM and SIGHUP (a closed terminal) into cancel(), once;
// later signals change nothing. Construct it while the process has no other
// thread: the signals are blocked in the constructing thread and every
// thread started after inherits that, so only the watcher sees them (child
// processes get an empty mask from the spawner).
class SignalWatcher {
 public:
  explicit SignalWatcher(qor::CancelFunc cancel) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    sfd_ = signalfd(-1, &set, SFD_CLOEXEC);
    stop_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::jthread([sfd = sfd_, stop = stop_, cancel = std::move(cancel)] {
      pollfd fds[2] = {{sfd, POLLIN, 0}, {stop, POLLIN, 0}};
      for (;;) {
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        if (fds[0].revents) {
          signalfd_siginfo info;
          if (read(sfd, &info, sizeof info) > 0) cancel();
        }
      }
    });
  }
  ~SignalWatcher() {
    uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
    thread_.join();
    close(sfd_);
    close(stop_);
  }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  int sfd_ = -1;
  int stop_ = -1;
  std::jthread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  // Writes to a closed pipe or socket are errors, not a dead process.
  signal(SIGPIPE, SIG_IGN);

  auto [ctx, cancel] = qor::WithCancel(qor::Context::Background());
  auto tree = qor::cmd::NewRoot();
  // Started once the command line names a long-running command and before
  // its action runs; parsing starts no thread, so none misses the mask.
  std::optional<SignalWatcher> watcher;
  for (CLI::App* app : tree->Root().get_subcommands([](CLI::App*) { return true; })) {
    for (std::string_view name : kLongRunning) {
      if (app->get_name() != name) continue;
      app->parse_complete_callback([&watcher, &cancel] {
        if (!watcher) watcher.emplace(cancel);
      });
    }
  }
  qor::Status st = tree->Run(ctx, argc, argv);
  std::fflush(stdout);
  watcher.reset();
  if (!st) {
    std::fprintf(stderr, "qor: %s\n", st.error().Message().c_str());
    const auto* exit = qor::As<qor::cmd::ExitStatus>(st.error());
    return exit != nullptr ? exit->code : 1;
  }
  return 0;
}
