#include "internal/mcpserver/input.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#ifndef POLLRDHUP
#define POLLRDHUP 0  // a socket's half-close then shows only as a full hang-up
#endif

namespace qor::mcpserver {

ContextInput::ContextInput(int fd, Pipe wake) : fd_(fd), wake_(std::move(wake)) {}

ContextInput::~ContextInput() { cancel_.Reset(); }

Result<std::unique_ptr<ContextInput>> ContextInput::Open(int fd, const Context& ctx) {
  QOR_ASSIGN_OR_RETURN(Pipe wake, MakePipe(/*non_blocking=*/true));
  std::unique_ptr<ContextInput> in(new ContextInput(fd, std::move(wake)));
  int wake_fd = in->wake_.write.Get();
  // Runs at most once, before the registration goes with the object.
  in->cancel_ = ctx.OnCancel([wake_fd] {
    char b = 1;
    (void)!::write(wake_fd, &b, 1);
  });
  return in;
}

ContextInput::int_type ContextInput::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.read.Get(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return traits_type::eof();
    }
    if (fds[1].revents != 0) return traits_type::eof();
    if (fds[0].revents == 0) continue;
    ssize_t got = ::read(fd_, buf_, sizeof buf_);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + got);
    return traits_type::to_int_type(*gptr());
  }
}

// No data asked for: poll reports only a hang-up or an error on fd,
// whatever the client still has in flight.
bool HangupWatch::HungUp(int timeout_ms) const {
  pollfd p{fd_, POLLRDHUP, 0};
  return ::poll(&p, 1, timeout_ms) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0;
}

Result<std::unique_ptr<HangupWatch>> HangupWatch::Start(int fd) {
  QOR_ASSIGN_OR_RETURN(Pipe stop, MakePipe(/*non_blocking=*/true));
  std::unique_ptr<HangupWatch> w(new HangupWatch(fd, std::move(stop)));
  HangupWatch* self = w.get();
  try {
    w->thread_ = std::jthread([self] {
      for (;;) {
        pollfd fds[2] = {{self->fd_, POLLRDHUP, 0}, {self->stop_.read.Get(), POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || fds[1].revents != 0) return;
        if ((fds[0].revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0) {
          CancelFunc cancel;
          {
            std::lock_guard lock(self->mu_);
            self->gone_ = true;
            self->cut_ = self->armed_ != nullptr;
            cancel = std::move(self->armed_);
            self->armed_ = nullptr;
          }
          if (cancel) cancel();
          return;
        }
      }
    });
  } catch (const std::system_error& e) {
    return Fail(Errorf("watch standard input: {}", e.what()));
  }
  return w;
}

bool HangupWatch::Arm(CancelFunc cancel) {
  std::lock_guard lock(mu_);
  // Asked of the descriptor itself, so a hang-up the thread has yet to see
  // counts as one that came before.
  if (gone_ || HungUp(0)) return false;
  armed_ = std::move(cancel);
  return true;
}

bool HangupWatch::Disarm() {
  std::lock_guard lock(mu_);
  armed_ = nullptr;
  return cut_;
}

HangupWatch::~HangupWatch() {
  char b = 1;
  (void)!::write(stop_.write.Get(), &b, 1);
  if (thread_.joinable()) thread_.join();
}

}  // namespace qor::mcpserver
