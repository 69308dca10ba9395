// The client's side of the session as a stream that also ends when a
// context ends: `qor mcp` reads standard input through it, so an interrupt
// ends Serve even while no message is arriving.
#pragma once

#include <memory>
#include <streambuf>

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

}  // namespace qor::mcpserver
