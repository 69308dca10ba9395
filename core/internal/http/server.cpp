#include "internal/http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <optional>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <list>
#include <set>
#include <thread>

#include "internal/base/file.hpp"
#include "internal/base/text.hpp"

namespace qor::http {

namespace {

constexpr int kKeepAliveMax = 1000;
// A request's line and header fields together, in bytes, and the number of
// fields: a head past either is answered 431 and not read further.
constexpr size_t kMaxHeadBytes = size_t{1} << 20;
constexpr size_t kMaxHeaderFields = 1000;
// Header fields that cpp-httplib acts on while it writes the answer
// (keep-alive, 100-continue, compression). It is shown these and nothing
// else: it percent-decodes every value and answers an odd Range by itself.
constexpr std::string_view kEngineFields[] = {"Connection", "Expect", "Accept-Encoding"};

SteadyTime Now() { return std::chrono::steady_clock::now(); }

int MillisUntil(SteadyTime deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count() + 1, INT_MAX));
}

SteadyTime After(Duration d) {
  return Now() + std::chrono::duration_cast<SteadyTime::duration>(d);
}

// Waits until fd reports one of events or the deadline passes.
bool WaitFd(int fd, short events, SteadyTime deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, MillisUntil(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// "ip:port" of a socket address; "@" for a unix socket.
std::string FormatAddr(const sockaddr_storage& ss, std::string* ip, int* port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    *ip = buf;
    *port = ntohs(a->sin_port);
    return JoinHostPort(*ip, *port);
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    *ip = buf;
    *port = ntohs(a->sin6_port);
    return JoinHostPort(*ip, *port);
  }
  ip->clear();
  *port = 0;
  return "@";
}

// A pipe that turns readable for good once fired, so any number of pollers
// see it.
class Beacon {
 public:
  Beacon() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Beacon() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  void Fire() {
    if (!fired_.exchange(true)) {
      char c = 1;
      [[maybe_unused]] auto n = ::write(fds_[1], &c, 1);
    }
  }
  bool Fired() const { return fired_.load(); }
  int fd() const { return fds_[0]; }

 private:
  int fds_[2];
  std::atomic<bool> fired_{false};
};

// Cancels a request's context when its peer hangs up while the handler runs,
// so work a client no longer waits for stops. One thread for all requests.
class HangupWatcher {
 public:
  HangupWatcher() {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }
  ~HangupWatcher() {
    {
      std::lock_guard g(mu_);
      stop_ = true;
    }
    Wake();
    if (thread_.joinable()) thread_.join();
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
  }

  // 0 when no watch could be set up (no thread to run it); the request
  // then goes on without one.
  uint64_t Add(int fd, CancelFunc cancel) {
    std::lock_guard g(mu_);
    if (!thread_.joinable()) {
      try {
        thread_ = std::jthread([this] { Loop(); });
      } catch (const std::exception&) {
        return 0;
      }
    }
    uint64_t id = next_++;
    entries_.emplace(id, Entry{fd, std::move(cancel)});
    Wake();
    return id;
  }

  void Remove(uint64_t id) {
    std::lock_guard g(mu_);
    if (entries_.erase(id) > 0) Wake();
  }

 private:
  struct Entry {
    int fd;
    CancelFunc cancel;
  };

  void Wake() {
    char c = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
  }

  void Loop() {
    std::vector<pollfd> pfds;
    std::vector<uint64_t> ids;
    for (;;) {
      pfds.assign(1, pollfd{wake_[0], POLLIN, 0});
      ids.clear();
      {
        std::lock_guard g(mu_);
        if (stop_) return;
        for (const auto& [id, e] : entries_) {
          pfds.push_back(pollfd{e.fd, POLLRDHUP, 0});
          ids.push_back(id);
        }
      }
      if (::poll(pfds.data(), pfds.size(), -1) < 0 && errno != EINTR) return;
      if (pfds[0].revents != 0) {
        char buf[64];
        while (::read(wake_[0], buf, sizeof buf) > 0) {
        }
      }
      for (size_t i = 1; i < pfds.size(); ++i) {
        if ((pfds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
        CancelFunc cancel;
        {
          // By id, not fd: the fd may already serve another connection.
          std::lock_guard g(mu_);
          auto it = entries_.find(ids[i - 1]);
          if (it == entries_.end()) continue;
          cancel = std::move(it->second.cancel);
          entries_.erase(it);
        }
        cancel();
      }
    }
  }

  int wake_[2];
  std::mutex mu_;
  std::map<uint64_t, Entry> entries_;
  uint64_t next_ = 1;
  bool stop_ = false;
  std::jthread thread_;
};

bool IsOws(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && IsOws(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsOws(s.back())) s.remove_suffix(1);
  return s;
}

// A field name is a token: letters, digits and these marks, nothing else
// (white space before the colon included).
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// How reading a request's head ended.
enum class Head {
  kRead,
  // The peer closed, the time-out passed or the server is stopping: no
  // answer is due.
  kGone,
  // Answered 400 here.
  kMalformed,
  // Answered 431 here.
  kTooLarge,
};

// One connection as cpp-httplib reads and writes it. Reads of a request's
// line and headers share one deadline from the request's first byte; body
// reads each get the same span again. The head is read here, not by
// cpp-httplib: the fields reach handlers as sent, and cpp-httplib reads a
// request line and only the fields it needs (kEngineFields) from a copy.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(int fd, const ServerOptions& options, int stop_fd)
      : fd_(fd), stop_fd_(stop_fd), options_(options) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      remote_ = FormatAddr(ss, &remote_ip_, &remote_port_);
    }
    len = sizeof ss;
    ss = {};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      FormatAddr(ss, &local_ip_, &local_port_);
    }
  }

  void StartRequest() {
    in_headers_ = true;
    before_handler_ = true;
    header_deadline_ = After(options_.read_header_timeout);
    head_bytes_ = 0;
    fields_.clear();
    feed_.clear();
    feed_off_ = 0;
    dispatched = false;
  }
  void EndHeaders() { in_headers_ = false; }
  // From here on the request is a handler's, and shutting down waits for it.
  void HandlerStarts() { before_handler_ = false; }
  // A read failed because the server is stopping.
  bool stopped() const { return stopped_; }
  bool Buffered() const { return off_ < len_; }
  const std::string& Remote() const { return remote_; }
  int fd() const { return fd_; }

  // The answer leaves part of the request unread: no further request can
  // follow on this connection.
  bool must_close = false;
  // The request reached our own dispatch; when it did not, cpp-httplib
  // refused it itself and its body, if any, was not read.
  bool dispatched = false;

  // Reads the request line and the header fields up to the empty line,
  // answering a malformed or oversized head itself.
  Head ReadHead() {
    std::string request_line;
    Head h = ReadHeadLine(&request_line);
    if (h != Head::kRead) return Answer(h);
    feed_ = request_line + "\r\n";
    size_t hosts = 0;
    std::string line;
    for (;;) {
      h = ReadHeadLine(&line);
      if (h != Head::kRead) return Answer(h);
      if (line.empty()) break;
      if (fields_.size() == kMaxHeaderFields) return Answer(Head::kTooLarge);
      // A line folded onto the one before, no colon, white space or other
      // bytes before the colon, a NUL in the value: not a field.
      size_t colon = line.find(':');
      if (colon == std::string::npos || !IsToken(std::string_view(line).substr(0, colon))) {
        return Answer(Head::kMalformed);
      }
      std::string_view value = TrimOws(std::string_view(line).substr(colon + 1));
      if (value.find('\0') != std::string_view::npos) return Answer(Head::kMalformed);
      std::string name = line.substr(0, colon);
      // Two Host fields name no host.
      if (EqualFoldAscii(name, "Host") && ++hosts > 1) return Answer(Head::kMalformed);
      for (std::string_view engine_field : kEngineFields) {
        if (EqualFoldAscii(name, engine_field)) feed_ += fmt::format("{}: {}\r\n", name, value);
      }
      fields_.emplace_back(std::move(name), std::string(value));
    }
    feed_ += "\r\n";
    return Head::kRead;
  }

  // The fields as sent, of one name in the order they came, names sorted.
  Headers TakeHeaders() {
    std::stable_sort(fields_.begin(), fields_.end(), [](const auto& a, const auto& b) {
      return AsciiLower(a.first) < AsciiLower(b.first);
    });
    Headers out;
    for (auto& [name, value] : fields_) out.Add(std::move(name), std::move(value));
    fields_.clear();
    return out;
  }

  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = write(data.data(), data.size());
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  bool is_readable() const override {
    return feed_off_ < feed_.size() || Buffered() || WaitFd(fd_, POLLIN, ReadDeadline());
  }
  bool is_writable() const override { return WaitFd(fd_, POLLOUT, After(options_.write_timeout)); }

  ssize_t read(char* ptr, size_t size) override {
    if (feed_off_ < feed_.size()) {
      size_t n = std::min(size, feed_.size() - feed_off_);
      std::memcpy(ptr, feed_.data() + feed_off_, n);
      feed_off_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!Buffered()) {
      ssize_t n = Fill();
      if (n <= 0) return n;
    }
    size_t n = std::min(size, len_ - off_);
    std::memcpy(ptr, buf_ + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    SteadyTime deadline = After(options_.write_timeout);
    for (;;) {
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!WaitFd(fd_, POLLOUT, deadline)) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = remote_ip_;
    port = remote_port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = local_ip_;
    port = local_port_;
  }
  socket_t socket() const override { return fd_; }

  // One line without its CR LF; false on a read failure or a line over max.
  bool ReadLine(std::string* line, size_t max) {
    line->clear();
    char c;
    for (;;) {
      if (read(&c, 1) != 1) return false;
      if (c == '\n') break;
      if (line->size() >= max) return false;
      line->push_back(c);
    }
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
  }

  bool ReadExact(std::string* out, size_t n) {
    size_t start = out->size();
    out->resize(start + n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = read(out->data() + start + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

 private:
  SteadyTime ReadDeadline() const {
    return in_headers_ ? header_deadline_ : After(options_.read_header_timeout);
  }

  ssize_t Fill() {
    SteadyTime deadline = ReadDeadline();
    for (;;) {
      ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
      if (n >= 0) {
        off_ = 0;
        len_ = static_cast<size_t>(n);
        return n;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!WaitReadable(deadline)) return -1;
    }
  }

  // Until a handler has the request nothing of it has been acted on, so a
  // shutdown ends the wait for the rest of it.
  bool WaitReadable(SteadyTime deadline) {
    if (!before_handler_) return WaitFd(fd_, POLLIN, deadline);
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      int r = ::poll(p, 2, MillisUntil(deadline));
      if (r > 0) {
        stopped_ = p[1].revents != 0;
        return !stopped_;
      }
      if (r == 0 || errno != EINTR) return false;
    }
  }

  // One line of the head without its CR LF, counted against the head's
  // limit. A line must end in CR LF and hold no other CR.
  Head ReadHeadLine(std::string* line) {
    line->clear();
    for (;;) {
      if (!Buffered() && Fill() <= 0) return Head::kGone;
      const char* start = buf_ + off_;
      size_t avail = len_ - off_;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', avail));
      size_t take = nl != nullptr ? static_cast<size_t>(nl - start) + 1 : avail;
      if (take > kMaxHeadBytes - head_bytes_) return Head::kTooLarge;
      head_bytes_ += take;
      line->append(start, take);
      off_ += take;
      if (nl != nullptr) break;
    }
    line->pop_back();
    if (line->empty() || line->back() != '\r') return Head::kMalformed;
    line->pop_back();
    if (line->find('\r') != std::string::npos) return Head::kMalformed;
    return Head::kRead;
  }

  // Answers a refused head; the caller closes the connection after it.
  Head Answer(Head h) {
    if (h == Head::kTooLarge) {
      WriteAll(Refusal(431, "Request Header Fields Too Large", "request header fields too large\n"));
    } else if (h == Head::kMalformed) {
      WriteAll(Refusal(400, "Bad Request", "bad request header\n"));
    }
    return h;
  }

  static std::string Refusal(int status, std::string_view reason, std::string_view body) {
    return fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        status, reason, body.size(), body);
  }

  int fd_;
  int stop_fd_;
  const ServerOptions& options_;
  char buf_[16384];
  size_t off_ = 0;
  size_t len_ = 0;
  bool in_headers_ = false;
  bool before_handler_ = false;
  bool stopped_ = false;
  SteadyTime header_deadline_{};
  size_t head_bytes_ = 0;
  std::vector<Headers::Field> fields_;
  // What cpp-httplib reads of the head: the request line and kEngineFields.
  std::string feed_;
  size_t feed_off_ = 0;
  std::string remote_ = "@";
  std::string remote_ip_;
  int remote_port_ = 0;
  std::string local_ip_;
  int local_port_ = 0;
};

thread_local ConnStream* t_stream = nullptr;

// cpp-httplib's server with its protected request processor reachable, so
// that our own connection loop can drive it.
class Engine final : public httplib::Server {
 public:
  bool Process(httplib::Stream& stream, bool close_connection, bool& connection_closed) {
    return process_request(stream, close_connection, connection_closed, nullptr);
  }
};

bool ParseSize(std::string_view s, int base, uint64_t* out) {
  if (s.empty() || s.size() > 16) return false;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

// Reads the request body through the cap. Returns 0, or the status to answer
// with (400 malformed, 413 over the cap).
int ReadBody(ConnStream& s, const Headers& headers, size_t cap, std::string* out) {
  std::vector<std::string> te = headers.Values("Transfer-Encoding");
  if (!te.empty()) {
    // The codings of all the fields together must be chunked alone; no
    // other is spoken here.
    size_t codings = 0;
    bool chunked = true;
    for (const std::string& field : te) {
      for (const std::string& part : Split(field, ",")) {
        std::string_view coding = TrimOws(part);
        if (coding.empty()) continue;
        ++codings;
        chunked = chunked && EqualFoldAscii(coding, "chunked");
      }
    }
    if (codings != 1 || !chunked) return 400;
    std::string line;
    for (;;) {
      if (!s.ReadLine(&line, 4096)) return 400;
      std::string_view size_text = line;
      size_text = size_text.substr(0, size_text.find(';'));
      uint64_t size = 0;
      if (!ParseSize(TrimOws(size_text), 16, &size)) return 400;
      if (size == 0) break;
      if (size > cap - std::min(cap, out->size())) return 413;
      if (!s.ReadExact(out, size)) return 400;
      if (!s.ReadLine(&line, 2) || !line.empty()) return 400;
    }
    // Trailer fields, ignored, up to the empty line.
    for (int i = 0; i < 100; ++i) {
      if (!s.ReadLine(&line, 8192)) return 400;
      if (line.empty()) return 0;
    }
    return 400;
  }
  std::vector<std::string> lengths = headers.Values("Content-Length");
  if (lengths.empty()) return 0;
  const std::string& first = lengths.front();
  for (const std::string& v : lengths) {
    if (v != first) return 400;
  }
  uint64_t len = 0;
  if (!ParseSize(first, 10, &len)) return 400;
  if (len > cap) return 413;
  if (!s.ReadExact(out, len)) return 400;
  return 0;
}

// An absolute target ("http://host:port/path", as sent to proxies) names
// the host itself, and its path is what follows the authority.
void SplitAbsoluteTarget(Request* req) {
  std::string_view t = req->target;
  std::string lower = AsciiLower(t.substr(0, 8));
  size_t skip = StartsWith(lower, "http://") ? 7 : StartsWith(lower, "https://") ? 8 : 0;
  if (skip == 0) return;
  std::string_view rest = t.substr(skip);
  size_t end = rest.find_first_of("/?#");
  req->host = std::string(rest.substr(0, end));
  std::string_view p = req->path;
  std::string_view after = p.size() >= skip ? p.substr(skip) : std::string_view();
  size_t slash = after.find('/');
  req->path = slash == std::string_view::npos ? "/" : std::string(after.substr(slash));
}

}  // namespace

// ---- Listener --------------------------------------------------------------

Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      addr_(std::move(other.addr_)),
      port_(other.port_),
      unix_path_(std::move(other.unix_path_)) {
  other.unix_path_.clear();
}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    addr_ = std::move(other.addr_);
    port_ = other.port_;
    unix_path_ = std::move(other.unix_path_);
    other.unix_path_.clear();
  }
  return *this;
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  if (!unix_path_.empty()) ::unlink(unix_path_.c_str());
}

int Listener::Release() { return std::exchange(fd_, -1); }

Result<Listener> ListenTCP(std::string_view host_in, int port) {
  std::string host(host_in);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string addr = JoinHostPort(host, port);
  if (port < 0 || port > 65535) return Fail(Errorf("listen tcp {}: invalid port", addr));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    return Fail(Errorf("listen tcp {}: lookup {}: {}", addr, host, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, &::freeaddrinfo);

  Error last = Errorf("listen tcp {}: no address", addr);
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = SysError(fmt::format("listen tcp {}: socket", addr), errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last = SysError(fmt::format("listen tcp {}: bind", addr), errno);
      ::close(fd);
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      last = SysError(fmt::format("listen tcp {}: listen", addr), errno);
      ::close(fd);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    Listener l;
    l.fd_ = fd;
    std::string ip;
    l.addr_ = FormatAddr(ss, &ip, &l.port_);
    return l;
  }
  return Fail(last);
}

Result<Listener> ListenUnix(const std::string& path) {
  sockaddr_un sa{};
  if (path.empty()) return Fail(Error("listen unix: empty socket path"));
  if (path.size() >= sizeof sa.sun_path) {
    return Fail(Errorf("listen unix {}: socket path too long ({} bytes, at most {})", path,
                       path.size(), sizeof sa.sun_path - 1));
  }
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(SysError(fmt::format("listen unix {}: socket", path), errno));
  // bind creates the file with the socket's own mode (less the umask), so
  // restricting the socket first leaves no moment at which the file is open
  // to others.
  bool restricted = ::fchmod(fd, 0600) == 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(SysError(fmt::format("listen unix {}: bind", path), e));
  }
  if (!restricted && ::chmod(path.c_str(), 0600) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(SysError(fmt::format("listen unix {}: chmod", path), e));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(SysError(fmt::format("listen unix {}: listen", path), e));
  }
  Listener l;
  l.fd_ = fd;
  l.addr_ = path;
  l.unix_path_ = path;
  return l;
}

// ---- Server ----------------------------------------------------------------

struct Server::Impl {
  Impl(Handler h, ServerOptions o) : handler(std::move(h)), options(o) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    base = ctx;
    cancel_all = cancel;
    auto idle_s = std::chrono::duration_cast<std::chrono::seconds>(options.idle_timeout).count();
    engine.set_keep_alive_timeout(std::max<time_t>(1, idle_s));
    engine.set_keep_alive_max_count(kKeepAliveMax);
    engine.set_pre_routing_handler(
        [this](const httplib::Request& hreq, httplib::Response& hres) {
          Dispatch(hreq, hres);
          return httplib::Server::HandlerResponse::Handled;
        });
    // cpp-httplib refused the request line before our dispatch: whatever
    // body follows was not read, so the answer ends the connection.
    engine.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request& hreq, httplib::Response&) {
          if (t_stream != nullptr && !t_stream->dispatched) {
            auto& mreq = const_cast<httplib::Request&>(hreq);
            mreq.headers.erase("Connection");
            mreq.set_header("Connection", "close");
          }
          return httplib::Server::HandlerResponse::Unhandled;
        }));
  }

  void Dispatch(const httplib::Request& hreq, httplib::Response& hres);
  void AcceptLoop(Listener listener);
  void WorkerLoop();
  void ServeConn(int fd);
  void Linger(int fd);
  void Submit(int fd);
  void Begin();
  void Cut();
  void JoinAll();

  Handler handler;
  ServerOptions options;
  Engine engine;
  Context base;
  CancelFunc cancel_all;
  Beacon stopping;
  HangupWatcher watcher;

  std::mutex mu;
  std::condition_variable work_cv;
  std::condition_variable done_cv;
  bool shut = false;
  bool cut = false;
  std::deque<int> queue;
  std::set<int> active;
  int workers = 0;
  int waiting = 0;
  int acceptors = 0;
  std::list<std::jthread> threads;
};

void Server::Impl::Dispatch(const httplib::Request& hreq, httplib::Response& hres) {
  ConnStream& s = *t_stream;
  s.EndHeaders();
  s.dispatched = true;
  // The request object is cpp-httplib's own non-const local; what it says
  // about Connection decides how the answer ends.
  auto& mreq = const_cast<httplib::Request&>(hreq);
  auto close_after_answer = [&] {
    s.must_close = true;
    mreq.headers.erase("Connection");
    mreq.set_header("Connection", "close");
  };

  Request req;
  req.method = hreq.method;
  req.target = hreq.target;
  req.path = hreq.path;
  for (const auto& [k, v] : hreq.params) req.query.emplace(k, v);
  req.headers = s.TakeHeaders();
  req.host = req.headers.Get("Host");
  SplitAbsoluteTarget(&req);
  req.remote_addr = s.Remote();

  // A body framed both ways may have been meant otherwise by whoever sent
  // it; the connection cannot be trusted for another request.
  if (req.headers.Has("Transfer-Encoding") && req.headers.Has("Content-Length")) {
    close_after_answer();
  }
  int body_status = ReadBody(s, req.headers, options.max_body_bytes, &req.body);
  if (body_status == 413 && options.oversized_to_handler) {
    // The rest of the body was not read: the connection ends after the
    // handler's answer.
    close_after_answer();
    req.body.clear();
    req.body_too_large = true;
    body_status = 0;
  }
  if (body_status != 0) {
    // The rest of the body was not read, so the connection ends with this
    // answer.
    close_after_answer();
    hres.status = body_status;
    const char* text = body_status == 413 ? "request body too large\n" : "bad request body\n";
    if (s.stopped()) {
      // Cut by shutdown, not malformed.
      hres.status = 503;
      text = "server shutting down\n";
    }
    hres.set_content(text, "text/plain; charset=utf-8");
    return;
  }

  s.HandlerStarts();
  auto [ctx, cancel] = WithCancel(base);
  req.context = ctx;
  uint64_t watch = watcher.Add(s.fd(), cancel);
  Response res;
  try {
    handler(req, res);
  } catch (const std::exception&) {
    res = Response{};
    res.status = 500;
    res.SetContentType("text/plain; charset=utf-8");
    res.body = "internal server error\n";
  }
  watcher.Remove(watch);
  cancel();

  hres.status = res.status;
  for (const auto& [k, v] : res.headers.All()) {
    // Framing is cpp-httplib's to write.
    if (EqualFoldAscii(k, "Content-Length") || EqualFoldAscii(k, "Connection") ||
        EqualFoldAscii(k, "Transfer-Encoding")) {
      continue;
    }
    hres.headers.emplace(k, v);
  }
  hres.body = std::move(res.body);
}

void Server::Impl::ServeConn(int fd) {
  ConnStream s(fd, options, stopping.fd());
  for (int n = 0; n < kKeepAliveMax; ++n) {
    if (!s.Buffered()) {
      // A new connection gets the header time-out for its first request; a
      // kept-alive one only the idle time-out. Idle connections end at once
      // when shutdown begins.
      SteadyTime deadline = After(n == 0 ? options.read_header_timeout : options.idle_timeout);
      pollfd p[2] = {{fd, POLLIN, 0}, {stopping.fd(), POLLIN, 0}};
      for (;;) {
        int r = ::poll(p, 2, MillisUntil(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || p[1].revents != 0) return;
        break;
      }
    }
    s.StartRequest();
    switch (s.ReadHead()) {
      case Head::kRead:
        break;
      case Head::kGone:
        return;
      case Head::kMalformed:
      case Head::kTooLarge:
        Linger(fd);
        return;
    }
    bool closed = false;
    bool last = n + 1 == kKeepAliveMax || stopping.Fired();
    t_stream = &s;
    bool ok = engine.Process(s, last, closed);
    t_stream = nullptr;
    if (s.must_close || !s.dispatched) {
      Linger(fd);
      return;
    }
    if (!ok || closed || last) return;
  }
}

// A body was left unread: closing now would reset the connection and the
// peer could lose the answer. Send end-of-stream, then read and drop what
// still arrives for a short while before the caller closes.
void Server::Impl::Linger(int fd) {
  ::shutdown(fd, SHUT_WR);
  SteadyTime deadline = After(std::chrono::seconds(1));
  char buf[16384];
  size_t dropped = 0;
  pollfd p[2] = {{fd, POLLIN, 0}, {stopping.fd(), POLLIN, 0}};
  while (dropped < (size_t{64} << 20)) {
    int r = ::poll(p, 2, MillisUntil(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || p[1].revents != 0) return;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    dropped += static_cast<size_t>(n);
  }
}

void Server::Impl::Submit(int fd) {
  std::lock_guard g(mu);
  if (shut) {
    ::close(fd);
    return;
  }
  queue.push_back(fd);
  if (static_cast<int>(queue.size()) > waiting && workers < options.max_workers) {
    try {
      threads.emplace_back([this] { WorkerLoop(); });
      ++workers;
    } catch (const std::exception&) {
      // No new thread: a running worker takes the connection when it is
      // free; with none at all nobody would, so it is closed unread.
      if (workers == 0) {
        queue.pop_back();
        ::close(fd);
        return;
      }
    }
  }
  work_cv.notify_one();
}

void Server::Impl::WorkerLoop() {
  std::unique_lock lk(mu);
  for (;;) {
    ++waiting;
    work_cv.wait(lk, [&] { return shut || !queue.empty(); });
    --waiting;
    if (shut) {
      // Accepted but never started: nothing was read, nothing is lost.
      for (int fd : queue) ::close(fd);
      queue.clear();
      break;
    }
    int fd = queue.front();
    queue.pop_front();
    active.insert(fd);
    if (cut) ::shutdown(fd, SHUT_RDWR);
    lk.unlock();
    ServeConn(fd);
    lk.lock();
    active.erase(fd);
    ::close(fd);
  }
  --workers;
  done_cv.notify_all();
}

void Server::Impl::AcceptLoop(Listener listener) {
  int lfd = listener.fd_;
  pollfd p[2] = {{lfd, POLLIN, 0}, {stopping.fd(), POLLIN, 0}};
  std::optional<Error> failed;
  for (;;) {
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      failed = SysError("accept " + listener.Addr(), errno);
      break;
    }
    if (p[1].revents != 0) break;
    if (p[0].revents & (POLLERR | POLLNVAL)) {
      failed = Error("accept " + listener.Addr() + ": the listening socket failed");
      break;
    }
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: give running connections a moment to end.
        pollfd s{stopping.fd(), POLLIN, 0};
        ::poll(&s, 1, 100);
      }
      continue;
    }
    if (!listener.IsUnix()) {
      // Headers and body go out as separate writes; without this the body
      // waits for the peer's delayed ACK (40 ms a request).
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    Submit(fd);
  }
  listener.Close();
  if (failed && options.on_error) options.on_error(*failed);
  std::lock_guard g(mu);
  --acceptors;
  done_cv.notify_all();
}

void Server::Impl::Begin() {
  {
    std::lock_guard g(mu);
    shut = true;
  }
  stopping.Fire();
  cancel_all();
  work_cv.notify_all();
}

void Server::Impl::Cut() {
  std::lock_guard g(mu);
  cut = true;
  for (int fd : active) ::shutdown(fd, SHUT_RDWR);
}

void Server::Impl::JoinAll() {
  for (;;) {
    std::list<std::jthread> batch;
    {
      std::lock_guard g(mu);
      if (threads.empty()) return;
      batch.swap(threads);
    }
    for (auto& t : batch) t.join();
  }
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

Server::~Server() { Close(); }

Status Server::Serve(Listener listener) {
  if (!listener.valid()) return Fail(Error("http: serve on a closed listener"));
  std::lock_guard g(impl_->mu);
  if (impl_->shut) return Fail(Error("http: Server closed"));
  std::string addr = listener.Addr();
  try {
    // On failure the listener dies with the lambda, which closes it.
    impl_->threads.emplace_back(
        [impl = impl_.get(), l = std::move(listener)]() mutable { impl->AcceptLoop(std::move(l)); });
  } catch (const std::exception& e) {
    return Fail(Errorf("http: serve {}: start thread: {}", addr, e.what()));
  }
  ++impl_->acceptors;
  return OK();
}

Status Server::Shutdown(const Context& ctx) {
  impl_->Begin();
  bool done;
  {
    std::unique_lock lk(impl_->mu);
    done = WaitUntil(ctx, lk, impl_->done_cv, std::nullopt,
                     [&] { return impl_->workers == 0 && impl_->acceptors == 0; });
  }
  if (!done) impl_->Cut();
  impl_->JoinAll();
  if (done) return OK();
  Status err = ctx.Err();
  if (!err) return err;
  return OK();
}

void Server::Close() {
  impl_->Begin();
  impl_->Cut();
  impl_->JoinAll();
}

}  // namespace qor::http
