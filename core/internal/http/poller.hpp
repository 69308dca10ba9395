// The server's one thread for connections that hold no request yet: new ones
// waiting for their first byte, kept-alive ones between requests, ones still
// sending a head, and refused ones being answered and drained. It reads
// without blocking, so a thousand slow peers cost it nothing but memory, and
// hands each complete, well-formed head to the server's workers. It holds
// at most ServerOptions::max_pending_conns of them, closing the oldest.
//
// Threading: Run is the poller's thread. Add may be called from any thread;
// mu_ guards inbox_ and stopped_. Everything else (conns_) is Run's alone.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/http/conn.hpp"

namespace qor::http {

struct ServerOptions;

class Poller {
 public:
  // Called on the poller's thread with a connection whose parser holds a
  // complete head; the callee owns it from then on.
  using Dispatch = std::function<void(std::unique_ptr<Conn>)>;

  enum class Handover {
    // Just accepted: the header time-out runs for its first request.
    kNew,
    // Between requests (or part of the next head already read): the idle
    // time-out runs until the next request's first byte.
    kIdle,
    // Its answer is written (or in Conn::out); half-close it and drop what
    // still comes for a short while, so the peer gets the answer rather
    // than a reset.
    kLinger,
  };

  // stop_fd turns readable when the server stops: Run then closes every
  // connection it holds and returns.
  Poller(const ServerOptions& options, int stop_fd, Dispatch dispatch);
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Takes the connection over; after Run has returned it is closed at once.
  void Add(std::unique_ptr<Conn> conn, Handover how);

  void Run();

 private:
  void Adopt(std::unique_ptr<Conn> conn, Handover how);
  // Each returns false when the connection is done with and is to be closed.
  bool OnReadable(std::unique_ptr<Conn>& conn);
  bool OnWritable(Conn& conn);
  bool Drain(Conn& conn);
  bool TakeHead(std::unique_ptr<Conn>& conn);
  void Refuse(Conn& conn, int status);
  void Evict(size_t n);
  void Wake();
  void TakeInbox();

  const ServerOptions& options_;
  int stop_fd_;
  Dispatch dispatch_;
  int wake_[2];

  std::mutex mu_;
  std::vector<std::pair<std::unique_ptr<Conn>, Handover>> inbox_;
  bool stopped_ = false;

  // In the order they were handed over: the front has waited longest.
  std::vector<std::unique_ptr<Conn>> conns_;
};

}  // namespace qor::http
