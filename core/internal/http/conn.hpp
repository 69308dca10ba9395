// One accepted connection and the socket waits the server needs.
//
// A Conn is owned by exactly one thread at a time through a unique_ptr: the
// poller while the connection is idle or sending its head, a worker while a
// request on it runs. Handing it over moves the pointer; nothing in a Conn is
// shared, so it has no lock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/http/request_reader.hpp"

namespace qor::http {

struct Conn {
  explicit Conn(int fd) : fd(fd) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Owned: closed with the Conn.
  int fd;
  // Request::remote_addr of every request on it.
  std::string remote = "@";
  // Requests started on it so far.
  int served = 0;
  // The head of the request being read, or read and not yet served.
  HeadParser parser;

  // Bytes read past what a parser took (a pipelined next request).
  std::string_view Buffered() const { return std::string_view(in_).substr(in_off_); }
  void Consume(size_t n);
  void Keep(std::string_view bytes) { in_.append(bytes); }

  // Poller state: when it gives up on the connection; an answer still to
  // send before the connection is half-closed and drained.
  SteadyTime deadline{};
  std::string out;
  size_t out_off = 0;
  bool draining = false;
  size_t dropped = 0;

 private:
  std::string in_;
  size_t in_off_ = 0;
};

SteadyTime After(Duration d);

enum class WaitResult { kReady, kTimedOut, kStopped, kFailed };

// Waits until fd reports events, stop_fd turns readable (pass -1 for none)
// or the deadline passes.
WaitResult WaitFd(int fd, short events, int stop_fd, SteadyTime deadline);

// Sends a then b whole (one system call when the socket takes it), waiting
// for room until the deadline. False when the peer is gone or too slow.
bool SendAll(int fd, std::string_view a, std::string_view b, SteadyTime deadline);

// A pipe that turns readable for good once fired, so any number of pollers
// see it. Fire may be called from any thread.
class Beacon {
 public:
  Beacon();
  ~Beacon();
  Beacon(const Beacon&) = delete;
  Beacon& operator=(const Beacon&) = delete;
  void Fire();
  bool Fired() const { return fired_.load(); }
  int fd() const { return fds_[0]; }

 private:
  int fds_[2];
  std::atomic<bool> fired_{false};
};

}  // namespace qor::http
