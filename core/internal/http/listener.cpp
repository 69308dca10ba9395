/*
 * Opens listening sockets and wraps each descriptor in a move-only Listener whose Close shuts it
 * and, for a unix socket, removes the socket file. ListenTCP resolves the host with getaddrinfo
 * and tries each address in turn until one binds and listens, then records the address actually
 * bound. ListenUnix replaces a stale socket file, keeps the new file at mode 0600, and unlinks the
 * file again if a later step fails. Moves clear the source's path, so that Listener no longer
 * reports itself as unix.
 */
#include "internal/http/listener.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "internal/base/file.hpp"

namespace qor::http {

namespace {

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

std::string FormatSockAddr(const sockaddr_storage& ss, int* port) {
  char buf[INET6_ADDRSTRLEN] = {};
  *port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    *port = ntohs(a->sin_port);
    return JoinHostPort(buf, *port);
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    *port = ntohs(a->sin6_port);
    return JoinHostPort(buf, *port);
  }
  // Any other family, unix sockets included, gets "@" with *port left at 0.
  return "@";
}

// ---- Listener --------------------------------------------------------------

Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      addr_(std::move(other.addr_)),
      port_(other.port_),
      unix_path_(std::move(other.unix_path_)) {
  // A moved-from string is only guaranteed valid, not empty; clearing it makes the source report
  // IsUnix() false.
  other.unix_path_.clear();
}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    // The socket held here is closed first (unlinking its own file, if any) before the other's is
    // taken over.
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
  // The file is unlinked only while the descriptor is still open, so after Release the socket file
  // is left in place.
  if (!unix_path_.empty()) ::unlink(unix_path_.c_str());
}

// The caller now owns the descriptor; later Close or destruction neither closes it nor unlinks the
// path.
int Listener::Release() { return std::exchange(fd_, -1); }

Result<Listener> ListenTCP(std::string_view host_in, int port) {
  std::string host(host_in);
  // One pair of brackets is stripped ("[::1]" becomes "::1"), so getaddrinfo gets the bare literal
  // and JoinHostPort adds the brackets back.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string addr = JoinHostPort(host, port);
  if (port < 0 || port > 65535) return Fail(Errorf("listen tcp {}: invalid port", addr));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With an empty host a null node is passed, and AI_PASSIVE then yields wildcard addresses;
  // AI_NUMERICSERV matches the decimal service string.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    return Fail(Errorf("listen tcp {}: lookup {}: {}", addr, host, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, &::freeaddrinfo);

  // Holds the error of the latest failed candidate; it stays "no address" only when the list is
  // empty.
  Error last = Errorf("listen tcp {}: no address", addr);
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = SysError(fmt::format("listen tcp {}: socket", addr), errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Limits an IPv6 socket to IPv6, so its bind does not also cover IPv4.
    if (ai->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      const int e = errno;
      last = SysError(fmt::format("listen tcp {}: bind", addr), e);
      // ErrAddrInUse is wrapped so callers can recognise the case, and the bind message is kept.
      if (e == EADDRINUSE) last = WrapText(ErrAddrInUse, last.Message());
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
    l.addr_ = FormatSockAddr(ss, &l.port_);
    return l;
  }
  return Fail(last);
}

Result<Listener> ListenUnix(const std::string& path) {
  sockaddr_un sa{};
  if (path.empty()) return Fail(Error("listen unix: empty socket path"));
  // sun_path needs room for a terminating NUL, which the zeroed sa provides after the copy, so the
  // path may be at most sizeof sun_path - 1 bytes.
  if (path.size() >= sizeof sa.sun_path) {
    return Fail(Errorf("listen unix {}: socket path too long ({} bytes, at most {})", path,
                       path.size(), sizeof sa.sun_path - 1));
  }
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());

  struct stat st {};
  // lstat does not follow links, so only a socket file is removed; a link or any other file stays,
  // and bind then fails.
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
  // chmod after bind is the fallback only when fchmod failed; if it also fails, the file just
  // created is unlinked.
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
  // Setting unix_path_ makes IsUnix true and Close unlink the file; Port stays 0.
  l.unix_path_ = path;
  return l;
}

}  // namespace qor::http
