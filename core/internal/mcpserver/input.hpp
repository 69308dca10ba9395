// The client's side of the session as a stream that also ends when a
// context ends: `qor mcp` reads standard input through it, so an interrupt
// ends Serve even while no message is arriving.
#pragma once

#include <memory>
#include <mutex>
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

// Ends the session when the client hangs up its side of fd while a request
// is at work: the writer of a pipe closes it, a socket's peer shuts down its
// sending side, a terminal goes away. Closing standard input is how an MCP
// client ends a session, and a client that quits takes its pipes with it, so
// the request at work is cancelled (a long query is interrupted instead of
// run to its deadline) and nothing it wrote after that request is answered:
// reading alone would see the end only after the tool returned, and would
// then go on with requests nobody waits for. A client that had closed its
// side before a request began (a script that wrote its requests and closed)
// said all it had to say and has each of them answered in full.
//
class HangupWatch {
 public:
  static Result<std::unique_ptr<HangupWatch>> Start(int fd);
  ~HangupWatch();
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

  // Runs cancel when the client hangs up from now until Disarm; false, with
  // nothing armed, when it has already.
  bool Arm(CancelFunc cancel);
  // True when the hang-up came while armed: the session is over.
  bool Disarm();

 private:
  HangupWatch(int fd, Pipe stop) : fd_(fd), stop_(std::move(stop)) {}
  bool HungUp(int timeout_ms) const;

  int fd_;
  Pipe stop_;  // a byte written here ends the wait
  std::mutex mu_;
  CancelFunc armed_;  // guarded by mu_
  bool gone_ = false;  // guarded by mu_: the hang-up was seen
  bool cut_ = false;   // guarded by mu_: ... while a request was armed
  std::jthread thread_;
};

}  // namespace qor::mcpserver
