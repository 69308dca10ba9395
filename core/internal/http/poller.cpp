#include "internal/http/poller.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "internal/http/response_writer.hpp"
#include "internal/http/server.hpp"

namespace qor::http {

namespace {

// How long a refused connection is drained after its answer, and how much
// of it is dropped at most.
constexpr auto kLinger = std::chrono::seconds(1);
constexpr size_t kMaxDropped = size_t{64} << 20;

int MillisUntil(SteadyTime deadline) {
  if (deadline == SteadyTime::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count() + 1, INT_MAX));
}

// The default cap on connections held before a whole head: a quarter of
// the descriptors leaves the rest to requests being served, the database,
// the connectors and the power watch.
size_t DefaultPendingCap() {
  rlimit rl{};
  rlim_t soft = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) soft = rl.rlim_cur;
  return std::clamp<size_t>(static_cast<size_t>(soft / 4), 64, 4096);
}

// Bytes (or the peer's end) wait to be read.
bool HasInput(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n >= 0;
}

void StartDrain(Conn& conn) {
  ::shutdown(conn.fd, SHUT_WR);
  conn.draining = true;
  conn.deadline = After(kLinger);
}

}  // namespace

Poller::Poller(const ServerOptions& options, int stop_fd, Dispatch dispatch)
    : options_(options), stop_fd_(stop_fd), dispatch_(std::move(dispatch)) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

Poller::~Poller() {
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

void Poller::Add(std::unique_ptr<Conn> conn, Handover how) {
  {
    std::lock_guard g(mu_);
    if (!stopped_) inbox_.emplace_back(std::move(conn), how);
  }
  // Still ours when the poller has stopped: closed here.
  conn.reset();
  Wake();
}

void Poller::Wake() {
  char c = 1;
  [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
}

void Poller::TakeInbox() {
  std::vector<std::pair<std::unique_ptr<Conn>, Handover>> batch;
  {
    std::lock_guard g(mu_);
    batch.swap(inbox_);
  }
  for (auto& [conn, how] : batch) Adopt(std::move(conn), how);
}

void Poller::Adopt(std::unique_ptr<Conn> conn, Handover how) {
  switch (how) {
    case Handover::kNew:
      conn->deadline = After(options_.read_header_timeout);
      break;
    case Handover::kIdle:
      conn->deadline =
          After(conn->parser.started() ? options_.read_header_timeout : options_.idle_timeout);
      break;
    case Handover::kLinger:
      if (conn->out_off >= conn->out.size()) {
        StartDrain(*conn);
      } else {
        conn->deadline = After(kLinger);
      }
      break;
  }
  conns_.push_back(std::move(conn));
}

void Poller::Run() {
  const size_t cap = options_.max_pending_conns > 0 ? static_cast<size_t>(options_.max_pending_conns)
                                                    : DefaultPendingCap();
  std::vector<pollfd> pfds;
  for (;;) {
    TakeInbox();
    if (conns_.size() > cap) Evict(conns_.size() - cap);
    SteadyTime next = SteadyTime::max();
    pfds.assign({pollfd{wake_[0], POLLIN, 0}, pollfd{stop_fd_, POLLIN, 0}});
    for (const auto& c : conns_) {
      short events = c->out_off < c->out.size() ? POLLOUT : POLLIN;
      pfds.push_back(pollfd{c->fd, events, 0});
      next = std::min(next, c->deadline);
    }
    int r = ::poll(pfds.data(), pfds.size(), MillisUntil(next));
    if (r < 0 && errno != EINTR) break;
    if (pfds[1].revents != 0) break;
    if (pfds[0].revents != 0) {
      char buf[256];
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < conns_.size(); ++i) {
      std::unique_ptr<Conn>& c = conns_[i];
      short got = r > 0 ? pfds[i + 2].revents : 0;
      bool keep = true;
      if (got == 0 && now >= c->deadline && !c->draining && !c->parser.started() &&
          c->out_off >= c->out.size() && HasInput(c->fd)) {
        // The next request's first byte came as the idle time ran out: it
        // is served (closing now would lose it, and the peer could not tell
        // whether it ran).
        got = POLLIN;
      }
      if (got != 0) {
        keep = c->out_off < c->out.size() ? OnWritable(*c) : OnReadable(c);
      } else if (now >= c->deadline) {
        // A head that takes too long, an idle connection, a drain that is
        // over: closed without an answer.
        keep = false;
      }
      if (!keep) c.reset();
    }
    std::erase_if(conns_, [](const auto& c) { return c == nullptr; });
  }
  {
    std::lock_guard g(mu_);
    stopped_ = true;
    inbox_.clear();
  }
  conns_.clear();
}

// Closes the n connections held longest, passing over those with input
// waiting: it is read this round, and may be a whole request.
void Poller::Evict(size_t n) {
  for (auto& c : conns_) {
    if (n == 0) break;
    if (c->out_off >= c->out.size() && !c->draining && HasInput(c->fd)) continue;
    c.reset();
    --n;
  }
  std::erase_if(conns_, [](const auto& c) { return c == nullptr; });
}

bool Poller::OnReadable(std::unique_ptr<Conn>& conn) {
  if (conn->draining) return Drain(*conn);
  char buf[16384];
  ssize_t n = ::recv(conn->fd, buf, sizeof buf, 0);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  // The peer left before a whole head: no answer is due.
  if (n == 0) return false;
  bool started = conn->parser.started();
  std::string_view data(buf, static_cast<size_t>(n));
  size_t used = conn->parser.Feed(data);
  // The header time-out counts from a request's first byte.
  if (!started && conn->parser.started()) conn->deadline = After(options_.read_header_timeout);
  switch (conn->parser.state()) {
    case HeadParser::State::kMore:
      return true;
    case HeadParser::State::kFailed:
      Refuse(*conn, conn->parser.status());
      return true;
    case HeadParser::State::kDone:
      conn->Keep(data.substr(used));
      dispatch_(std::move(conn));
      return true;
  }
  return true;
}

void Poller::Refuse(Conn& conn, int status) {
  conn.out = Refusal(status, HeadRefusalText(status));
  conn.out_off = 0;
  conn.deadline = After(kLinger);
}

bool Poller::OnWritable(Conn& conn) {
  std::string_view rest = std::string_view(conn.out).substr(conn.out_off);
  ssize_t n = ::send(conn.fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  conn.out_off += static_cast<size_t>(n);
  if (conn.out_off >= conn.out.size()) StartDrain(conn);
  return true;
}

bool Poller::Drain(Conn& conn) {
  char buf[16384];
  ssize_t n = ::recv(conn.fd, buf, sizeof buf, 0);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (n == 0) return false;
  conn.dropped += static_cast<size_t>(n);
  return conn.dropped < kMaxDropped;
}

}  // namespace qor::http
