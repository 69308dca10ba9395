// The client's side of the session as a stream that also ends when a
// context ends: `qor mcp` reads standard input through it, so an interrupt
// ends Serve even while no message is arriving.
#pragma once

#include <memory>
#include <streambuf>
#include <thread>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/unique_fd.hpp"

namespace qor::mcpserver {

// A read-only stream buffer over a descriptor that it does not own. It
// reports the end of input when the descriptor does, when reading it fails,
// or when ctx ends, whichever comes first. One reader at a time.
class ContextInput : public std::streambuf {
 public:
  static Result<std::unique_ptr<ContextInput>> Open(int fd, const Context& ctx);
  ~ContextInput() override;

 protected:
  int_type underflow() override;

 private:
  ContextInput(int fd, Pipe wake);

  int fd_;
  Pipe wake_;  // a byte written at the context's end wakes the wait
  CancelRegistration cancel_;
  char buf_[64 * 1024];
};

// Ends the session when the client hangs up its side of fd: the writer of a
// pipe closes it, a socket's peer shuts down its sending side, a terminal
// goes away. Closing standard input is how an MCP client ends a session,
// and a client that left takes its pipes with it, so cancel runs then even
// while a tool is still at work: reading alone would see the end only after
// the tool returned (a query runs for up to ten seconds). Requests the
// client wrote before it hung up are not waited for: a client keeps its
// side open until it has read what it asked for.
//
// One thread, waiting in poll without a time-out (it costs nothing while the
// session runs), stopped and joined by the destructor. A descriptor that
// never hangs up (a file, /dev/null) only ends by being read to its end.
class HangupWatch {
 public:
  static Result<std::unique_ptr<HangupWatch>> Start(int fd, CancelFunc cancel);
  ~HangupWatch();
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

 private:
  HangupWatch(Pipe stop) : stop_(std::move(stop)) {}

  Pipe stop_;  // a byte written here ends the wait
  std::jthread thread_;
};

}  // namespace qor::mcpserver
