// Entry point: signals become cancellation of the root context; a failed
// command prints one "qor: <error>" line and exits 1.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <thread>

#include "cmd/qor/root.hpp"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  // Block the two signals before any thread starts, so every thread inherits
  // the mask and only the watcher below sees them. Child processes get an
  // empty mask from the spawner.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writes to a closed pipe or socket are errors, not a dead process.
  signal(SIGPIPE, SIG_IGN);

  auto [ctx, cancel] = qor::WithCancel(qor::Context::Background());
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);
  int stop = eventfd(0, EFD_CLOEXEC);
  std::jthread watcher([sfd, stop, cancel = cancel] {
    pollfd fds[2] = {{sfd, POLLIN, 0}, {stop, POLLIN, 0}};
    for (;;) {
      int n = poll(fds, 2, -1);
      if (n < 0) continue;
      if (fds[1].revents) return;
      if (fds[0].revents) {
        signalfd_siginfo info;
        if (read(sfd, &info, sizeof info) > 0) cancel();
        // Signals after the first stay caught and change nothing.
      }
    }
  });

  auto tree = qor::cmd::newRoot();
  qor::Status st = tree->Run(ctx, argc, argv);
  std::fflush(stdout);

  uint64_t one = 1;
  (void)!write(stop, &one, sizeof one);
  watcher.join();
  close(sfd);
  close(stop);
  if (!st) {
    std::fprintf(stderr, "qor: %s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}
