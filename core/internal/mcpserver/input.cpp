#include "internal/mcpserver/input.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace qor::mcpserver
