/*
 * Provides socket helpers for the server: bounded waits with poll, whole sends of two buffers, an
 * input buffer read from the front by offset, and Beacon, a pipe that wakes every poller. Time
 * limits are absolute steady-clock deadlines made by After, so a wait that is interrupted and
 * restarted keeps the same end.
 */
#include "internal/http/conn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace qor::http {

namespace {

// Rounds the time left up by one millisecond so that poll does not wake just before the deadline.
// For example, 2.4 ms left gives 2 + 1 = 3. A past deadline gives 0 and a far one gives INT_MAX.
int MillisUntil(SteadyTime deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count() + 1, INT_MAX));
}

}  // namespace

Conn::~Conn() {
  if (fd >= 0) ::close(fd);
}

void Conn::Consume(size_t n) {
  in_off_ += n;
  // Once every byte has been consumed the buffer is emptied, so a fully drained buffer keeps no
  // old bytes and the offset starts again at 0.
  if (in_off_ >= in_.size()) {
    in_.clear();
    in_off_ = 0;
  }
}

SteadyTime After(Duration d) {
  auto now = std::chrono::steady_clock::now();
  auto step = std::chrono::duration_cast<SteadyTime::duration>(d);
  // A day-long time-out is fine; one past the clock's range means never.
  if (step > SteadyTime::max() - now) return SteadyTime::max();
  return now + step;
}

WaitResult WaitFd(int fd, short events, int stop_fd, SteadyTime deadline) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    int r = ::poll(p, stop_fd >= 0 ? 2 : 1, MillisUntil(deadline));
    if (r > 0) {
      // Stop is checked first, so it wins even when fd is ready as well; POLLERR and POLLHUP count
      // as ready and are left for the next read or write to report.
      if (stop_fd >= 0 && p[1].revents != 0) return WaitResult::kStopped;
      if ((p[0].revents & POLLNVAL) != 0) return WaitResult::kFailed;
      return WaitResult::kReady;
    }
    if (r == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return WaitResult::kTimedOut;
      continue;
    }
    if (errno != EINTR) return WaitResult::kFailed;
  }
}

bool SendAll(int fd, std::string_view a, std::string_view b, SteadyTime deadline) {
  while (!a.empty() || !b.empty()) {
    iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
    msghdr msg{};
    msg.msg_iov = a.empty() ? iov + 1 : iov;
    msg.msg_iovlen = a.empty() ? 1 : 2;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (WaitFd(fd, POLLOUT, -1, deadline) != WaitResult::kReady) return false;
      continue;
    }
    auto sent = static_cast<size_t>(n);
    size_t from_a = std::min(sent, a.size());
    a.remove_prefix(from_a);
    b.remove_prefix(sent - from_a);
  }
  return true;
}

Beacon::Beacon() {
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
}

Beacon::~Beacon() {
  if (fds_[0] >= 0) ::close(fds_[0]);
  if (fds_[1] >= 0) ::close(fds_[1]);
}

void Beacon::Fire() {
  // Only the first Fire writes; the byte is never read back, so the pipe stays readable for good.
  if (!fired_.exchange(true)) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(fds_[1], &c, 1);
  }
}

}  // namespace qor::http
