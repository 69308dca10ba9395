// HTTP/1.1 server for the local API: loopback TCP and unix-socket listeners,
// one handler, a context per request, bounded shutdown.
//
// Everything is ours, over plain sockets: one poller thread reads request
// heads without blocking (request_reader.hpp parses them), so connections
// that are idle or still sending hold no worker; a complete head goes to a
// worker thread, which runs the head filter, reads the body, calls the
// handler and writes the answer (response_writer.hpp), or the body the
// handler streams (Response::stream) in chunks as it is made. Shutdown cancels and
// joins every handler, and an idle connection or a request still arriving
// never holds it up. Handlers see header fields as sent. A request's line
// and fields may take 1 MiB and 1000 fields in all (431 past that).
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
#include "internal/http/listener.hpp"

namespace qor::http {

inline constexpr size_t kMaxRequestBody = 2 * 1024 * 1024;

struct ServerOptions {
  // Time allowed for a request's line and headers, from its first byte; also
  // the longest wait for a new connection's first request, and the time the
  // whole body may take from the end of the head (one deadline, not one per
  // read).
  Duration read_header_timeout = std::chrono::seconds(10);
  // How long a kept-alive connection may sit idle between requests; said to
  // the peer in Keep-Alive (whole seconds), so a client closes a pooled
  // connection before the server does rather than sending into a close. As
  // long as the header time-out: a client's pool outlives a second or two.
  Duration idle_timeout = std::chrono::seconds(10);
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
  // Requests served at once; handlers may block for minutes, so this is a
  // thread each. Further complete requests wait in the queue; connections
  // that are idle or still sending their head take no worker. A worker idle
  // for worker_idle ends (and is joined).
  int max_workers = 128;
  Duration worker_idle = std::chrono::seconds(2);
  // Connections held without a complete head (new, idle between requests,
  // still sending one) at most; past it the oldest are closed, so silent
  // peers cannot take every descriptor from requests that come whole.
  // 0: a quarter of the descriptor limit, between 64 and 4096.
  int max_pending_conns = 0;
  // Looks at a request before any byte of its body is read (req.body is empty, req.context is live).
  // Returns true to go on: the body is read and the handler called. Returns false to send res as the
  // answer; the connection is then closed without reading the body.
  std::function<bool(Request& req, Response& res)> head_filter;
};

// Bounds, for the whole process, how much freed memory malloc keeps: two
// arenas (unless MALLOC_ARENA_MAX is set) and blocks of 128 KiB and more
// mapped on their own (unless MALLOC_MMAP_THRESHOLD_ is set). The arena
// limit holds only when set before a second thread allocates, so a
// long-running command calls this before it starts any; the first Server
// calls it too.
void BoundMalloc();

// Hands the memory malloc holds free back to the system (malloc_trim): for
// the end of a burst, such as a worker going idle or a connector's pass
// over large answers, whose freed small blocks would otherwise stay
// resident between the arenas' live ones.
void GiveBackMemory();

// Threads: one accepting thread per Serve, one poller, up to max_workers
// workers, one hang-up watcher; all joined by Shutdown or Close. The first
// Server in a process bounds malloc (BoundMalloc), and idle workers hand
// freed memory back, so a burst of large requests does not stay resident.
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
