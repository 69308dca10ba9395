/*
 * Serves in-memory files over HTTP/1.1 on loopback, with one thread per connection and faults
 * chosen per path. Start listens, keeps a duplicate of the listener's descriptor and starts
 * AcceptLoop, which hands each accepted non-blocking socket to a new jthread running Serve. Serve
 * reads one request head, logs it and copies the path's File under mu_, answers once, and lets the
 * socket go when it returns. The destructor writes once to a stop pipe, which wakes every poll so
 * the acceptor and all connection threads return and can be joined.
 */
#include "testing/ranged_server/ranged_server.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "internal/base/file.hpp"
#include "internal/base/text.hpp"
#include "internal/http/content.hpp"
#include "internal/http/listener.hpp"
#include "internal/http/response_writer.hpp"

namespace qor::rangedserver {

namespace {

// 64 << 10 is 65536 bytes; the check comes before each read, so a head can grow up to one
// 4096-byte chunk past it.
constexpr size_t kMaxHead = 64 << 10;

struct Head {
  std::string method;
  std::string target;
  http::Headers headers;
};

// The request line and header fields of head (up to the blank line).
bool ParseHead(std::string_view text, Head& out) {
  // The first line must split into exactly three parts, so "GET /m.gguf HTTP/1.1" gives method GET
  // and target /m.gguf. Lines without a colon are skipped, and the name and value around the first
  // colon are trimmed.
  std::vector<std::string> lines = Split(text, "\r\n");
  if (lines.empty()) return false;
  std::vector<std::string> parts = Split(lines[0], " ");
  if (parts.size() != 3) return false;
  out.method = parts[0];
  out.target = parts[1];
  for (size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    out.headers.Add(std::string(TrimSpace(std::string_view(lines[i]).substr(0, colon))),
                    std::string(TrimSpace(std::string_view(lines[i]).substr(colon + 1))));
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<RangedServer>> RangedServer::Start() {
  std::unique_ptr<RangedServer> s(new RangedServer());
  QOR_ASSIGN_OR_RETURN(http::Listener l, http::ListenTCP("127.0.0.1", 0));
  s->port_ = l.Port();
  QOR_ASSIGN_OR_RETURN(s->stop_, MakePipe(true));
  // listen_ holds its own descriptor, independent of the local l, which goes at the end of Start.
  s->listen_.Reset(::dup(l.fd()));
  if (!s->listen_) return Fail(SysError("dup", errno));
  RangedServer* self = s.get();
  // The raw pointer stays valid because the destructor joins acceptor_ before any member is
  // destroyed.
  s->acceptor_ = std::jthread([self] { self->AcceptLoop(); });
  return s;
}

RangedServer::~RangedServer() {
  stopping_ = true;
  char one = 1;
  (void)!::write(stop_.write.Get(), &one, 1);
  if (acceptor_.joinable()) acceptor_.join();
  // The threads are moved out under the lock and joined outside it, since a running Serve takes
  // mu_ itself. AcceptLoop has already returned, so conns_ cannot grow meanwhile.
  std::vector<std::jthread> conns;
  {
    std::lock_guard g(mu_);
    conns.swap(conns_);
  }
  conns.clear();  // joins each
}

std::string RangedServer::URL(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

void RangedServer::Put(const std::string& path, std::string body, Faults faults) {
  std::lock_guard g(mu_);
  files_[path] = File{.Body = std::move(body), .F = std::move(faults)};
}

std::vector<LoggedRequest> RangedServer::Requests() const {
  std::lock_guard g(mu_);
  return log_;
}

std::vector<LoggedRequest> RangedServer::Requests(std::string_view path) const {
  std::lock_guard g(mu_);
  std::vector<LoggedRequest> out;
  for (const auto& r : log_) {
    if (r.Path == path) out.push_back(r);
  }
  return out;
}

void RangedServer::ClearLog() {
  std::lock_guard g(mu_);
  log_.clear();
}

// Returns true only when poll times out with the stop pipe quiet; the conversion truncates, so
// 1500 µs waits 1 ms.
bool RangedServer::Pause(Duration d) const {
  pollfd p{.fd = stop_.read.Get(), .events = POLLIN, .revents = 0};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ::poll(&p, 1, static_cast<int>(ms)) == 0;
}

void RangedServer::AcceptLoop() {
  while (!stopping_) {
    pollfd p[2] = {{.fd = listen_.Get(), .events = POLLIN, .revents = 0},
                   {.fd = stop_.read.Get(), .events = POLLIN, .revents = 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // The stop pipe is checked first, so a stop that arrives together with a pending connection
    // ends the loop without accepting it.
    if (p[1].revents != 0) return;
    int fd = ::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    std::lock_guard g(mu_);
    // Finished connection threads stay in conns_ until the destructor joins them.
    conns_.emplace_back([this, c = UniqueFd(fd)]() mutable { Serve(std::move(c)); });
  }
}

namespace {

// Waits until fd is ready for events or the stop pipe is readable; false on
// stop or a hang-up without the event.
bool WaitFor(int fd, short events, int stop_fd) {
  pollfd p[2] = {{.fd = fd, .events = events, .revents = 0},
                 {.fd = stop_fd, .events = POLLIN, .revents = 0}};
  for (;;) {
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || p[1].revents != 0) return false;
    // POLLERR and POLLHUP count as ready, so the caller's next recv or send sees the error or the
    // end instead of waiting forever.
    return (p[0].revents & (events | POLLERR | POLLHUP)) != 0;
  }
}

bool SendAll(int fd, std::string_view data, int stop_fd) {
  while (!data.empty()) {
    // The socket is non-blocking, so a full buffer gives EAGAIN and the loop waits for POLLOUT.
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!WaitFor(fd, POLLOUT, stop_fd)) return false;
      continue;
    }
    return false;
  }
  return true;
}

// content_length < 0: none announced.
std::string HeadText(int status, const std::vector<http::Headers::Field>& fields,
                     int64_t content_length) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, http::ReasonPhrase(status));
  for (const auto& [k, v] : fields) out += k + ": " + v + "\r\n";
  if (content_length >= 0) out += fmt::format("Content-Length: {}\r\n", content_length);
  // Each connection serves one request, so every head says Connection: close.
  out += "Connection: close\r\n\r\n";
  return out;
}

// Until the client goes away (readable with nothing to read) or stop.
void AwaitHangUp(int fd, int stop_fd) {
  while (WaitFor(fd, POLLIN, stop_fd)) {
    char c;
    ssize_t n = ::recv(fd, &c, 1, 0);
    // Any bytes the client still sends are read one at a time and dropped; 0 means the peer
    // closed.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
  }
}

}  // namespace

void RangedServer::Serve(UniqueFd conn) {
  const int fd = conn.Get();
  const int stop_fd = stop_.read.Get();
  std::string buf;
  size_t end = std::string::npos;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHead || !WaitFor(fd, POLLIN, stop_fd)) return;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return;
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
  Head head;
  // end is where "\r\n\r\n" starts, so the head passed on stops at the last header line; any bytes
  // after the blank line are ignored.
  if (!ParseHead(std::string_view(buf).substr(0, end), head)) return;

  bool found = false;
  File file;
  bool cut = false;
  {
    std::lock_guard g(mu_);
    // Every parsed request is logged, even a 404 or a hang.
    log_.push_back({head.method, head.target, head.headers});
    auto it = files_.find(head.target);
    if (it != files_.end()) {
      found = true;
      // Seen counts from 1, so with FailFirst = 3 requests 1 to 3 fail and request 4 succeeds.
      // Failing answers are never cut, so they do not use up CutCount.
      ++it->second.Seen;
      // A copy keeps the body and faults fixed even if Put replaces the path while this answer is
      // being sent.
      file = it->second;
      const Faults& f = it->second.F;
      bool failing = it->second.Seen <= f.FailFirst;
      if (!failing && f.CutAfter >= 0 && (f.CutCount == 0 || it->second.Cut < f.CutCount)) {
        cut = true;
        ++it->second.Cut;
      }
    }
  }
  const Faults& f = file.F;

  // Hang is checked before any other fault, including FailFirst.
  if (found && f.Hang) return AwaitHangUp(fd, stop_fd);
  auto answer = [&](int status, std::vector<http::Headers::Field> fields, std::string_view body) {
    if (SendAll(fd, HeadText(status, fields, static_cast<int64_t>(body.size())), stop_fd)) {
      SendAll(fd, body, stop_fd);
    }
  };
  // Faults apply in this order: 404, FailFirst's 500, Status, redirect, then the range handling.
  if (!found) return answer(404, {{"Content-Type", "text/plain"}}, "404 page not found\n");
  if (file.Seen <= f.FailFirst) return answer(500, {}, "failing on purpose\n");
  if (f.Status != 0) return answer(f.Status, {}, fmt::format("{}\n", http::ReasonPhrase(f.Status)));
  if (!f.RedirectTo.empty()) return answer(f.RedirectStatus, {{"Location", f.RedirectTo}}, "");

  const auto size = static_cast<int64_t>(file.Body.size());
  int status = 200;
  int64_t start = 0;
  std::vector<http::Headers::Field> fields = {{"Content-Type", "application/octet-stream"},
                                              {"Accept-Ranges", "bytes"}};
  // Ranges are read as the product's own file server reads them.
  http::ByteRange span{0, file.Body.size()};
  http::RangeKind kind = f.IgnoreRange ? http::RangeKind::kWhole
                                       : http::ParseRange(head.headers.Get("Range"), file.Body.size(), span);
  if (kind == http::RangeKind::kUnsatisfiable || (kind == http::RangeKind::kSpan && f.Refuse416)) {
    return answer(416, {{"Content-Range", fmt::format("bytes */{}", size)}}, "");
  }
  if (kind == http::RangeKind::kSpan) {
    status = 206;
    // Status stays 206 while the span is reset to the whole body, so asking for 40- of 100 bytes
    // still gets "bytes 0-99/100".
    if (f.BadOffset) span = {0, file.Body.size()};
    start = static_cast<int64_t>(span.start);
    // A span starting at 40 with length 60 in 100 bytes gives "bytes 40-99/100".
    fields.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", start,
                                                     start + static_cast<int64_t>(span.length) - 1, size));
  } else {
    span = {0, file.Body.size()};
  }
  std::string_view body = std::string_view(file.Body).substr(span.start, span.length);
  const int64_t announced = f.Endless ? -1 : static_cast<int64_t>(body.size());
  if (!SendAll(fd, HeadText(status, fields, announced), stop_fd)) return;
  // The head above already announced the full span, so with CutAfter 10 a 100-byte answer
  // announces 100 and then sends only 10. A body no longer than CutAfter is sent whole.
  if (cut && static_cast<int64_t>(body.size()) > f.CutAfter) {
    body = body.substr(0, static_cast<size_t>(f.CutAfter));
  }
  // A HEAD request gets only the head, but it has already counted as a cut answer.
  if (head.method == "HEAD") return;
  // With ThrottleBytes 30, 100 bytes go as 30, 30, 30 and 10, with a pause between pieces but none
  // after the last.
  size_t piece = f.ThrottleBytes == 0 ? body.size() : f.ThrottleBytes;
  while (!body.empty()) {
    std::string_view part = body.substr(0, piece);
    if (!SendAll(fd, part, stop_fd)) return;
    body.remove_prefix(part.size());
    if (!body.empty() && f.ThrottleBytes != 0 && !Pause(f.ThrottlePause)) return;
  }
  // Without StallCut, returning here ends the connection right after the shortened body.
  if (cut && f.StallCut) return AwaitHangUp(fd, stop_fd);
  if (f.Endless) {
    // Zeros go out in 65536-byte blocks until SendAll fails, when the client leaves or the server
    // stops.
    const std::string zeros(64 << 10, '\0');
    while (SendAll(fd, zeros, stop_fd)) {
    }
  }
}

}  // namespace qor::rangedserver
