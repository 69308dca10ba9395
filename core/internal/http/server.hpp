// HTTP/1.1 server for the local API: loopback TCP and unix-socket listeners,
// one handler, a context per request, bounded shutdown.
//
// The protocol parsing and answer writing come from cpp-httplib; connections,
// threads, time-outs, request heads, bodies and routing are ours, so that
// shutdown can cancel and join every handler, an idle browser connection or
// a request still arriving never holds it up, and handlers see header fields
// as sent. A request's line and fields may take 1 MiB and 1000 fields in all
// (431 past that).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/http/http.hpp"

namespace qor::http {

inline constexpr size_t kMaxRequestBody = 2 * 1024 * 1024;

// An open, listening socket. Move-only; closing a unix listener removes its
// socket file.
class Listener {
 public:
  Listener() = default;
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  bool valid() const { return fd_ >= 0; }
  // "127.0.0.1:41234", "[::1]:41234", or the socket path.
  const std::string& Addr() const { return addr_; }
  // The bound TCP port (0 for a unix socket).
  int Port() const { return port_; }
  bool IsUnix() const { return !unix_path_.empty(); }

  void Close();

 private:
  friend Result<Listener> ListenTCP(std::string_view host, int port);
  friend Result<Listener> ListenUnix(const std::string& path);
  friend class Server;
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

// Listens on a unix-domain stream socket at path. The socket file has mode
// 0600 from the moment it exists. A stale socket file at the path is
// replaced; any other kind of file is left alone and the bind fails.
Result<Listener> ListenUnix(const std::string& path);

struct ServerOptions {
  // Time allowed for a request's line and headers, from its first byte; also
  // the longest wait for a new connection's first request and for each read
  // of a body.
  Duration read_header_timeout = std::chrono::seconds(10);
  // How long a kept-alive connection may sit idle between requests.
  Duration idle_timeout = std::chrono::seconds(1);
  // Longest wait for the peer to take each part of an answer.
  Duration write_timeout = std::chrono::seconds(30);
  // Request bodies above this are answered 413.
  size_t max_body_bytes = kMaxRequestBody;
  // Hand a request whose body is over the cap to the handler (with
  // Request::body_too_large set and the connection closed after the answer)
  // instead of answering 413 here, so the handler words the refusal.
  bool oversized_to_handler = false;
  // Told when a listener stops accepting for any reason other than
  // Shutdown or Close (the serve result); runs on the accepting thread.
  std::function<void(const Error&)> on_error;
  // Connections served at once; handlers may block for minutes, so this is
  // a thread each. Further connections wait in the queue.
  int max_workers = 128;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();  // Close()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts accepting on the listener on a thread of the server's own and
  // returns at once. May be called for several listeners. Fails after
  // Shutdown or Close.
  Status Serve(Listener listener);

  // Stops accepting, closes idle connections, cancels every request's
  // context, then waits for running requests to finish until ctx ends. When
  // ctx ends first, the remaining connections are cut and ctx's error is
  // returned. Either way every handler has returned and every thread is
  // joined when Shutdown returns.
  Status Shutdown(const Context& ctx);

  // Shutdown without grace: cancels and cuts everything at once, then joins.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor::http
