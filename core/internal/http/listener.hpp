// Listening sockets for the server: loopback TCP and unix-domain streams.
// A Listener is a value owned by one thread at a time; Server::Serve takes
// it over.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace qor::http {

// An open, listening socket (non-blocking, close-on-exec). Move-only;
// closing a unix listener removes its socket file.
class Listener {
 public:
  Listener() = default;
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // "127.0.0.1:41234", "[::1]:41234", or the socket path.
  const std::string& Addr() const { return addr_; }
  // The bound TCP port (0 for a unix socket).
  int Port() const { return port_; }
  bool IsUnix() const { return !unix_path_.empty(); }

  void Close();

 private:
  friend Result<Listener> ListenTCP(std::string_view host, int port);
  friend Result<Listener> ListenUnix(const std::string& path);
  int Release();

  int fd_ = -1;
  std::string addr_;
  int port_ = 0;
  std::string unix_path_;
};

// Listens on host:port. host is an IP address ("127.0.0.1", "::1", with or
// without brackets) or a name to resolve ("localhost": its first address that
// binds). Port 0 picks a free port; Port() tells which.
Result<Listener> ListenTCP(std::string_view host, int port);
// Wrapped by ListenTCP's error when another socket holds the address.
inline const Error ErrAddrInUse = Error::Sentinel("address already in use");

// Listens on a unix-domain stream socket at path. The socket file has mode
// 0600 from the moment it exists. A stale socket file at the path is
// replaced; any other kind of file is left alone and the bind fails.
Result<Listener> ListenUnix(const std::string& path);

// "ip:port" of a socket address ("[::1]:5000" for IPv6) with *port set, or
// "@" (port 0) for a unix socket.
std::string FormatSockAddr(const sockaddr_storage& ss, int* port);

}  // namespace qor::http
